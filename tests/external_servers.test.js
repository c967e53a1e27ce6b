'use strict';
// End to end: an AI client (the MCP SDK's client) starts quillor-bridge, which
// runs a real external MCP server (@modelcontextprotocol/server-everything)
// from the external servers file, and sees and calls its tools beside the
// phone's. Runs only inside a loopback-only network namespace (scripts/test).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { BRIDGE, ROOT, TEST_MS, WAIT_MS, PairedPhone, loopbackOnly, withTimeout } = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'run through scripts/test (needs a loopback-only network namespace)';
const EVERYTHING = path.join(ROOT, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');

// Writes the external servers file (mode 0600: the bridge refuses a file that
// others can read) and returns its path.
function writeServersFile(fx, servers) {
  const file = path.join(fx.dir, 'external_servers.json');
  fs.writeFileSync(file, JSON.stringify({ servers }, null, 2), { mode: 0o600 });
  fs.chmodSync(file, 0o600);
  return file;
}

async function connect(fx, serversFile) {
  const env = { ...fx.env, QUILLOR_EXTERNAL_SERVERS: serversFile };
  const transport = new StdioClientTransport({ command: BRIDGE, args: [], env, stderr: 'pipe' });
  const client = new Client({ name: 'quillor-ext-tests', version: '1.0.0' });
  await withTimeout(client.connect(transport), WAIT_MS, 'SDK client connect');
  return client;
}

describe('external MCP servers through the bridge', { skip: SKIP, timeout: TEST_MS }, () => {
  it('lists and calls a real server\'s tools under its namespace', async () => {
    assert.ok(fs.existsSync(EVERYTHING), 'server-everything is not installed (scripts/install-deps)');
    const fx = await PairedPhone.create();
    try {
      const file = writeServersFile(fx, [
        {
          id: 'everything',
          namespace: 'every',
          command: process.execPath,
          args: [EVERYTHING, 'stdio'],
          enabled: true,
          restart_on_crash: false,
        },
        { id: 'off', namespace: 'off', command: '/bin/false', enabled: false },
      ]);
      const client = await connect(fx, file);
      try {
        const init = client.getInstructions() || '';
        assert.match(init, /## Connected External Services/);

        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        assert.ok(names.includes('control_chat_reply'), 'phone tools are listed');
        assert.ok(names.includes('desktop_screenshot'), 'the bridge tool is listed');
        assert.ok(names.includes('every_echo'), `external tools are listed: ${names.join(', ')}`);
        assert.ok(!names.some((n) => n.startsWith('off_')), 'a disabled server is not started');

        const echoed = await client.callTool({ name: 'every_echo', arguments: { message: 'hi from the phone side' } });
        assert.ok(!echoed.isError, JSON.stringify(echoed));
        assert.match(JSON.stringify(echoed.content), /hi from the phone side/);

        // The phone never saw the external call.
        const phoneCalls = await fx.sim.requests({ tool: 'every.echo' });
        assert.equal(phoneCalls.length, 0);
      } finally {
        await client.close();
      }
      assert.match(fx.readLog(), /External server proxy started/);
    } finally {
      await fx.cleanup();
    }
  });

  it('refuses a servers file that others can read', async () => {
    const fx = await PairedPhone.create();
    try {
      const file = writeServersFile(fx, [
        { id: 'everything', namespace: 'every', command: process.execPath, args: [EVERYTHING, 'stdio'], enabled: true },
      ]);
      fs.chmodSync(file, 0o644);
      const client = await connect(fx, file);
      try {
        const { tools } = await client.listTools();
        assert.ok(!tools.some((t) => t.name.startsWith('every_')));
      } finally {
        await client.close();
      }
      assert.match(fx.readLog(), /External servers config error: /);
    } finally {
      await fx.cleanup();
    }
  });
});
