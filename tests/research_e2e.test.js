'use strict';
// End-to-end tests of web research through real processes: the phone
// simulator lists a search in its outbox, or submits a research job on its
// WebSocket job channel; quillor-bridge hands it to its web researcher, which
// researches it with a fake Claude command-line tool (found on PATH) and the
// LM Studio backend (unreachable here), and the report reaches the phone's
// chat or comes back as the job's result.
//
// The bridge must never run with a real network in reach: run this file
// inside a network namespace with only loopback up; every test skips itself
// anywhere else.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { TEST_MS, WAIT_MS, expectCleanExit, loopbackOnly, supportFile, waitJob, withPairedPhone } = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'needs a loopback-only network namespace (unshare -n)';
const TEST = { skip: SKIP, timeout: TEST_MS };

const REPORT = `# Tides\n\nTides follow the moon [1]. ${'More detail. '.repeat(12)}\n\nSources: 1. https://example.org/tides`;
const ANSWER = `The moon pulls the oceans ${'and the sun helps. '.repeat(6)}`;

// A fake Claude command-line tool: it logs its arguments and standard input
// and answers by what it is asked (a decomposition, a consolidation, or a
// research question).
function writeFakeClaude(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const reply = (text) => `printf '%s' '${JSON.stringify({ type: 'result', result: text }).replaceAll("'", "'\\''")}'`;
  const script = [
    '#!/bin/sh',
    `n=$(ls ${bin} | grep -c '^run\\.')`,
    `printf '%s\\n' "$@" > ${bin}/run.$n`,
    `cat > ${bin}/stdin.$n`,
    `in=$(cat ${bin}/stdin.$n)`,
    'case "$in" in',
    `  *'Break the following'*) ${reply(JSON.stringify(['Why do tides happen?', 'How high are tides?']))} ;;`,
    `  *'senior research analyst'*) ${reply(REPORT)} ;;`,
    `  *) ${reply(ANSWER)} ;;`,
    'esac',
    '',
  ].join('\n');
  fs.writeFileSync(path.join(bin, 'claude'), script, { mode: 0o755 });
  return bin;
}

// A bridge serving MCP on standard input (kept open) whose backends are the
// fake Claude tool in `bin` and an LM Studio that nobody answers; `env` adds
// to its environment.
function spawnResearchBridge(fx, bin, env = {}) {
  return fx.spawnBridge({
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      QUILLOR_AGENT: 'claude-cli',
      QUILLOR_CLAUDE_CLI: 'claude',
      QUILLOR_LMSTUDIO_URL: 'http://127.0.0.1:9',
      ...env,
    },
  });
}

