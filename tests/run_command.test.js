'use strict';
// The run command a newcomer follows, in a network namespace of its own, on
// a virtual display of its own: a warm start (`bash scripts/run`, installs
// and build already done) comes up with the phone simulator paired ahead of
// time, prints its next steps, keeps the terminal to a screenful before the
// app is up, and its control commands reach the run from outside its
// namespace without being told where it is: the phone reports the daemon's
// authorised requests and shows a PIN, and the main window opens from the
// tray. A run with a home of its own removes it when it ends.

const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support/bridge-fixture');

// Generous: the app, its daemon, Xvfb and Avahi all start on a machine that
// may be busy.
const UP_MS = 240000;
const STOP_MS = 60000;

// The most lines a warm start prints before the app is up: a screenful.
const SCREENFUL = 24;

// Runs one of the control commands from another terminal: with `home`, that
// terminal names the run's home in QUILLOR_RUN_HOME; without, the command
// finds the run on its own.
function control(home, script, ...args) {
  return new Promise((resolve) => {
    execFile('bash', [path.join(ROOT, 'scripts', script), ...args], { cwd: ROOT, env: runEnv(home), timeout: 60000 },
      (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

// The environment of a run: no display, runtime folder or session bus of the
// caller's; QUILLOR_RUN_HOME is `home` when given.
function runEnv(home) {
  const env = Object.assign({}, process.env);
  for (const v of ['DISPLAY', 'XDG_RUNTIME_DIR', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'QUILLOR_RUN_SECONDS',
    'QUILLOR_API_PORT', 'QUILLOR_RUN_HOME']) {
    delete env[v];
  }
  if (home) env.QUILLOR_RUN_HOME = home;
  return env;
}

// A home that a user may well have: with spaces, letters beyond ASCII, and
// a right-to-left override, which turns the text after it when shown.
const HOSTILE_HOME = 'run home — Zoë \u202Eyxes';

// One run: `bash scripts/run` (installs, build, then the run in a namespace
// of its own) with a home the test gives it (HOSTILE_HOME in a new folder),
// or with `ownHome` the run alone (scripts/run-inside in a new namespace),
// in a home it makes itself.
class Run {
  constructor({ ownHome = false } = {}) {
    this.base = ownHome ? null : fs.mkdtempSync(path.join(os.tmpdir(), 'quillor-run-test-'));
    this.home = ownHome ? null : path.join(this.base, HOSTILE_HOME);
    this.output = '';
    this.waiters = [];
    const [cmd, args] = ownHome
      ? ['unshare', ['-n', 'bash', path.join(ROOT, 'scripts', 'run-inside')]]
      : ['bash', [path.join(ROOT, 'scripts', 'run')]];
    this.child = spawn(cmd, args, { cwd: ROOT, env: runEnv(this.home), stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    for (const stream of [this.child.stdout, this.child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (d) => {
        this.output += d;
        this.waiters = this.waiters.filter((w) => !w());
      });
    }
  }

  // Resolves once the output contains `text`; fails after `ms` or when the
  // run ends first.
  waitFor(text, ms) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no "${text}" within ${ms} ms:\n${this.output}`)), ms);
      const check = () => {
        if (!this.output.includes(text)) return false;
        clearTimeout(timer);
        resolve();
        return true;
      };
      if (check()) return;
      this.waiters.push(check);
      this.exited.then(() => {
        clearTimeout(timer);
        if (!this.output.includes(text)) reject(new Error(`the run ended before "${text}":\n${this.output}`));
      });
    });
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_MS);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  cleanUp() {
    if (this.base) fs.rmSync(this.base, { recursive: true, force: true });
  }
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// The processes whose HOME is the run's: everything it started inherits it.
function startedBy(home) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`HOME=${home}`)) found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0/g, ' ')}`);
    } catch {
      // gone meanwhile, or a kernel thread
    }
  }
  return found;
}

describe('the run command', { timeout: 2 * UP_MS + 4 * STOP_MS }, () => {
  const runs = [];
  after(async () => {
    for (const run of runs) {
      await run.stop();
      run.cleanUp();
    }
  });

  it('comes up paired, quiet, with next steps that find it from outside its namespace', async () => {
    const run = new Run();
    runs.push(run);
    await run.waitFor('== QUILLOR Redo is up', UP_MS);
    await run.waitFor('Ctrl-C here stops it all.', STOP_MS);
    const out = run.output;

    // A warm start: installs and build say one line, and everything before
    // the app is up fits on a screen.
    const lines = out.split('\n');
    assert.match(lines[0], /^== build: (up to date|\d+ steps in \d+ s) \(full log: .*\/build\/run-build\.log\)$/, out);
    assert.equal(lines[1], `== home: ${run.home}`);
    const up = lines.indexOf(lines.find((l) => l.startsWith('== QUILLOR Redo is up')));
    assert.ok(lines.slice(0, up).join('\n').trimEnd().split('\n').length <= SCREENFUL, out);

    // The phone was paired ahead of time with a whole entry, which the app
    // takes with the identity the pairing used; its browser finds the phone
    // over Bonjour; the daemon talks to it.
    const configDir = path.join(run.home, 'Library', 'Application Support', 'QUILLOR');
    const config = JSON.parse(fs.readFileSync(path.join(configDir, 'config.json'), 'utf8'));
    assert.deepEqual(Object.keys(config.paired_phones[0]).sort(), ['addresses', 'device_id', 'display_name', 'is_active',
      'last_seen', 'paired_at', 'port', 'public_key', 'shared_secret', 'x25519_public_key']);
    assert.ok(out.includes(`[link] Loaded device identity: ${config.device_id}`), out);
    assert.ok(out.includes('[link] Bonjour discovered: Simulated Phone at 127.0.0.1:8435'), out);
    // The app's first answer may come while the daemon is still dialing the
    // phone: it stays connecting until the phone answers, with no false
    // "disconnected" on the way.
    assert.deepEqual(lines.filter((l) => l.startsWith('[link] State: ')), ['[link] State: connecting -> connected'], out);

    // Nothing alarming or chatty: no per-request lines, no warnings about the
    // environment, and a refused first check comes with its explanation.
    for (const noise of ['[phone-sim]', 'XDG_RUNTIME_DIR', '*** WARNING ***', 'Bonjour search failed', 'Could not pre-warm']) {
      assert.ok(!out.includes(noise), `"${noise}" in:\n${out}`);
    }
    const stray = lines.filter((l) => l !== '' && !l.startsWith('== ') && !l.startsWith('   ') && !l.startsWith('[link] '));
    assert.deepEqual(stray, [], 'only the run\'s own lines and the app\'s log lines');
    lines.forEach((line, i) => {
      if (!line.startsWith('[link] Bridge unreachable: Connection refused')) return;
      assert.match(lines[i + 1], /^ {3}\(expected: /, out);
    });

    // The second terminal names no home: the commands find the run.
    const status = await control(null, 'phone', 'status');
    assert.equal(status.code, 0, status.stderr);
    const phone = JSON.parse(status.stdout);
    assert.equal(phone.paired, true);
    assert.equal(phone.macDeviceId, config.device_id);
    assert.ok(phone.requests.letIn > 0, status.stdout);
    assert.equal(phone.requests.refused, 0, status.stdout);

    const pin = await control(null, 'phone', 'pin');
    assert.equal(pin.code, 0, pin.stderr);
    assert.match(pin.stdout, /The phone shows the PIN \d{6} /);
    assert.equal(JSON.parse((await control(null, 'phone', 'status')).stdout).pinShown, true);

    // No QR code on the display yet: the scan says what to do.
    const scan = await control(null, 'phone', 'scan');
    assert.equal(scan.code, 1);
    assert.match(scan.stderr, /No QR code on the display: open the pairing window/);

    const open = await control(null, 'screen', 'open');
    assert.equal(open.code, 0, open.stderr + open.stdout);
    const shot = path.join(run.home, 'shot.png');
    assert.equal((await control(null, 'screen', 'shot', shot)).code, 0);
    assert.deepEqual(fs.readFileSync(shot).subarray(1, 4).toString('latin1'), 'PNG');

    // Stopping the run stops everything it started, the app's daemon too,
    // and leaves the home it was given.
    const daemon = Number(/\[link\] Bridge launched \(pid=(\d+)/.exec(out)[1]);
    assert.ok(alive(daemon));
    assert.ok(startedBy(run.home).length >= 8, 'the run\'s processes are found by their HOME');
    const { code } = await run.stop();
    assert.equal(code, 143);
    assert.ok(run.output.includes(`[link] Bridge process terminated (pid=${daemon})`), run.output);
    assert.deepEqual(startedBy(run.home), []);
    assert.ok(fs.existsSync(path.join(run.home, '.run', 'run.env')));
    const none = await control(null, 'phone', 'status');
    assert.equal(none.code, 1);
    assert.match(none.stderr, /No run found/);
    const gone = await control(run.home, 'phone', 'status');
    assert.equal(gone.code, 1);
    assert.match(gone.stderr, /has ended/);
  });

  it('removes a home of its own when it ends; its phone can forget the pairing meanwhile', async () => {
    const run = new Run({ ownHome: true });
    runs.push(run);
    await run.waitFor('== QUILLOR Redo is up', UP_MS);
    const home = /^== home: (\/tmp\/quillor-run-\S+) \(removed when the run ends\)$/m.exec(run.output);
    assert.ok(home, run.output);
    assert.equal(JSON.parse((await control(null, 'phone', 'status')).stdout).paired, true);
    // The phone forgets its pairing as its user would remove the Mac.
    const forget = await control(null, 'phone', 'forget');
    assert.equal(forget.code, 0, forget.stderr);
    assert.match(forget.stdout, /^The phone forgot its pairing: it refuses the Mac's requests/);
    assert.equal(JSON.parse((await control(null, 'phone', 'status')).stdout).paired, false);
    assert.equal((await run.stop()).code, 143);
    assert.equal(fs.existsSync(home[1]), false, run.output);
    assert.equal(fs.existsSync(path.join(ROOT, 'build', 'run-home')), false);
  });
});
