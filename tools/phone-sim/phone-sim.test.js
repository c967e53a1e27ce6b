'use strict';
// Tests of the phone simulator: node --test tools/phone-sim/

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startPhoneSim } = require('./phone-sim');

const SIM_JS = path.join(__dirname, 'phone-sim.js');
// A datagram the simulator answers gets its reply within ANSWER_MS (the wait
// ends with the reply; the bound only matters when none comes). One it must
// ignore is watched for SILENCE_MS: a slow machine can only make that check
// pass more easily, never fail it.
const ANSWER_MS = 60000;
const SILENCE_MS = 300;
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

async function request(base, method, urlPath, body, headers = {}) {
  const init = { method, headers: Object.assign({}, headers) };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  const res = await fetch(base + urlPath, init);
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json, headers: res.headers };
}

const post = (sim, urlPath, body, headers) => request(sim.url, 'POST', urlPath, body, headers);
const get = (sim, urlPath, headers) => request(sim.url, 'GET', urlPath, undefined, headers);
const callTool = (sim, name, params, id = 'agent-1') => {
  const env = { method: name, id };
  if (params !== undefined) env.params = params;
  return post(sim, '/mcp/v1/tools/call', env);
};

describe('phone API', () => {
  let sim;
  before(async () => { sim = await startPhoneSim({ port: 0 }); });
  after(() => sim.close());
  beforeEach(() => sim.reset());

  it('answers the 55-byte initialize health check with server, device and tool facts', async () => {
    const body = '{"method":"initialize","params":{},"id":"health-check"}';
    assert.equal(Buffer.byteLength(body), 55);
    const r = await post(sim, '/mcp/v1/initialize', body);
    assert.equal(r.status, 200);
    assert.equal(r.json.ok, true);
    assert.equal(r.json.id, 'health-check');
    const res = r.json.result;
    assert.equal(typeof res.server.name, 'string');
    assert.equal(typeof res.server.version, 'string');
    assert.equal(res.device.model, 'Pixel 8');
    assert.equal(res.device.os, 'Android');
    assert.equal(res.tool_count, 60);
    assert.deepEqual(res.namespaces, ['app', 'ui', 'hardware', 'package', 'storage', 'model', 'debug', 'control']);
    assert.equal(typeof res.protocol.version, 'string');
  });

  it('lists 60 dotted tools in eight namespaces in the phone format', async () => {
    const r = await post(sim, '/mcp/v1/tools/list', { method: 'tools/list', id: 'api-tools' });
    assert.equal(r.json.ok, true);
    assert.equal(r.json.id, 'api-tools');
    const tools = r.json.result.tools;
    const perNamespace = {};
    for (const t of tools) {
      assert.deepEqual(Object.keys(t).sort(), ['description', 'input_schema', 'name'], t.name);
      assert.match(t.name, /^[a-z]+(\.[a-z_]+)+$/);
      assert.ok(t.description.length > 0, t.name);
      assert.ok(t.input_schema === null || t.input_schema.type === 'object', t.name);
      const ns = t.name.split('.')[0];
      perNamespace[ns] = (perNamespace[ns] || 0) + 1;
    }
    assert.deepEqual(perNamespace, { app: 2, ui: 7, hardware: 12, package: 6, storage: 11, model: 1, debug: 2, control: 19 });
    assert.equal(new Set(tools.map((t) => t.name)).size, tools.length, 'names are unique');
    assert.ok(tools.some((t) => t.input_schema === null), 'one tool has a null schema');
    const names = new Set(tools.map((t) => t.name));
    for (const n of ['control.chat_reply', 'control.task_ack', 'control.task_progress', 'control.task_update',
      'control.task_list', 'control.register_capabilities', 'hardware.notifications_send', 'model.small.generate',
      'ui.set_active_spec', 'ui.screenshot', 'app.list', 'storage.get', 'storage.set', 'debug.echo',
      'control.server_info', 'hardware.device.info', 'control.ping', 'control.task_retry', 'control.task_delete']) {
      assert.ok(names.has(n), n);
    }
  });

  describe('tools/call default replies', () => {
    const cases = [
      ['debug.echo', { a: 1, b: [true] }, (res) => assert.deepEqual(res, { echo: { a: 1, b: [true] } })],
      ['control.ping', undefined, (res) => assert.equal(res.pong, true)],
      ['control.chat_reply', { text: 'Done.', task_id: 'reply_1' }, (res) => assert.equal(res.delivered, true)],
      ['control.task_ack', { task_id: 't-unknown' }, (res) => assert.equal(res.acknowledged, true)],
      ['hardware.notifications_send', { title: 'Research Complete', message: 'Check the chat.' }, (res) => assert.equal(res.sent, true)],
      ['model.small.generate', { prompt: 'Classify this user request into exactly one category.\nRequest: "hi"', max_tokens: 20 },
        (res) => assert.equal(res.text, 'chat')],
      ['control.server_info', undefined, (res) => {
        assert.equal(res.tool_count, 60);
        assert.equal(res.namespaces.length, 8);
      }],
      ['hardware.device.info', {}, (res) => {
        assert.equal(res.model, 'Pixel 8');
        assert.match(res.os, /^Android/);
      }],
      ['hardware.permissions_status', undefined, (res) => assert.equal(res.camera, 'granted')],
      ['control.register_capabilities', {
        system_name: 'external_playwright', capabilities: ['playwright_browser_navigate'],
        metadata: { type: 'external_mcp_server', namespace: 'playwright', server_id: 'playwright', tool_count: 1 },
      }, (res) => assert.deepEqual(res, { registered: true, system_name: 'external_playwright', count: 1 })],
      ['app.list', {}, (res) => assert.deepEqual(res, { apps: [], count: 0 })],
    ];
    for (const [name, params, check] of cases) {
      it(`${name} answers ok`, async () => {
        const r = await callTool(sim, name, params);
        assert.equal(r.status, 200, r.text);
        assert.equal(r.json.ok, true, r.text);
        assert.equal(r.json.id, 'agent-1');
        check(r.json.result);
      });
    }

    for (const name of ['ui.screenshot', 'ui_capture_screenshot']) {
      it(`${name} returns a PNG in _image_base64`, async () => {
        const r = await callTool(sim, name, {});
        assert.equal(r.json.ok, true);
        const { _image_base64: b64, _image_mime: mime } = r.json.result;
        assert.equal(mime, 'image/png');
        const png = Buffer.from(b64, 'base64');
        assert.equal(png.toString('base64'), b64, 'standard base64 without stray characters');
        assert.deepEqual(png.subarray(0, 8), PNG_SIGNATURE);
        assert.equal(png.readUInt32BE(16), r.json.result.width);
        assert.equal(png.readUInt32BE(20), r.json.result.height);
      });
    }

    it('keeps storage values between calls', async () => {
      await callTool(sim, 'storage.set', { key: 'k', value: { n: 1 } });
      const r = await callTool(sim, 'storage.get', { key: 'k' });
      assert.deepEqual(r.json.result, { key: 'k', value: { n: 1 }, found: true });
    });

    it('installs a declarative spec and a built micro-app document with ui.set_active_spec', async () => {
      const declarative = await callTool(sim, 'ui.set_active_spec', { app_id: 'a1', spec: { version: 1, screens: { home: {} } } });
      assert.deepEqual(declarative.json.result, { deployed: true, app_id: 'a1', screens: 1, version: 1 });
      const doc = { specVersion: '1', appId: 'custom.calc', initialScreen: 'home', meta: { name: 'Calc' },
        screens: [{ id: 'home' }, { id: 'about' }] };
      const built = await callTool(sim, 'ui.set_active_spec', { app_id: 'custom.calc', spec: doc });
      assert.deepEqual(built.json.result, { deployed: true, app_id: 'custom.calc', screens: 2, version: 1 });
      assert.equal(sim.state.apps['custom.calc'].name, 'Calc');
      assert.deepEqual(sim.state.apps['custom.calc'].spec, doc);
      assert.equal(sim.state.activeApp, 'custom.calc');
      for (const spec of [{ ...doc, specVersion: 1 }, { ...doc, screens: [] }, { version: '1' }]) {
        const r = await callTool(sim, 'ui.set_active_spec', { app_id: 'x', spec });
        assert.equal(r.json.ok, false, JSON.stringify(spec));
        assert.equal(r.json.error.code, 'invalid_args');
      }
    });

    it('leaves the id out of the reply when the request has none, and sends a numeric id back as text', async () => {
      const noId = await post(sim, '/mcp/v1/tools/call', { method: 'hardware.notifications_send', params: { title: 't', message: 'm' } });
      assert.equal(noId.json.ok, true);
      assert.equal('id' in noId.json, false);
      const numeric = await post(sim, '/mcp/v1/tools/call', { method: 'control.ping', id: 42 });
      assert.equal(numeric.json.id, '42');
    });
  });

  describe('tools/call errors', () => {
    const cases = [
      ['unknown tool', { method: 'nope.tool', id: 'x' }, 404, 'not_supported'],
      ['MCP-style envelope is not a tool name', { method: 'tools/call', params: { name: 'debug.echo', arguments: {} } }, 404, 'not_supported'],
      ['missing tool name', { params: {} }, 400, 'invalid_args'],
      ['missing required argument', { method: 'control.chat_reply', params: { task_id: 't' } }, 400, 'invalid_args'],
      ['argument of the wrong type', { method: 'control.chat_reply', params: { text: 5 } }, 400, 'invalid_args'],
      ['value outside the enum', { method: 'control.task_update', params: { task_id: 't', status: 'done' } }, 400, 'invalid_args'],
      ['number out of range', { method: 'ui.screenshot', params: { delay_ms: 6000 } }, 400, 'invalid_args'],
      ['params that are not an object', { method: 'debug.echo', params: [1, 2] }, 400, 'invalid_args'],
      ['unknown task id', { method: 'control.task_get', params: { task_id: 'missing' } }, 400, 'invalid_args'],
      ['body that is not JSON', '{not json', 400, 'invalid_args'],
    ];
    for (const [label, body, status, code] of cases) {
      it(`${label} gives ok:false with ${code}`, async () => {
        const r = await post(sim, '/mcp/v1/tools/call', body);
        assert.equal(r.status, status, r.text);
        assert.equal(r.json.ok, false);
        assert.equal(r.json.error.code, code);
        assert.equal(typeof r.json.error.message, 'string');
        assert.equal('result' in r.json, false);
      });
    }

    it('refuses a GET on a POST endpoint and answers unknown paths with not_supported', async () => {
      const r1 = await get(sim, '/mcp/v1/tools/call');
      assert.equal(r1.status, 405);
      assert.equal(r1.json.error.code, 'invalid_args');
      const r2 = await post(sim, '/mcp/v1/nothing', {});
      assert.equal(r2.status, 404);
      assert.equal(r2.json.error.code, 'not_supported');
    });
  });

  describe('resources', () => {
    it('lists the context resource', async () => {
      const r = await post(sim, '/mcp/v1/resources/list', { method: 'resources/list', id: '3' });
      assert.ok(r.json.result.resources.some((x) => x.uri === 'quillor://context'));
    });

    const reads = [
      ['a bare {uri} body', { uri: 'quillor://context' }],
      ['a wrapped envelope', { method: 'resources/read', params: { uri: 'quillor://context' }, id: '4' }],
    ];
    for (const [label, body] of reads) {
      it(`reads the context summary from ${label}`, async () => {
        sim.setContextSummary('User likes short answers.');
        const r = await post(sim, '/mcp/v1/resources/read', body);
        assert.equal(r.status, 200);
        assert.equal(r.json.ok, true);
        const inner = JSON.parse(r.json.result.contents[0].text);
        assert.equal(inner.summary, 'User likes short answers.');
      });
    }

    it('builds a summary from the state when none is set, and refuses unknown resources', async () => {
      const r = await post(sim, '/mcp/v1/resources/read', { uri: 'quillor://context' });
      assert.match(JSON.parse(r.json.result.contents[0].text).summary, /Pixel 8/);
      const bad = await post(sim, '/mcp/v1/resources/read', { method: 'resources/read', params: { uri: 'quillor://nope' } });
      assert.equal(bad.json.ok, false);
      assert.equal(bad.json.error.code, 'not_supported');
    });
  });

  describe('outbox', () => {
    it('lists scripted messages with rising seq and timestamps, and keeps them on peek', async () => {
      sim.addOutbox({ type: 'chat_message', payload: { task_id: 't1', text: 'hello' } });
      sim.addOutbox({ type: 'web_search_request', payload: { task_id: 't2', query: 'weather' } });
      sim.addOutbox({ type: 'task_recovery', payload: { a: 1 } });
      for (let i = 0; i < 2; i++) {
        const r = await get(sim, '/mcp/v1/outbox?peek=true');
        assert.equal(r.status, 200);
        assert.equal(r.json.ok, true);
        const { messages, count } = r.json.result;
        assert.equal(count, 3);
        assert.deepEqual(messages.map((m) => m.seq), [1, 2, 3]);
        assert.deepEqual(Object.keys(messages[0]), ['seq', 'type', 'payload', 'timestamp']);
        assert.ok(messages[0].timestamp < messages[1].timestamp && messages[1].timestamp < messages[2].timestamp);
        assert.match(messages[0].timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.deepEqual(messages[0].payload, { task_id: 't1', text: 'hello' });
      }
    });

    it('hands the messages over and drops them without peek', async () => {
      sim.addOutbox({ type: 'chat_message', payload: { task_id: 't1', text: 'x' } });
      assert.equal((await get(sim, '/mcp/v1/outbox')).json.result.count, 1);
      assert.equal((await get(sim, '/mcp/v1/outbox?peek=true')).json.result.count, 0);
    });

    it('keeps explicit seq and timestamp, restarts numbering with nextSeq, and clears', async () => {
      sim.setOutbox([
        { seq: 12, type: 'chat_message', payload: { task_id: 'a', text: 'a' } },
        { seq: 0, type: 'notice', payload: {}, timestamp: '2025-01-01T00:00:00Z' },
        { type: 'chat_message', payload: { task_id: 'b', text: 'b' } },
      ]);
      let msgs = (await get(sim, '/mcp/v1/outbox?peek=true')).json.result.messages;
      assert.deepEqual(msgs.map((m) => m.seq), [12, 0, 13]);
      assert.equal(msgs[1].timestamp, '2025-01-01T00:00:00Z');
      sim.setOutbox([{ type: 'chat_message', payload: { task_id: 'c', text: 'c' } }], 2);
      msgs = (await get(sim, '/mcp/v1/outbox?peek=true')).json.result.messages;
      assert.deepEqual(msgs.map((m) => m.seq), [2]);
      sim.clearOutbox();
      assert.equal((await get(sim, '/mcp/v1/outbox?peek=true')).json.result.count, 0);
    });
  });

  describe('tasks and todos', () => {
    it('walks an outbox task through ack, progress and reply in the task list', async () => {
      sim.addOutbox({ type: 'chat_message', payload: { task_id: 'task-9', text: 'Build me a calculator' } });
      const list = async () => (await callTool(sim, 'control.task_list', { status: 'all' })).json.result.tasks[0];
      assert.equal((await list()).status, 'pending');
      await callTool(sim, 'control.task_ack', { task_id: 'task-9' });
      assert.equal((await list()).status, 'in_progress');
      await callTool(sim, 'control.task_progress', { task_id: 'task-9', step: 1, stage: 'building', message: 'Writing spec' });
      const t = await list();
      assert.equal(t.stage, 'building');
      assert.equal(t.progress_step, 'Writing spec');
      await callTool(sim, 'control.chat_reply', { task_id: 'task-9', text: 'Here it is' });
      const done = await list();
      assert.equal(done.status, 'completed');
      assert.equal(done.result_text, 'Here it is');
      assert.equal(done.summary, 'Build me a calculator');
      assert.deepEqual(sim.state.chat.map((c) => c.text), ['Here it is']);
    });

    it('updates, retries and deletes tasks set by the test', async () => {
      sim.setTasks([{ id: 't1', summary: 'Weather', status: 'failed' }]);
      assert.equal((await callTool(sim, 'control.task_retry', { task_id: 't1' })).json.ok, true);
      assert.equal(sim.state.tasks[0].status, 'pending');
      await callTool(sim, 'control.task_update', { task_id: 't1', status: 'cancelled' });
      assert.equal(sim.state.tasks[0].status, 'cancelled');
      await callTool(sim, 'control.task_delete', { task_id: 't1' });
      assert.deepEqual(sim.state.tasks, []);
    });

    it('serves the todos on GET /mcp/v1/todos', async () => {
      const def = await get(sim, '/mcp/v1/todos');
      assert.equal(def.json.ok, true);
      assert.ok(def.json.result.todos.length > 0, 'a fresh phone has sample todos');
      const todos = [{ id: 'a1', title: 'Buy', body: 'milk', dueDate: Date.UTC(2025, 0, 1), done: false }];
      sim.setTodos(todos);
      const r = await get(sim, '/mcp/v1/todos');
      assert.deepEqual(r.json.result, { todos, count: 1 });
    });
  });
});

describe('scripting', () => {
  let sim;
  before(async () => { sim = await startPhoneSim({ port: 0 }); });
  after(() => sim.close());
  beforeEach(() => sim.reset());

  const scripted = [
    ['a fixed result', { result: { text: 'research' } }, 200, (r) => assert.deepEqual(r.json, { ok: true, result: { text: 'research' }, id: 'agent-1' })],
    ['an error with its code', { error: { code: 'rate_limited', message: 'slow down', details: { retry_after: 2 }, remediation: 'wait' } }, 429,
      (r) => assert.deepEqual(r.json, { ok: false, error: { code: 'rate_limited', message: 'slow down', details: { retry_after: 2 }, remediation: 'wait' }, id: 'agent-1' })],
    ['an error envelope with status 500', { status: 500, error: { code: 'internal', message: 'boom' } }, 500,
      (r) => assert.equal(r.json.error.message, 'boom')],
    ['status 500 with an HTML body', { status: 500, body: '<html>oops</html>' }, 500, (r) => {
      assert.equal(r.text, '<html>oops</html>');
      assert.equal(r.json, undefined);
    }],
    ['garbage with status 200', { body: '\u0000garbage{' }, 200, (r) => assert.equal(r.text, '\u0000garbage{')],
    ['a JSON body of its own', { body: { ok: false } }, 200, (r) => assert.deepEqual(r.json, { ok: false })],
    ['a bare status', { status: 503 }, 503, (r) => assert.equal(r.text, '')],
  ];
  for (const [label, reply, status, check] of scripted) {
    it(`replies to a tool with ${label}`, async () => {
      sim.addRule(Object.assign({ tool: 'model.small.generate' }, reply));
      const r = await callTool(sim, 'model.small.generate', { prompt: 'x' });
      assert.equal(r.status, status);
      check(r);
      // An unlimited rule keeps answering.
      assert.equal((await callTool(sim, 'model.small.generate', { prompt: 'x' })).status, status);
    });
  }

  it('applies a rule with times for that many calls, then the default', async () => {
    sim.addRule({ tool: 'control.chat_reply', times: 2, error: { code: 'internal', message: 'down' } });
    const oks = [];
    for (let i = 0; i < 3; i++) oks.push((await callTool(sim, 'control.chat_reply', { text: 't' })).json.ok);
    assert.deepEqual(oks, [false, false, true]);
    assert.deepEqual(sim.rules, []);
  });

  it('queues rules of one tool in the order they were added', async () => {
    sim.addRule([
      { tool: 'debug.echo', times: 1, result: 'first' },
      { tool: 'debug.echo', times: 1, result: 'second' },
    ]);
    const got = [];
    for (let i = 0; i < 3; i++) got.push((await callTool(sim, 'debug.echo', {})).json.result);
    assert.deepEqual(got, ['first', 'second', { echo: {} }]);
  });

  it('prefers a tool rule to an endpoint rule, and an endpoint rule to "*"', async () => {
    sim.addRule([
      { endpoint: '*', result: 'star' },
      { endpoint: 'tools/call', result: 'endpoint' },
      { tool: 'debug.echo', result: 'tool' },
    ]);
    assert.equal((await callTool(sim, 'debug.echo', {})).json.result, 'tool');
    assert.equal((await callTool(sim, 'control.ping')).json.result, 'endpoint');
    assert.equal((await post(sim, '/mcp/v1/initialize', { method: 'initialize' })).json.result, 'star');
  });

  it('matches a rule on a subset of the params', async () => {
    sim.addRule({ tool: 'control.chat_reply', params: { task_id: 'bad' }, error: { code: 'conflict', message: 'no' } });
    assert.equal((await callTool(sim, 'control.chat_reply', { text: 'a', task_id: 'good' })).json.ok, true);
    assert.equal((await callTool(sim, 'control.chat_reply', { text: 'a', task_id: 'bad' })).json.error.code, 'conflict');
  });

  it('applies a rule on the dotted name to a call under another accepted spelling', async () => {
    sim.addRule({ tool: 'ui.screenshot', error: { code: 'permission_denied', message: 'screen capture off' } });
    const r = await callTool(sim, 'ui_capture_screenshot', {});
    assert.equal(r.status, 403);
    assert.equal(r.json.error.code, 'permission_denied');
  });

  const endpointCases = [
    ['initialize', 'status 403 with a refusal', { status: 403, error: { code: 'permission_denied', message: 'not paired' } }, 403],
    ['initialize', 'status 500 with no envelope', { status: 500, body: 'Internal Server Error' }, 500],
    ['outbox', 'status 502', { status: 502, body: '' }, 502],
    ['todos', 'an error', { error: { code: 'internal', message: 'db locked' } }, 500],
    ['tools/list', 'ok:false', { error: { code: 'lease_required', message: 'lease' } }, 423],
  ];
  for (const [endpoint, label, reply, status] of endpointCases) {
    it(`scripts ${endpoint} to answer ${label}`, async () => {
      sim.addRule(Object.assign({ endpoint, times: 1 }, reply));
      const urlPath = `/mcp/v1/${endpoint}`;
      const send = () => (endpoint === 'outbox' || endpoint === 'todos'
        ? get(sim, endpoint === 'outbox' ? `${urlPath}?peek=true` : urlPath)
        : post(sim, urlPath, { method: endpoint, params: {}, id: 'x' }));
      assert.equal((await send()).status, status);
      assert.equal((await send()).status, 200, 'the default follows');
    });
  }

  it('delays a reply and then answers by default', async () => {
    sim.addRule({ endpoint: 'initialize', delayMs: 300, times: 1 });
    const t0 = Date.now();
    const r = await post(sim, '/mcp/v1/initialize', { method: 'initialize', params: {}, id: 'probe' });
    assert.ok(Date.now() - t0 >= 290, `took ${Date.now() - t0} ms`);
    assert.equal(r.json.ok, true);
    assert.equal(r.json.id, 'probe');
  });

  it('delays a scripted result', async () => {
    sim.addRule({ tool: 'model.small.generate', delayMs: 200, result: { text: 'code' } });
    const t0 = Date.now();
    const r = await callTool(sim, 'model.small.generate', { prompt: 'p' });
    assert.ok(Date.now() - t0 >= 190);
    assert.equal(r.json.result.text, 'code');
  });

  it('hangs until the client gives up, then goes on serving', async () => {
    sim.addRule({ tool: 'control.chat_reply', hang: true, times: 1 });
    const ac = new AbortController();
    const pending = fetch(`${sim.url}/mcp/v1/tools/call`, {
      method: 'POST', body: JSON.stringify({ method: 'control.chat_reply', params: { text: 'x' } }), signal: ac.signal,
    });
    await sim.waitForRequests({ tool: 'control.chat_reply' });
    const race = await Promise.race([pending.then(() => 'answered'), new Promise((r) => setTimeout(() => r('waiting'), 200))]);
    assert.equal(race, 'waiting');
    ac.abort();
    await assert.rejects(pending, { name: 'AbortError' });
    assert.equal((await callTool(sim, 'control.chat_reply', { text: 'y' })).json.ok, true);
  });

  it('drops the connection without a reply', async () => {
    sim.addRule({ endpoint: 'outbox', drop: true, times: 1 });
    await assert.rejects(fetch(`${sim.url}/mcp/v1/outbox?peek=true`), TypeError);
    assert.equal((await get(sim, '/mcp/v1/outbox?peek=true')).json.ok, true);
  });

  const badRules = [
    ['no target', { result: 1 }],
    ['result and error together', { tool: 'x.y', result: 1, error: { code: 'internal' } }],
    ['hang with a status', { tool: 'x.y', hang: true, status: 500 }],
    ['times of zero', { tool: 'x.y', times: 0, result: 1 }],
    ['an unknown member', { tool: 'x.y', reslt: 1 }],
    ['a tool rule on another endpoint', { tool: 'x.y', endpoint: 'initialize', result: 1 }],
  ];
  for (const [label, rule] of badRules) {
    it(`refuses a rule with ${label}`, () => {
      assert.throws(() => sim.addRule(rule));
      assert.deepEqual(sim.rules, []);
    });
  }

  it('replaces the tool list for a test, e.g. with a tool that has no input_schema', async () => {
    sim.setTools([{ name: 'a.b_c', description: 'one' }, { name: 'a_b.c', description: 'two', input_schema: null }]);
    const tools = (await post(sim, '/mcp/v1/tools/list', { method: 'tools/list' })).json.result.tools;
    assert.deepEqual(tools, [{ name: 'a.b_c', description: 'one' }, { name: 'a_b.c', description: 'two', input_schema: null }]);
    assert.deepEqual((await callTool(sim, 'a_b.c', { q: 1 })).json.result, { tool: 'a_b.c', arguments: { q: 1 } });
    assert.equal((await callTool(sim, 'debug.echo', {})).json.error.code, 'not_supported');
    sim.restoreTools();
    assert.equal(sim.state.tools.length, 60);
  });
});

describe('recording', () => {
  let sim;
  before(async () => { sim = await startPhoneSim({ port: 0 }); });
  after(() => sim.close());
  beforeEach(() => sim.reset());

  it('records method, path, headers, Authorization and the parsed body of each request', async () => {
    await post(sim, '/mcp/v1/tools/call', { method: 'control.task_ack', params: { task_id: 't1' }, id: 'ack-t1' },
      { Authorization: 'QUILLOR-Pair MAC-ID:tok', 'X-Bridge-Port': '8436' });
    await get(sim, '/mcp/v1/outbox?peek=true');
    await post(sim, '/mcp/v1/tools/call', '{broken');
    const [ack, outbox, broken] = sim.requests();
    assert.equal(ack.method, 'POST');
    assert.equal(ack.path, '/mcp/v1/tools/call');
    assert.equal(ack.endpoint, 'tools/call');
    assert.equal(ack.tool, 'control.task_ack');
    assert.equal(ack.authorization, 'QUILLOR-Pair MAC-ID:tok');
    assert.equal(ack.headers['x-bridge-port'], '8436');
    assert.equal(ack.headers['content-type'], 'application/json');
    assert.deepEqual(ack.body, { method: 'control.task_ack', params: { task_id: 't1' }, id: 'ack-t1' });
    assert.equal(ack.status, 200);
    assert.ok(!Number.isNaN(Date.parse(ack.time)));
    assert.equal(outbox.method, 'GET');
    assert.deepEqual(outbox.query, { peek: 'true' });
    assert.equal(outbox.authorization, null);
    assert.equal(broken.body, null);
    assert.equal(broken.rawBody, '{broken');
  });

  it('filters by tool, path, endpoint and seq, and clears', async () => {
    await callTool(sim, 'control.chat_reply', { text: 'a' });
    await callTool(sim, 'debug.echo', {});
    await callTool(sim, 'control.chat_reply', { text: 'b' });
    await get(sim, '/mcp/v1/todos');
    const filters = [
      [{ tool: 'control.chat_reply' }, 2],
      [{ path: '/mcp/v1/tools/call' }, 3],
      [{ endpoint: 'todos' }, 1],
      [{ method: 'GET' }, 1],
      [{ since: sim.requests()[1].seq }, 2],
    ];
    for (const [filter, n] of filters) assert.equal(sim.requests(filter).length, n, JSON.stringify(filter));
    assert.deepEqual(sim.requests({ tool: 'control.chat_reply' }).map((r) => r.body.params.text), ['a', 'b']);
    sim.clearRequests();
    assert.deepEqual(sim.requests(), []);
  });

  it('waits for requests that arrive later, and times out', async () => {
    const waiting = sim.waitForRequests({ tool: 'control.task_ack' }, { count: 2 });
    setTimeout(() => {
      callTool(sim, 'control.task_ack', { task_id: 'a' });
      callTool(sim, 'control.task_ack', { task_id: 'b' });
    }, 50);
    assert.equal((await waiting).length, 2);
    await assert.rejects(sim.waitForRequests({ tool: 'control.task_update' }, { timeoutMs: 100 }), /timed out/);
  });
});

describe('control interface over HTTP', () => {
  let sim;
  before(async () => { sim = await startPhoneSim({ port: 0 }); });
  after(() => sim.close());
  beforeEach(() => sim.reset());

  const ctl = (method, route, body) => request(sim.controlUrl, method, `/_control/${route}`, body);

  it('scripts rules, lists and clears them', async () => {
    let r = await ctl('POST', 'rules', { rules: [{ tool: 'control.chat_reply', times: 1, status: 500, body: 'x' }, { endpoint: 'initialize', delayMs: 10 }] });
    assert.equal(r.json.ok, true);
    assert.deepEqual(r.json.rules.map((x) => x.id), ['r1', 'r2']);
    assert.equal((await callTool(sim, 'control.chat_reply', { text: 'a' })).status, 500);
    r = await ctl('GET', 'rules');
    assert.deepEqual(r.json.rules.map((x) => x.id), ['r2']);
    r = await ctl('POST', 'rules/clear', {});
    assert.equal(r.json.removed, 1);
    r = await ctl('POST', 'rules', { tool: 'x.y', hang: true, drop: true });
    assert.equal(r.status, 400);
    assert.equal(r.json.ok, false);
  });

  it('fills the outbox, todos, tasks and context summary', async () => {
    let r = await ctl('POST', 'outbox/add', { type: 'chat_message', payload: { task_id: 't1', text: 'hi' } });
    assert.equal(r.json.message.seq, 1);
    r = await ctl('POST', 'outbox', { messages: [{ type: 'web_search_request', payload: { query: 'q' } }] });
    assert.equal(r.json.messages[0].seq, 2);
    assert.equal((await get(sim, '/mcp/v1/outbox?peek=true')).json.result.messages[0].type, 'web_search_request');
    await ctl('POST', 'outbox/clear');
    assert.equal((await ctl('GET', 'outbox')).json.messages.length, 0);

    await ctl('POST', 'todos', { todos: [{ id: 1, text: 'Call', completed: true }] });
    assert.deepEqual((await get(sim, '/mcp/v1/todos')).json.result.todos, [{ id: 1, text: 'Call', completed: true }]);

    await ctl('POST', 'tasks', { tasks: [{ task_id: 't1', name: 'Weather', status: 'RUNNING' }] });
    assert.equal((await ctl('GET', 'tasks')).json.tasks[0].name, 'Weather');

    await ctl('POST', 'context', { summary: '' });
    const ctx = await post(sim, '/mcp/v1/resources/read', { uri: 'quillor://context' });
    assert.equal(JSON.parse(ctx.json.result.contents[0].text).summary, '');
  });

  it('reads, waits for and clears recorded requests, and resets everything', async () => {
    await callTool(sim, 'control.chat_reply', { text: 'a' });
    await callTool(sim, 'debug.echo', {});
    let r = await ctl('GET', 'requests?tool=control.chat_reply');
    assert.equal(r.json.requests.length, 1);
    assert.equal(r.json.requests[0].body.params.text, 'a');

    const waiting = ctl('GET', 'requests/wait?tool=control.task_ack');
    setTimeout(() => callTool(sim, 'control.task_ack', { task_id: 'z' }), 50);
    r = await waiting;
    assert.equal(r.status, 200);
    assert.equal(r.json.requests[0].body.params.task_id, 'z');
    r = await ctl('GET', 'requests/wait?tool=control.task_update&timeoutMs=50');
    assert.equal(r.status, 408);
    assert.equal(r.json.ok, false);

    await ctl('POST', 'requests/clear');
    assert.equal((await ctl('GET', 'requests')).json.requests.length, 0, 'control calls are not recorded');

    await ctl('POST', 'rules', { endpoint: '*', status: 500 });
    await ctl('POST', 'outbox/add', { type: 'chat_message', payload: {} });
    await ctl('POST', 'reset');
    assert.equal((await get(sim, '/mcp/v1/outbox?peek=true')).json.result.count, 0);
    const state = (await ctl('GET', 'state')).json.state;
    assert.equal(state.toolCount, 60);
    assert.equal(state.nextSeq, 1);
  });

  it('applies a whole scenario and answers unknown routes with 404', async () => {
    const r = await ctl('POST', 'scenario', {
      device: { model: 'iPhone 15', os: 'iOS', os_version: '17.5' },
      outbox: [{ type: 'chat_message', payload: { task_id: 't', text: 'x' } }],
      rules: [{ tool: 'model.small.generate', result: { text: 'build' } }],
      removeTools: ['model.small.generate'],
    });
    assert.equal(r.json.ok, true, r.text);
    const init = (await post(sim, '/mcp/v1/initialize', { method: 'initialize' })).json.result;
    assert.equal(init.device.model, 'iPhone 15');
    assert.equal(init.tool_count, 59);
    assert.equal((await ctl('GET', 'nothing')).status, 404);
    assert.equal((await ctl('POST', 'scenario', { bogus: 1 })).status, 400);
  });
});

describe('separate control port', () => {
  let sim;
  before(async () => { sim = await startPhoneSim({ port: 0, controlPort: 0 }); });
  after(() => sim.close());

  it('serves /_control/ only on the control port', async () => {
    assert.notEqual(sim.controlPort, sim.port);
    const onControl = await request(sim.controlUrl, 'GET', '/_control/health');
    assert.equal(onControl.json.ok, true);
    assert.equal(onControl.json.port, sim.port);
    const onPhone = await get(sim, '/_control/health');
    assert.equal(onPhone.status, 404);
    assert.equal(onPhone.json.error.code, 'not_supported');
    assert.equal((await request(sim.controlUrl, 'POST', '/mcp/v1/initialize', {})).status, 404);
  });
});

describe('UDP discovery', () => {
  let sim;
  before(async () => { sim = await startPhoneSim({ port: 0, discoveryPort: 0 }); });
  after(() => sim.close());

  const discover = async (payload, waitMs) => {
    const msg = await discoverOnce(sim.discoveryPort, payload, waitMs);
    return msg && msg.toString();
  };

  it('answers the discovery datagram with service and port, and ignores other datagrams', async () => {
    const reply = JSON.parse(await discover('quillor-discover', ANSWER_MS));
    assert.equal(reply.service, 'quillor');
    assert.equal(reply.port, sim.port);
    assert.equal(typeof reply.deviceId, 'string');
    assert.equal(await discover('hello', SILENCE_MS), null);
    assert.equal(sim.requests({ endpoint: 'discovery' }).length, 2);
  });

  it('can be scripted to stay silent', async () => {
    sim.addRule({ endpoint: 'discovery', drop: true, times: 1 });
    assert.equal(await discover('quillor-discover', SILENCE_MS), null);
    assert.notEqual(await discover('quillor-discover', ANSWER_MS), null);
  });
});

describe('close', () => {
  it('ends hanging and delayed requests', async () => {
    const sim = await startPhoneSim({ port: 0 });
    sim.addRule([{ tool: 'debug.echo', hang: true }, { endpoint: 'initialize', delayMs: 60000 }]);
    const hanging = fetch(`${sim.url}/mcp/v1/tools/call`, { method: 'POST', body: '{"method":"debug.echo"}' });
    const delayed = fetch(`${sim.url}/mcp/v1/initialize`, { method: 'POST', body: '{}' });
    await sim.waitForRequests({}, { count: 2 });
    const t0 = Date.now();
    await sim.close();
    assert.ok(Date.now() - t0 < 30000, 'closing cut the 60 s delay short');
    await assert.rejects(hanging);
    await assert.rejects(delayed);
  });
});

describe('command line', () => {
  function startCli(args) {
    const child = spawn(process.execPath, [SIM_JS, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, stderr: () => stderr })));
    const firstLine = new Promise((resolve, reject) => {
      const rl = readline.createInterface({ input: child.stdout });
      rl.once('line', (line) => { rl.close(); resolve(line); });
      exited.then(() => reject(new Error(`exited before the ready line: ${stderr}`)));
    });
    firstLine.catch(() => {}); // a test that expects an early exit never reads it
    return { child, firstLine, exited };
  }

  it('prints one ready line, serves the script it was given, and exits cleanly on SIGTERM', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-sim-'));
    const script = path.join(dir, 'scenario.json');
    fs.writeFileSync(script, JSON.stringify({
      outbox: [{ type: 'chat_message', payload: { task_id: 't1', text: 'hello from the script' } }],
      rules: [{ endpoint: 'initialize', status: 403, error: { code: 'permission_denied', message: 'not paired' } }],
    }));
    const { child, firstLine, exited } = startCli(['--port', '0', '--host', '127.0.0.1', '--script', script, '--quiet']);
    try {
      const ready = JSON.parse(await firstLine);
      assert.equal(ready.ready, true);
      assert.ok(Number.isInteger(ready.port) && ready.port > 0);
      assert.equal(ready.url, `http://127.0.0.1:${ready.port}`);
      const out = await request(ready.url, 'GET', '/mcp/v1/outbox?peek=true');
      assert.equal(out.json.result.messages[0].payload.text, 'hello from the script');
      assert.equal((await request(ready.url, 'POST', '/mcp/v1/initialize', {})).status, 403);
    } finally {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    }
    const { code } = await exited;
    assert.equal(code, 0);
  });

  it('reports the control port when it has one, and stops on SIGINT', async () => {
    const { child, firstLine, exited } = startCli(['--port', '0', '--control-port', '0', '--quiet']);
    const ready = JSON.parse(await firstLine);
    assert.ok(ready.controlPort > 0 && ready.controlPort !== ready.port);
    assert.equal((await request(ready.controlUrl, 'GET', '/_control/health')).json.ok, true);
    child.kill('SIGINT');
    assert.equal((await exited).code, 0);
  });

  // The request log is there only when asked for; a fault always shows.
  const logs = [
    ['by default', [], false],
    ['with --log-requests', ['--log-requests'], true],
  ];
  for (const [label, flags, logged] of logs) {
    it(`logs requests ${logged ? '' : 'not '}${label}`, async () => {
      const { child, firstLine, exited } = startCli(['--port', '0', '--discovery-port', '0', ...flags]);
      const ready = JSON.parse(await firstLine);
      assert.equal((await request(ready.url, 'POST', '/mcp/v1/initialize', {})).status, 200);
      assert.ok(await discoverOnce(ready.discoveryPort, 'quillor-discover'));
      child.kill('SIGTERM');
      const { code, stderr } = await exited;
      assert.equal(code, 0);
      const lines = stderr().split('\n').filter(Boolean);
      if (logged) {
        assert.ok(lines.includes('[phone-sim] POST /mcp/v1/initialize -> 200'), stderr());
        assert.ok(lines.some((l) => l.startsWith('[phone-sim] UDP discovery from 127.0.0.1:')), stderr());
      } else {
        assert.deepEqual(lines, []);
      }
    });
  }

  const refused = [
    ['--quiet with --log-requests', ['--quiet', '--log-requests']],
    ['a host outside the loopback range', ['--host', '10.1.2.3']],
    ['a bad port', ['--port', 'abc']],
    ['an unknown flag', ['--bogus']],
  ];
  for (const [label, args] of refused) {
    it(`refuses ${label}`, async () => {
      const { exited } = startCli(args);
      const { code, stderr } = await exited;
      assert.equal(code, 2);
      assert.ok(stderr().length > 0);
    });
  }
});

