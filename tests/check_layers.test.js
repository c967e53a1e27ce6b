'use strict';
// The layer check of the test command (scripts/check-layers.mjs) on small
// trees of its own: it reads includes written relative to the including
// file and includes in angle brackets, not only quoted paths from the root.

const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support/bridge-fixture');

const SCRIPT = path.join(ROOT, 'scripts', 'check-layers.mjs');

// Runs the check on `tree`; its exit code and output.
function check(tree) {
  return new Promise((resolve) => {
    execFile(process.execPath, [SCRIPT, tree], { timeout: 60000 }, (err, stdout, stderr) =>
      resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

// A tree holding `files` (path from the root to content) under a fresh folder.
function makeTree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layers-'));
  for (const [file, text] of Object.entries(files)) {
    fs.mkdirSync(path.join(dir, path.dirname(file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), text);
  }
  return dir;
}

// Headers every case has: one in a lower and one in a higher layer than
// bridge/agents, and a test helper.
const HEADERS = {
  'base/log.h': '#pragma once\n',
  'bridge/mcp/proxy_router.h': '#pragma once\n',
  'bridge/agents/engines.h': '#pragma once\n',
  'tests/support/fake.h': '#pragma once\n',
};

describe('check-layers', () => {
  const trees = [];
  after(() => {
    for (const t of trees) fs.rmSync(t, { recursive: true, force: true });
  });

  const cases = [
    {
      name: 'includes that go down or stay in their layer, in every form',
      file: 'bridge/agents/poller.cpp',
      text: '#include "engines.h"\n#include "../../base/log.h"\n#include <base/log.h>\n' +
        '#include "bridge/agents/engines.h"\n#include <vector>\n#include <fmt/format.h>\n',
      problems: [],
    },
    {
      name: 'a quoted path from the root to a higher layer',
      file: 'bridge/agents/poller.cpp',
      text: '#include "bridge/mcp/proxy_router.h"\n',
      problems: ['bridge/agents/poller.cpp:1: includes bridge/mcp/proxy_router.h (layer bridge/mcp) ' +
        'from layer bridge/agents'],
    },
    {
      name: 'a relative path to a higher layer',
      file: 'bridge/agents/poller.cpp',
      text: '#include <string>\n#include "../mcp/proxy_router.h"\n',
      problems: ['bridge/agents/poller.cpp:2: includes bridge/mcp/proxy_router.h (written ' +
        '"../mcp/proxy_router.h") (layer bridge/mcp) from layer bridge/agents'],
    },
    {
      name: 'angle brackets to a higher layer',
      file: 'bridge/agents/poller.cpp',
      text: '#include <bridge/mcp/proxy_router.h>\n',
      problems: ['bridge/agents/poller.cpp:1: includes <bridge/mcp/proxy_router.h> (layer bridge/mcp) ' +
        'from layer bridge/agents'],
    },
    {
      name: 'production code reaching the tests by a relative path',
      file: 'base/clock.cpp',
      text: '#include "../tests/support/fake.h"\n',
      problems: ['base/clock.cpp:1: production code includes tests/support/fake.h (written ' +
        '"../tests/support/fake.h")'],
    },
    {
      name: 'the app reaching past its layers in angle brackets',
      file: 'app/core/health.cpp',
      text: '#include <bridge/agents/engines.h>\n',
      problems: ['app/core/health.cpp:1: the app includes <bridge/agents/engines.h>; it may use only ' +
        'common, base, bridge/link'],
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const tree = makeTree({ ...HEADERS, [c.file]: c.text });
      trees.push(tree);
      const r = await check(tree);
      if (c.problems.length === 0) {
        assert.equal(r.code, 0, r.stderr);
        assert.match(r.stdout, /every include goes down or stays in its layer/);
        return;
      }
      assert.equal(r.code, 1, r.stdout);
      const lines = r.stderr.trim().split('\n');
      assert.deepEqual(lines.slice(0, -1), c.problems);
      assert.match(lines.at(-1), new RegExp(`^${c.problems.length} include\\(s\\) against the layer order`));
    });
  }
});
