#!/usr/bin/env python3
"""A fire-and-forget host for sfxd in Python 3, standard library only: the
form for a game loop, which must never wait for the daemon.

    SFXD=/path/to/sfxd python3 fire_and_forget.py SOUND_DIR [LOG_FILE]

SOUND_DIR must hold door.wav and engine.wav. The daemon's standard error goes
to LOG_FILE (default: sfxd-PID.log in the temporary directory), never to a
pipe: a file does not fill up, so the daemon never waits for this host, and
this host reads nothing while it plays. Once per frame it reads the lines the
log gained (a read of a file never blocks) and so learns of failures: a sync
point after a command tells which error lines are that command's. Commands
are written without blocking too: a command that does not fit in the pipe is
dropped rather than stall a frame. SFXD defaults to "sfxd" on PATH. Exit
status 0 when the plan below went as planned.
"""

import json
import os
import select
import subprocess
import sys
import tempfile
import time

READY_TIMEOUT = 10.0  # seconds; a start-up takes milliseconds, a loaded machine more
DRAIN_TIMEOUT = 10.0  # for the last sync point, once the plan has been played
EXIT_TIMEOUT = 10.0
FRAME = 1.0 / 60.0
SYNC_PREFIX = "playback-error: unknown sound: /sync/"


class StartFailed(Exception):
    """The daemon could not be started at all, or its log not be opened."""


def checked_name(name):
    """The daemon writes sound names verbatim in its status lines, so a line
    feed in one would end that line early and make the rest look like a line
    of its own. Names from outside the game (mods, players' files) must be
    checked before they are sent."""
    if any(ord(c) < 0x20 or c == "\x7f" for c in name):
        raise ValueError("sound name with a control character: %r" % name)
    return name


class Sfxd:
    """One daemon whose standard error is a log file. Nothing here waits for
    the daemon once it is ready: poll() and send() return at once."""

    def __init__(self, sound_dir, log_path, program=None):
        program = program or os.environ.get("SFXD", "sfxd")
        # The log is truncated at each start; it grows by one line per failing
        # command and by about one a second while the sound server is away.
        try:
            log = open(log_path, "wb")
        except OSError as failure:
            raise StartFailed("cannot open the log %s: %s" % (log_path, failure.strerror))
        with log:
            try:
                # Popen's pipe is close-on-exec and it closes every other
                # descriptor in the child, so no other child holds the
                # daemon's stdin open.
                self.proc = subprocess.Popen(
                    [program, "--sound-dir", sound_dir],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log)
            except FileNotFoundError:
                raise StartFailed("cannot start sfxd: %s not found (install sfxd, or set SFXD to its path)"
                               % program)
            except OSError as failure:
                raise StartFailed("cannot start sfxd: %s: %s" % (program, failure.strerror))
        self.stdin = self.proc.stdin.fileno()
        os.set_blocking(self.stdin, False)
        self.log = open(log_path, "rb")
        self.partial = b""
        self.ready = None
        self.fatal = None
        self.gone = False        # the daemon's stdin is closed or broken
        self.errors = []         # command errors since the last sync point
        self.synced = {}         # sync name -> the command errors before it
        self.sync_count = 0

    def poll(self):
        """Reads the log's new complete lines; never blocks. Called once per frame."""
        chunk = self.log.read()
        if not chunk:
            return
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()  # a line the daemon is still writing
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if line.startswith(SYNC_PREFIX):
                self.synced[line[len("playback-error: unknown sound: "):]] = self.errors
                self.errors = []
                continue
            if line.startswith(("invalid-command: ", "playback-error: ")):
                self.errors.append(line)
            elif line.startswith("ready:"):
                self.ready = line
            elif line.startswith("error: "):
                self.fatal = line
            # Stream error and device lines ("an error occurred on output
            # stream: ...", "info:switched ...") belong to no command: shown only.
            print("sfxd said: " + line, flush=True)

    def wait_ready(self, timeout=READY_TIMEOUT):
        """Start-up, before the game loop: the one wait of this host."""
        deadline = time.monotonic() + timeout
        while True:
            self.poll()
            if self.ready:
                return int(self.ready[len("ready:"):])
            if self.fatal or self.proc.poll() is not None:
                self.poll()
                raise RuntimeError(self.fatal or "sfxd ended before ready:")
            if time.monotonic() > deadline:
                raise RuntimeError("no ready: line in time")
            time.sleep(0.005)

    def send(self, command):
        """Writes one command line and a sync point after it, without blocking;
        returns the sync point's name, or None when the line was dropped (the
        pipe is full, or the daemon has gone). A write of at most PIPE_BUF
        bytes to a pipe goes in whole or not at all."""
        for field in ("sound", "stop"):
            if isinstance(command.get(field), str):
                checked_name(command[field])
        if self.gone:
            return None
        self.sync_count += 1
        sync = "/sync/%d" % self.sync_count
        data = (json.dumps(command) + "\n" + json.dumps({"sound": sync}) + "\n").encode()
        if len(data) > select.PIPE_BUF:
            raise ValueError("command too long to write at once")
        try:
            os.write(self.stdin, data)
        except BlockingIOError:
            return None
        except BrokenPipeError:  # Python ignores SIGPIPE: the daemon has ended
            self.gone = True
            return None
        return sync

    def answered(self, sync):
        """The error lines of the command before `sync` once its sync point
        is in the log ([] when it succeeded), else None."""
        return self.synced.pop(sync, None)

    def close(self, timeout=EXIT_TIMEOUT):
        """Ends the daemon: end of input stops every sound at once."""
        self.gone = True
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.poll()  # its last lines
        self.log.close()
        return status