// ---- pairing authorisation -------------------------------------------------------

const { derivePairToken } = require('./phone-sim');
const { execFileSync } = require('node:child_process');

// A 32-byte secret and a 31-byte one: their base64 ends in "=" and "==".
const SECRET32 = Buffer.from(Array.from({ length: 32 }, (_, i) => (i * 7 + 1) & 0xff));
const SECRET31 = Buffer.from(Array.from({ length: 31 }, (_, i) => (i * 13 + 5) & 0xff));
const MAC_ID = 'MAC-TEST-0001';
const PHONE_ID = 'PHONE-SIM-0001';

// The token as the openssl command-line tool computes it, independently of the simulator.
function opensslToken(secret, sender, receiver) {
  const mac = execFileSync('openssl', ['dgst', '-sha256', '-mac', 'HMAC', '-macopt', `hexkey:${secret.toString('hex')}`, '-binary'],
    { input: Buffer.from(`QUILLOR-PAIR:${sender}:${receiver}`, 'utf8') });
  assert.equal(mac.length, 32);
  return mac.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function discoverOnce(port, payload, waitMs = ANSWER_MS) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    const timer = setTimeout(() => { sock.close(); resolve(null); }, waitMs);
    sock.on('message', (msg) => { clearTimeout(timer); sock.close(); resolve(msg); });
    sock.on('error', (err) => { clearTimeout(timer); sock.close(); reject(err); });
    sock.send(Buffer.from(payload), port, '127.0.0.1');
  });
}

