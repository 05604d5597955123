#!/usr/bin/env python3
"""A host program for sfxd in Python 3, standard library only.

    SFXD=/path/to/sfxd python3 host.py SOUND_DIR

SOUND_DIR must hold door.wav and engine.wav. The host starts the daemon, waits
for "ready:", plays a one-shot, a pitched one-shot and a loop, stops the loop,
reports a failing command and ends the daemon by closing its standard input.
SFXD defaults to "sfxd" on PATH. Exit status 0 when all of that went as planned.
"""

import json
import os
import subprocess
import sys
import threading
import time

READY_TIMEOUT = 10.0  # seconds; a start-up takes milliseconds, a loaded machine more
REPLY_TIMEOUT = 10.0
EXIT_TIMEOUT = 10.0


class NotFound(Exception):
    """The daemon could not be started at all."""


class Sfxd:
    """One daemon. A thread reads its standard error for as long as it runs:
    the daemon blocks once that pipe is full, so a host must never stop
    reading it."""

    def __init__(self, sound_dir, program=None):
        program = program or os.environ.get("SFXD", "sfxd")
        # Popen's pipes are close-on-exec and it closes every other descriptor
        # in the child, so no other child holds the daemon's stdin open.
        try:
            self.proc = subprocess.Popen(
                [program, "--sound-dir", sound_dir],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except FileNotFoundError:
            raise NotFound("cannot start sfxd: %s not found (install sfxd, or set SFXD to its path)"
                           % program)
        except OSError as failure:  # not executable, for one
            raise NotFound("cannot start sfxd: %s: %s" % (program, failure.strerror))
        self.cond = threading.Condition()
        self.ready = None        # the "ready:N" line once it came
        self.fatal = None        # an "error: ..." line
        self.ended = False       # standard error ended
        self.errors = []         # command errors since the last sync point
        self.synced = {}         # sync name -> the command errors before it
        self.sync_count = 0
        self.reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                if line.startswith("playback-error: unknown sound: /sync/"):
                    name = line[len("playback-error: unknown sound: "):]
                    self.synced[name] = self.errors
                    self.errors = []
                elif line.startswith(("invalid-command: ", "playback-error: ")):
                    self.errors.append(line)
                elif line.startswith("ready:"):
                    self.ready = line
                elif line.startswith("error: "):
                    self.fatal = line
                # Stream error and device lines ("an error occurred on output
                # stream: ...", "info:switched ...") can come at any time and
                # belong to no command: they are only shown.
                if not line.startswith("playback-error: unknown sound: /sync/"):
                    print("sfxd said: " + line, flush=True)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_ready(self, timeout=READY_TIMEOUT):
        with self.cond:
            self.cond.wait_for(lambda: self.ready or self.fatal or self.ended, timeout)
            if self.ready:
                return int(self.ready[len("ready:"):])
            raise RuntimeError(self.fatal or ("sfxd ended before ready:" if self.ended
                                              else "no ready: line in time"))

    def send(self, command):
        """Writes one command; a daemon that has ended raises BrokenPipeError
        (Python ignores SIGPIPE, so the host is not killed by it)."""
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()

    def command(self, command, timeout=REPLY_TIMEOUT):
        """Sends a command and returns the error lines it caused ([] when it
        succeeded). A play of a name no file can have ("/" is never in a file
        name) is a sync point: its error line comes after those of every
        command written before it."""
        self.sync_count += 1
        sync = "/sync/%d" % self.sync_count
        self.send(command)
        self.send({"sound": sync})
        with self.cond:
            if not self.cond.wait_for(lambda: sync in self.synced or self.ended, timeout):
                raise RuntimeError("no answer from sfxd in time")
            if sync not in self.synced:
                raise RuntimeError("sfxd ended")
            return self.synced.pop(sync)

    def close(self, timeout=EXIT_TIMEOUT):
        """Ends the daemon: end of input stops every sound at once."""
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.reader.join(timeout)  # the last lines are read once stderr ends
        return status


def main():
    if len(sys.argv) != 2:
        print("usage: host.py SOUND_DIR", file=sys.stderr)
        return 2
    try:
        sfxd = Sfxd(sys.argv[1])
    except NotFound as failure:
        print(failure, file=sys.stderr)
        return 1
    try:
        print("ready with %d sounds" % sfxd.wait_ready(), flush=True)
        ok = True
        plan = [
            ({"sound": "door"}, 0.5),                             # a one-shot
            ({"sound": "door", "pitch": 1.5}, 0.5),               # a fifth up
            ({"sound": "engine", "loop": True, "gain": 0.4}, 1.0),  # until stopped
            ({"stop": "engine"}, 0.5),
        ]
        for command, pause in plan:
            errors = sfxd.command(command)
            if errors:
                print("unexpected: %s -> %s" % (json.dumps(command), errors), flush=True)
                ok = False
            time.sleep(pause)
        errors = sfxd.command({"sound": "nope"})
        print("failing command reported: %s" % errors, flush=True)
        ok = ok and errors == ["playback-error: unknown sound: nope"]
    except (RuntimeError, BrokenPipeError) as failure:
        print("failed: %s" % failure, flush=True)
        ok = False
    status = sfxd.close()
    print("sfxd exited with status %d" % status, flush=True)
    return 0 if ok and status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
