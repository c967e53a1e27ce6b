'use strict';
// End-to-end tests of quillor-bridge as an MCP stdio server: real MCP clients
// (the MCP SDK's client and the MCP inspector's command line) and raw lines
// on its standard input, with the phone simulator playing a paired phone that
// checks every pairing token.
//
// The bridge must never run with a real network in reach: scripts/test runs
// this file inside a network namespace with only loopback up, and every test
// skips itself anywhere else.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const {
  BRIDGE,
  TEST_MS,
  WAIT_MS,
  loopbackOnly,
  runInspector,
  withPairedPhone,
  withTimeout,
} = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'run through scripts/test (needs a loopback-only network namespace)';
const TEST = { skip: SKIP, timeout: TEST_MS };

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const MAX_LINE = 10 * 1024 * 1024; // bytes of one input line, its LF included

const mcpName = (phoneName) => phoneName.replaceAll('.', '_');
const ok = (id, result) => ({ jsonrpc: '2.0', result, id });
const err = (id, code, message) => ({ jsonrpc: '2.0', error: { code, message }, id });
const PARSE_ERROR = err(null, -32700, 'parse error');

// An SDK client connected to a bridge that its transport starts.
async function connectSdk(fx) {
  const transport = new StdioClientTransport({ command: BRIDGE, args: [], env: fx.env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'quillor-e2e-tests', version: '1.0.0' });
  try {
    await withTimeout(client.connect(transport), WAIT_MS, 'SDK client connect');
  } catch (e) {
    await client.close().catch(() => {});
    throw new Error(`${e.message}\nbridge stderr:\n${stderr}`);
  }
  return { client, transport };
}