describe('pairing token', () => {
  for (const [label, secret] of [['32-byte secret ("=")', SECRET32], ['31-byte secret ("==")', SECRET31]]) {
    it(`matches openssl for a ${label}, padded or not, and differs per direction`, () => {
      const padded = secret.toString('base64');
      assert.match(padded, /=$/);
      const unpadded = padded.replace(/=+$/, '');
      const expected = opensslToken(secret, MAC_ID, PHONE_ID);
      const token = derivePairToken(padded, MAC_ID, PHONE_ID);
      assert.equal(token, expected);
      assert.equal(token.length, 43);
      assert.match(token, /^[A-Za-z0-9_-]{43}$/);
      assert.equal(derivePairToken(unpadded, MAC_ID, PHONE_ID), expected);
      const back = derivePairToken(padded, PHONE_ID, MAC_ID);
      assert.notEqual(back, token);
      assert.equal(back, opensslToken(secret, PHONE_ID, MAC_ID));
    });
  }

  // Buffer.from(..., 'base64') alone would accept all of these by skipping or
  // translating characters.
  for (const bad of ['not base64 !!', 'AAAA-_8=', 'AB=C', 'A', 'AAAA\nAAAA']) {
    it(`refuses the secret ${JSON.stringify(bad)}`, () => {
      assert.throws(() => derivePairToken(bad, MAC_ID, PHONE_ID), /decode shared secret/);
    });
  }
});

