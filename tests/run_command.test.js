'use strict';
// The run command a newcomer follows (scripts/run-inside, in a network
// namespace of its own, on a virtual display of its own): it comes up with
// the phone simulator paired ahead of time, prints its next steps, keeps the
// terminal free of start-up noise, and its control commands reach the run
// from outside its namespace: the phone reports the daemon's authorised
// requests and shows a PIN, and the main window opens from the tray.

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

// Runs one of the control commands against the run in `home`.
function control(home, script, ...args) {
  return new Promise((resolve) => {
    execFile('bash', [path.join(ROOT, 'scripts', script), ...args], { cwd: ROOT, env: runEnv(home), timeout: 60000 },
      (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

// The environment of a run: no display, runtime folder or session bus of the
// caller's.
function runEnv(home) {
  const env = Object.assign({}, process.env, { QUILLOR_RUN_HOME: home });
  for (const v of ['DISPLAY', 'XDG_RUNTIME_DIR', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'QUILLOR_RUN_SECONDS', 'QUILLOR_API_PORT']) {
    delete env[v];
  }
  return env;
}

class Run {
  constructor(args = []) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillor-run-test-'));
    this.output = '';
    this.waiters = [];
    this.child = spawn('unshare', ['-n', 'bash', path.join(ROOT, 'scripts', 'run-inside'), ...args],
      { cwd: ROOT, env: runEnv(this.home), stdio: ['ignore', 'pipe', 'pipe'] });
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
    fs.rmSync(this.home, { recursive: true, force: true });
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
      const env = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${home}`)) found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0/g, ' ')}`);
    } catch {
      // gone meanwhile, or a kernel thread
    }
  }
  return found;
}

describe('the run command', { timeout: UP_MS + 4 * STOP_MS }, () => {
  const run = new Run();
  after(async () => {
    await run.stop();
    run.cleanUp();
  });

  it('comes up paired, quiet, with next steps that work from outside its namespace', async () => {
    await run.waitFor('== QUILLOR Redo is up', UP_MS);
    await run.waitFor('Ctrl-C here stops it all.', STOP_MS);
    const out = run.output;

    // The phone was paired ahead of time with a whole entry, which the app
    // takes with the identity the pairing used; its browser finds the phone
    // over Bonjour; the daemon talks to it.
    const configDir = path.join(run.home, 'Library', 'Application Support', 'QUILLOR');
    const config = JSON.parse(fs.readFileSync(path.join(configDir, 'config.json'), 'utf8'));
    assert.deepEqual(Object.keys(config.paired_phones[0]).sort(), ['addresses', 'device_id', 'display_name', 'is_active',
      'last_seen', 'paired_at', 'port', 'public_key', 'shared_secret', 'x25519_public_key']);
    assert.ok(out.includes(`[link] Loaded device identity: ${config.device_id}`), out);
    assert.ok(out.includes('[link] Bonjour discovered: Simulated Phone at 127.0.0.1:8435'), out);
    assert.ok(out.includes('[link] State: connecting -> connected'), out);

    // Nothing alarming or chatty: no per-request lines, no warnings about the
    // environment, and a refused first check comes with its explanation.
    for (const noise of ['[phone-sim]', 'XDG_RUNTIME_DIR', '*** WARNING ***', 'Bonjour search failed', 'Could not pre-warm']) {
      assert.ok(!out.includes(noise), `"${noise}" in:\n${out}`);
    }
    const lines = out.split('\n');
    const stray = lines.filter((l) => l !== '' && !l.startsWith('== ') && !l.startsWith('   ') && !l.startsWith('[link] '));
    assert.deepEqual(stray, [], 'only the run\'s own lines and the app\'s log lines');
    lines.forEach((line, i) => {
      if (!line.startsWith('[link] Bridge unreachable: Connection refused')) return;
      assert.match(lines[i + 1], /^ {3}\(expected: /, out);
    });

    const status = await control(run.home, 'phone', 'status');
    assert.equal(status.code, 0, status.stderr);
    const phone = JSON.parse(status.stdout);
    assert.equal(phone.paired, true);
    assert.equal(phone.macDeviceId, config.device_id);
    assert.ok(phone.requests.letIn > 0, status.stdout);
    assert.equal(phone.requests.refused, 0, status.stdout);

    const pin = await control(run.home, 'phone', 'pin');
    assert.equal(pin.code, 0, pin.stderr);
    assert.match(pin.stdout, /The phone shows the PIN \d{6} /);
    assert.equal(JSON.parse((await control(run.home, 'phone', 'status')).stdout).pinShown, true);

    // No QR code on the display yet: the scan says what to do.
    const scan = await control(run.home, 'phone', 'scan');
    assert.equal(scan.code, 1);
    assert.match(scan.stderr, /No QR code on the display: open the pairing window/);

    const open = await control(run.home, 'screen', 'open');
    assert.equal(open.code, 0, open.stderr + open.stdout);
    const shot = path.join(run.home, 'shot.png');
    assert.equal((await control(run.home, 'screen', 'shot', shot)).code, 0);
    assert.deepEqual(fs.readFileSync(shot).subarray(1, 4).toString('latin1'), 'PNG');

    // Stopping the run stops everything it started, the app's daemon too.
    const daemon = Number(/\[link\] Bridge launched \(pid=(\d+)/.exec(out)[1]);
    assert.ok(alive(daemon));
    assert.ok(startedBy(run.home).length >= 8, 'the run\'s processes are found by their HOME');
    const { code } = await run.stop();
    assert.equal(code, 143);
    assert.ok(run.output.includes(`[link] Bridge process terminated (pid=${daemon})`), run.output);
    assert.deepEqual(startedBy(run.home), []);
    const gone = await control(run.home, 'phone', 'status');
    assert.equal(gone.code, 1);
    assert.match(gone.stderr, /has ended/);
  });
});
