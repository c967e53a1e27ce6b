'use strict';
// End-to-end tests of app builds and image analysis through real processes:
// the phone simulator lists a request in its outbox or submits a job on its
// WebSocket job channel, quillor-bridge hands it to the app builder or to
// image analysis, both of which ask a fake Claude command-line tool (a script
// that answers from a canned table and records every call), and the results
// land on the phone.
//
// The bridge must never run with a real network in reach: run this file
// inside a network namespace with only loopback up; every test skips itself
// anywhere else.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { TEST_MS, WAIT_MS, expectCleanExit, loopbackOnly, replyFile, supportFile, withPairedPhone } = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'needs a loopback-only network namespace (unshare -n)';
const TEST = { skip: SKIP, timeout: TEST_MS };

const SPEC = {
  manifest: { specId: 'habit_tracker', title: 'Habit Tracker', version: '1.0.0', estimatedComplexity: 'low' },
  agent: { objective: 'Track daily habits with streaks', phases: [{ id: 1, name: 'Core' }, { id: 2, name: 'Streaks' }] },
  screens: [{ id: 'home', purpose: 'list of habits' }],
};

const APP = {
  specVersion: '1',
  appId: 'FROM_SPEC_MANIFEST',
  initialScreen: 'home',
  meta: { name: 'Habit Tracker', description: 'Daily habits', version: '1.0.0' },
  screens: [{ id: 'home', root: { type: 'webview', props: { height: 700, html: '<p>Habits & streaks</p>' } } }],
};

const IMAGE_ANSWER = 'A red square on a white background.';

// The fake Claude tool: one-shot prompts arrive on stdin after "-p", image
// prompts as the argument after "-p". Stage 2's first answer lacks "meta",
// so the builder has to retry.
function fakeClaude(recDir) {
  return `#!/usr/bin/env node
'use strict';
const fs = require('node:fs');
const dir = ${JSON.stringify(recDir)};
const args = process.argv.slice(2);
const viaArg = args[0] === '-p' && args[1] !== '--output-format';
const input = viaArg ? args[1] : fs.readFileSync(0, 'utf8');
const record = { args, input, cwd: process.cwd(), env: Object.keys(process.env).sort() };
const calls = fs.existsSync(dir + '/calls.jsonl')
  ? fs.readFileSync(dir + '/calls.jsonl', 'utf8').split('\\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
let result;
if (input.includes('Write a QUILLOR specification for this app')) {
  result = 'Here is the spec:\\n\`\`\`json\\n' + ${JSON.stringify(JSON.stringify(SPEC, null, 2))} + '\\n\`\`\`';
} else if (input.includes('Implement this QUILLOR specification')) {
  const app = JSON.parse(${JSON.stringify(JSON.stringify(APP))});
  if (!calls.some((c) => c.input.includes('Implement this QUILLOR specification'))) delete app.meta;
  result = JSON.stringify(app);
} else {
  const m = /^Read the image file at (\\S+) and analyze it\\./.exec(input);
  const file = m && m[1];
  record.image = file && fs.existsSync(file)
    ? { path: file, mode: (fs.statSync(file).mode & 0o777).toString(8), base64: fs.readFileSync(file).toString('base64') }
    : null;
  result = ${JSON.stringify(IMAGE_ANSWER)};
}
fs.appendFileSync(dir + '/calls.jsonl', JSON.stringify(record) + '\\n');
process.stdout.write(JSON.stringify({ type: 'result', result }));
`;
}

// Runs `fn` with a paired phone and a bridge whose agent is the fake Claude
// tool, serving MCP on a standard input that stays open so that it keeps
// polling the outbox. `env` adds to the bridge's environment.
function withFakeClaude(fn, env = {}) {
  return withPairedPhone(async (fx) => {
    const recDir = path.join(fx.dir, 'claude-calls');
    const tmpDir = path.join(fx.dir, 'tmp');
    fs.mkdirSync(recDir);
    fs.mkdirSync(tmpDir);
    const cli = path.join(fx.dir, 'claude');
    fs.writeFileSync(cli, fakeClaude(recDir), { mode: 0o755 });
    const bridge = fx.spawnBridge({ env: { QUILLOR_AGENT: 'claude-cli', QUILLOR_CLAUDE_CLI: cli, TMPDIR: tmpDir, ...env } });
    const calls = () => fs.readFileSync(path.join(recDir, 'calls.jsonl'), 'utf8')
      .split('\n').filter(Boolean).map((l) => JSON.parse(l));
    await fn({ fx, bridge, sim: fx.sim, calls, tmpDir });
    await expectCleanExit(fx, bridge);
  });
}

// Frames of the simulator's job channel: waits until `count` match `filter`.
const frames = (sim, filter, count = 1) => sim.waitForFrames(filter, { count, timeoutMs: WAIT_MS });

