'use strict';
// End to end: quillor-bridge as a daemon (--api-port) serving the local API
// against the phone simulator and a real external MCP server
// (@modelcontextprotocol/server-everything), the gate seen from a loopback
// and a non-loopback address, and the desktop screenshot on an Xvfb display.
// Runs only inside a loopback-only network namespace (scripts/test).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const {
  ROOT,
  TEST_MS,
  WAIT_MS,
  PairedPhone,
  loopbackOnly,
  pairToken,
  startDaemon,
  stopProcess,
  supportFile,
  waitConnected,
  waitStatus,
  withTimeout,
} = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'run through scripts/test (needs a loopback-only network namespace)';
const EVERYTHING = path.join(ROOT, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
// A documentation address, added to lo inside the test's own namespace.
const LAN_ADDR = '192.0.2.77';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// One POST to the API; resolves with {status, headers, json}.
function post(port, route, body, { host = '127.0.0.1', headers = {}, localAddress } = {}) {
  const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host, port, path: `/api/v1/${route}`, method: 'POST', localAddress,
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data), ...headers } },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => {
          let json = null;
          try { json = JSON.parse(text); } catch { /* left null */ }
          resolve({ status: res.statusCode, headers: res.headers, json, text });
        });
      },
    );
    req.setTimeout(WAIT_MS, () => req.destroy(new Error(`POST ${route} timed out`)));
    req.on('error', reject);
    req.end(data);
  });
}

// Starts the daemon on a free port and waits until it listens.
async function startDaemonOnFreePort(fx, env = {}) {
  const port = await freePort();
  const bridge = await startDaemon(fx, port, { env });
  return { bridge, port };
}

function writeServersFile(fx) {
  const file = path.join(fx.dir, 'external_servers.json');
  fs.writeFileSync(file, JSON.stringify({
    servers: [{ id: 'everything', namespace: 'every', command: process.execPath, args: [EVERYTHING, 'stdio'], enabled: true }],
  }), { mode: 0o600 });
  return file;
}

