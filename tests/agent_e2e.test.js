'use strict';
// End-to-end tests of a phone task through real processes: the phone
// simulator lists a chat message in its outbox, quillor-bridge polls it,
// acknowledges it, classifies it with the phone's small model and hands it to
// the Anthropic Messages backend, which here talks to a strict fake Messages
// service on loopback and answers through the phone's tools.
//
// The bridge must never run with a real network in reach: run this file
// inside a network namespace with only loopback up; every test skips itself
// anywhere else.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const { TEST_MS, WAIT_MS, expectCleanExit, loopbackOnly, replyFile, withPairedPhone } = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'needs a loopback-only network namespace (unshare -n)';
const TEST = { skip: SKIP, timeout: TEST_MS };

const API_VERSION = '2023-06-01';
const MAX_TOKENS = 16384;
const SYNC_SYSTEM = 'You are a helpful assistant.';
// What the Messages service accepts as a tool name.
const TOOL_NAME = /^[a-zA-Z0-9_-]{1,64}$/;

const shownName = (phoneName) => phoneName.replaceAll('.', '_');

// The blocks of a model reply as the conversation must carry them back.
function assistantBlocks(reply) {
  return reply.content
    .filter((b) => b.type === 'text' || b.type === 'tool_use')
    .map((b) => (b.type === 'text'
      ? { type: 'text', text: b.text }
      : { type: 'tool_use', id: b.id, name: b.name, input: b.input }));
}

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);

// A fake Anthropic Messages service that checks every request the way the
// real one would refuse it, and answers from a script: script(call, n)
// returns {status, body} for the n-th call and its parsed request. A request
// that breaks the protocol gets a 400; every fault lands in `problems`.
class FakeMessages {
  static async start({ apiKey, model, script }) {
    const fake = new FakeMessages(apiKey, model, script);
    await new Promise((resolve, reject) => {
      fake.server.once('error', reject);
      fake.server.listen(0, '127.0.0.1', resolve);
    });
    fake.url = `http://127.0.0.1:${fake.server.address().port}`;
    return fake;
  }