describe('MCP SDK client', () => {
  it('connects, gets the server facts and the phone tools under underscore names', TEST, () =>
    withPairedPhone(async (fx) => {
      const { client } = await connectSdk(fx);
      try {
        assert.deepEqual(client.getServerVersion(), { name: 'quillor', version: '0.1.0' });
        const instructions = client.getInstructions();
        assert.equal(typeof instructions, 'string');
        assert.ok(instructions.length > 0, 'instructions are empty');
        const caps = client.getServerCapabilities();
        assert.ok(caps.tools && caps.resources, `capabilities: ${JSON.stringify(caps)}`);

        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        const phoneTools = await fx.sim.tools();
        assert.deepEqual(names, [...phoneTools.map((t) => mcpName(t.name)), 'desktop_screenshot']);
        assert.ok(names.includes('control_chat_reply'));
        for (const t of tools) {
          assert.ok(!t.name.includes('.'), `dotted tool name ${t.name}`);
          assert.equal(typeof t.inputSchema, 'object', `${t.name}: ${JSON.stringify(t.inputSchema)}`);
          assert.notEqual(t.inputSchema, null, `${t.name} has a null schema`);
          assert.equal(t.inputSchema.type, 'object', `${t.name}: ${JSON.stringify(t.inputSchema)}`);
        }
        // The phone publishes this one with a null schema.
        assert.equal(phoneTools.find((t) => t.name === 'hardware.permissions_status').input_schema, null);
        assert.deepEqual(tools.find((t) => t.name === 'hardware_permissions_status').inputSchema, {
          type: 'object',
          properties: {},
        });
        const echo = phoneTools.find((t) => t.name === 'debug.echo');
        assert.deepEqual(tools.find((t) => t.name === 'debug_echo'), {
          name: 'debug_echo',
          description: echo.description,
          inputSchema: echo.input_schema,
        });

        assert.deepEqual(await client.ping(), {});
        const { resources } = await client.listResources();
        assert.ok(resources.some((r) => r.uri === 'quillor://context'), JSON.stringify(resources));
        const read = await client.readResource({ uri: 'quillor://context' });
        assert.equal(read.contents[0].uri, 'quillor://context');
        assert.equal(typeof JSON.parse(read.contents[0].text).summary, 'string');
      } finally {
        await client.close();
      }
      assert.match(fx.readLog(), /\[link\] stdin closed, exiting/);
    }));

  it('calls phone tools: text, image and a phone error, all with the pairing token', TEST, () =>
    withPairedPhone(async (fx) => {
      const { client } = await connectSdk(fx);
      try {
        await client.listTools(); // as clients do; it also maps the names

        const echoed = await client.callTool({
          name: 'debug_echo',
          arguments: { message: 'hello from the SDK <&>', n: 7, nested: { ok: true } },
        });
        assert.ok(!echoed.isError, JSON.stringify(echoed));
        assert.equal(echoed.content.length, 1);
        assert.equal(echoed.content[0].type, 'text');
        assert.deepEqual(JSON.parse(echoed.content[0].text), {
          echo: { message: 'hello from the SDK <&>', n: 7, nested: { ok: true } },
        });

        const shot = await client.callTool({ name: 'ui_screenshot', arguments: { pixel_ratio: 1 } });
        assert.ok(!shot.isError, JSON.stringify(shot).slice(0, 500));
        assert.equal(shot.content.length, 2);
        const [image, text] = shot.content;
        assert.equal(image.type, 'image');
        assert.equal(image.mimeType, 'image/png');
        assert.match(image.data, /^[A-Za-z0-9+/]+={0,2}$/);
        const png = Buffer.from(image.data, 'base64');
        assert.ok(png.length > PNG_SIGNATURE.length);
        assert.deepEqual(png.subarray(0, 8), PNG_SIGNATURE);
        assert.equal(text.type, 'text');
        const meta = JSON.parse(text.text);
        assert.ok(Number.isInteger(meta.width) && meta.width > 0, text.text);
        assert.ok(Number.isInteger(meta.height) && meta.height > 0, text.text);
        assert.equal(meta.pixel_ratio, 1);
        assert.ok(!('_image_base64' in meta) && !('_image_mime' in meta), text.text);

        const denied = 'Camera permission denied by the user';
        await fx.sim.addRule({
          tool: 'hardware.camera_capture',
          times: 1,
          error: { code: 'permission_denied', message: denied, remediation: 'Open settings' },
        });
        const refused = await client.callTool({ name: 'hardware_camera_capture', arguments: {} });
        assert.deepEqual(refused, { content: [{ type: 'text', text: denied }], isError: true });
      } finally {
        await client.close();
      }

      // Every request reached the phone with this Mac's pairing token.
      const called = ['debug.echo', 'ui.screenshot', 'hardware.camera_capture'];
      const calls = (await fx.sim.requests({ endpoint: 'tools/call' })).filter((r) =>
        called.includes(r.body?.method),
      );
      assert.deepEqual(calls.map((r) => r.body.method), called);
      assert.deepEqual(calls[0].body.params, { message: 'hello from the SDK <&>', n: 7, nested: { ok: true } });
      assert.equal(calls[2].status, 403);
      const all = await fx.sim.requests();
      assert.ok(all.some((r) => r.endpoint === 'tools/list'), 'no tools/list reached the phone');
      for (const r of all) {
        assert.equal(r.authorization, fx.expectedAuthorization, `${r.path}: ${r.authorization}`);
        assert.equal(r.authorized, true, `${r.path}: ${r.authError}`);
        assert.equal(r.authScheme, 'pair');
      }
      for (const r of calls) assert.match(r.body.id, /^\d+$/, 'the MCP id travels as the envelope id');

      // The phone does check: a wrong token is refused and recorded as such.
      const wrong = await fetch(`${fx.sim.url}/mcp/v1/tools/call`, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          Authorization: `QUILLOR-Pair ${fx.macId}:${'A'.repeat(43)}`,
        },
        body: JSON.stringify({ method: 'debug.echo', params: {}, id: 'wrong' }),
      });
      assert.equal(wrong.status, 403);
      const refusedRecords = await fx.sim.requests({ authorized: 'false' });
      assert.equal(refusedRecords.length, 1);
      assert.equal(refusedRecords[0].body.id, 'wrong');
    }));
});

describe('MCP inspector CLI', () => {
  it('lists the tools under underscore names and calls the echo tool', TEST, () =>
    withPairedPhone(async (fx) => {
      const listed = await runInspector(fx, ['--method', 'tools/list']);
      const names = listed.tools.map((t) => t.name);
      const phoneTools = await fx.sim.tools();
      assert.deepEqual(names, [...phoneTools.map((t) => mcpName(t.name)), 'desktop_screenshot']);
      assert.ok(names.includes('control_chat_reply') && names.includes('debug_echo'));
      assert.deepEqual(names.filter((n) => n.includes('.')), []);

      const called = await runInspector(fx, [
        '--method', 'tools/call', '--tool-name', 'debug_echo', '--tool-arg', 'message=hello', 'count=3',
      ]);
      assert.ok(!called.isError, JSON.stringify(called));
      assert.equal(called.content.length, 1);
      assert.equal(called.content[0].type, 'text');
      assert.deepEqual(JSON.parse(called.content[0].text), { echo: { message: 'hello', count: 3 } });

      const calls = await fx.sim.requests({ endpoint: 'tools/call' });
      assert.equal(calls.length, 1);
      assert.equal(calls[0].body.method, 'debug.echo');
      assert.equal(calls[0].authorization, fx.expectedAuthorization);
      assert.equal(calls[0].authorized, true);
    }));
});