describe('local API through the daemon', { skip: SKIP, timeout: TEST_MS }, () => {
  let fx;
  let daemon;

  before(async () => {
    assert.ok(fs.existsSync(EVERYTHING), 'server-everything is not installed (scripts/install-deps)');
    fx = await PairedPhone.create();
    daemon = await startDaemonOnFreePort(fx, { QUILLOR_EXTERNAL_SERVERS: writeServersFile(fx) });
  });

  after(async () => {
    if (fx) await fx.cleanup();
  });

  it('reports status, lists and calls phone, external and bridge tools, reads todos and replies', async () => {
    const { port } = daemon;
    const status = await waitConnected(port);
    // The job link to the simulator may already be up.
    assert.equal(status.connection_path, status.ws_connected ? 'websocket' : 'http');
    assert.equal(status.device_model, 'Pixel 8');
    assert.match(status.device_os, /^Android/);
    assert.ok(status.tool_count > 0 && status.namespaces.includes('control'), JSON.stringify(status));

    // The external server starts on its own time.
    let tools;
    for (const deadline = Date.now() + WAIT_MS; ;) {
      const list = await post(port, 'tools/list', {});
      assert.equal(list.status, 200, list.text);
      tools = list.json.result.tools;
      if (tools.some((t) => t.name === 'every.echo') || Date.now() > deadline) break;
      await new Promise((res) => setTimeout(res, 200));
    }
    const byName = new Map(tools.map((t) => [t.name, t]));
    assert.equal(byName.get('control.ping').source, 'phone');
    assert.equal(byName.get('every.echo').source, 'every');
    assert.equal(byName.get('desktop_screenshot').source, 'bridge');
    assert.equal(tools[tools.length - 1].name, 'desktop_screenshot');

    const echoed = await post(port, 'tools/call', { params: { tool: 'every.echo', args: { message: 'hi <there>' } } });
    assert.equal(echoed.status, 200, echoed.text);
    assert.match(JSON.stringify(echoed.json.result.content), /hi <there>/);
    assert.ok(echoed.text.includes('\\u003cthere\\u003e'), 'HTML-safe escaping on the wire');
    assert.equal((await fx.sim.requests({ tool: 'every.echo' })).length, 0);

    await fx.sim.control('POST', 'tasks', { tasks: [{ id: 't1', summary: 'Weather', status: 'completed' }] });
    const tasks = await post(port, 'tools/call', { params: { tool: 'control.task_list' } });
    assert.equal(tasks.status, 200, tasks.text);
    assert.deepEqual(tasks.json.result.tasks.map((t) => t.id), ['t1']);
    const [sent] = await fx.sim.requests({ tool: 'control.task_list' });
    assert.equal(sent.authorization, fx.expectedAuthorization);

    const unknown = await post(port, 'tools/call', { params: { tool: 'control.nope' } });
    assert.equal(unknown.status, 400);
    assert.equal(unknown.json.error.code, 'internal');
    assert.match(unknown.json.error.message, /^tool error: /);

    await fx.sim.control('POST', 'todos', { todos: [{ id: 'a1', title: 'Buy bread' }] });
    const todos = await post(port, 'todos', '');
    assert.equal(todos.status, 200, todos.text);
    assert.deepEqual(todos.json.result, { todos: [{ id: 'a1', title: 'Buy bread' }], count: 1 });

    const replies = supportFile(fx, 'replies');
    fs.mkdirSync(replies, { recursive: true });
    fs.writeFileSync(path.join(replies, 'task-9.md'), '# Weather\n\nSunny all day\n');
    const listed = await post(port, 'replies/list', {});
    assert.deepEqual(listed.json.result.replies.map((r) => [r.task_id, r.summary]), [['task-9', 'Weather']]);
    const got = await post(port, 'gateway', { route: 'replies/get', params: { task_id: '../../task-9' } });
    assert.equal(got.status, 200, got.text);
    assert.deepEqual(got.json.result, { task_id: 'task-9', content: '# Weather\n\nSunny all day\n' });
  });

  it('admits loopback callers and paired phones, and nobody else', async (t) => {
    const { port } = daemon;
    const token = pairToken(fx.secret, fx.phoneId, fx.macId);
    const phoneAuth = { Authorization: `QUILLOR-Pair ${fx.phoneId}:${token}` };

    const plain = await post(port, 'status', {});
    assert.equal(plain.status, 200);
    assert.equal(plain.headers['access-control-allow-origin'], undefined);

    // A web page open on the Mac: cross-site POST and DNS rebinding.
    const fromPage = await post(port, 'status', {}, { headers: { Origin: 'http://evil.example' } });
    assert.equal(fromPage.status, 403);
    assert.deepEqual(fromPage.json, { ok: false, error: { code: 'permission_denied', message: 'API requires localhost or paired auth' } });
    const rebound = await post(port, 'status', {}, { headers: { Host: `evil.example:${port}` } });
    assert.equal(rebound.status, 403);
    const phoneOnMac = await post(port, 'status', {}, { headers: { Origin: 'null', ...phoneAuth } });
    assert.equal(phoneOnMac.status, 200);
    assert.equal(phoneOnMac.headers['access-control-allow-origin'], '*');

    if (process.getuid() !== 0) {
      t.skip('needs root to add an address to lo');
      return;
    }
    execFileSync('ip', ['addr', 'add', `${LAN_ADDR}/32`, 'dev', 'lo']);
    try {
      const lan = (headers) => post(port, 'status', {}, { host: LAN_ADDR, localAddress: LAN_ADDR, headers });
      const refused = await lan({});
      assert.equal(refused.status, 403);
      assert.equal(refused.headers['access-control-allow-origin'], undefined);
      const rows = [
        ['forged token', { Authorization: `QUILLOR-Pair ${fx.phoneId}:${pairToken(Buffer.alloc(32, 1).toString('base64'), fx.phoneId, fx.macId)}` }],
        ['unknown device', { Authorization: `QUILLOR-Pair OTHER-PHONE:${token}` }],
        ['missing colon', { Authorization: `QUILLOR-Pair ${fx.phoneId}${token}` }],
        ['Mac token', { Authorization: fx.expectedAuthorization }],
      ];
      for (const [what, headers] of rows) {
        assert.equal((await lan(headers)).status, 403, what);
      }
      const phone = await lan(phoneAuth);
      assert.equal(phone.status, 200, phone.text);
      assert.equal(phone.headers['access-control-allow-origin'], '*');
      assert.equal(phone.headers['access-control-allow-methods'], 'POST, GET, OPTIONS');
      assert.equal(phone.headers['access-control-allow-headers'], 'Content-Type, Authorization');
      assert.match(daemon.bridge.stderr, new RegExp(`BLOCKED unauthenticated request from ${LAN_ADDR.replace(/\./g, '\\.')}:\\d+ to /api/v1/status`));
    } finally {
      execFileSync('ip', ['addr', 'del', `${LAN_ADDR}/32`, 'dev', 'lo']);
    }
  });

  it('keeps serving after its input ends and stops on SIGTERM', async () => {
    const { bridge, port } = daemon;
    bridge.proc.stdin.end();
    await bridge.waitForLog(`stdin closed, running in daemon mode (api-port=${port})`);
    assert.equal((await post(port, 'status', {})).status, 200);
    bridge.proc.kill('SIGTERM');
    const exit = await withTimeout(bridge.exited, WAIT_MS, 'daemon exit');
    assert.equal(exit.code, 0);
    await assert.rejects(post(port, 'status', {}));
  });
});