describe('authorisation of the phone API', () => {
  const secretB64 = SECRET32.toString('base64');
  const goodPair = () => `QUILLOR-Pair ${MAC_ID}:${opensslToken(SECRET32, MAC_ID, PHONE_ID)}`;
  const initBody = { method: 'initialize', params: {}, id: 'probe' };
  let sim;
  before(async () => {
    sim = await startPhoneSim({ port: 0, phoneDeviceId: PHONE_ID, macDeviceId: MAC_ID, sharedSecret: secretB64 });
  });
  after(() => sim.close());
  beforeEach(() => sim.reset());

  const initialize = (auth) => post(sim, '/mcp/v1/initialize', initBody, auth === undefined ? {} : { Authorization: auth });

  it('accepts the paired Mac and says pairing is required', async () => {
    const r = await initialize(goodPair());
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.result.pairing_required, true);
    assert.equal(r.json.result.device.device_id, PHONE_ID);
    const [rec] = sim.requests();
    assert.equal(rec.authorized, true);
    assert.equal(rec.authScheme, 'pair');
  });

  it('accepts the same token when the secret is configured without "="', async () => {
    sim.setAuth({ sharedSecret: secretB64.replace(/=+$/, '') });
    assert.equal((await initialize(goodPair())).status, 200);
  });

  const token = () => opensslToken(SECRET32, MAC_ID, PHONE_ID);
  const flip = (t) => (t[0] === 'A' ? 'B' : 'A') + t.slice(1);
  const refused = [
    ['no header', () => undefined],
    ['an empty header', () => ''],
    ['a wrong token of the right length', () => `QUILLOR-Pair ${MAC_ID}:${flip(token())}`],
    ['the token of the other direction', () => `QUILLOR-Pair ${MAC_ID}:${opensslToken(SECRET32, PHONE_ID, MAC_ID)}`],
    ['a truncated token', () => `QUILLOR-Pair ${MAC_ID}:${token().slice(0, 42)}`],
    ['another Mac with its own valid token', () => `QUILLOR-Pair MAC-OTHER:${opensslToken(SECRET32, 'MAC-OTHER', PHONE_ID)}`],
    ['the right token under another Mac id', () => `QUILLOR-Pair MAC-OTHER:${token()}`],
    ['a token from another secret', () => `QUILLOR-Pair ${MAC_ID}:${opensslToken(SECRET31, MAC_ID, PHONE_ID)}`],
    ['no ":" after the Mac id', () => `QUILLOR-Pair ${MAC_ID}`],
    ['the scheme in other case', () => `quillor-pair ${MAC_ID}:${token()}`],
    ['a bearer key while none is configured', () => 'Bearer anything'],
    ['the bare token', () => token()],
  ];
  for (const [label, header] of refused) {
    it(`refuses ${label} with 403 permission_denied`, async () => {
      const r = await initialize(header());
      assert.equal(r.status, 403, r.text);
      assert.deepEqual(Object.keys(r.json).sort(), ['error', 'id', 'ok']);
      assert.equal(r.json.ok, false);
      assert.equal(r.json.id, 'probe');
      assert.equal(r.json.error.code, 'permission_denied');
      assert.equal(typeof r.json.error.message, 'string');
      assert.equal(r.json.error.remediation, 'Pair this Mac with QUILLOR Redo');
      const [rec] = sim.requests();
      assert.equal(rec.authorized, false);
      assert.equal(rec.status, 403);
      assert.equal(typeof rec.authError, 'string');
    });
  }

  it('guards every /mcp/v1/ path before any rule, and not /_control/', async () => {
    sim.addRule({ endpoint: '*', result: { scripted: true } });
    const calls = [
      () => post(sim, '/mcp/v1/tools/list', { method: 'tools/list' }),
      () => callTool(sim, 'debug.echo', {}),
      () => get(sim, '/mcp/v1/outbox?peek=true'),
      () => get(sim, '/mcp/v1/todos'),
      () => post(sim, '/mcp/v1/resources/read', { uri: 'quillor://context' }),
    ];
    for (const call of calls) assert.equal((await call()).status, 403);
    assert.equal(sim.rules[0].used, 0, 'a refused request uses no rule');
    assert.equal(sim.requests({ authorized: false }).length, calls.length);
    const viaControl = await get(sim, '/_control/requests?authorized=false');
    assert.equal(viaControl.json.requests.length, calls.length);
    assert.equal((await get(sim, '/_control/health')).status, 200);
  });

  it('leaves pairing open: a Mac pairs before it has a token', async () => {
    const r = await post(sim, '/mcp/v1/pair', {});
    assert.equal(r.status, 400);
    assert.equal(sim.requests({ authorized: false }).length, 0);
  });

  it('accepts a bearer key only when one is configured, and only that key', async () => {
    sim.setAuth({ apiKey: 'legacy-key-1' });
    const cases = [
      ['Bearer legacy-key-1', 200],
      ['Bearer legacy-key-2', 403],
      ['Bearer legacy-key-1x', 403],
      ['Bearer legacy-key', 403],
      ['Bearer ', 403],
      ['bearer legacy-key-1', 403],
      [goodPair(), 200],
    ];
    for (const [header, status] of cases) assert.equal((await initialize(header)).status, status, header);
    sim.setAuth({ sharedSecret: null, macDeviceId: null });
    assert.equal((await initialize('Bearer legacy-key-1')).status, 200);
    assert.equal((await initialize(goodPair())).status, 403, 'no pairing once the secret is gone');
    const init = await initialize('Bearer legacy-key-1');
    assert.equal(init.json.result.pairing_required, false);
  });

  it('accepts everything when neither a secret nor a key is configured', async () => {
    sim.setAuth({ sharedSecret: null, macDeviceId: null });
    for (const header of [undefined, 'Bearer x', 'QUILLOR-Pair A:b', 'garbage']) {
      assert.equal((await initialize(header)).status, 200, String(header));
    }
    assert.ok(sim.requests().every((r) => r.authorized === true));
    assert.deepEqual(sim.requests().map((r) => r.authorization), [null, 'Bearer x', 'QUILLOR-Pair A:b', 'garbage']);
  });

  it('"required" overrides: true refuses all with nothing configured, false lets all in', async () => {
    sim.setAuth({ sharedSecret: null, macDeviceId: null, required: true });
    assert.equal((await initialize(undefined)).status, 403);
    assert.equal((await initialize('Bearer ')).status, 403);
    sim.setAuth({ sharedSecret: secretB64, macDeviceId: MAC_ID, required: false });
    assert.equal((await initialize(undefined)).status, 200);
    sim.setAuth({ required: null });
    assert.equal((await initialize(undefined)).status, 403);
  });

  it('is configured through /_control/auth without echoing secrets, all or nothing', async () => {
    const info = await get(sim, '/_control/auth');
    assert.deepEqual(info.json.auth, {
      phoneDeviceId: PHONE_ID, macDeviceId: MAC_ID, secretConfigured: true, apiKeyConfigured: false,
      required: null, enforced: true, pairingRequired: true,
    });
    const other = SECRET31.toString('base64');
    const set = await post(sim, '/_control/auth', { sharedSecret: other, macDeviceId: 'MAC-2', phoneDeviceId: 'PHONE-2', apiKey: 'k2' });
    assert.equal(set.status, 200, set.text);
    assert.equal(set.json.auth.macDeviceId, 'MAC-2');
    assert.ok(!set.text.includes(other) && !set.text.includes('k2'), 'no secret in the reply');
    assert.equal((await initialize(`QUILLOR-Pair MAC-2:${opensslToken(SECRET31, 'MAC-2', 'PHONE-2')}`)).status, 200);
    assert.equal((await initialize(goodPair())).status, 403);
    assert.equal((await initialize('Bearer k2')).status, 200);

    const bad = [
      { sharedSecret: 'not base64 !!' },
      { sharedSecret: '====' },
      { sharedSecret: null, macDeviceId: null, apiKey: 'k3', bogus: 1 },
      { macDeviceId: '' },
      { macDeviceId: 'A:B' },
      { required: 'yes' },
      { apiKey: 5 },
    ];
    for (const body of bad) {
      const r = await post(sim, '/_control/auth', body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.equal(r.json.ok, false);
    }
    assert.equal((await initialize('Bearer k2')).status, 200, 'a refused change leaves the settings as they were');
    assert.equal((await initialize('Bearer k3')).status, 403);

    // reset goes back to the settings the simulator was started with.
    assert.equal((await post(sim, '/_control/reset')).status, 200);
    assert.equal((await initialize(goodPair())).status, 200);
  });

  it('takes the pairing from a scenario', async () => {
    sim.setAuth({ sharedSecret: null, macDeviceId: null });
    sim.applyScenario({ auth: { sharedSecret: secretB64, macDeviceId: MAC_ID }, apiKey: 'sk' });
    assert.equal((await initialize(undefined)).status, 403);
    assert.equal((await initialize(goodPair())).status, 200);
    assert.equal((await initialize('Bearer sk')).status, 200);
  });

  it('refuses to start with bad pairing settings or a non-loopback host', async () => {
    await assert.rejects(startPhoneSim({ port: 0, sharedSecret: secretB64 }), /macDeviceId/);
    await assert.rejects(startPhoneSim({ port: 0, sharedSecret: '!!', macDeviceId: MAC_ID }), /decode shared secret/);
    await assert.rejects(startPhoneSim({ port: 0, host: '10.1.2.3' }), /loopback/);
  });
});