const progressOf = async (sim, jobId) =>
  (await sim.frames({ dir: 'in', type: 'job.progress', jobId })).map((f) => `${f.json.payload.stage}:${f.json.payload.detail}`);

describe('outbox requests through their engines', () => {
  it('builds an app from the outbox, reports every stage and deploys it on the phone', TEST, async () => {
    const taskId = `task-build-${crypto.randomBytes(4).toString('hex')}`;
    const description = 'A habit tracker with streaks';

    await withFakeClaude(async ({ fx, bridge, sim, calls }) => {
      await sim.addOutbox({ type: 'app_build_request', payload: { task_id: taskId, name: 'Habits', prompt: description } });

      // Six progress reports, each also a chat message, then the summary.
      const replies = await sim.waitForRequests({ tool: 'control.chat_reply' }, { count: 7 });
      const progress = (await sim.requests({ tool: 'control.task_progress' })).map((r) => r.body.params);
      const retry = 'Fixing issues from attempt 1 and retrying...';
      assert.deepEqual(progress.map((p) => [p.stage, p.step]), [
        ['planning', 'Writing specification'],
        ['planning', 'Spec complete'],
        ['building', 'Generating code'],
        ['building', 'Retrying'],
        ['deploying', 'Deploying'],
        ['complete', 'Done'],
      ]);
      for (const p of progress) assert.equal(p.task_id, taskId);
      assert.equal(progress[1].message, 'QUILLOR spec for "Habit Tracker" ready (2 phase(s), 1 screen(s)). Now building...');
      assert.equal(progress[3].message, retry);
      assert.match(progress[5].message, /^Habit Tracker deployed successfully in \d+s!$/);

      const texts = replies.map((r) => r.body.params.text);
      assert.deepEqual(texts.slice(0, 6), progress.map((p) => p.message));
      assert.match(texts[6], /^Built and deployed "Habit Tracker" \(custom\.habit_tracker\) in \d+s\. 2 phase\(s\), 1 screen\(s\)\.$/);
      for (const r of replies) assert.equal(r.body.params.task_id, taskId);

      // The deployed app, as the phone holds it.
      const [deploy] = await sim.requests({ tool: 'ui.set_active_spec' });
      assert.equal(deploy.body.params.app_id, 'custom.habit_tracker');
      assert.deepEqual(deploy.body.params.spec, { ...APP, appId: 'custom.habit_tracker' });
      const state = await sim.state();
      assert.equal(state.activeApp, 'custom.habit_tracker');
      assert.equal(state.apps['custom.habit_tracker'].name, 'Habit Tracker');
      const task = state.tasks.find((t) => t.id === taskId);
      assert.equal(task.status, 'completed');
      assert.equal(task.result_text, texts[6]);
      assert.deepEqual(await sim.requests({ tool: 'control.task_update' }), []);
      await sim.waitForRequests({ tool: 'control.task_ack' });
      assert.equal(fs.readFileSync(replyFile(fx, taskId), 'utf8'), `# Build: ${description}\n\n${texts[6]}\n`);

      // Three one-shot calls: the specification, a document without "meta",
      // and the retry that names what was missing.
      const made = calls();
      assert.equal(made.length, 3);
      assert.ok(made[0].input.endsWith(`Write a QUILLOR specification for this app:\n\nApp name: Habits\nUser request: ${description}`));
      assert.ok(made[1].input.includes('Implement this QUILLOR specification.'));
      assert.ok(!made[1].input.includes('IMPORTANT'));
      assert.ok(made[2].input.includes('IMPORTANT: The previous attempt failed with this error:\nmissing required field: meta\n\n'));
      for (const c of made) assert.deepEqual(c.args.slice(0, 3), ['-p', '--output-format', 'json']);
      await bridge.waitForLog('[app-builder] Stage 2 attempt 1 validation failed: missing required field: meta');
      await bridge.waitForLog(`[link] App build request (two-stage): name="Habits" task=${taskId}`);
    });
  });

  it('answers a photo from the outbox through the Claude tool, reading a private copy', TEST, async () => {
    const taskId = `task-image-${crypto.randomBytes(4).toString('hex')}`;
    const image = crypto.randomBytes(64);

    await withFakeClaude(async ({ fx, bridge, sim, calls, tmpDir }) => {
      await sim.addOutbox({
        type: 'image_analysis_request',
        payload: { task_id: taskId, image_base64: image.toString('base64'), image_mime: 'image/webp', prompt: 'What is it?' },
      });
      const [reply] = await sim.waitForRequests({ tool: 'control.chat_reply' });
      assert.deepEqual(reply.body.params, { text: IMAGE_ANSWER, task_id: taskId });
      const [note] = await sim.waitForRequests({ tool: 'hardware.notifications_send' });
      assert.deepEqual(note.body.params, {
        title: 'Image Analysis Complete',
        message: 'Your photo has been analyzed. Check the chat for results.',
      });

      const [call] = calls();
      assert.deepEqual(call.args.slice(2), ['--output-format', 'json', '--allowedTools', 'Read', '--permission-mode', 'default']);
      assert.ok(call.input.includes('The user\'s request is: "What is it?"'), call.input);
      assert.equal(call.image.mode, '600');
      assert.equal(call.image.base64, image.toString('base64'));
      assert.equal(path.dirname(call.image.path), tmpDir);
      assert.equal(call.cwd, tmpDir);
      assert.deepEqual(call.env.filter((k) => !['PATH', 'HOME', 'TMPDIR', 'USER', 'LANG'].includes(k)), []);
      assert.deepEqual(fs.readdirSync(tmpDir), [], 'the temporary copy is gone');

      const kept = supportFile(fx, 'research', 'images');
      const photos = fs.readdirSync(kept);
      assert.equal(photos.length, 1);
      assert.match(photos[0], /^photo_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.webp$/);
      assert.deepEqual(fs.readFileSync(path.join(kept, photos[0])), image);
      await bridge.waitForLog('[research] Image analysis completed via claude-cli (35 chars)');
    });
  });

  it('builds an app from a job on the WebSocket channel and reports every stage as job progress', TEST, async () => {
    await withFakeClaude(async ({ sim, calls }) => {
      await frames(sim, { dir: 'in', type: 'ws.welcome' });
      const sub = (await sim.control('POST', 'ws/submit', {
        type: 'app_build', query: 'A habit tracker with streaks', context: JSON.stringify({ name: 'Habits' }), request_id: 'r-build',
      })).envelope;
      const [result] = await frames(sim, { dir: 'in', type: 'job.result' });
      const jobId = result.json.payload.job_id;
      assert.equal(result.json.trace_id, sub.trace_id);
      assert.match(result.json.payload.result_text,
        /^Built and deployed "Habit Tracker" \(custom\.habit_tracker\) in \d+s\. 2 phase\(s\), 1 screen\(s\)\.$/);

      const progress = await progressOf(sim, jobId);
      assert.deepEqual(progress.slice(0, -1), [
        'accepted:Job accepted, preparing...',
        'accepted:Processing...',
        'accepted:Building app',
        'planning:Creating QUILLOR specification for your app...',
        'planning:QUILLOR spec for "Habit Tracker" ready (2 phase(s), 1 screen(s)). Now building...',
        'building:Implementing specification — writing HTML, CSS, and JavaScript...',
        'building:Fixing issues from attempt 1 and retrying...',
        'deploying:Sending app to your phone...',
      ]);
      assert.match(progress[progress.length - 1], /^complete:Habit Tracker deployed successfully in \d+s!$/);

      const [deploy] = await sim.requests({ tool: 'ui.set_active_spec' });
      assert.deepEqual(deploy.body.params, { app_id: 'custom.habit_tracker', spec: { ...APP, appId: 'custom.habit_tracker' } });
      assert.equal((await sim.state()).activeApp, 'custom.habit_tracker');
      // The job's name comes from its context; no outbox-style chat traffic.
      assert.ok(calls()[0].input.endsWith('App name: Habits\nUser request: A habit tracker with streaks'));
      assert.equal(calls().length, 3);
      assert.deepEqual(await sim.requests({ tool: 'control.task_progress' }), []);
    }, { QUILLOR_JOB_PROTOCOL: '1' });
  });

  it('analyses a photo from a job on the WebSocket channel', TEST, async () => {
    const image = crypto.randomBytes(48);
    await withFakeClaude(async ({ fx, sim, calls, tmpDir }) => {
      await frames(sim, { dir: 'in', type: 'ws.welcome' });
      await sim.control('POST', 'ws/submit', { type: 'image_analysis', query: image.toString('base64'), context: 'Is it red?' });
      const [result] = await frames(sim, { dir: 'in', type: 'job.result' });
      assert.equal(result.json.payload.result_text, IMAGE_ANSWER);
      const jobId = result.json.payload.job_id;
      assert.deepEqual(await progressOf(sim, jobId), [
        'accepted:Job accepted, preparing...',
        'accepted:Processing...',
        'accepted:Analyzing image',
        'analyzing:Analyzing image',
      ]);
      const [call] = calls();
      assert.ok(call.input.includes('The user\'s request is: "Is it red?"'), call.input);
      assert.equal(call.image.mode, '600');
      assert.equal(call.image.base64, image.toString('base64'));
      assert.match(path.basename(call.image.path), /^quillor-image-.*\.jpg$/);
      assert.deepEqual(fs.readdirSync(tmpDir), []);
      const kept = supportFile(fx, 'research', 'images');
      assert.match(fs.readdirSync(kept)[0], /\.jpg$/);
    }, { QUILLOR_JOB_PROTOCOL: '1' });
  });
});
