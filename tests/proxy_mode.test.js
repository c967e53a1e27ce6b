'use strict';
// End to end: quillor-bridge started while a daemon holds the singleton lock
// becomes a stdio proxy to the daemon's local API. Real MCP clients (the MCP
// SDK's client and the inspector's command line) list and call the phone
// simulator's tools through proxy, daemon and phone; a sampling request that
// a daemon queues reaches the SDK client's sampling handler and its answer
// comes back; a daemon that is down gets the documented replies.
//
// Runs only inside a loopback-only network namespace (scripts/test): the
// proxy always talks to 127.0.0.1:8436.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { CreateMessageRequestSchema } = require('@modelcontextprotocol/sdk/types.js');
const {
  BRIDGE,
  ROOT,
  WAIT_MS,
  PairedPhone,
  RawBridge,
  exitOf,
  loopbackOnly,
  withTimeout,
} = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'run through scripts/test (needs a loopback-only network namespace)';
const TEST = { skip: SKIP, timeout: 60000 };
const PORT = 8436;
const INSPECTOR_CLI = path.join(ROOT, 'node_modules', '.bin', 'mcp-inspector-cli');
const SAMPLING_DAEMON = path.resolve(
  ROOT,
  process.env.QUILLOR_SAMPLING_DAEMON || path.join(path.dirname(BRIDGE), '..', 'tests', 'quillor-sampling-daemon'),
);