describe('UDP discovery reply', () => {
  const secretB64 = SECRET32.toString('base64');
  let sim;
  before(async () => { sim = await startPhoneSim({ port: 0, discoveryPort: 0, phoneDeviceId: PHONE_ID }); });
  after(() => sim.close());
  beforeEach(() => sim.reset());

  it('listens on loopback only', () => {
    assert.equal(sim.discoverySocket.address().address, '127.0.0.1');
  });

  const cases = [
    ['nothing configured', {}, { service: 'quillor', port: null, deviceId: PHONE_ID, pairingRequired: false }],
    ['an API key', { apiKey: 'legacy' }, { service: 'quillor', port: null, deviceId: PHONE_ID, apiKey: 'legacy', pairingRequired: false }],
    ['a pairing secret', { sharedSecret: secretB64, macDeviceId: MAC_ID, phoneDeviceId: 'PHONE-B' },
      { service: 'quillor', port: null, deviceId: 'PHONE-B', pairingRequired: true }],
    ['every unpaired Mac refused', { required: true }, { service: 'quillor', port: null, deviceId: PHONE_ID, pairingRequired: true }],
  ];
  for (const [label, auth, expected] of cases) {
    it(`answers "quillor-discover" with {service, port, deviceId, apiKey?, pairingRequired} with ${label}`, async () => {
      sim.setAuth(auth);
      const msg = await discoverOnce(sim.discoveryPort, 'quillor-discover');
      assert.ok(msg, 'a reply');
      assert.ok(msg.length <= 1024);
      assert.deepEqual(JSON.parse(msg.toString('utf8')), Object.assign({}, expected, { port: sim.port }));
    });
  }

  it('answers only the exact 16-byte datagram', async () => {
    for (const payload of ['quillor-discover\n', 'quillor-discove', 'QUILLOR-DISCOVER', '']) {
      assert.equal(await discoverOnce(sim.discoveryPort, payload, SILENCE_MS), null, JSON.stringify(payload));
    }
  });
});

