'use strict';
// The phone's job channel: a WebSocket server at /mcp/v1/ws on the
// simulator's HTTP port. The Mac dials it with its pairing authorisation; the
// channel checks that authorisation like every other request, records every
// frame in both directions, and is scripted by the test through the control
// interface under /_control/ws/: submit jobs, acknowledge, cancel, send pings,
// oversized or malformed frames, drop the connection, and refuse or accept
// reconnects.
//
// As a phone does, the channel remembers the highest `seq` it received from
// the Mac and, when the Mac reconnects, sends "ws.resume" with it (autoResume);
// with autoAck it acknowledges every "job.result" at once.

const crypto = require('node:crypto');
const { WebSocketServer, WebSocket } = require('ws');
const { DEFAULT_WAIT_MS, waitForMatches, waitTimeOf } = require('./waiters');

const WS_PATH = '/mcp/v1/ws';
// Largest frame the phone accepts from the Mac.
const MAX_IN_PAYLOAD = 64 * 1024 * 1024;
// Recorded frames keep at most this much of their text.
const MAX_RECORDED_TEXT = 64 * 1024;
const MAX_FRAMES = 20000;
const OPTION_KEYS = new Set(['autoResume', 'autoAck', 'refuse', 'refuseStatus']);

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

class JobChannel {
  // `sim` gives checkAuth's config (authConfig()) and logRequest(); `checkAuth`
  // is the simulator's authorisation check.
  constructor(sim, checkAuth) {
    this.sim = sim;
    this.checkAuth = checkAuth;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_IN_PAYLOAD, perMessageDeflate: false });
    this.reset();
  }

  reset() {
    if (this.socket) this.socket.terminate();
    this.socket = null;
    this.frames = [];
    this.attempts = [];
    this.nextFrameSeq = 1;
    this.connections = 0;
    this.phoneSeq = 0;
    this.lastBridgeSeq = 0;
    this.options = { autoResume: true, autoAck: false, refuse: 0, refuseStatus: 503 };
    for (const w of this.waiters || []) w.finish(new Error('job channel reset'));
    this.waiters = new Set();
  }

  close() {
    for (const w of this.waiters) w.finish(new Error('phone simulator closed'));
    this.waiters.clear();
    for (const c of this.wss.clients) c.terminate();
    this.wss.close();
  }

  // ---- connections ----------------------------------------------------------------

  // Takes the HTTP upgrade of `server` for the job channel's path.
  attach(server) {
    server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
  }

  onUpgrade(req, socket, head) {
    const path = req.url.split('?')[0];
    const attempt = {
      seq: this.attempts.length + 1,
      time: new Date().toISOString(),
      path,
      authorization: req.headers.authorization || null,
      accepted: false,
    };
    this.attempts.push(attempt);
    const refuse = (status, reason) => {
      attempt.refused = reason;
      attempt.status = status;
      this.sim.logRequest(`WS upgrade ${path} refused (${status}: ${reason})`);
      socket.end(`HTTP/1.1 ${status} ${status === 403 ? 'Forbidden' : 'Refused'}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      this.notify();
    };
    if (path !== WS_PATH) return refuse(404, 'unknown path');
    const auth = this.checkAuth(req, this.sim.authConfig());
    if (!auth.ok) return refuse(403, auth.reason);
    if (this.options.refuse !== 0) {
      if (this.options.refuse > 0) this.options.refuse -= 1;
      return refuse(this.options.refuseStatus, 'reconnects refused by the test');
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, attempt));
  }

  onConnection(ws, attempt) {
    if (this.socket) this.socket.terminate();
    this.connections += 1;
    attempt.accepted = true;
    attempt.connection = this.connections;
    const connection = this.connections;
    this.socket = ws;
    this.sim.logRequest(`WS connection ${connection} open`);
    ws.on('message', (data, isBinary) => this.onFrame(connection, data, isBinary));
    ws.on('close', (code) => {
      this.recordEvent(connection, 'close', { code });
      if (this.socket === ws) this.socket = null;
    });
    ws.on('error', (err) => this.recordEvent(connection, 'error', { message: err.message }));
    this.recordEvent(connection, 'open', {});
    if (connection > 1 && this.options.autoResume) {
      this.sendEnvelope('ws.resume', { last_event_seq: this.lastBridgeSeq });
    }
  }

  onFrame(connection, data, isBinary) {
    const text = Buffer.isBuffer(data) ? data.toString('utf8') : Buffer.concat(data).toString('utf8');
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    this.record({ connection, dir: 'in', binary: isBinary || undefined, text, json });
    if (!isPlainObject(json)) return;
    if (Number.isInteger(json.seq) && typeof json.type === 'string' && json.seq > this.lastBridgeSeq) {
      this.lastBridgeSeq = json.seq;
    }
    if (this.options.autoAck && json.type === 'job.result' && isPlainObject(json.payload)) {
      this.sendEnvelope('job.ack', { job_id: json.payload.job_id }, { trace_id: json.trace_id });
    }
  }

  get connected() {
    return Boolean(this.socket && this.socket.readyState === WebSocket.OPEN);
  }

  // ---- recording ------------------------------------------------------------------

  record(frame) {
    const rec = { seq: this.nextFrameSeq++, time: new Date().toISOString(), ...frame };
    rec.length = Buffer.byteLength(rec.text || '');
    if (rec.text && rec.length > MAX_RECORDED_TEXT) {
      rec.text = `${rec.text.slice(0, MAX_RECORDED_TEXT)}...`;
      rec.truncated = true;
    }
    if (rec.json && isPlainObject(rec.json)) rec.type = rec.json.type;
    if (rec.json === undefined) delete rec.json;
    for (const k of Object.keys(rec)) if (rec[k] === undefined) delete rec[k];
    this.frames.push(rec);
    if (this.frames.length > MAX_FRAMES) this.frames.shift();
    this.notify();
    return rec;
  }

  recordEvent(connection, event, details) {
    this.record({ connection, dir: 'event', event, ...details });
  }

  // Filter members (all optional): dir ("in", "out", "event"), type (an
  // envelope's type; "pong" matches {"pong":...} frames), since (frame seq),
  // connection, event, jobId (payload.job_id).
  framesMatching(f = {}) {
    return this.frames.filter((r) => {
      if (f.dir !== undefined && r.dir !== f.dir) return false;
      if (f.since !== undefined && !(r.seq > f.since)) return false;
      if (f.connection !== undefined && r.connection !== f.connection) return false;
      if (f.event !== undefined && r.event !== f.event) return false;
      if (f.type !== undefined) {
        if (f.type === 'pong') {
          if (!(isPlainObject(r.json) && 'pong' in r.json)) return false;
        } else if (r.type !== f.type) return false;
      }
      if (f.jobId !== undefined && !(isPlainObject(r.json) && isPlainObject(r.json.payload) && r.json.payload.job_id === f.jobId)) return false;
      return true;
    });
  }

  notify() {
    for (const w of this.waiters) w.check();
  }

  // Resolves with the matching frames once at least `count` are recorded.
  waitForFrames(filter = {}, { count = 1, timeoutMs = DEFAULT_WAIT_MS } = {}) {
    return waitForMatches(this.waiters, () => this.framesMatching(filter), { count, timeoutMs }, `frame(s) ${JSON.stringify(filter)}`);
  }

  // ---- sending -------------------------------------------------------------------

  requireSocket() {
    if (!this.connected) throw new Error('no Mac is connected to the job channel');
    return this.socket;
  }

  // Sends one text frame as is.
  sendText(text) {
    const ws = this.requireSocket();
    ws.send(text);
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return this.record({ connection: this.connections, dir: 'out', text, json });
  }

  // Sends one envelope with the phone's next seq (or `fields.seq`).
  sendEnvelope(type, payload, fields = {}) {
    const seq = fields.seq !== undefined ? fields.seq : ++this.phoneSeq;
    if (fields.seq !== undefined && Number.isInteger(seq) && seq > this.phoneSeq) this.phoneSeq = seq;
    const env = {
      v: 1,
      type,
      seq,
      trace_id: fields.trace_id !== undefined ? fields.trace_id : '',
      timestamp: new Date().toISOString(),
      payload,
    };
    if (fields.request_id) env.request_id = fields.request_id;
    return { envelope: env, frame: this.sendText(JSON.stringify(env)) };
  }

  // A "job.submit". `body`: type (default "chat_message"), query, context,
  // conversation_id, device_id, request_id (default a new "r-" id; null for
  // none), trace_id (default a new "t-" id), seq, payload (replaces the whole
  // payload, for payloads of the wrong shape).
  submit(body = {}) {
    const requestId = body.request_id === undefined ? `r-${crypto.randomUUID()}` : body.request_id;
    const traceId = body.trace_id === undefined ? `t-${crypto.randomUUID()}` : body.trace_id;
    let payload = body.payload;
    if (payload === undefined) {
      payload = {
        type: body.type === undefined ? 'chat_message' : body.type,
        query: body.query === undefined ? '' : body.query,
        conversation_id: body.conversation_id || 'conv-sim',
        device_id: body.device_id || this.sim.state.device.device_id,
      };
      if (body.context !== undefined) payload.context = body.context;
    }
    return this.sendEnvelope('job.submit', payload, { trace_id: traceId, request_id: requestId || undefined, seq: body.seq });
  }

  // A text frame of `bytes` bytes: a JSON envelope padded to that size.
  sendOversized(bytes) {
    if (!(Number.isInteger(bytes) && bytes > 0 && bytes <= 128 * 1024 * 1024)) throw new Error('"bytes" must be a positive integer up to 128 MiB');
    const head = '{"v":1,"type":"job.submit","seq":0,"trace_id":"","payload":{"type":"chat_message","query":"';
    const tail = '"}}';
    const pad = Math.max(0, bytes - head.length - tail.length);
    const ws = this.requireSocket();
    const text = head + 'x'.repeat(pad) + tail;
    ws.send(text);
    return this.record({ connection: this.connections, dir: 'out', text, oversized: true });
  }

  // Ends the connection: "close" (close handshake, `code`), "terminate"
  // (socket destroyed at once) or "midframe" (the header of a text frame and
  // half its payload, then the socket destroyed).
  drop(mode = 'terminate', code = 1001) {
    const ws = this.requireSocket();
    const connection = this.connections;
    if (mode === 'close') ws.close(code);
    else if (mode === 'terminate') ws.terminate();
    else if (mode === 'midframe') {
      const payload = Buffer.from('{"v":1,"type":"job.ack","seq":1,"payload":{"job_id":"j-x"}}');
      const header = Buffer.from([0x81, payload.length]);
      const sock = ws._socket;
      sock.write(Buffer.concat([header, payload.subarray(0, payload.length >> 1)]), () => sock.destroy());
    } else throw new Error('"mode" must be close, terminate or midframe');
    this.socket = null;
    this.recordEvent(connection, 'drop', { mode });
  }

  setOptions(body) {
    if (!isPlainObject(body)) throw new Error('options must be a JSON object');
    for (const k of Object.keys(body)) if (!OPTION_KEYS.has(k)) throw new Error(`unknown job channel option "${k}"`);
    if (body.refuse !== undefined) {
      // true: refuse every upgrade; false: accept; N: refuse the next N.
      const r = body.refuse === true ? -1 : body.refuse === false ? 0 : body.refuse;
      if (!Number.isInteger(r) || r < -1) throw new Error('"refuse" must be true, false or a count');
      this.options.refuse = r;
    }
    if (body.refuseStatus !== undefined) {
      if (!Number.isInteger(body.refuseStatus) || body.refuseStatus < 400 || body.refuseStatus > 599) throw new Error('"refuseStatus" must be an HTTP error status');
      this.options.refuseStatus = body.refuseStatus;
    }
    for (const k of ['autoResume', 'autoAck']) {
      if (body[k] !== undefined) {
        if (typeof body[k] !== 'boolean') throw new Error(`"${k}" must be a boolean`);
        this.options[k] = body[k];
      }
    }
    return clone(this.options);
  }

  info() {
    return {
      connected: this.connected,
      connections: this.connections,
      phoneSeq: this.phoneSeq,
      lastBridgeSeq: this.lastBridgeSeq,
      options: clone(this.options),
      attempts: clone(this.attempts),
    };
  }

  // ---- control routes (under /_control/ws/) ------------------------------------

  // Returns the reply object, or undefined for a route it does not know.
  async controlRoute(key, body, q) {
    switch (key) {
      case 'GET ws':
        return { ws: this.info() };
      case 'POST ws/options':
        return { options: this.setOptions(body) };
      case 'GET ws/frames':
        return { frames: clone(this.framesMatching(frameFilter(q))) };
      case 'GET ws/frames/wait': {
        const count = q.has('count') ? Number(q.get('count')) : 1;
        const timeoutMs = waitTimeOf(q);
        try {
          return { frames: clone(await this.waitForFrames(frameFilter(q), { count, timeoutMs })) };
        } catch (err) {
          return { __status: 408, error: { code: 'timeout', message: err.message }, frames: clone(err.found || []) };
        }
      }
      case 'POST ws/submit':
        return this.submit(body);
      case 'POST ws/ack':
        return this.sendEnvelope('job.ack', { job_id: body.job_id }, { trace_id: body.trace_id || '' });
      case 'POST ws/cancel':
        return this.sendEnvelope('job.cancel', { job_id: body.job_id }, { trace_id: body.trace_id || '' });
      case 'POST ws/resume':
        return this.sendEnvelope('ws.resume', { last_event_seq: body.last_event_seq === undefined ? this.lastBridgeSeq : body.last_event_seq });
      case 'POST ws/envelope':
        if (typeof body.type !== 'string') throw new Error('"type" must be a string');
        return this.sendEnvelope(body.type, body.payload === undefined ? {} : body.payload, body);
      case 'POST ws/ping':
        return { frame: this.sendText(JSON.stringify({ ping: body.value === undefined ? Date.now() : body.value })) };
      case 'POST ws/raw':
        if (typeof body.text !== 'string') throw new Error('"text" must be a string');
        return { frame: this.sendText(body.text) };
      case 'POST ws/oversized':
        return { frame: this.sendOversized(body.bytes) };
      case 'POST ws/drop':
        this.drop(body.mode, body.code);
        return {};
      default:
        return undefined;
    }
  }
}

function frameFilter(q) {
  const f = {};
  for (const k of ['dir', 'type', 'event', 'jobId']) if (q.has(k)) f[k] = q.get(k);
  for (const k of ['since', 'connection']) if (q.has(k)) f[k] = Number(q.get(k));
  return f;
}

module.exports = { JobChannel, WS_PATH };
