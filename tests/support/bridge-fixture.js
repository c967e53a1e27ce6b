'use strict';
// Fixtures for driving quillor-bridge as an MCP stdio server from Node tests:
// a fresh home paired with a phone simulator that checks the pairing token,
// and a raw line-by-line view of the bridge's standard input and output.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..');
const BRIDGE = path.resolve(ROOT, process.env.QUILLOR_BRIDGE || path.join('build', 'bridge', 'quillor-bridge'));
const SIM_JS = path.join(ROOT, 'tools', 'phone-sim', 'phone-sim.js');

// Bound for a wait on something that takes milliseconds on an idle machine
// (a process start, a reply, a log line, a file). A wait ends as soon as
// what it waits for shows; the bound only keeps a broken test from hanging,
// so it is generous: a busy two-core machine can be a hundred times slower.
const WAIT_MS = 60000;
// Bound for one whole test: several such waits in a row.
const TEST_MS = 5 * WAIT_MS;

// The names of the network interfaces of this process's namespace. sysfs
// keeps showing the interfaces of the namespace it was mounted in, so the
// per-process view under /proc is the one to trust.
function networkInterfaces() {
  const fromProc = () =>
    fs
      .readFileSync('/proc/self/net/dev', 'utf8')
      .split('\n')
      .slice(2)
      .map((l) => l.split(':')[0].trim())
      .filter(Boolean);
  const fromSys = () => fs.readdirSync('/sys/class/net');
  try {
    return fromProc();
  } catch {
    return fromSys();
  }
}

// True when only the loopback interface exists, so nothing the tests start
// can reach a real network.
function loopbackOnly() {
  try {
    const names = networkInterfaces();
    return names.length === 1 && names[0] === 'lo';
  } catch {
    return false;
  }
}

// The token the phone expects from the Mac: HMAC-SHA256 keyed with the shared
// secret over "QUILLOR-PAIR:<sender>:<receiver>", URL-safe base64 without "=".
function pairToken(secretB64, senderId, receiverId) {
  return crypto
    .createHmac('sha256', Buffer.from(secretB64, 'base64'))
    .update(`QUILLOR-PAIR:${senderId}:${receiverId}`)
    .digest('base64url');
}

// Resolves with the exit of `proc` ({code, signal}), also when it has already
// ended.
function exitOf(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) {
    return Promise.resolve({ code: proc.exitCode, signal: proc.signalCode });
  }
  return new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Ends `proc` if it still runs: SIGTERM, then SIGKILL when it lingers.
async function stopProcess(proc, graceMs = 3000) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  proc.kill('SIGTERM');
  try {
    await withTimeout(exitOf(proc), graceMs, 'process exit after SIGTERM');
  } catch {
    proc.kill('SIGKILL');
    await exitOf(proc);
  }
}

// A queue of the lines a stream produces; next() waits for the following one.
class LineQueue {
  constructor(stream, onEnd) {
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    this.rl = readline.createInterface({ input: stream, crlfDelay: Infinity });
    this.rl.on('line', (line) => {
      const w = this.waiters.shift();
      if (w) w.resolve(line);
      else this.lines.push(line);
    });
    this.rl.on('close', () => {
      this.ended = true;
      for (const w of this.waiters.splice(0)) w.reject(new Error(onEnd()));
    });
  }

  next(timeoutMs = WAIT_MS, what = 'next line') {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    if (this.ended) return Promise.reject(new Error(`no ${what}: stream ended`));
    const waiter = {};
    const p = new Promise((resolve, reject) => Object.assign(waiter, { resolve, reject }));
    this.waiters.push(waiter);
    return withTimeout(p, timeoutMs, what).catch((err) => {
      const i = this.waiters.indexOf(waiter);
      if (i >= 0) this.waiters.splice(i, 1);
      throw err;
    });
  }
}

