'use strict';
// End-to-end test of a web search request through real processes: the phone
// simulator lists a search in its outbox, quillor-bridge polls it and hands
// it to its web researcher, which researches it with a fake Claude
// command-line tool (found on PATH) and the LM Studio backend (unreachable
// here), and the report reaches the phone's chat.
//
// The bridge must never run with a real network in reach: run this file
// inside a network namespace with only loopback up; every test skips itself
// anywhere else.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { expectCleanExit, loopbackOnly, supportFile, withPairedPhone } = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'needs a loopback-only network namespace (unshare -n)';
const TEST = { skip: SKIP, timeout: 30000 };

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

describe('web search request from the phone', () => {
  it('is researched over the backends and answered in the chat', TEST, () =>
    withPairedPhone(async (fx) => {
      const bin = writeFakeClaude(fx.dir);
      const bridge = fx.spawnBridge({
        env: {
          PATH: `${bin}:${process.env.PATH}`,
          QUILLOR_AGENT: 'claude-cli',
          QUILLOR_CLAUDE_CLI: 'claude',
          QUILLOR_LMSTUDIO_URL: 'http://127.0.0.1:9',
        },
      });
      const taskId = `search-${crypto.randomBytes(4).toString('hex')}`;
      await fx.sim.addOutbox({
        type: 'web_search_request',
        payload: { task_id: taskId, query: 'Why are there tides?', context: 'for my kid' },
      });

      const [delivered] = await fx.sim.waitForRequests({ tool: 'control.chat_reply' }, { timeoutMs: 20000 });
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
});