describe('web search request from the phone', () => {
  it('is researched over the backends and answered in the chat', TEST, () =>
    withPairedPhone(async (fx) => {
      const bin = writeFakeClaude(fx.dir);
      const bridge = spawnResearchBridge(fx, bin);
      const taskId = `search-${crypto.randomBytes(4).toString('hex')}`;
      await fx.sim.addOutbox({
        type: 'web_search_request',
        payload: { task_id: taskId, query: 'Why are there tides?', context: 'for my kid' },
      });

      const [delivered] = await fx.sim.waitForRequests({ tool: 'control.chat_reply' }, { timeoutMs: WAIT_MS });
      assert.deepEqual(delivered.body.params, { text: REPORT, task_id: taskId });

      // The tool decomposed the query and answered its own sub-query; the
      // LM Studio backend's failed, and the tool's backend consolidated.
      await bridge.waitForLog('[research] Decomposed into 2 sub-queries, distributing across 2 backends');
      await bridge.waitForLog('[research] Sub-query 1/2 via claude-cli complete in');
      await bridge.waitForLog('[research] Sub-query 2/2 via lmstudio FAILED after');
      await bridge.waitForLog('[research] Consolidating 1 sub-results via claude-cli');
      const subQuery = fs.readFileSync(path.join(bin, 'stdin.1'), 'utf8');
      assert.ok(subQuery.includes('## Question\nWhy do tides happen?\n\n## Context\nfor my kid\n'), subQuery);
      assert.equal(fs.readFileSync(path.join(bin, 'run.1'), 'utf8'),
        '-p\n--output-format\njson\n--allowedTools\nWebSearch,WebFetch\n');

      const researchDir = supportFile(fx, 'research');
      const reports = fs.readdirSync(researchDir).filter((f) => f.endsWith('_Why_are_there_tides.md'));
      assert.equal(reports.length, 1, fs.readdirSync(researchDir).join(', '));
      assert.ok(fs.readFileSync(path.join(researchDir, reports[0]), 'utf8').includes('**Method:** deep-research  \n'));

      await expectCleanExit(fx, bridge);
    }));

  it('is researched as a job from the WebSocket channel, its report returned as the result', TEST, () =>
    withPairedPhone(async (fx) => {
      const bin = writeFakeClaude(fx.dir);
      const bridge = spawnResearchBridge(fx, bin, { QUILLOR_JOB_PROTOCOL: '1' });
      const { sim } = fx;
      await sim.control('POST', 'ws/options', { autoAck: true });
      await sim.waitForFrames({ dir: 'in', type: 'ws.welcome' });

      const requestId = `r-search-${crypto.randomBytes(4).toString('hex')}`;
      const sub = (await sim.control('POST', 'ws/submit', {
        type: 'web_search', query: 'Why are there tides?', context: 'for my kid', request_id: requestId,
      })).envelope;

      const [accepted] = await sim.waitForFrames({ dir: 'in', type: 'job.accepted' });
      assert.equal(accepted.json.request_id, requestId);
      assert.equal(accepted.json.trace_id, sub.trace_id);
      const jobId = accepted.json.payload.job_id;
      assert.ok(jobId, JSON.stringify(accepted.json));

      const [result] = await sim.waitForFrames({ dir: 'in', type: 'job.result', jobId }, { timeoutMs: WAIT_MS });
      assert.equal(result.json.trace_id, sub.trace_id);
      assert.equal(result.json.payload.result_text, REPORT);
      const progress = (await sim.frames({ dir: 'in', type: 'job.progress', jobId }))
        .map((f) => `${f.json.payload.stage}:${f.json.payload.detail}`);
      assert.deepEqual(progress, [
        'accepted:Job accepted, preparing...',
        'accepted:Processing...',
        'searching:Researching...',
      ]);

      // The same research as from the outbox: the job's context reached the
      // sub-queries, and the report is kept with the others.
      await bridge.waitForLog('[research] Decomposed into 2 sub-queries, distributing across 2 backends');
      await bridge.waitForLog('[research] Consolidating 1 sub-results via claude-cli');
      const subQuery = fs.readFileSync(path.join(bin, 'stdin.1'), 'utf8');
      assert.ok(subQuery.includes('## Question\nWhy do tides happen?\n\n## Context\nfor my kid\n'), subQuery);
      const researchDir = supportFile(fx, 'research');
      assert.equal(fs.readdirSync(researchDir).filter((f) => f.endsWith('_Why_are_there_tides.md')).length, 1);

      // The stored job ends completed with the report, acknowledged by the
      // phone; the result went over the channel only, not to the chat.
      const job = await waitJob(fx, jobId, (j) => j.delivery_state === 'acked', 'acked');
      assert.equal(job.status, 'completed');
      assert.equal(job.type, 'web_search');
      assert.equal(job.request_id, requestId);
      assert.equal(job.result_text, REPORT);
      assert.equal(job.delivery_attempts, 1);
      assert.deepEqual(job.events.map((e) => e.type), ['accepted', 'progress', 'progress', 'progress', 'result']);
      assert.deepEqual(await sim.requests({ tool: 'control.chat_reply' }), []);
      assert.deepEqual(await sim.frames({ dir: 'in', type: 'job.error' }), []);

      await expectCleanExit(fx, bridge);
    }));
});