// The phone simulator as a child process, paired with one Mac id.
class PhoneSim {
  static async start({ phoneId, macId, secretFile }) {
    const proc = spawn(
      process.execPath,
      [SIM_JS, '--host', '127.0.0.1', '--port', '0', '--device-id', phoneId,
        '--mac-device-id', macId, '--shared-secret-file', secretFile, '--quiet'],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const lines = new LineQueue(proc.stdout, () => `phone simulator ended: ${stderr}`);
    let ready;
    try {
      ready = JSON.parse(await lines.next(WAIT_MS, 'phone simulator ready line'));
    } catch (err) {
      await stopProcess(proc);
      throw new Error(`phone simulator did not start: ${err.message}\n${stderr}`);
    }
    if (!ready.ready || !ready.url) {
      await stopProcess(proc);
      throw new Error(`unexpected ready line: ${JSON.stringify(ready)}`);
    }
    return new PhoneSim(proc, ready);
  }

  constructor(proc, ready) {
    this.proc = proc;
    this.url = ready.url;
    this.port = ready.port;
    this.deviceId = ready.deviceId;
  }

  async control(method, urlPath, body) {
    const init = { method };
    if (body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { 'Content-Type': 'application/json' };
    }
    const res = await fetch(`${this.url}/_control/${urlPath}`, init);
    const json = await res.json();
    if (!json.ok) throw new Error(`control ${urlPath}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  }

  addRule(rule) {
    return this.control('POST', 'rules', rule);
  }

  // Queues one message in the phone's outbox; `seq` and `timestamp` are
  // filled in when absent.
  async addOutbox(message) {
    return (await this.control('POST', 'outbox/add', message)).message;
  }

  // The phone's whole state (tasks, chat, outbox, ...).
  async state() {
    return (await this.control('GET', 'state')).state;
  }

  // Waits until `count` recorded API requests match `filter`; fails with
  // those seen when they do not arrive in time.
  async waitForRequests(filter, { count = 1, timeoutMs = WAIT_MS } = {}) {
    const q = new URLSearchParams({ ...filter, count: String(count), timeoutMs: String(timeoutMs) });
    const res = await fetch(`${this.url}/_control/requests/wait?${q}`);
    const json = await res.json();
    if (!res.ok || !json.ok) {
      throw new Error(`waited ${timeoutMs} ms for ${count} request(s) ${JSON.stringify(filter)}: ` +
        `${res.status} ${JSON.stringify(json).slice(0, 2000)}`);
    }
    return json.requests;
  }

  async tools() {
    return (await this.control('GET', 'tools')).tools;
  }

  // Recorded frames of the WebSocket job channel; `filter` as the control
  // interface takes it (dir, type, event, jobId, since, connection).
  async frames(filter = {}) {
    const q = new URLSearchParams(filter).toString();
    return (await this.control('GET', `ws/frames${q ? `?${q}` : ''}`)).frames;
  }

  // Waits until `count` frames of the job channel match `filter`; fails with
  // those seen when they do not arrive in time.
  async waitForFrames(filter, { count = 1, timeoutMs = WAIT_MS } = {}) {
    const q = new URLSearchParams({ ...filter, count: String(count), timeoutMs: String(timeoutMs) });
    const res = await fetch(`${this.url}/_control/ws/frames/wait?${q}`);
    const json = await res.json();
    if (!json.ok) {
      throw new Error(`waited for ${count} frame(s) ${JSON.stringify(filter)}: ${JSON.stringify(json).slice(0, 3000)}`);
    }
    return json.frames;
  }

  // Recorded API requests; `filter` as the control interface takes it.
  async requests(filter = {}) {
    const q = new URLSearchParams(filter).toString();
    return (await this.control('GET', `requests${q ? `?${q}` : ''}`)).requests;
  }

  // Ends the simulator at once, as a phone that drops off the network.
  async kill() {
    this.proc.kill('SIGKILL');
    await exitOf(this.proc);
  }

  close() {
    return stopProcess(this.proc);
  }
}

// A temp home whose config.json pairs the bridge (a random Mac id) with a
// phone simulator that knows the same random secret and checks every token.
class PairedPhone {
  static async create() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillor-mcp-clients-'));
    const fx = new PairedPhone(dir);
    try {
      await fx.init();
    } catch (err) {
      await fx.cleanup();
      throw err;
    }
    return fx;
  }

  constructor(dir) {
    this.dir = dir;
    this.home = path.join(dir, 'home');
    this.logFile = path.join(dir, 'bridge.log');
    this.secret = crypto.randomBytes(32).toString('base64');
    this.macId = crypto.randomUUID().toUpperCase();
    this.phoneId = `SIM-PHONE-${crypto.randomBytes(4).toString('hex').toUpperCase()}`;
    this.children = [];
    this.sim = null;
    // The bridge spawnBridge started last.
    this.lastBridge = null;
  }

  async init() {
    const secretFile = path.join(this.dir, 'secret');
    fs.writeFileSync(secretFile, `${this.secret}\n`, { mode: 0o600 });
    this.sim = await PhoneSim.start({ phoneId: this.phoneId, macId: this.macId, secretFile });
    fs.rmSync(secretFile);

    const configDir = path.join(this.home, 'Library', 'Application Support', 'QUILLOR');
    fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
    const config = {
      device_id: this.macId,
      paired_phones: [
        {
          device_id: this.phoneId,
          display_name: 'Phone simulator',
          shared_secret: this.secret,
          addresses: ['127.0.0.1'],
          port: this.sim.port,
          is_active: true,
        },
      ],
    };
    fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify(config, null, 2), {
      mode: 0o600,
    });
  }

  // What the bridge's process gets, and nothing more.
  get env() {
    return { HOME: this.home, PATH: process.env.PATH, QUILLOR_LOG_FILE: this.logFile };
  }

  // The Authorization header the phone must see from this Mac.
  get expectedAuthorization() {
    return `QUILLOR-Pair ${this.macId}:${pairToken(this.secret, this.macId, this.phoneId)}`;
  }

  readLog() {
    try {
      return fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  // Remembers a child process so that cleanup() ends it should a test fail.
  track(proc) {
    this.children.push(proc);
    return proc;
  }

  // `env` adds to (or overrides) the variables of `this.env`.
  spawnBridge({ args = [], env = {}, cwd } = {}) {
    const childEnv = { ...this.env, ...env };
    this.lastBridge = new RawBridge(this.track(spawn(BRIDGE, args, { env: childEnv, cwd, stdio: ['pipe', 'pipe', 'pipe'] })));
    return this.lastBridge;
  }

  // Merges `fields` into the home's config.json.
  updateConfig(fields) {
    const file = path.join(this.home, 'Library', 'Application Support', 'QUILLOR', 'config.json');
    const config = { ...JSON.parse(fs.readFileSync(file, 'utf8')), ...fields };
    fs.writeFileSync(file, JSON.stringify(config, null, 2), { mode: 0o600 });
  }

  async cleanup() {
    await Promise.all(this.children.map((p) => stopProcess(p)));
    if (this.sim) await this.sim.close();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The bridge as a plain child process: lines in, lines out.
class RawBridge {
  constructor(proc) {
    this.proc = proc;
    this.stderr = '';
    this.stderrLines = [];
    this.stderrWaiters = [];
    // A bridge that has stopped reading makes our writes fail; the tests look
    // at its exit instead.
    proc.stdin.on('error', () => {});
    this.out = new LineQueue(proc.stdout, () => `bridge stdout ended; stderr:\n${this.stderr}`);
    this.exited = exitOf(proc);
    const errLines = readline.createInterface({ input: proc.stderr, crlfDelay: Infinity });
    this.stderrClosed = new Promise((resolve) => errLines.once('close', resolve));
    errLines.on('line', (line) => {
      this.stderr += `${line}\n`;
      this.stderrLines.push(line);
      const waiting = [];
      for (const w of this.stderrWaiters) {
        if (line.includes(w.text)) w.resolve(line);
        else waiting.push(w);
      }
      this.stderrWaiters = waiting;
    });
  }

  send(message) {
    this.proc.stdin.write(`${typeof message === 'string' ? message : JSON.stringify(message)}\n`);
  }

  async nextMessage(timeoutMs = WAIT_MS) {
    const line = await this.out.next(timeoutMs, 'bridge reply');
    try {
      return JSON.parse(line);
    } catch {
      throw new Error(`bridge wrote a line that is not JSON: ${line.slice(0, 300)}`);
    }
  }

  async request(message, timeoutMs = WAIT_MS) {
    this.send(message);
    return this.nextMessage(timeoutMs);
  }

  // The lines still unread once standard output has ended.
  async remainingLines(timeoutMs = WAIT_MS) {
    if (!this.out.ended) {
      await withTimeout(new Promise((resolve) => this.out.rl.once('close', resolve)), timeoutMs, 'end of bridge stdout');
    }
    return this.out.lines.splice(0);
  }

  // Waits for a log line on standard error that contains `text`; fails early
  // when the process ends without writing it.
  waitForLog(text, timeoutMs = WAIT_MS) {
    const find = () => this.stderrLines.find((l) => l.includes(text));
    if (find()) return Promise.resolve(find());
    const appeared = new Promise((resolve) => this.stderrWaiters.push({ text, resolve }));
    const ended = this.stderrClosed.then(async () => {
      const line = find();
      if (line) return line;
      const exit = await this.exited;
      throw new Error(
        `bridge ended (code ${exit.code}, signal ${exit.signal}) without logging ${JSON.stringify(text)}; ` +
          `stderr:\n${this.stderr}`,
      );
    });
    return withTimeout(Promise.race([appeared, ended]), timeoutMs, `log line containing ${JSON.stringify(text)}`);
  }

  // Ends standard input and waits for the process to end by itself.
  async closeInput(timeoutMs = WAIT_MS) {
    this.proc.stdin.end();
    return withTimeout(this.exited, timeoutMs, 'bridge exit after end of input');
  }
}

// Runs `fn(fx)` with a fresh PairedPhone (the bridge must be built) and
// cleans up after it. A failure's message gets the last `stderrTail`
// characters of the standard error of the bridge that `fx` started last.
async function withPairedPhone(fn, { stderrTail = 6000 } = {}) {
  assert.ok(fs.existsSync(BRIDGE), `quillor-bridge is not built at ${BRIDGE} (or set QUILLOR_BRIDGE)`);
  const fx = await PairedPhone.create();
  try {
    return await fn(fx);
  } catch (err) {
    if (fx.lastBridge) err.message += `\nbridge stderr:\n${fx.lastBridge.stderr.slice(-stderrTail)}`;
    throw err;
  } finally {
    await fx.cleanup();
  }
}

// The end of a run of a bridge serving MCP on standard input: the phone got
// no request without valid pairing, and the bridge exits cleanly once its
// input ends.
async function expectCleanExit(fx, bridge) {
  assert.deepEqual(await fx.sim.requests({ authorized: 'false' }), [], 'requests without valid pairing');
  const exit = await bridge.closeInput();
  assert.deepEqual(exit, { code: 0, signal: null }, bridge.stderr);
}

// A file of the bridge's support folder in `fx`'s home
// (<home>/Library/Application Support/QUILLOR/...).
const supportFile = (fx, ...parts) => path.join(fx.home, 'Library', 'Application Support', 'QUILLOR', ...parts);

// Starts the bridge as the daemon serving the local API on `port` and waits
// until it listens. `args`, `env` and `cwd` go to spawnBridge (the args after
// the port); `endInput` closes its standard input at once.
async function startDaemon(fx, port, { args = [], env, cwd, endInput = false } = {}) {
  const daemon = fx.spawnBridge({ args: ['--api-port', String(port), ...args], env, cwd });
  if (endInput) daemon.proc.stdin.end();
  await daemon.waitForLog(`[api] HTTP API server listening on 0.0.0.0:${port}`);
  return daemon;
}

// Waits until the status route of the daemon on `port` gives a result that
// satisfies `pred`, and resolves with it; `what` names the awaited state.
async function waitStatus(port, pred, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const res = await fetch(`http://127.0.0.1:${port}/api/v1/status`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ params: {} }),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON: keep waiting */ }
    if (json && json.result && pred(json.result)) return json.result;
    if (Date.now() > deadline) throw new Error(`${what}: ${text}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until the daemon on `port` reports its phone connected; resolves
// with the status route's result.
const waitConnected = (port) => waitStatus(port, (s) => s.connected, 'phone never connected');

// The chat reply the bridge keeps for `taskId`.
const replyFile = (fx, taskId) => supportFile(fx, 'replies', `${taskId}.md`);

// The job store's file of `jobId`, and its record.
const jobFile = (fx, jobId) => supportFile(fx, 'jobs', `${jobId}.json`);
const readJob = (fx, jobId) => JSON.parse(fs.readFileSync(jobFile(fx, jobId), 'utf8'));

// Waits until the stored record of `jobId` satisfies `pred` and returns it;
// `what` names the awaited state in the failure.
async function waitJob(fx, jobId, pred, what) {
  let last;
  for (const deadline = Date.now() + WAIT_MS; Date.now() < deadline;) {
    try {
      last = readJob(fx, jobId);
      if (pred(last)) return last;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`job ${jobId} never became ${what}: ${JSON.stringify(last)}`);
}

const INSPECTOR_CLI = path.join(ROOT, 'node_modules', '.bin', 'mcp-inspector-cli');

// Runs the MCP inspector's command line against a bridge it starts itself,
// with `fx`'s environment, and returns the JSON it prints. It is run from its
// own build folder: it looks for its package.json relative to the working
// directory.
async function runInspector(fx, args) {
  const proc = fx.track(
    spawn(process.execPath, [INSPECTOR_CLI, '--cli', BRIDGE, ...args], {
      cwd: path.join(ROOT, 'node_modules', '@modelcontextprotocol', 'inspector-cli', 'build'),
      env: fx.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
  );
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exit = await withTimeout(exitOf(proc), WAIT_MS, 'inspector CLI');
  if (exit.code !== 0 || exit.signal !== null) {
    throw new Error(`inspector failed (${JSON.stringify(exit)}):\n${stderr}\n${stdout}`);
  }
  try {
    return JSON.parse(stdout);
  } catch {
    throw new Error(`inspector printed no JSON:\n${stdout}\n${stderr}`);
  }
}

module.exports = {
  BRIDGE,
  ROOT,
  TEST_MS,
  WAIT_MS,
  PairedPhone,
  PhoneSim,
  RawBridge,
  exitOf,
  expectCleanExit,
  jobFile,
  loopbackOnly,
  networkInterfaces,
  pairToken,
  readJob,
  replyFile,
  runInspector,
  startDaemon,
  stopProcess,
  supportFile,
  waitConnected,
  waitJob,
  waitStatus,
  withPairedPhone,
  withTimeout,
};