describe('raw standard input', () => {
  it('answers bad lines as documented and keeps serving after each', TEST, () =>
    withPairedPhone(async (fx) => {
      const cases = [
        { line: 'this is not json', reply: PARSE_ERROR },
        { line: '{"jsonrpc":"2.0","id":1,"method":"ping"', reply: PARSE_ERROR },
        { line: '"a string"', reply: PARSE_ERROR },
        { line: '{"jsonrpc":"2.0","id":2,"method":42}', reply: PARSE_ERROR },
        {
          line: '[{"jsonrpc":"2.0","id":3,"method":"ping"},{"jsonrpc":"2.0","id":4,"method":"ping"}]',
          reply: PARSE_ERROR,
        },
        { line: 'null', reply: null },
        { line: '', reply: null },
        { line: '{"jsonrpc":"2.0","id":"abc","result":{}}', reply: null },
        { line: '{"jsonrpc":"2.0","id":5,"method":"x"}', reply: err(5, -32601, 'method "x" not supported') },
        {
          line: '{"jsonrpc":"2.0","id":"s","method":"say \\"hi\\""}',
          reply: err('s', -32601, 'method "say \\"hi\\"" not supported'),
        },
        { line: '{"jsonrpc":"2.0","method":"x"}', reply: null },
        {
          line: '{"jsonrpc":"2.0","id":10,"method":"tools/call"}',
          reply: err(10, -32602, 'failed to build request: tools/call requires params with name and arguments'),
        },
        { line: '{"jsonrpc":"2.0","method":"notifications/initialized"}', reply: null },
        { line: '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}}', reply: null },
        { line: '{"jsonrpc":"2.0","id":6,"method":"notifications/progress"}', reply: null },
        { line: '{"jsonrpc":2,"id":7,"method":"ping"}', reply: null },
        { line: '{"jsonrpc":"2.0","method":"ping"}', reply: ok(null, {}) },
        { line: '{"jsonrpc":"2.0","id":8,"method":"ping"}\r', reply: ok(8, {}) },
      ];
      const bridge = fx.spawnBridge();
      for (const [i, c] of cases.entries()) {
        bridge.send(c.line);
        if (c.reply) assert.deepEqual(await bridge.nextMessage(), c.reply, `reply to ${JSON.stringify(c.line)}`);
        // Requests are answered in order, so the next line out must be the
        // ping's: nothing else was written for the line above.
        const after = `after-${i}`;
        assert.deepEqual(
          await bridge.request({ jsonrpc: '2.0', id: after, method: 'ping' }),
          ok(after, {}),
          `after ${JSON.stringify(c.line)}`,
        );
      }
      assert.deepEqual(await bridge.closeInput(), { code: 0, signal: null });
      const log = fx.readLog();
      assert.match(log, /\[link\] Failed to parse JSON-RPC message: /);
      assert.match(log, /\[link\] Failed to parse JSON-RPC request: /);
      assert.match(log, /\[link\] ← unexpected response \(id=abc\), ignoring/);
      assert.match(log, /\[link\] stdin closed, exiting/);
    }));

  it('reports a phone reply that is not an envelope as a decode failure', TEST, () =>
    withPairedPhone(async (fx) => {
      const bridge = fx.spawnBridge();
      const listed = await bridge.request({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
      assert.ok(listed.result.tools.some((t) => t.name === 'debug_echo'));

      const long = 'x'.repeat(300);
      const cases = [
        { body: 'not json', tail: '(body: not json)' },
        { body: long, tail: `(body: ${'x'.repeat(200)}...)` },
      ];
      for (const [i, c] of cases.entries()) {
        await fx.sim.addRule({ tool: 'debug.echo', times: 1, body: c.body });
        const id = `garbage-${i}`;
        const r = await bridge.request({
          jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'debug_echo', arguments: { a: 1 } },
        });
        assert.equal(r.id, id);
        assert.equal(r.error?.code, -32603, JSON.stringify(r));
        assert.match(r.error.message, /^Phone unreachable: decode response: /);
        assert.ok(r.error.message.endsWith(c.tail), r.error.message);
        assert.deepEqual(await bridge.request({ jsonrpc: '2.0', id: `p${i}`, method: 'ping' }), ok(`p${i}`, {}));
      }
      // With the rules used up the phone answers normally again.
      const r = await bridge.request({
        jsonrpc: '2.0', id: 9, method: 'tools/call', params: { name: 'debug_echo', arguments: { a: 1 } },
      });
      assert.deepEqual(r, ok(9, { content: [{ type: 'text', text: '{"echo":{"a":1}}' }] }));
      await bridge.closeInput();
    }));

  it('answers for a phone that is down: calls fail, the list keeps the bridge tool', TEST, () =>
    withPairedPhone(async (fx) => {
      const bridge = fx.spawnBridge();
      const before = await bridge.request({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
      assert.ok(before.result.tools.length > 1);

      await fx.sim.kill();
      const call = await bridge.request({
        jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'debug_echo', arguments: { a: 1 } },
      });
      assert.equal(call.id, 2);
      assert.equal(call.error?.code, -32603, JSON.stringify(call));
      assert.match(call.error.message, /^Phone unreachable: \S/);

      const list = await bridge.request({ jsonrpc: '2.0', id: 3, method: 'tools/list' });
      assert.equal(list.id, 3);
      assert.deepEqual(list.result.tools.map((t) => t.name), ['desktop_screenshot']);
      assert.equal(list.result.tools[0].inputSchema.type, 'object');

      const res = await bridge.request({ jsonrpc: '2.0', id: 4, method: 'resources/list' });
      assert.equal(res.error?.code, -32603, JSON.stringify(res));
      assert.match(res.error.message, /^Phone unreachable: /);

      assert.deepEqual(await bridge.request({ jsonrpc: '2.0', id: 5, method: 'ping' }), ok(5, {}));
      assert.deepEqual(await bridge.closeInput(), { code: 0, signal: null });
      assert.match(fx.readLog(), /\[link\] Phone unreachable — returned bridge \+ proxy tools only/);
    }));

  it('takes a line of the largest size and stops at a longer one', TEST, () =>
    withPairedPhone(async (fx) => {
      const bridge = fx.spawnBridge();
      // A ping padded with blanks to exactly the largest line, LF included.
      const head = '{"jsonrpc":"2.0","id":"big","method":"ping"';
      const biggest = head + ' '.repeat(MAX_LINE - 1 - head.length - 1) + '}';
      assert.equal(Buffer.byteLength(biggest) + 1, MAX_LINE);
      assert.deepEqual(await bridge.request(biggest), ok('big', {}));

      // One byte more: the read fails and the stdio server stops as at the
      // end of its input; the ping after it is never read.
      bridge.send(`${biggest} `);
      bridge.send({ jsonrpc: '2.0', id: 'unread', method: 'ping' });
      const exit = await withTimeout(bridge.exited, WAIT_MS, 'bridge exit after an oversized line');
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(await bridge.remainingLines(), []);
      const log = fx.readLog();
      assert.match(log, /\[link\] stdin scanner error: \S/);
      assert.match(log, /\[link\] stdin closed, exiting/);
    }));
});

describe('broken standard output', () => {
  it('survives writing to a closed pipe (SIGPIPE ignored) and ends normally', TEST, () =>
    withPairedPhone(async (fx) => {
      const bridge = fx.spawnBridge();
      assert.deepEqual(await bridge.request({ jsonrpc: '2.0', id: 1, method: 'ping' }), ok(1, {}));

      bridge.proc.stdout.destroy(); // closes our reading end of its stdout
      bridge.send({ jsonrpc: '2.0', id: 2, method: 'ping' });
      await bridge.waitForLog('[link] → ping (id=2)');
      // The reply to 2 went to the broken pipe before 3 was read: 3 being
      // handled shows the process lived through that write.
      bridge.send({ jsonrpc: '2.0', id: 3, method: 'ping' });
      await bridge.waitForLog('[link] → ping (id=3)');
      assert.equal(bridge.proc.exitCode, null, 'the bridge ended before its input did');

      const exit = await bridge.closeInput();
      assert.deepEqual(exit, { code: 0, signal: null }, `stderr:\n${bridge.stderr}`);
      assert.match(fx.readLog(), /\[link\] stdin closed, exiting/);
    }));
});
