#!/usr/bin/env node
// A host program for sfxd in Node.js, no packages needed.
//
//     SFXD=/path/to/sfxd node host.js SOUND_DIR
//
// SOUND_DIR must hold door.wav and engine.wav. The host starts the daemon,
// waits for "ready:", plays a one-shot, a pitched one-shot and a loop, stops
// the loop, reports a failing command and ends the daemon by closing its
// standard input. SFXD defaults to "sfxd" on PATH. Exit status 0 when all of
// that went as planned.
'use strict';

const { spawn } = require('node:child_process');
const readline = require('node:readline');

const READY_TIMEOUT_MS = 10000;  // a start-up takes milliseconds, a loaded machine more
const REPLY_TIMEOUT_MS = 10000;
const EXIT_TIMEOUT_MS = 10000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with what `check()` returns once it returns something, rejects
// after `ms`; `check` runs again on every stderr line and at the end.
function waitFor(daemon, check, ms, what) {
  return new Promise((resolve, reject) => {
    const poll = () => {
      const value = check();
      if (value === undefined) return false;
      clearTimeout(timer);
      daemon.waiters.delete(poll);
      resolve(value);
      return true;
    };
    const timer = setTimeout(() => {
      daemon.waiters.delete(poll);
      reject(new Error(`no ${what} from sfxd in time`));
    }, ms);
    if (!poll()) daemon.waiters.add(poll);
  });
}

class Sfxd {
  constructor(soundDir, program = process.env.SFXD || 'sfxd') {
    // Node's pipes are close-on-exec: no other child holds the daemon's stdin open.
    this.child = spawn(program, ['--sound-dir', soundDir], { stdio: ['pipe', 'ignore', 'pipe'] });
    this.ready = null;     // the "ready:N" line once it came
    this.fatal = null;     // an "error: ..." line, or why the start failed
    this.ended = false;    // standard error ended and the daemon exited
    this.status = null;
    this.errors = [];      // command errors since the last sync point
    this.synced = new Map();  // sync name -> the command errors before it
    this.syncCount = 0;
    this.waiters = new Set();

    // A write after the daemon ended fails with EPIPE: an 'error' event that
    // would end the host if nothing listened for it.
    this.child.stdin.on('error', (error) => { this.fatal = this.fatal || `stdin: ${error.message}`; });
    // Without a pid the daemon never started: not found, or not executable.
    this.startError = null;
    this.child.on('error', (error) => {
      if (this.child.pid === undefined) {
        this.startError = error.code === 'ENOENT'
          ? `cannot start sfxd: ${program} not found (install sfxd, or set SFXD to its path)`
          : `cannot start sfxd: ${program}: ${error.message}`;
      }
      this.fatal = this.startError || `sfxd: ${error.message}`;
      this.wake();
    });
    // The event loop reads stderr for as long as the daemon runs: the daemon
    // blocks once that pipe is full, so a host must never stop reading it.
    readline.createInterface({ input: this.child.stderr }).on('line', (line) => this.onLine(line));
    // 'close' comes after the last stderr line; 'exit' can come before it.
    this.child.on('close', (code, signal) => {
      this.ended = true;
      this.status = code === null ? `signal ${signal}` : code;
      this.wake();
    });
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  onLine(line) {
    const sync = 'playback-error: unknown sound: /sync/';
    if (line.startsWith(sync)) {
      this.synced.set(line.slice('playback-error: unknown sound: '.length), this.errors);
      this.errors = [];
    } else {
      if (line.startsWith('invalid-command: ') || line.startsWith('playback-error: ')) this.errors.push(line);
      else if (line.startsWith('ready:')) this.ready = line;
      else if (line.startsWith('error: ')) this.fatal = line;
      // Stream error and device lines ("an error occurred on output stream:
      // ...", "info:switched ...") can come at any time and belong to no
      // command: they are only shown.
      console.log(`sfxd said: ${line}`);
    }
    this.wake();
  }

  async waitReady() {
    await waitFor(this, () => (this.ready || this.fatal || this.ended ? true : undefined),
      READY_TIMEOUT_MS, 'ready: line');
    if (!this.ready) throw new Error(this.fatal || 'sfxd ended before ready:');
    return Number(this.ready.slice('ready:'.length));
  }

  send(command) {
    this.child.stdin.write(`${JSON.stringify(command)}\n`);
  }

  // Sends a command and resolves with the error lines it caused ([] when it
  // succeeded). A play of a name no file can have ("/" is never in a file
  // name) is a sync point: its error line comes after those of every command
  // written before it.
  async command(command) {
    const sync = `/sync/${++this.syncCount}`;
    this.send(command);
    this.send({ sound: sync });
    await waitFor(this, () => (this.synced.has(sync) || this.ended ? true : undefined),
      REPLY_TIMEOUT_MS, 'answer');
    if (!this.synced.has(sync)) throw new Error('sfxd ended');
    const errors = this.synced.get(sync);
    this.synced.delete(sync);
    return errors;
  }

  // Ends the daemon: end of input stops every sound at once.
  async close() {
    this.child.stdin.end();
    try {
      await waitFor(this, () => (this.ended ? true : undefined), EXIT_TIMEOUT_MS, 'exit');
    } catch (error) {
      this.child.kill('SIGKILL');
      await waitFor(this, () => (this.ended ? true : undefined), EXIT_TIMEOUT_MS, 'exit');
    }
    return this.status;
  }
}

async function main() {
  if (process.argv.length !== 3) {
    console.error('usage: host.js SOUND_DIR');
    return 2;
  }
  const sfxd = new Sfxd(process.argv[2]);
  let ok = true;
  try {
    console.log(`ready with ${await sfxd.waitReady()} sounds`);
    const plan = [
      [{ sound: 'door' }, 500],                               // a one-shot
      [{ sound: 'door', pitch: 1.5 }, 500],                   // a fifth up
      [{ sound: 'engine', loop: true, gain: 0.4 }, 1000],     // until stopped
      [{ stop: 'engine' }, 500],
    ];
    for (const [command, pause] of plan) {
      const errors = await sfxd.command(command);
      if (errors.length) {
        console.log(`unexpected: ${JSON.stringify(command)} -> ${JSON.stringify(errors)}`);
        ok = false;
      }
      await sleep(pause);
    }
    const errors = await sfxd.command({ sound: 'nope' });
    console.log(`failing command reported: ${JSON.stringify(errors)}`);
    ok = ok && errors.length === 1 && errors[0] === 'playback-error: unknown sound: nope';
  } catch (error) {
    if (sfxd.startError) {
      console.error(sfxd.startError);
      return 1;
    }
    console.log(`failed: ${error.message}`);
    ok = false;
  }
  const status = await sfxd.close();
  console.log(`sfxd exited with status ${status}`);
  return ok && status === 0 ? 0 : 1;
}

main().then((code) => { process.exitCode = code; });