describe('command line pairing flags', () => {
  it('starts paired from a secret file and checks requests; bad settings exit with 2', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'phone-sim-'));
    const secretFile = path.join(dir, 'secret');
    fs.writeFileSync(secretFile, `${SECRET32.toString('base64')}\n`, { mode: 0o600 });
    const child = spawn(process.execPath, [SIM_JS, '--port', '0', '--discovery-port', '0', '--quiet', '--device-id', PHONE_ID,
      '--mac-device-id', MAC_ID, '--shared-secret-file', secretFile, '--api-key', 'cli-key'], { stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    try {
      const line = await new Promise((resolve, reject) => {
        const rl = readline.createInterface({ input: child.stdout });
        rl.once('line', (l) => { rl.close(); resolve(l); });
        child.once('exit', () => reject(new Error('exited before the ready line')));
      });
      const ready = JSON.parse(line);
      assert.equal(ready.deviceId, PHONE_ID);
      const init = (headers) => request(ready.url, 'POST', '/mcp/v1/initialize', {}, headers);
      assert.equal((await init({})).status, 403);
      assert.equal((await init({ Authorization: `QUILLOR-Pair ${MAC_ID}:${opensslToken(SECRET32, MAC_ID, PHONE_ID)}` })).status, 200);
      assert.equal((await init({ Authorization: 'Bearer cli-key' })).status, 200);
      const reply = JSON.parse((await discoverOnce(ready.discoveryPort, 'quillor-discover')).toString());
      assert.equal(reply.pairingRequired, true);
    } finally {
      child.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    }
    assert.equal(await exited, 0);

    const bad = [
      ['--shared-secret', 'AAAA'], // no Mac id
      ['--shared-secret', '!!!', '--mac-device-id', MAC_ID],
      ['--shared-secret', 'AAAA', '--shared-secret-file', '/nonexistent', '--mac-device-id', MAC_ID],
    ];
    for (const args of bad) {
      const c = spawn(process.execPath, [SIM_JS, '--port', '0', '--quiet', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
      const code = await new Promise((resolve) => c.on('exit', resolve));
      assert.equal(code, 2, args.join(' '));
    }
  });
});
