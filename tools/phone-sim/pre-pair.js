#!/usr/bin/env node
'use strict';
// Pairs a Mac with a running phone simulator ahead of time, the way the app
// pairs by PIN, and leaves what the app would have stored: the Mac's
// identity.json and config.json with a whole paired_phones entry (the
// phone's real keys, the secret both sides derived, its addresses and
// times). The run command calls it before it starts the app, so the app
// lists the phone and its daemon talks to it from the start.
//
//   node tools/phone-sim/pre-pair.js --phone-url http://127.0.0.1:8435 \
//     --config-dir "$HOME/Library/Application Support/QUILLOR" [--api-port 8436]
//
// An identity.json already there is kept (so is the rest of a config.json).
// Both files are written owner-only and replaced whole. Prints one line:
// {"macDeviceId", "phoneDeviceId", "displayName"}.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { makeMac } = require('./mac');

const USAGE = 'usage: node pre-pair.js --phone-url URL --config-dir DIR [--control-url URL] [--api-port N]';

async function post(url, body) {
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // reported below
  }
  if (!res.ok || json === null) throw new Error(`${url}: HTTP ${res.status} ${text.slice(0, 200)}`);
  return json;
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// Replaces `file` whole with `text`, owner-only from the start.
function writePrivate(file, text) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${crypto.randomBytes(6).toString('hex')}`);
  const fd = fs.openSync(tmp, 'wx', 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, file);
}

// The identity of identity.json when it is usable; else a new one that keeps
// the configuration's device id, as the app does.
function loadOrMakeMac(configDir, config) {
  const stored = readJson(path.join(configDir, 'identity.json'));
  if (stored && typeof stored.deviceId === 'string' && stored.deviceId !== '') {
    try {
      return { mac: makeMac(undefined, { name: 'QUILLOR run', stored }), created: false };
    } catch {
      // a bad key: replaced below, as the app would
    }
  }
  const id = typeof config.device_id === 'string' && config.device_id !== '' ? config.device_id : crypto.randomUUID().toUpperCase();
  return { mac: makeMac(id, { name: 'QUILLOR run' }), created: true };
}

// ISO 8601 in UTC to the second, with "Z".
const isoSeconds = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');

async function prePair({ phoneUrl, controlUrl, configDir, apiPort }) {
  const phone = new URL(phoneUrl);
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  const configFile = path.join(configDir, 'config.json');
  const config = readJson(configFile) || {};
  const { mac, created } = loadOrMakeMac(configDir, config);

  // The phone shows a PIN; the Mac sends it in a signed request.
  const shown = await post(new URL('/_control/pair/pin', controlUrl || phoneUrl), {});
  const reply = await post(new URL('/mcp/v1/pair', phoneUrl), mac.request({ pin: shown.pin }));
  const result = reply.result;
  if (!reply.ok || !result || typeof result.deviceId !== 'string') throw new Error(`pairing refused: ${JSON.stringify(reply)}`);

  // What the app records: the dialled address first, then the phone's own.
  const dialled = phone.hostname;
  const addresses = Array.isArray(result.addresses) ? result.addresses.filter((a) => typeof a === 'string') : [];
  if (!addresses.includes(dialled)) addresses.unshift(dialled);
  const now = isoSeconds(Date.now());
  const entry = {
    device_id: result.deviceId,
    display_name: typeof result.displayName === 'string' ? result.displayName : 'Phone',
    public_key: result.publicKey,
    x25519_public_key: result.x25519PublicKey,
    addresses,
    port: Number(phone.port || 80),
    paired_at: now,
    last_seen: now,
    is_active: true,
    shared_secret: mac.sharedSecret(result).toString('base64'),
  };

  if (created) writePrivate(path.join(configDir, 'identity.json'), JSON.stringify(mac.stored()));
  config.device_id = mac.deviceId;
  config.quillor_url = phone.origin;
  const others = Array.isArray(config.paired_phones) ? config.paired_phones.filter((p) => p && p.device_id !== entry.device_id) : [];
  config.paired_phones = [...others.map((p) => Object.assign({}, p, { is_active: false })), entry];
  if (apiPort !== undefined) config.bridge_api_port = apiPort;
  writePrivate(configFile, `${JSON.stringify(config, null, 2)}\n`);
  return { macDeviceId: mac.deviceId, phoneDeviceId: entry.device_id, displayName: entry.display_name };
}

async function main(argv) {
  let args;
  try {
    args = parseArgs({
      args: argv,
      options: {
        'phone-url': { type: 'string' },
        'control-url': { type: 'string' },
        'config-dir': { type: 'string' },
        'api-port': { type: 'string' },
      },
      strict: true,
    }).values;
    if (!args['phone-url'] || !args['config-dir']) throw new Error('--phone-url and --config-dir are needed');
    if (args['api-port'] !== undefined && !/^[1-9][0-9]{0,4}$/.test(args['api-port'])) throw new Error('--api-port must be a port number');
  } catch (err) {
    process.stderr.write(`pre-pair: ${err.message}\n${USAGE}\n`);
    return 2;
  }
  const done = await prePair({
    phoneUrl: args['phone-url'],
    controlUrl: args['control-url'],
    configDir: args['config-dir'],
    apiPort: args['api-port'] === undefined ? undefined : Number(args['api-port']),
  });
  process.stdout.write(`${JSON.stringify(done)}\n`);
  return 0;
}

module.exports = { prePair };

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
    process.stderr.write(`pre-pair: ${err.message}\n`);
    process.exit(1);
  });
}
