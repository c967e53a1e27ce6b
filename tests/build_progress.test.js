'use strict';
// The build's progress as `bash scripts/run` shows it (build_progress of
// scripts/lib.sh), fed Ninja's lines: written to a file or a pipe, a line at
// the first step, then at each tenth of the steps or 30 s after the last
// line; on a terminal one line updated in place; in the end what the build
// did. Its clock is replaced by one that moves a set time at each reading.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support/bridge-fixture');

// build_progress with `input` on its stdin and a clock that reads 0 at the
// start and `tick` seconds more at each reading after; on a terminal (under
// script(1)) with `terminal`. What it printed, and what it appended to its log.
function progress(input, { tick = 0, terminal = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'build-progress-'));
  const log = path.join(dir, 'build.log');
  fs.writeFileSync(path.join(dir, 'ninja.out'), input);
  const run = `source "${ROOT}/scripts/lib.sh"
    clock=-${tick}
    progress_clock() { clock=$((clock + ${tick})); now=$clock; }
    build_progress "${log}" <"${dir}/ninja.out"`;
  const [cmd, args] = terminal ? ['script', ['-qec', `bash -c '${run}'`, '/dev/null']] : ['bash', ['-c', run]];
  const r = spawnSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
  const written = fs.readFileSync(log, 'utf8');
  fs.rmSync(dir, { recursive: true });
  return { out: r.stdout, log, written };
}

// Ninja's lines for steps `from` to `to` of `total`.
function steps(from, to, total) {
  let s = '';
  for (let i = from; i <= to; i++) s += `[${i}/${total}] Building CXX object step${i}.o\n`;
  return s;
}

describe('build progress', () => {
  const cases = [
    {
      name: 'quick steps: the first, then each tenth',
      input: steps(1, 100, 100),
      want: [1, 10, 20, 30, 40, 50, 60, 70, 80, 90].map((n) => `${n} of 100 steps, 0 s`),
      end: '100 steps in 0 s',
    },
    {
      name: 'slow steps: also 30 s after the last line',
      input: steps(1, 50, 50),
      tick: 10,
      want: [1, 4, 5, 8, 10, 13, 15, 18, 20, 23, 25, 28, 30, 33, 35, 38, 40, 43, 45, 48]
        .map((n) => `${n} of 50 steps, ${n * 10} s`),
      end: '50 steps in 510 s',
    },
    {
      name: 'Ninja checks its globs first',
      input: '[0/2] Re-checking globbed directories...\n' + steps(1, 20, 20),
      want: [1, 2, 4, 6, 8, 10, 12, 14, 16, 18].map((n) => `${n} of 20 steps, 0 s`),
      end: '20 steps in 0 s',
    },
    {
      name: 'a failed build: its progress, then nothing (the caller shows the log)',
      input: steps(1, 7, 40) + 'FAILED: step8.o\nninja: build stopped: subcommand failed.\n',
      want: ['1 of 40 steps, 0 s', '4 of 40 steps, 0 s'],
    },
    { name: 'nothing to do', input: 'ninja: no work to do.\n', want: [], end: 'up to date' },
  ];
  for (const c of cases) {
    it(`to a file or pipe, ${c.name}`, () => {
      const { out, log, written } = progress(c.input, { tick: c.tick });
      const want = c.want.map((l) => `   building: ${l}`);
      if (c.end) want.push(`== build: ${c.end} (full log: ${log})`);
      assert.deepEqual(out.split('\n').slice(0, -1), want);
      assert.equal(written, c.input);
    });
  }

  it('on a terminal, one line updated in place', () => {
    const input = steps(1, 3, 3);
    const { out, log, written } = progress(input, { terminal: true });
    assert.equal(out, '\r   building: 1 of 3 steps\r   building: 2 of 3 steps\r   building: 3 of 3 steps' +
      `\r\x1b[K== build: 3 steps in 0 s (full log: ${log})\r\n`);
    assert.equal(written, input);
  });
});
