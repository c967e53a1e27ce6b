'use strict';
// Tests of the phone simulator's job channel: node --test tools/phone-sim/

const { describe, it, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { WebSocket } = require('ws');
const { startPhoneSim, derivePairToken } = require('./phone-sim');

const SECRET = crypto.randomBytes(32).toString('base64');
const MAC = 'MAC-0001';
const PHONE = 'SIM-PHONE-0001';
const AUTH = `QUILLOR-Pair ${MAC}:${derivePairToken(SECRET, MAC, PHONE)}`;

async function control(sim, method, route, body) {
  const init = { method };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  const res = await fetch(`${sim.url}/_control/${route}`, init);
  return { status: res.status, json: await res.json() };
}

// A Mac-side client; resolves once open, rejects with the refused status.
function dial(sim, { auth = AUTH, path = '/mcp/v1/ws' } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${sim.port}${path}`, { headers: auth ? { Authorization: auth } : {} });
    const inbox = [];
    const waiting = [];
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      const w = waiting.shift();
      if (w) w(msg);
      else inbox.push(msg);
    });
    ws.next = () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => waiting.push(r)));
    ws.closed = new Promise((r) => ws.on('close', (code) => r(code)));
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
}

describe('job channel', () => {
  let sim;
  before(async () => {
    sim = await startPhoneSim({ port: 0, sharedSecret: SECRET, macDeviceId: MAC, phoneDeviceId: PHONE });
  });
  after(() => sim.close());
  beforeEach(() => sim.reset());

  it('refuses a Mac without the pairing authorisation and a wrong path, and records each attempt', async () => {
    const cases = [
      { auth: null, status: 403 },
      { auth: `QUILLOR-Pair ${MAC}:wrong-token`, status: 403 },
      { auth: AUTH, path: '/mcp/v1/other', status: 404 },
    ];
    for (const c of cases) {
      await assert.rejects(dial(sim, c), (err) => err.status === c.status);
    }
    const { json } = await control(sim, 'GET', 'ws');
    assert.equal(json.ws.connections, 0);
    assert.deepEqual(json.ws.attempts.map((a) => a.status), [403, 403, 404]);
  });

  it('closes the Mac\'s channel when the phone forgets its pairing, and refuses it from then on', async () => {
    const ws = await dial(sim);
    assert.equal((await control(sim, 'POST', 'pair/forget', {})).status, 200);
    assert.equal(await ws.closed, 1008);
    await assert.rejects(dial(sim), (err) => err.status === 403);
  });

  it('records the Mac frames and sends scripted submits, acks, cancels and pings with rising seq', async () => {
    const ws = await dial(sim);
    ws.send(JSON.stringify({ v: 1, type: 'ws.welcome', seq: 4, trace_id: '', payload: { bridge_id: 'bridge-x' } }));
    await control(sim, 'GET', 'ws/frames/wait?dir=in&type=ws.welcome');

    const sub = (await control(sim, 'POST', 'ws/submit', { query: 'hello', request_id: 'r-1', trace_id: 't-1' })).json;
    const got = await ws.next();
    assert.deepEqual(got, sub.envelope);
    assert.equal(got.type, 'job.submit');
    assert.equal(got.seq, 1);
    assert.equal(got.request_id, 'r-1');
    assert.deepEqual(got.payload, { type: 'chat_message', query: 'hello', conversation_id: 'conv-sim', device_id: PHONE });

    await control(sim, 'POST', 'ws/ack', { job_id: 'j-1' });
    await control(sim, 'POST', 'ws/cancel', { job_id: 'j-2' });
    await control(sim, 'POST', 'ws/ping', { value: 0 });
    assert.deepEqual([(await ws.next()).type, (await ws.next()).payload, await ws.next()],
      ['job.ack', { job_id: 'j-2' }, { ping: 0 }]);

    ws.send('{"pong":true}');
    ws.send('not json');
    const pong = (await control(sim, 'GET', 'ws/frames/wait?dir=in&type=pong')).json.frames;
    assert.equal(pong.length, 1);
    const frames = (await control(sim, 'GET', 'ws/frames?dir=in')).json.frames;
    await control(sim, 'GET', 'ws/frames/wait?dir=in&count=3');
    assert.equal(frames[0].type, 'ws.welcome');
    assert.equal((await control(sim, 'GET', 'ws')).json.ws.lastBridgeSeq, 4);
    ws.terminate();
  });

  it('sends raw and oversized frames as given', async () => {
    const ws = await dial(sim);
    await control(sim, 'POST', 'ws/raw', { text: '[1,2]' });
    assert.deepEqual(await ws.next(), [1, 2]);
    const r = await control(sim, 'POST', 'ws/oversized', { bytes: 100000 });
    assert.equal(r.json.frame.length, 100000);
    const big = await ws.next();
    assert.equal(big.payload.query.length > 99000, true);
    assert.equal((await control(sim, 'POST', 'ws/oversized', { bytes: -1 })).status, 400);
    ws.terminate();
  });

  it('drops the connection in each mode, resumes on reconnect, and refuses reconnects on command', async () => {
    for (const mode of ['close', 'terminate', 'midframe']) {
      sim.reset();
      const first = await dial(sim);
      first.send(JSON.stringify({ v: 1, type: 'job.accepted', seq: 9, trace_id: '', payload: { job_id: 'j-1' } }));
      await control(sim, 'GET', 'ws/frames/wait?dir=in&type=job.accepted');
      await control(sim, 'POST', 'ws/drop', { mode });
      await first.closed;

      await control(sim, 'POST', 'ws/options', { refuse: 1 });
      await assert.rejects(dial(sim), (err) => err.status === 503);
      const second = await dial(sim);
      const resume = await second.next();
      assert.equal(resume.type, 'ws.resume', mode);
      assert.deepEqual(resume.payload, { last_event_seq: 9 });
      second.terminate();
    }
    assert.equal((await control(sim, 'POST', 'ws/options', { refuse: 'x' })).status, 400);
    assert.equal((await control(sim, 'POST', 'ws/options', { bogus: 1 })).status, 400);
  });

  it('acknowledges results by itself with autoAck', async () => {
    await control(sim, 'POST', 'ws/options', { autoAck: true });
    const ws = await dial(sim);
    ws.send(JSON.stringify({ v: 1, type: 'job.result', seq: 3, trace_id: 't-9', payload: { job_id: 'j-9', result_text: 'x' } }));
    const ack = await ws.next();
    assert.equal(ack.type, 'job.ack');
    assert.equal(ack.trace_id, 't-9');
    assert.deepEqual(ack.payload, { job_id: 'j-9' });
    ws.terminate();
  });

  it('answers commands with an error while no Mac is connected', async () => {
    const r = await control(sim, 'POST', 'ws/submit', { query: 'x' });
    assert.equal(r.status, 400);
    assert.match(r.json.error.message, /no Mac is connected/);
  });
});
