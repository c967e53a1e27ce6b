'use strict';
// End to end: the real AI command-line clients (Claude Code, Gemini CLI,
// Codex) as the daemon's phone-task agents, against a small fake model
// service on loopback. The phone simulator queues a task in its outbox; the
// daemon (on the proxy's port 8436) hands it to the agent backend, which runs
// the client. Claude Code and Gemini CLI start `quillor-bridge --agent-mode`
// from the MCP entry the agent wrote; that instance finds the daemon's lock
// and becomes the stdio proxy, so the tool the fake model asks for travels
// client -> proxy -> daemon API -> phone simulator, and the final answer
// (which quotes the tool's result) reaches the simulator's chat. Codex runs
// without MCP and answers through the reply path.
//
// Runs only inside a loopback-only network namespace (scripts/test). The
// clients are pinned in package.json and installed by scripts/install-deps;
// a test skips itself when its client is not installed.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, WAIT_MS, PairedPhone, loopbackOnly } = require('./support/bridge-fixture');
const { FakeModels } = require('./support/fake-models');

const PORT = 8436;
const BIN = path.join(ROOT, 'node_modules', '.bin');
const NOT_IN_NETNS = loopbackOnly() ? false : 'run through scripts/test (needs a loopback-only network namespace)';
const skipFor = (cli) => NOT_IN_NETNS || (fs.existsSync(path.join(BIN, cli)) ? false : `${cli} is not installed (scripts/install-deps)`);
const TASK_TIMEOUT = 45000;

async function post(route, params) {
  const res = await fetch(`http://127.0.0.1:${PORT}/api/v1/${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ params }),
  });
  return res.json();
}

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
    daemon = fx.spawnBridge({
      args: ['--api-port', String(PORT)],
      env: { PATH: `${BIN}:${process.env.PATH}`, TMPDIR: tmp, ...env(fx, fake) },
      // The clients work in the daemon's folder: an empty one.
      cwd: tmp,
    });
    daemon.proc.stdin.end();
    await daemon.waitForLog(`[api] HTTP API server listening on 0.0.0.0:${PORT}`);
    const deadline = Date.now() + WAIT_MS;
    while (!(await post('status', {})).result?.connected) {
      if (Date.now() > deadline) throw new Error('phone never connected');
      await new Promise((r) => setTimeout(r, 100));
    }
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
  it('Claude Code calls a phone tool through the proxy and answers in the chat', { skip: skipFor('claude'), timeout: 90000 }, () =>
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

  it('Gemini CLI calls a phone tool through the proxy and answers in the chat', { skip: skipFor('gemini'), timeout: 90000 }, () =>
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

  it('Codex answers a task through the reply path', { skip: skipFor('codex'), timeout: 90000 }, () => {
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
      const reply = fs.readFileSync(path.join(fx.home, 'Library', 'Application Support', 'QUILLOR', 'replies', `${taskId}.md`), 'utf8');
      assert.match(reply, /pelicans glide/);
    });
  });
});
