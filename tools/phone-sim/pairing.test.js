'use strict';
// The simulator's pairing endpoint, driven over HTTP by a Mac played here
// with node:crypto: PIN and QR pairing, the shared secret on both sides, and
// each refusal.

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startPhoneSim } = require('./phone-sim');
const { canonicalJson, deriveSharedSecret } = require('./pairing');
const { makeMac } = require('./mac');

describe('pairing endpoint', () => {
  let sim;
  before(async () => {
    sim = await startPhoneSim({ port: 0 });
  });
  after(async () => {
    await sim.close();
  });
  beforeEach(() => sim.reset());

  const post = async (path, body, headers = {}) => {
    const res = await fetch(sim.url + path, {
      method: 'POST',
      headers: Object.assign({ 'Content-Type': 'application/json' }, headers),
      body: JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };
  const control = (path, body) => post('/_control/' + path, body);
  const token = (secretB64, sender, receiver) => crypto
    .createHmac('sha256', Buffer.from(secretB64, 'base64'))
    .update(`QUILLOR-PAIR:${sender}:${receiver}`)
    .digest('base64url');

  it('pairs by PIN: both sides hold the same secret and the Mac token is accepted', async () => {
    const mac = makeMac();
    await control('pair/pin', { pin: '482913' });
    const r = await post('/mcp/v1/pair', mac.request({ pin: '482913' }));
    assert.equal(r.status, 200);
    assert.equal(r.body.ok, true);
    const res = r.body.result;
    assert.equal(res.deviceId, 'SIM-PHONE-0001');
    assert.equal(Buffer.from(res.publicKey, 'base64').length, 32);
    assert.deepEqual(res.addresses, ['127.0.0.1']);

    const macSecret = deriveSharedSecret(mac.agreement.privateKey, Buffer.from(res.x25519PublicKey, 'base64'), mac.deviceId, res.deviceId);
    assert.equal(sim.pairing.lastPairing.sharedSecret, macSecret.toString('base64'));

    const auth = `QUILLOR-Pair ${mac.deviceId}:${token(macSecret.toString('base64'), mac.deviceId, res.deviceId)}`;
    const ok = await post('/mcp/v1/tools/list', { method: 'tools/list', id: 'x' }, { Authorization: auth });
    assert.equal(ok.status, 200);
    const refused = await post('/mcp/v1/tools/list', { method: 'tools/list', id: 'x' });
    assert.equal(refused.status, 403);
    // The PIN is single-use.
    const again = await post('/mcp/v1/pair', mac.request({ pin: '482913' }));
    assert.match(again.body.error.message, /no pairing PIN/);
  });

  it('forgets its pairing: the Mac is refused until it pairs again', async () => {
    const mac = makeMac();
    const pairByPin = async (pin) => {
      await control('pair/pin', { pin });
      const r = (await post('/mcp/v1/pair', mac.request({ pin }))).body.result;
      const secret = deriveSharedSecret(mac.agreement.privateKey, Buffer.from(r.x25519PublicKey, 'base64'), mac.deviceId, r.deviceId);
      return `QUILLOR-Pair ${mac.deviceId}:${token(secret.toString('base64'), mac.deviceId, r.deviceId)}`;
    };
    const list = (auth) => post('/mcp/v1/tools/list', { method: 'tools/list', id: 'x' }, { Authorization: auth });
    const first = await pairByPin('111111');
    assert.equal((await list(first)).status, 200);

    const forgot = await control('pair/forget', {});
    assert.equal(forgot.status, 200);
    assert.deepEqual(forgot.body.auth, {
      phoneDeviceId: 'SIM-PHONE-0001', macDeviceId: '', secretConfigured: false, apiKeyConfigured: false,
      required: true, enforced: true, pairingRequired: true,
    });
    const refused = await list(first);
    assert.equal(refused.status, 403);
    assert.equal(refused.body.error.code, 'permission_denied');
    assert.equal(sim.requests({ authorized: false }).at(-1).authError, 'no pairing secret configured');
    assert.equal((await post('/mcp/v1/tools/list', { method: 'tools/list', id: 'x' })).status, 403);

    // A new pairing is taken at once.
    const second = await pairByPin('222222');
    assert.equal((await list(second)).status, 200);
    // The same from Node.
    assert.equal(sim.forgetPairing().secretConfigured, false);
    assert.equal((await list(second)).status, 403);
  });

  it('pairs by QR only after the code was scanned, and only for the Mac that showed it', async () => {
    const mac = makeMac();
    const payload = mac.qrPayload();
    const nonce = JSON.parse(payload).n;
    const early = await post('/mcp/v1/pair', mac.request({ pin: '__qr__', qrNonce: nonce }));
    assert.equal(early.status, 403);
    assert.match(early.body.error.message, /pre-authorization/);

    const scan = await control('pair/scan', { payload });
    assert.equal(scan.status, 200);
    const other = makeMac('MAC-OTHER');
    const stolen = await post('/mcp/v1/pair', other.request({ pin: '__qr__', qrNonce: nonce }));
    assert.match(stolen.body.error.message, /another Mac/);

    const r = await post('/mcp/v1/pair', mac.request({ pin: '__qr__', qrNonce: nonce }));
    assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(sim.pairing.lastPairing.viaQr, true);

    const forged = JSON.parse(mac.qrPayload());
    forged.d = 'MAC-FORGED';
    const bad = await control('pair/scan', { payload: JSON.stringify(forged) });
    assert.equal(bad.status, 400);
    assert.match(bad.body.error.message, /signature/);
  });

  it('answers each refusal with its status and message', async () => {
    const mac = makeMac();
    const cases = [
      { name: 'no PIN shown', pin: null, req: {}, status: 403, message: /no pairing PIN/ },
      { name: 'wrong PIN', pin: '111111', req: { pin: '222222' }, status: 403, message: /invalid PIN/ },
      { name: 'signature over other members', pin: '111111', req: { pin: '111111', tamper: (b) => { b.pin = '999999'; } }, status: 403, message: /signature verification failed/ },
      { name: 'signature by another key', pin: '111111', req: { pin: '111111', tamper: (b) => { b.publicKey = makeMac().publicKey; } }, status: 403, message: /signature/ },
      { name: 'old timestamp', pin: '111111', req: { pin: '111111', timestamp: Date.now() - 10 * 60 * 1000 }, status: 403, message: /expired/ },
      { name: 'missing member', pin: '111111', req: { tamper: (b) => { delete b.nonce; } }, status: 400, message: /without "nonce"/ },
      { name: 'QR without nonce', pin: null, req: { pin: '__qr__', tamper: (b) => { delete b.qrNonce; } }, status: 400, message: /qrNonce/ },
      { name: 'bad X25519 key', pin: '111111', req: { pin: '111111', tamper: null, badKey: true }, status: 400, message: /X25519/ },
    ];
    for (const c of cases) {
      sim.reset();
      if (c.pin) await control('pair/pin', { pin: c.pin });
      let body;
      if (c.req.badKey) {
        // A signed request whose X25519 key is not 32 bytes.
        const signedMac = makeMac();
        signedMac.x25519PublicKey = 'AAAA';
        body = signedMac.request({ pin: c.pin });
      } else {
        body = mac.request(c.req);
      }
      const r = await post('/mcp/v1/pair', body);
      assert.equal(r.status, c.status, c.name);
      assert.equal(r.body.ok, false, c.name);
      assert.match(r.body.error.message, c.message, c.name);
    }
  });

  it('refuses a replayed nonce, an expired PIN and a guessing Mac', async () => {
    const mac = makeMac();
    await control('pair/pin', { pin: '123456' });
    const first = mac.request({ pin: '000000', nonce: 'N-1' });
    assert.match((await post('/mcp/v1/pair', first)).body.error.message, /invalid PIN/);
    const replay = await post('/mcp/v1/pair', first);
    assert.equal(replay.status, 409);
    for (let i = 0; i < 4; i++) await post('/mcp/v1/pair', mac.request({ pin: String(i).padStart(6, '7') }));
    const locked = await post('/mcp/v1/pair', mac.request({ pin: '123456' }));
    assert.equal(locked.status, 429);

    await control('pair/pin', { pin: '123456', ttlMs: 1 });
    await new Promise((r) => setTimeout(r, 5));
    const late = await post('/mcp/v1/pair', mac.request({ pin: '123456' }));
    assert.match(late.body.error.message, /PIN expired/);
  });

  it('scripted replies still apply to the pairing endpoint', async () => {
    await post('/_control/rules', { endpoint: 'pair', status: 500, body: 'not json' });
    const res = await fetch(sim.url + '/mcp/v1/pair', { method: 'POST', body: '{}' });
    assert.equal(res.status, 500);
    assert.equal(await res.text(), 'not json');
  });
});

describe('canonical signed form', () => {
  it('sorts, escapes only the five characters and has no spaces', () => {
    const cases = [
      [{ b: 'x', a: 1 }, '{"a":1,"b":"x"}'],
      [{ t: 'a"b\nc\\d\re\tf' }, '{"t":"a\\"b\\nc\\\\d\\re\\tf"}'],
      [{ s: 'é/ü\u0001' }, '{"s":"é/ü\u0001"}'],
      [{ l: [2, { z: 1, y: 'q' }], f: true }, '{"f":"true","l":[2,{"y":"q","z":1}]}'],
      [{ n: -42 }, '{"n":-42}'],
    ];
    for (const [map, text] of cases) assert.equal(canonicalJson(map).toString('utf8'), text);
  });
});