describe('a daemon whose API port is taken', { skip: SKIP, timeout: TEST_MS }, () => {
  it('logs the failure and runs on without its API', async () => {
    const fx = await PairedPhone.create();
    const holder = net.createServer();
    try {
      await new Promise((resolve) => holder.listen(0, '0.0.0.0', resolve));
      const { port } = holder.address();
      const bridge = fx.spawnBridge({ args: [`--api-port=${port}`] });
      const line = await bridge.waitForLog('[api] Failed to listen on');
      assert.match(line, new RegExp(`\\[api\\] Failed to listen on 0\\.0\\.0\\.0:${port}: listen tcp 0\\.0\\.0\\.0:${port}: `));
      const reply = await bridge.request({
        jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } },
      });
      assert.equal(reply.id, 1);
      assert.ok(reply.result, JSON.stringify(reply));
      assert.equal(bridge.proc.exitCode, null);
    } finally {
      holder.close();
      await fx.cleanup();
    }
  });
});

describe('a phone that forgets its pairing', { skip: SKIP, timeout: TEST_MS }, () => {
  it('shows in the status while it refuses, logged once as it starts and once as it ends', async () => {
    const fx = await PairedPhone.create();
    try {
      const { bridge, port } = await startDaemonOnFreePort(fx);
      assert.equal((await waitConnected(port)).phone_auth_failed, false);

      await fx.sim.control('POST', 'pair/forget', {});
      const refusing = await waitStatus(port, (s) => s.phone_auth_failed, 'the refusal never showed');
      // The phone answers, refusing: it is there.
      assert.equal(refusing.connected, true);
      const lines = (text) => bridge.stderr.split('\n').filter((l) => l.includes(text));
      const refusedCalls = lines('callPhoneTool control.server_info returned error').length;

      // The daemon keeps asking, less often, without saying so each time:
      // the outbox poll, the job link and the status route's phone calls.
      const polls = await fx.sim.waitForRequests({ endpoint: 'outbox', authorized: 'false' }, { count: 2 });
      // Backed off: at least twice the usual 2 s apart.
      assert.ok(Date.parse(polls[1].time) - Date.parse(polls[0].time) >= 3900, JSON.stringify(polls.map((p) => p.time)));
      for (const deadline = Date.now() + WAIT_MS; ;) {
        const { attempts } = (await fx.sim.control('GET', 'ws')).ws;
        if (attempts.filter((a) => a.refused).length >= 2) break;
        assert.ok(Date.now() < deadline, `the job link did not dial again: ${JSON.stringify(attempts)}`);
        await new Promise((res) => setTimeout(res, 100));
      }
      for (let i = 0; i < 5; i++) assert.equal((await post(port, 'status', {})).json.result.phone_auth_failed, true);
      assert.equal(lines('[link] Phone refuses this Mac').length, 1, bridge.stderr);
      assert.equal(lines('[ws] Connection failed: dial: bad handshake (HTTP 403)').length, 1, bridge.stderr);
      assert.equal(lines('callPhoneTool control.server_info returned error').length, refusedCalls, bridge.stderr);

      // The phone takes the pairing back: the next answer ends the refusal.
      await fx.sim.control('POST', 'auth', { sharedSecret: fx.secret, macDeviceId: fx.macId });
      assert.equal((await waitStatus(port, (s) => !s.phone_auth_failed, 'the refusal never ended')).connected, true);
      await bridge.waitForLog('[link] Phone accepts this Mac\'s authorisation again');
      assert.equal(lines('[link] Phone refuses this Mac').length, 1, bridge.stderr);
    } finally {
      await fx.cleanup();
    }
  });
});

