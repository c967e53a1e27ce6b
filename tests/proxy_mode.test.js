'use strict';
// End to end: quillor-bridge started while a daemon holds the singleton lock
// becomes a stdio proxy to the daemon's local API. Real MCP clients (the MCP
// SDK's client and the inspector's command line) list and call the phone
// simulator's tools through proxy, daemon and phone; a sampling request that
// a daemon queues reaches the SDK client's sampling handler and its answer
// comes back; a daemon that is down gets the documented replies; and the real
// AI command-line clients run as the daemon's phone-task agents.
//
// Runs only inside a loopback-only network namespace (scripts/test): the
// proxy always talks to 127.0.0.1:8436, so every test that needs the port
// lives in this one file, whose tests run one after another.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { CreateMessageRequestSchema } = require('@modelcontextprotocol/sdk/types.js');
const crypto = require('node:crypto');
const { FakeModels } = require('./support/fake-models');
const {
  BRIDGE,
  ROOT,
  TEST_MS,
  WAIT_MS,
  PairedPhone,
  RawBridge,
  loopbackOnly,
  replyFile,
  runInspector,
  startDaemon,
  waitConnected,
  withPairedPhone,
  withTimeout,
} = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'run through scripts/test (needs a loopback-only network namespace)';
const TEST = { skip: SKIP, timeout: TEST_MS };
const PORT = 8436;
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
function withDaemon(fn) {
  return withPairedPhone(async (fx) => {
    const daemon = await startDaemon(fx, PORT, { endInput: true });
    await waitConnected(PORT);
    await fn(fx, daemon);
  });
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

describe('web, job and sampling routes of the daemon', () => {
  it('fetches a page, runs the job routes and refuses an unknown sampling answer', TEST, () =>
    withDaemon(async (fx) => {
      const http = require('node:http');
      const web = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<html><head><TITLE> Pelicans </TITLE><script>alert(1)</script></head><body><p>Big   birds</p></body></html>');
      });
      await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
      try {
        const url = `http://127.0.0.1:${web.address().port}/birds`;
        const page = await post('web/fetch', { url });
        assert.deepEqual(page, { ok: true, result: { url, title: 'Pelicans', content: 'Pelicans Big birds' } });
        const search = await post('web/fetch', { query: 'pelicans' });
        assert.deepEqual(search.error, { code: 'not_supported', message: 'Search requires Playwright — use a direct URL instead' });
      } finally {
        web.close();
      }

      const submitted = await post('jobs/submit', { type: 'web_search', query: 'pelicans', request_id: 'req-e2e' });
      assert.equal(submitted.ok, true, JSON.stringify(submitted));
      const { job_id: jobId } = submitted.result;
      assert.match(jobId, /^j-[0-9a-f-]{36}$/);
      const again = await post('jobs/submit', { type: 'web_search', query: 'other', request_id: 'req-e2e' });
      assert.equal(again.result.job_id, jobId);
      const job = await post('jobs/get', { job_id: jobId });
      assert.equal(job.result.query, 'pelicans');
      assert.equal(job.result.request_id, 'req-e2e');
      const acked = await post('jobs/ack', { job_id: jobId });
      assert.deepEqual(acked, { ok: true, result: { status: 'acked', job_id: jobId } });
      const listed = await post('jobs/query', { conversation_id: '', status: '', limit: 0 });
      assert.ok(Array.isArray(listed.result.jobs));
      const missing = await post('jobs/get', { job_id: '../config' });
      assert.deepEqual(missing.error, { code: 'not_supported', message: 'job not found' });

      const unknown = await post('sampling/respond', { id: 'nobody', result: {} });
      assert.deepEqual(unknown.error, { code: 'not_found', message: 'no pending request with that ID' });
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
        const answer = await daemon.nextMessage(WAIT_MS);
        assert.deepEqual(answer, { ok: true, role: 'assistant', type: 'text', text: 'answer to what is 2+2?', model: 'sdk-model' });
        assert.equal(seen.length, 1);
        assert.equal(seen[0].maxTokens, 50);

        // A client that refuses: the error reaches the daemon.
        client.setRequestHandler(CreateMessageRequestSchema, async () => {
          throw new Error('user declined');
        });
        daemon.send({ messages: [{ role: 'user', content: { type: 'text', text: 'again' } }], maxTokens: 5 });
        const refused = await daemon.nextMessage(WAIT_MS);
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

// ---- The AI command-line clients as phone-task agents ------------------------
//
// The real clients (Claude Code, Gemini CLI, Codex) as the daemon's
// phone-task agents, against a small fake model service on loopback. The
// phone simulator queues a task in its outbox; the daemon (on the proxy's
// port 8436) hands it to the agent backend, which runs the client. Claude
// Code and Gemini CLI start `quillor-bridge --agent-mode` from the MCP entry
// the agent wrote; that instance finds the daemon's lock and becomes the
// stdio proxy, so the tool the fake model asks for travels client -> proxy
// -> daemon API -> phone simulator, and the final answer (which quotes the
// tool's result) reaches the simulator's chat. Codex runs without MCP and
// answers through the reply path. The clients are pinned in package.json
// and installed by scripts/install-deps; a test skips itself when its client
// is not installed.

const BIN = path.join(ROOT, 'node_modules', '.bin');
const skipFor = (cli) => SKIP || (fs.existsSync(path.join(BIN, cli)) ? false : `${cli} is not installed (scripts/install-deps)`);
// A whole task: the client's start (seconds on an idle machine, far more on
// a busy one), its model rounds and its tool call through the proxy. The
// simulator bounds one wait at two minutes.
const TASK_TIMEOUT = 2 * WAIT_MS;

// Where the agents look for the Codex and Gemini clients in a home.
function linkIntoHome(fx, cli) {
  const dir = path.join(fx.home, '.local', 'bin');
  fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync(fs.realpathSync(path.join(BIN, cli)), path.join(dir, cli));
}

function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2), { mode: 0o600 });
}

// A paired home, a fake model service, the daemon on 8436 with `env`, and a
// phone task queued once the phone is connected. `prepare(fx, fake)` writes
// the client's own settings into the home first.
async function runTask({ fakeOptions, env, prepare, text }, check) {
  const fx = await PairedPhone.create();
  const fake = await FakeModels.start(fakeOptions);
  let daemon;
  try {
    const tmp = path.join(fx.dir, 'tmp');
    fs.mkdirSync(tmp, { recursive: true });
    prepare(fx, fake);
    daemon = await startDaemon(fx, PORT, {
      env: { PATH: `${BIN}:${process.env.PATH}`, TMPDIR: tmp, ...env(fx, fake) },
      // The clients work in the daemon's folder: an empty one.
      cwd: tmp,
      endInput: true,
    });
    await waitConnected(PORT);
    const taskId = `task-cli-${crypto.randomBytes(4).toString('hex')}`;
    await fx.sim.addRule({ tool: 'model.small.generate', result: { text: 'code' } });
    await fx.sim.addOutbox({ type: 'chat_message', payload: { task_id: taskId, text } });
    const [delivered] = await fx.sim.waitForRequests({ tool: 'control.chat_reply' }, { timeoutMs: TASK_TIMEOUT });
    await check({ fx, fake, daemon, taskId, delivered });
  } catch (err) {
    if (daemon) err.message += `\ndaemon stderr:\n${daemon.stderr.slice(-8000)}`;
    err.message += `\nfake model requests: ${JSON.stringify(fake.requests.map((r) => `${r.method} ${r.url}`))}`;
    if (process.env.DEBUG_FAKE) fs.writeFileSync(process.env.DEBUG_FAKE, JSON.stringify(fake.requests.map((r) => r.body)));
    throw err;
  } finally {
    await fx.cleanup();
    await fake.close();
  }
}

const proxyLog = (fx) => {
  try {
    return fs.readFileSync(path.join(fx.home, 'Library', 'Logs', 'QUILLOR', 'redo.log'), 'utf8');
  } catch {
    return '';
  }
};

const ECHO_ARGS = { message: 'pelican from the model' };
const finalFrom = (result) => `The phone said: ${result}`;

describe('AI command-line clients as phone-task agents', () => {
  it('Claude Code calls a phone tool through the proxy and answers in the chat', { skip: skipFor('claude'), timeout: TEST_MS }, () =>
    runTask({
      text: 'Echo the word pelican on my phone',
      fakeOptions: { toolPattern: /debug[._]echo$/, toolArgs: ECHO_ARGS, final: finalFrom },
      prepare: (fx, fake) => {
        writeJson(path.join(fx.home, '.claude', 'settings.json'), {
          env: {
            ANTHROPIC_BASE_URL: fake.url,
            CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
            DISABLE_AUTOUPDATER: '1',
            ENABLE_TOOL_SEARCH: 'false',
          },
        });
      },
      env: (fx) => ({
        QUILLOR_AGENT: 'claude-cli',
        QUILLOR_CLAUDE_CLI: path.join(BIN, 'claude'),
        ANTHROPIC_API_KEY: 'test',
      }),
    }, async ({ fx, fake, taskId, delivered }) => {
      const echoes = await fx.sim.requests({ tool: 'debug.echo' });
      assert.equal(echoes.length, 1, 'the echo tool reached the phone once');
      assert.deepEqual(echoes[0].body.params, ECHO_ARGS);
      assert.equal(echoes[0].authorization, fx.expectedAuthorization);
      assert.equal(delivered.body.params.task_id, taskId);
      assert.match(delivered.body.params.text, /^The phone said: .*pelican from the model/);
      assert.equal(fake.toolCalls.length, 1);
      // The proxy the client started logs to the default log file.
      const log = proxyLog(fx);
      assert.match(log, /\[link\] Entering stdio proxy mode \(daemon on port 8436\)/);
      assert.match(log, /\[proxy\] tools\/call debug\.echo OK/);
    }));

  it('Gemini CLI calls a phone tool through the proxy and answers in the chat', { skip: skipFor('gemini'), timeout: TEST_MS }, () =>
    runTask({
      text: 'Echo the word pelican on my phone',
      fakeOptions: { toolPattern: /debug[._]echo$/, toolArgs: ECHO_ARGS, final: finalFrom },
      prepare: (fx, fake) => {
        linkIntoHome(fx, 'gemini');
        const dir = path.join(fx.home, '.gemini');
        writeJson(path.join(dir, 'settings.json'), {
          security: { auth: { selectedType: 'gemini-api-key' } },
          general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
          privacy: { usageStatisticsEnabled: false },
          telemetry: { enabled: false },
          model: { name: 'gemini-2.5-flash' },
        });
        // The client reads these from its own .env file: the agent hands it
        // only a reduced environment.
        fs.writeFileSync(path.join(dir, '.env'),
          `GOOGLE_GEMINI_BASE_URL=${fake.url}\nGEMINI_CLI_NO_RELAUNCH=true\nGEMINI_CLI_TRUST_WORKSPACE=true\n`, { mode: 0o600 });
      },
      env: () => ({ QUILLOR_AGENT: 'gemini-cli', GEMINI_API_KEY: 'test' }),
    }, async ({ fx, fake, taskId, delivered }) => {
      const echoes = await fx.sim.requests({ tool: 'debug.echo' });
      assert.equal(echoes.length, 1, 'the echo tool reached the phone once');
      assert.deepEqual(echoes[0].body.params, ECHO_ARGS);
      assert.equal(delivered.body.params.task_id, taskId);
      assert.match(delivered.body.params.text, /^The phone said: .*pelican from the model/);
      assert.equal(fake.toolCalls.length, 1);
      const settings = JSON.parse(fs.readFileSync(path.join(fx.home, '.gemini', 'settings.json'), 'utf8'));
      assert.equal(settings.mcpServers.quillor.trust, true);
      assert.deepEqual(settings.mcpServers.quillor.args, ['--agent-mode']);
      assert.equal(settings.telemetry.enabled, false, 'the other settings stay');
      const log = proxyLog(fx);
      assert.match(log, /\[link\] Entering stdio proxy mode \(daemon on port 8436\)/);
      assert.match(log, /\[proxy\] tools\/call debug\.echo OK/);
    }));

  it('Codex answers a task through the reply path', { skip: skipFor('codex'), timeout: TEST_MS }, () => {
    const answer = 'Codex says: pelicans glide over the bay.';
    return runTask({
      text: 'Write one sentence about pelicans',
      fakeOptions: { toolPattern: /^$/, toolArgs: {}, final: () => answer, plain: answer },
      prepare: (fx, fake) => {
        linkIntoHome(fx, 'codex');
        const dir = path.join(fx.home, '.codex');
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'config.toml'), [
          'model = "fake-model"',
          'model_provider = "fake"',
          'check_for_update_on_startup = false',
          '',
          '[model_providers.fake]',
          'name = "fake"',
          `base_url = "${fake.url}/v1"`,
          'wire_api = "responses"',
          'env_key = "OPENAI_API_KEY"',
          '',
          '[features]',
          'plugins = false',
          'remote_plugin = false',
          '',
          '[analytics]',
          'enabled = false',
          '',
        ].join('\n'), { mode: 0o600 });
      },
      env: () => ({ QUILLOR_AGENT: 'codex', OPENAI_API_KEY: 'test' }),
    }, async ({ fx, fake, taskId, delivered }) => {
      assert.equal(delivered.body.params.task_id, taskId);
      assert.equal(delivered.body.params.text, answer);
      assert.ok(fake.requests.some((r) => r.url.startsWith('/v1/responses')), 'codex asked the fake model');
      const prompt = JSON.stringify(fake.requests.find((r) => r.url.startsWith('/v1/responses')).body);
      assert.match(prompt, new RegExp(`task_id=${taskId}`));
      const reply = fs.readFileSync(replyFile(fx, taskId), 'utf8');
      assert.match(reply, /pelicans glide/);
    });
  });
});