async function post(route, params) {
  const res = await fetch(`http://127.0.0.1:${PORT}/api/v1/${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ params }),
  });
  return res.json();
}

// A paired home, the daemon on the proxy's port, connected to the simulator.
async function withDaemon(fn) {
  assert.ok(fs.existsSync(BRIDGE), `quillor-bridge is not built at ${BRIDGE}`);
  const fx = await PairedPhone.create();
  try {
    const daemon = fx.spawnBridge({ args: ['--api-port', String(PORT)] });
    daemon.proc.stdin.end();
    await daemon.waitForLog(`[api] HTTP API server listening on 0.0.0.0:${PORT}`);
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const r = await post('status', {});
      if (r.result && r.result.connected) break;
      if (Date.now() > deadline) throw new Error(`phone never connected: ${JSON.stringify(r)}`);
      await new Promise((res) => setTimeout(res, 100));
    }
    await fn(fx, daemon);
  } finally {
    await fx.cleanup();
  }
}

async function connectSdk(fx, client) {
  const transport = new StdioClientTransport({ command: BRIDGE, args: [], env: fx.env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  try {
    await withTimeout(client.connect(transport), WAIT_MS, 'SDK client connect');
  } catch (e) {
    await client.close().catch(() => {});
    throw new Error(`${e.message}\nproxy stderr:\n${stderr}`);
  }
  return { transport, stderr: () => stderr };
}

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
  const exit = await withTimeout(exitOf(proc), 30000, 'inspector CLI');
  assert.deepEqual(exit, { code: 0, signal: null }, `inspector failed:\n${stderr}\n${stdout}`);
  return JSON.parse(stdout);
}

describe('stdio proxy with real MCP clients', () => {
  it('the SDK client lists and calls phone tools through proxy, daemon and phone', TEST, () =>
    withDaemon(async (fx) => {
      const client = new Client({ name: 'quillor-proxy-tests', version: '1.0.0' });
      await connectSdk(fx, client);
      try {
        assert.deepEqual(client.getServerVersion(), { name: 'quillor-link', version: '0.1.0' });
        assert.deepEqual(client.getServerCapabilities(), { tools: {} });

        const { tools } = await client.listTools();
        const phoneTools = await fx.sim.tools();
        assert.deepEqual(tools.map((t) => t.name), [...phoneTools.map((t) => t.name), 'desktop_screenshot']);
        for (const t of tools) assert.equal(t.inputSchema.type, 'object', `${t.name}: ${JSON.stringify(t)}`);

        const echoed = await client.callTool({ name: 'debug.echo', arguments: { message: 'via proxy <&>', n: 7 } });
        assert.ok(!echoed.isError, JSON.stringify(echoed));
        assert.deepEqual(echoed.content.map((c) => c.type), ['text']);
        assert.deepEqual(JSON.parse(echoed.content[0].text), { echo: { message: 'via proxy <&>', n: 7 } });

        await fx.sim.addRule({ tool: 'hardware.camera_capture', times: 1, error: { code: 'permission_denied', message: 'denied by user' } });
        const refused = await client.callTool({ name: 'hardware.camera_capture', arguments: {} });
        assert.equal(refused.isError, true);
        assert.match(refused.content[0].text, /denied by user/);

        assert.deepEqual(await client.listPrompts(), { prompts: [] });
        assert.deepEqual(await client.listResources(), { resources: [] });
        await client.ping();
      } finally {
        await client.close();
      }
      const calls = (await fx.sim.requests({ endpoint: 'tools/call' })).filter((r) => r.body?.method === 'debug.echo');
      assert.equal(calls.length, 1);
      assert.deepEqual(calls[0].body.params, { message: 'via proxy <&>', n: 7 });
      assert.equal(calls[0].authorization, fx.expectedAuthorization);
      const log = fx.readLog();
      assert.match(log, /\[link\] Entering stdio proxy mode \(daemon on port 8436\)/);
      assert.match(log, /\[proxy\] Initialize OK \(daemon connected=true\)/);
      assert.match(log, /\[proxy\] tools\/call debug\.echo OK/);
    }));

  it('the inspector CLI lists and calls through the proxy', TEST, () =>
    withDaemon(async (fx) => {
      const listed = await runInspector(fx, ['--method', 'tools/list']);
      assert.ok(listed.tools.some((t) => t.name === 'debug.echo'), JSON.stringify(listed).slice(0, 500));
      const called = await runInspector(fx, [
        '--method', 'tools/call', '--tool-name', 'debug.echo', '--tool-arg', 'message=hello', 'count=3',
      ]);
      assert.ok(!called.isError, JSON.stringify(called));
      assert.deepEqual(JSON.parse(called.content[0].text), { echo: { message: 'hello', count: 3 } });
      const calls = (await fx.sim.requests({ endpoint: 'tools/call' })).filter((r) => r.body?.method === 'debug.echo');
      assert.equal(calls.length, 1);
    }));
});

describe('sampling relay', () => {
  it('a request the daemon queues reaches the SDK client and its answer comes back', TEST, async () => {
    assert.ok(fs.existsSync(SAMPLING_DAEMON), `not built: ${SAMPLING_DAEMON}`);
    const fx = await PairedPhone.create();
    try {
      const daemon = new RawBridge(fx.track(spawn(SAMPLING_DAEMON, ['--port', String(PORT)], {
        env: fx.env, stdio: ['pipe', 'pipe', 'pipe'],
      })));
      const ready = await daemon.nextMessage();
      assert.deepEqual(ready, { ready: true, port: PORT });

      const seen = [];
      const client = new Client({ name: 'sampling-client', version: '1.0.0' }, { capabilities: { sampling: {} } });
      client.setRequestHandler(CreateMessageRequestSchema, async (req) => {
        seen.push(req.params);
        const text = req.params.messages[0].content.text;
        return { role: 'assistant', content: { type: 'text', text: `answer to ${text}` }, model: 'sdk-model' };
      });
      await connectSdk(fx, client);
      try {
        daemon.send({ messages: [{ role: 'user', content: { type: 'text', text: 'what is 2+2?' } }], maxTokens: 50 });
        const answer = await daemon.nextMessage(20000);
        assert.deepEqual(answer, { ok: true, role: 'assistant', type: 'text', text: 'answer to what is 2+2?', model: 'sdk-model' });
        assert.equal(seen.length, 1);
        assert.equal(seen[0].maxTokens, 50);

        // A client that refuses: the error reaches the daemon.
        client.setRequestHandler(CreateMessageRequestSchema, async () => {
          throw new Error('user declined');
        });
        daemon.send({ messages: [{ role: 'user', content: { type: 'text', text: 'again' } }], maxTokens: 5 });
        const refused = await daemon.nextMessage(20000);
        assert.equal(refused.ok, false);
        assert.match(refused.error, /^sampling error -?\d+: .*user declined/);
      } finally {
        await client.close();
      }
      const log = fx.readLog();
      assert.match(log, /\[proxy\] Relayed sampling request [0-9a-f-]{36} to Claude Desktop/);
      assert.match(log, /\[proxy\] Relayed sampling response [0-9a-f-]{36} to daemon/);
      assert.match(daemon.stderr, /\[api\] Sampling relay: delivered response for/);
    } finally {
      await fx.cleanup();
    }
  });

  it('a daemon that is down: initialize fails, other lines still get answers, end of input exits 0', TEST, async () => {
    const fx = await PairedPhone.create();
    try {
      // It holds the lock but listens elsewhere: nothing answers on 8436.
      const holder = new RawBridge(fx.track(spawn(SAMPLING_DAEMON, ['--port', '8437'], {
        env: fx.env, stdio: ['pipe', 'pipe', 'pipe'],
      })));
      assert.equal((await holder.nextMessage()).ready, true);
      const proxy = fx.spawnBridge();
      const init = await proxy.request({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} });
      assert.equal(init.error.code, -32000);
      assert.match(init.error.message, /^daemon not reachable: /);
      const list = await proxy.request({ jsonrpc: '2.0', id: 'x', method: 'tools/list' });
      assert.equal(list.id, 'x');
      assert.match(list.error.message, /^daemon error: /);
      assert.deepEqual(await proxy.request({ jsonrpc: '2.0', id: 2, method: 'ping' }), { id: 2, jsonrpc: '2.0', result: {} });
      // The fallback opens the relay's latch; its polls fail and are retried.
      await proxy.waitForLog('[proxy] Fallback: initialized signal after 500ms');
      await proxy.waitForLog('[proxy] MCP initialized');
      assert.deepEqual(await proxy.closeInput(), { code: 0, signal: null });
    } finally {
      await fx.cleanup();
    }
  });
});