  constructor(apiKey, model, script) {
    this.apiKey = apiKey;
    this.model = model;
    this.script = script;
    this.calls = []; // {headers, body, reply}
    this.problems = [];
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.once('close', () => this.sockets.delete(s));
    });
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      const send = (status, body) => {
        const text = typeof body === 'string' ? body : JSON.stringify(body);
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(text);
      };
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {
        // reported below
      }
      const problem = this.check(req, body, raw);
      if (problem) {
        this.problems.push(problem);
        send(400, { type: 'error', error: { type: 'invalid_request_error', message: problem } });
        return;
      }
      this.problems.push(...this.checkTools(body));
      const call = { headers: req.headers, body };
      this.calls.push(call);
      const { status, body: replyBody } = this.script(call, this.calls.length);
      call.reply = status === 200 ? replyBody : null;
      send(status, replyBody);
    });
  }

  // What is wrong with one request, or null.
  check(req, body, raw) {
    if (req.method !== 'POST' || req.url !== '/v1/messages') return `unexpected ${req.method} ${req.url}`;
    if (!/^application\/json/.test(req.headers['content-type'] || '')) {
      return `content-type ${req.headers['content-type']}`;
    }
    if (req.headers['x-api-key'] !== this.apiKey) return 'wrong or missing x-api-key';
    if (req.headers['anthropic-version'] !== API_VERSION) {
      return `anthropic-version ${req.headers['anthropic-version']}`;
    }
    if (!isObject(body)) return `body is not a JSON object: ${raw.slice(0, 200)}`;
    if (body.model !== this.model) return `model ${JSON.stringify(body.model)}`;
    if (body.max_tokens !== MAX_TOKENS) return `max_tokens ${JSON.stringify(body.max_tokens)}`;
    if (typeof body.system !== 'string' || body.system === '') return 'system is not a non-empty text';
    if (!Array.isArray(body.messages) || body.messages.length === 0) return 'messages is empty';
    if ('tools' in body && !Array.isArray(body.tools)) return 'tools is not an array';
    return this.checkConversation(body) || this.checkResent(body);
  }

  // What is wrong with the tool list. The real service refuses such a
  // request too; here it is only noted, so that one bad entry does not hide
  // how the rest of the task goes.
  checkTools(body) {
    const problems = [];
    const seen = new Set();
    for (const t of body.tools || []) {
      if (!isObject(t) || !TOOL_NAME.test(t.name || '')) {
        problems.push(`bad tool name ${JSON.stringify(t && t.name)}`);
        continue;
      }
      if (seen.has(t.name)) problems.push(`tool ${t.name} listed twice`);
      seen.add(t.name);
      if (typeof t.description !== 'string') problems.push(`tool ${t.name}: description`);
      if (!isObject(t.input_schema) || t.input_schema.type !== 'object') {
        problems.push(`tool ${t.name}: input_schema ${JSON.stringify(t.input_schema)}`);
      }
    }
    return problems;
  }

  // Roles alternate from a user message on, and every tool_use is answered
  // by a tool_result with its id in the next message, and nothing else is.
  checkConversation(body) {
    const msgs = body.messages;
    for (let i = 0; i < msgs.length; i++) {
      const m = msgs[i];
      const role = i % 2 === 0 ? 'user' : 'assistant';
      if (m.role !== role) return `message ${i}: role ${m.role}, expected ${role}`;
      if (typeof m.content !== 'string' && !Array.isArray(m.content)) return `message ${i}: content`;
      const prev = msgs[i - 1];
      const asked = prev && Array.isArray(prev.content)
        ? prev.content.filter((b) => b.type === 'tool_use').map((b) => b.id)
        : [];
      const answered = Array.isArray(m.content)
        ? m.content.filter((b) => b.type === 'tool_result').map((b) => b.tool_use_id)
        : [];
      if (JSON.stringify(asked) !== JSON.stringify(answered)) {
        return `message ${i}: tool_use ids ${JSON.stringify(asked)} answered by ${JSON.stringify(answered)}`;
      }
    }
    if (msgs[msgs.length - 1].role !== 'user') return 'the last message is not the user\'s';
    return null;
  }

  // A later round resends the previous request's conversation, then the
  // previous reply, then the tool results.
  checkResent(body) {
    const prev = this.calls[this.calls.length - 1];
    if (!prev || !prev.reply || !('tools' in body)) return null;
    const before = prev.body.messages;
    try {
      assert.deepEqual(body.messages.slice(0, before.length), before);
      assert.deepEqual(body.messages[before.length], { role: 'assistant', content: assistantBlocks(prev.reply) });
      assert.equal(body.messages.length, before.length + 2);
    } catch (err) {
      return `conversation not resent whole: ${err.message}`;
    }
    return null;
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// A Messages reply.
function reply(stopReason, content) {
  return {
    status: 200,
    body: {
      id: `msg_${crypto.randomBytes(6).toString('hex')}`,
      type: 'message',
      role: 'assistant',
      model: 'fake',
      content,
      stop_reason: stopReason,
      usage: { input_tokens: 12, output_tokens: 7 },
    },
  };
}

// Runs `fn` with a paired phone, a fake Messages service serving `script`
// and a bridge that serves MCP on a standard input that stays open, so that
// it keeps polling the outbox. `configure(fx, fake)` gives the bridge's
// agent settings as {env}, after writing to config.json if it likes.
async function withAgentRoad({ script, configure }, fn) {
  const apiKey = `sk-ant-e2e-${crypto.randomBytes(12).toString('hex')}`;
  const model = 'claude-e2e-test-model';
  const fake = await FakeMessages.start({ apiKey, model, script });
  try {
    await withPairedPhone(async (fx) => {
      const { env } = configure(fx, { apiKey, model, url: fake.url });
      const bridge = fx.spawnBridge({ env });
      await fn({ fx, fake, bridge, sim: fx.sim });
      assert.deepEqual([...new Set(fake.problems)], [], 'requests the Messages service would refuse');
      await expectCleanExit(fx, bridge);
    });
  } finally {
    await fake.close();
  }
}

// The agent settings from the environment.
const envConfig = (fx, { apiKey, model, url }) => ({
  env: {
    QUILLOR_AGENT: 'api',
    ANTHROPIC_API_KEY: apiKey,
    QUILLOR_MODEL: model,
    QUILLOR_ANTHROPIC_BASE_URL: url,
  },
});

// The same settings from config.json, as the desktop app writes them.
const fileConfig = (fx, { apiKey, model, url }) => {
  fx.updateConfig({
    agent_backend: 'anthropic',
    llm_api_keys: [{ provider: 'anthropic', api_key: apiKey }],
    claude_model: model,
  });
  return { env: { QUILLOR_ANTHROPIC_BASE_URL: url } };
};

const classifyAs = (sim, type) => sim.addRule({ tool: 'model.small.generate', result: { text: type } });

const chatMessage = (taskId, text) => ({ type: 'chat_message', payload: { task_id: taskId, text } });

const taskOf = async (sim, taskId) => (await sim.state()).tasks.find((t) => t.id === taskId);

describe('phone task through the Anthropic Messages backend', () => {
  it('runs a tool round on the phone and delivers the final text', TEST, async () => {
    const taskId = `task-e2e-${crypto.randomBytes(4).toString('hex')}`;
    const text = 'Please debug my echo: send the word pelican through the phone';
    const echoArgs = { message: 'pelican <&> "quoted"', count: 3, nested: { ok: true } };
    const finalText = 'The phone echoed **pelican** back three times.';
    const contextSummary = `Likes short answers ${crypto.randomBytes(3).toString('hex')}`;
    const toolUseId = 'toolu_e2e_01';
    const script = (call, n) => {
      if (n === 1) {
        return reply('tool_use', [
          { type: 'text', text: 'Let me echo that on the phone.' },
          { type: 'tool_use', id: toolUseId, name: 'debug_echo', input: echoArgs },
        ]);
      }
      return reply('end_turn', [{ type: 'text', text: finalText }]);
    };

    await withAgentRoad({ script, configure: envConfig }, async ({ fx, fake, bridge, sim }) => {
      await sim.control('POST', 'context', { summary: contextSummary });
      await classifyAs(sim, 'code');
      await sim.addOutbox(chatMessage(taskId, text));

      const [delivered] = await sim.waitForRequests({ tool: 'control.chat_reply' });
      assert.deepEqual(delivered.body.params, { text: finalText, task_id: taskId });

      const [ack] = await sim.waitForRequests({ tool: 'control.task_ack' });
      assert.deepEqual(ack.body.params, { task_id: taskId });

      const [classify] = await sim.requests({ tool: 'model.small.generate' });
      assert.equal(classify.body.params.max_tokens, 20);
      assert.match(classify.body.params.prompt, /^Classify this user request into exactly one category\./);
      assert.ok(classify.body.params.prompt.endsWith(`Request: "${text}"`), classify.body.params.prompt);

      const echoes = await sim.requests({ tool: 'debug.echo' });
      assert.equal(echoes.length, 1);
      assert.deepEqual(echoes[0].body.params, echoArgs);

      const progress = await sim.requests({ tool: 'control.task_progress' });
      assert.deepEqual(progress.map((r) => r.body.params), [{ task_id: taskId, step: 'Completed tool round 1' }]);

      // Classification, tool list, the tool, progress, reply: in this order.
      const [toolList] = await sim.requests({ endpoint: 'tools/list' });
      const order = [classify, toolList, echoes[0], progress[0], delivered].map((r) => r.seq);
      assert.deepEqual(order, [...order].sort((a, b) => a - b), `request order ${order}`);

      // Two rounds with the model.
      assert.equal(fake.calls.length, 2, JSON.stringify(fake.problems));
      const [first, second] = fake.calls.map((c) => c.body);
      assert.ok(first.system.endsWith(`\n\n${contextSummary}`), first.system.slice(-200));
      assert.equal(first.messages.length, 1);
      assert.equal(typeof first.messages[0].content, 'string');
      assert.ok(first.messages[0].content.includes(`(task_id=${taskId}):\n\n${text}\n\n`), first.messages[0].content);
      const phoneTools = await sim.tools();
      assert.deepEqual(first.tools.map((t) => t.name), phoneTools.map((t) => shownName(t.name)));
      const echoTool = phoneTools.find((t) => t.name === 'debug.echo');
      assert.deepEqual(first.tools.find((t) => t.name === 'debug_echo'), {
        name: 'debug_echo',
        description: echoTool.description,
        input_schema: echoTool.input_schema,
      });
      assert.ok(first.tools.some((t) => t.name === 'control_chat_reply'));
      // The phone publishes this one with a null schema; the service wants an object.
      assert.equal(phoneTools.find((t) => t.name === 'hardware.permissions_status').input_schema, null);
      assert.deepEqual(first.tools.find((t) => t.name === 'hardware_permissions_status').input_schema, {
        type: 'object',
        properties: {},
      });
      assert.deepEqual(second.tools, first.tools);
      assert.equal(second.system, first.system);

      const result = second.messages[2].content;
      assert.equal(result.length, 1);
      assert.equal(result[0].type, 'tool_result');
      assert.equal(result[0].tool_use_id, toolUseId);
      assert.ok(!('is_error' in result[0]), JSON.stringify(result[0]));
      assert.deepEqual(JSON.parse(result[0].content), { echo: echoArgs });

      // The reply file and the phone's view of the task.
      assert.equal(fs.readFileSync(replyFile(fx, taskId), 'utf8'), `# ${text}\n\n${finalText}\n`);
      const task = await taskOf(sim, taskId);
      assert.equal(task.status, 'completed');
      assert.equal(task.result_text, finalText);
      assert.deepEqual(await sim.requests({ tool: 'control.task_update' }), []);
      await bridge.waitForLog(`[agent:api] Task ${taskId} completed after 2 iterations`);
    });
  });

  it('answers a plain chat in one call without tools (settings from config.json)', TEST, async () => {
    const taskId = `task-e2e-${crypto.randomBytes(4).toString('hex')}`;
    const text = 'Good morning! How are you today?';
    const answer = 'Good morning, doing well.';
    const script = () => reply('end_turn', [{ type: 'text', text: answer }]);

    await withAgentRoad({ script, configure: fileConfig }, async ({ fx, fake, bridge, sim }) => {
      await classifyAs(sim, 'chat');
      await sim.addOutbox(chatMessage(taskId, text));

      const [delivered] = await sim.waitForRequests({ tool: 'control.chat_reply' });
      assert.deepEqual(delivered.body.params, { text: answer, task_id: taskId });
      await sim.waitForRequests({ tool: 'control.task_ack' });
      await bridge.waitForLog(`[link] Using fast sync path for chat task ${taskId}`);

      assert.equal(fake.calls.length, 1, JSON.stringify(fake.problems));
      assert.deepEqual(fake.calls[0].body, {
        model: fake.model,
        max_tokens: MAX_TOKENS,
        system: SYNC_SYSTEM,
        messages: [{ role: 'user', content: text }],
      });
      // The quick path never looks at the phone's tools.
      assert.deepEqual(await sim.requests({ endpoint: 'tools/list' }), []);
      assert.deepEqual(await sim.requests({ tool: 'control.task_progress' }), []);
      assert.equal(fs.readFileSync(replyFile(fx, taskId), 'utf8'), `# ${text}\n\n${answer}\n`);
    });
  });

  it('reports a failed model call on the phone and hands the task to the MCP client', TEST, async () => {
    const taskId = `task-e2e-${crypto.randomBytes(4).toString('hex')}`;
    const text = 'Build me a tip calculator';
    const errorBody = JSON.stringify({ type: 'error', error: { type: 'api_error', message: 'Internal server error' } });
    const script = () => ({ status: 500, body: errorBody });

    await withAgentRoad({ script, configure: envConfig }, async ({ fx, fake, bridge, sim }) => {
      await classifyAs(sim, 'build');
      await sim.addOutbox(chatMessage(taskId, text));

      // The fallback is the task's last step: once it is out, all is done.
      const note = await bridge.nextMessage(WAIT_MS);
      assert.deepEqual(note, {
        jsonrpc: '2.0',
        method: 'notifications/message',
        params: {
          level: 'info',
          data: {
            type: 'chat_message',
            payload: { text, task_id: taskId, conversation_id: 'agent_talk', reply_tool: 'control.chat_reply' },
          },
        },
      });

      const updates = await sim.requests({ tool: 'control.task_update' });
      assert.deepEqual(updates.map((r) => r.body.params), [
        { task_id: taskId, status: 'failed', error: `API call failed: API error 500: ${errorBody}` },
      ]);
      // One call: a 500 is not retried.
      assert.equal(fake.calls.length, 1, JSON.stringify(fake.problems));
      assert.ok(Array.isArray(fake.calls[0].body.tools));
      assert.deepEqual(await sim.requests({ tool: 'control.chat_reply' }), []);
      assert.ok(!fs.existsSync(replyFile(fx, taskId)), 'a reply file was written for a failed task');
      const task = await taskOf(sim, taskId);
      assert.equal(task.status, 'failed');
      assert.equal(task.error_message, `API call failed: API error 500: ${errorBody}`);
      await bridge.waitForLog(`[link] Agent api failed for task ${taskId}`);
    });
  });
});