def main():
    if len(sys.argv) not in (2, 3):
        print("usage: fire_and_forget.py SOUND_DIR [LOG_FILE]", file=sys.stderr)
        return 2
    log_path = sys.argv[2] if len(sys.argv) == 3 else os.path.join(
        tempfile.gettempdir(), "sfxd-%d.log" % os.getpid())
    try:
        sfxd = Sfxd(sys.argv[1], log_path)
    except StartFailed as failure:
        print(failure, file=sys.stderr)
        return 1
    print("sfxd writes its lines to %s" % log_path, flush=True)
    ok = True
    try:
        print("ready with %d sounds" % sfxd.wait_ready(), flush=True)
        # The game's plan: at each time (seconds from the start), one command.
        plan = [
            (0.0, {"sound": "door"}),                                     # a one-shot
            (0.5, {"sound": "door", "pitch": 1.5}),                       # a fifth up
            (1.0, {"sound": "engine", "loop": True, "gain": 0.4}),        # until stopped
            (2.0, {"stop": "engine"}),
            (2.5, {"sound": "nope"}),                                     # fails
        ]
        pending = {}  # sync name -> its command, until the log answers it
        start = time.monotonic()
        last_answer = None
        failing = None
        while plan or pending:
            frame_start = time.monotonic()
            now = frame_start - start
            while plan and plan[0][0] <= now:
                command = plan.pop(0)[1]
                sync = sfxd.send(command)
                if sync is None:
                    print("dropped: %s" % json.dumps(command), flush=True)
                    ok = False
                else:
                    pending[sync] = command
            sfxd.poll()
            for sync in list(pending):
                errors = sfxd.answered(sync)
                if errors is None:
                    continue
                command = pending.pop(sync)
                last_answer = frame_start
                if command.get("sound") == "nope":
                    failing = errors
                elif errors:
                    print("unexpected: %s -> %s" % (json.dumps(command), errors), flush=True)
                    ok = False
            if sfxd.proc.poll() is not None:
                print("sfxd ended while playing", flush=True)
                ok = False
                break
            if not plan and pending and frame_start - (last_answer or start) > DRAIN_TIMEOUT:
                print("no answer from sfxd in time for %d commands" % len(pending), flush=True)
                ok = False
                break
            # The rest of the frame: the game's own work.
            time.sleep(max(0.0, FRAME - (time.monotonic() - frame_start)))
        print("failing command reported: %s" % failing, flush=True)
        ok = ok and failing == ["playback-error: unknown sound: nope"]
    except RuntimeError as failure:
        print("failed: %s" % failure, flush=True)
        ok = False
    status = sfxd.close()
    print("sfxd exited with status %d" % status, flush=True)
    return 0 if ok and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