// An Xvfb server on a display it picks itself, as the run command starts
// one: on this namespace's abstract socket only, compiling its keymap into a
// folder of its own, once.
async function startXvfb() {
  const proc = spawn('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs tmpfs /var/lib/xkb && exec Xvfb "$@"', 'xvfb',
    '-displayfd', '3', '-screen', '0', '320x240x24', '-nolisten', 'tcp', '-nolisten', 'unix', '-noreset'],
  { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  const display = await withTimeout(new Promise((resolve, reject) => {
    let out = '';
    proc.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(`:${out.trim()}`);
    });
    proc.once('exit', () => reject(new Error(`Xvfb ended: ${err}`)));
    proc.once('error', reject);
  }), WAIT_MS, 'Xvfb display');
  return { proc, display };
}

function hasXvfb() {
  try {
    execFileSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

describe('desktop screenshot through the API', { skip: SKIP || (hasXvfb() ? false : 'Xvfb is not installed'), timeout: TEST_MS }, () => {
  it('returns a real PNG of the X display and leaves no file behind', async () => {
    const fx = await PairedPhone.create();
    const xvfb = await startXvfb();
    try {
      const tmp = path.join(fx.dir, 'tmp');
      fs.mkdirSync(tmp);
      const { port } = await startDaemonOnFreePort(fx, { DISPLAY: xvfb.display, TMPDIR: tmp });
      for (const tool of ['desktop_screenshot', 'desktop.screenshot']) {
        const shot = await post(port, 'tools/call', { params: { tool, args: { delay_ms: 10 } } });
        assert.equal(shot.status, 200, shot.text.slice(0, 500));
        const [block] = shot.json.result.content;
        assert.equal(block.type, 'image');
        assert.equal(block.mimeType, 'image/png');
        const png = Buffer.from(block.data, 'base64');
        assert.deepEqual(png.subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
        assert.equal(png.readUInt32BE(16), 320, 'width of the display');
        assert.equal(png.readUInt32BE(20), 240, 'height of the display');
        assert.deepEqual(fs.readdirSync(tmp), []);
      }
      // A display that is not there: a clear failure, still no file.
      await stopProcess(xvfb.proc);
      const failed = await post(port, 'tools/call', { params: { tool: 'desktop_screenshot' } });
      assert.equal(failed.status, 400);
      assert.equal(failed.json.error.code, 'internal');
      assert.match(failed.json.error.message, /^screenshot capture failed: /);
      assert.deepEqual(fs.readdirSync(tmp), []);
    } finally {
      await stopProcess(xvfb.proc);
      await fx.cleanup();
    }
  });
});
