#!/usr/bin/env node
'use strict';
// Phone simulator: plays the phone's HTTP tool server under /mcp/v1/ for the
// bridge's tests and for the run command, and offers a control interface under
// /_control/ (or on its own port) through which a test scripts replies,
// failures and delays, fills the outbox and the todos, and reads back every
// request the phone received.
//
// Use it from the command line:
//   node tools/phone-sim/phone-sim.js --port 0 --host 127.0.0.1
// or from a Node test:
//   const { startPhoneSim } = require('./phone-sim');
//   const sim = await startPhoneSim({ port: 0 });
//   ... sim.addRule({ tool: 'control.chat_reply', error: { code: 'internal' } }) ...
//   await sim.close();
//
// Only Node's standard library is used.

const http = require('node:http');
const dgram = require('node:dgram');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const { parseArgs } = require('node:util');
const { cameraPng } = require('./png');
const catalog = require('./tool-catalog');
const { PairingEndpoint, PairRefusal } = require('./pairing');
const { JobChannel } = require('./ws-channel');
const { DEFAULT_WAIT_MS, waitForMatches, waitTimeOf } = require('./waiters');

const { ToolError } = catalog;

const API_PREFIX = '/mcp/v1/';
const CONTROL_PREFIX = '/_control/';
const MAX_BODY_BYTES = 64 * 1024 * 1024;
const MAX_RECORDED = 10000;
const MAX_LOG_LINES = 500;
const DISCOVERY_DATAGRAM = 'quillor-discover';
const DISCOVERY_BYTES = Buffer.from(DISCOVERY_DATAGRAM, 'ascii');
const SERVER_NAME = 'quillor-studio-sim';
const SERVER_VERSION = '0.1.0';
const PROTOCOL_VERSION = '1';

// HTTP status of an ok:false reply, by error code.
const ERROR_STATUS = {
  invalid_args: 400,
  not_supported: 404,
  permission_denied: 403,
  lease_required: 423,
  rate_limited: 429,
  conflict: 409,
  internal: 500,
};

// Endpoints of the phone's API: the path after /mcp/v1/ and the HTTP methods it takes.
const ENDPOINTS = {
  initialize: ['POST'],
  'tools/list': ['POST'],
  'tools/call': ['POST'],
  'resources/list': ['POST'],
  'resources/read': ['POST'],
  outbox: ['GET', 'POST'],
  todos: ['GET', 'POST'],
  pair: ['POST'],
};

const RESOURCES = [
  { uri: 'quillor://context', name: 'Phone context', description: 'Short summary of the phone: device, apps, todos, memory', mimeType: 'application/json' },
  { uri: 'quillor://camera/latest', name: 'Latest camera picture', description: 'The last picture taken or shared on the phone', mimeType: 'image/png' },
];

const RULE_KEYS = new Set(['tool', 'endpoint', 'params', 'times', 'delayMs', 'result', 'error', 'status',
  'body', 'contentType', 'headers', 'hang', 'drop', 'note']);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

function defaultTodos() {
  const day = 24 * 3600 * 1000;
  const base = Date.now();
  return [
    { id: 'todo-1', title: 'Buy milk', body: '', done: false, color: 'blue', type: 'task', repeat: 'none',
      dueDate: new Date(base + day).toISOString(), createdAt: new Date(base - day).toISOString(), updatedAt: new Date(base - day).toISOString() },
    { id: 'todo-2', title: 'Ideas', body: 'A calculator app with big buttons', done: false, color: '', type: 'note', repeat: 'none',
      dueDate: null, createdAt: new Date(base - 2 * day).toISOString(), updatedAt: new Date(base - 2 * day).toISOString() },
  ];
}

function freshState() {
  return {
    device: {
      device_id: DEFAULT_PHONE_DEVICE_ID,
      name: 'Simulated Phone',
      model: 'Pixel 8',
      manufacturer: 'Google',
      os: 'Android',
      os_version: '14',
      locale: 'en-US',
      battery_level: 0.82,
    },
    apiKey: '',
    pairingRequired: false, // advertised even without a secret when set
    // The pairing with one Mac: the secret as given (base64) and decoded, the
    // Mac's device id, and `required` (null: check only when a secret or an
    // API key is set; true: always; false: never).
    auth: { sharedSecret: '', secretKey: null, macDeviceId: '', required: null },
    tools: catalog.builtinToolDefs(),
    outbox: [],
    outboxSeq: 0,
    lastOutboxMs: 0,
    todos: defaultTodos(),
    tasks: [],
    chat: [],
    notifications: [],
    capabilities: {},
    storage: {},
    files: {},
    memory: {},
    apps: {},
    activeApp: null,
    currentScreen: null,
    uiState: {},
    packages: {},
    clipboard: '',
    permissions: { camera: 'granted', location: 'granted', notifications: 'granted', microphone: 'granted' },
    contextSummary: null, // null: built from the state on each read
    log: [],
  };
}

// ---- pairing authorisation ----------------------------------------------------
//
// A paired Mac authenticates with "Authorization: QUILLOR-Pair <mac id>:<token>",
// where the token is HMAC-SHA256, keyed with the pairing secret, of the label
// "QUILLOR-PAIR:" followed by "<sender id>:<receiver id>" (here sender = the Mac,
// receiver = this phone), written as URL-safe base64 without "=" (43 chars).
// An older bridge sends "Authorization: Bearer <api key>" instead.

const PAIR_TOKEN_LABEL = 'QUILLOR-PAIR:';
const PAIR_SCHEME = 'QUILLOR-Pair ';
const BEARER_SCHEME = 'Bearer ';
const PAIR_REMEDIATION = 'Pair this Mac with QUILLOR Redo';
const AUTH_FIELDS = new Set(['sharedSecret', 'macDeviceId', 'phoneDeviceId', 'apiKey', 'required']);
const DEFAULT_PHONE_DEVICE_ID = 'SIM-PHONE-0001';

const PADDED_B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const UNPADDED_B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2,3})?$/;

// Decodes a pairing secret: standard base64, with its trailing "=" or without
// them. Throws on anything else (Buffer.from alone would skip bad characters).
function decodeSecret(secretB64) {
  if (typeof secretB64 !== 'string') throw new Error('decode shared secret: not a string');
  if (PADDED_B64.test(secretB64)) return Buffer.from(secretB64, 'base64');
  const bare = secretB64.replace(/=+$/, '');
  if (UNPADDED_B64.test(bare)) return Buffer.from(bare, 'base64');
  throw new Error('decode shared secret: not standard base64');
}

function pairTokenFromKey(key, senderId, receiverId) {
  const message = Buffer.concat([
    Buffer.from(PAIR_TOKEN_LABEL, 'ascii'),
    Buffer.from(String(senderId), 'utf8'),
    Buffer.from(':', 'ascii'),
    Buffer.from(String(receiverId), 'utf8'),
  ]);
  return crypto.createHmac('sha256', key).update(message).digest('base64url');
}

// The pairing token that `senderId` presents to `receiverId`.
function derivePairToken(secretB64, senderId, receiverId) {
  return pairTokenFromKey(decodeSecret(secretB64), senderId, receiverId);
}

// Constant-time comparison of two texts of any length: both sides are hashed
// to equal-length digests first.
function safeEqual(a, b) {
  const da = crypto.createHash('sha256').update(String(a), 'utf8').digest();
  const db = crypto.createHash('sha256').update(String(b), 'utf8').digest();
  return crypto.timingSafeEqual(da, db);
}

// Authorisation of a request to the phone's API under `config` =
// {enforced, secretKey (Buffer or null), macDeviceId, phoneDeviceId, apiKey}.
// Returns { ok: true, scheme } (scheme "pair", "bearer", or null when nothing
// is enforced) or { ok: false, status, error, reason }: the reply carries a
// generic message, `reason` (for the record and the log) says what was wrong.
function checkAuth(req, config) {
  if (!config || !config.enforced) return { ok: true, scheme: null };
  const deny = (reason) => ({
    ok: false,
    status: 403,
    reason,
    error: shellError('permission_denied', 'this Mac is not authorised to use the phone', null, PAIR_REMEDIATION),
  });
  const header = req.headers.authorization;
  if (typeof header !== 'string' || header === '') return deny('no Authorization header');
  if (header.startsWith(PAIR_SCHEME)) {
    if (!config.secretKey) return deny('no pairing secret configured');
    const rest = header.slice(PAIR_SCHEME.length);
    const colon = rest.indexOf(':');
    if (colon < 0) return deny('QUILLOR-Pair header without ":"');
    const macId = rest.slice(0, colon);
    const token = rest.slice(colon + 1);
    const expected = pairTokenFromKey(config.secretKey, config.macDeviceId, config.phoneDeviceId);
    const tokenOk = safeEqual(token, expected);
    if (macId !== config.macDeviceId) return deny(`unknown Mac device id "${macId}"`);
    if (!tokenOk) return deny('pairing token does not match');
    return { ok: true, scheme: 'pair' };
  }
  if (header.startsWith(BEARER_SCHEME)) {
    if (!config.apiKey) return deny('no API key configured');
    if (!safeEqual(header.slice(BEARER_SCHEME.length), config.apiKey)) return deny('API key does not match');
    return { ok: true, scheme: 'bearer' };
  }
  return deny('unsupported Authorization scheme');
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY_BYTES) {
        reject(Object.assign(new Error('request body too large'), { tooLarge: true }));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function sendJson(res, status, value, extraHeaders) {
  if (res.writableEnded || res.destroyed) return;
  const body = JSON.stringify(value);
  res.writeHead(status, Object.assign({
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(body),
  }, extraHeaders));
  res.end(body);
}

function shellError(code, message, details, remediation) {
  const e = { code, message };
  if (details !== undefined && details !== null) e.details = details;
  if (remediation !== undefined && remediation !== null) e.remediation = remediation;
  return e;
}

function envelopeId(id) {
  if (id === undefined || id === null || id === '') return undefined;
  return typeof id === 'string' ? id : JSON.stringify(id);
}

function okEnvelope(result, id) {
  const env = { ok: true };
  if (result !== undefined) env.result = result;
  const eid = envelopeId(id);
  if (eid !== undefined) env.id = eid;
  return env;
}

function errEnvelope(error, id) {
  const env = { ok: false, error };
  const eid = envelopeId(id);
  if (eid !== undefined) env.id = eid;
  return env;
}

// Is a subset of expected members equal (as JSON) to the request's params?
function paramsMatch(expected, params) {
  if (!expected) return true;
  const p = isPlainObject(params) ? params : {};
  return Object.entries(expected).every(([k, v]) => JSON.stringify(p[k]) === JSON.stringify(v));
}

function validateRule(rule) {
  if (!isPlainObject(rule)) throw new Error('a rule must be a JSON object');
  for (const k of Object.keys(rule)) if (!RULE_KEYS.has(k)) throw new Error(`unknown rule member "${k}"`);
  if (rule.tool === undefined && rule.endpoint === undefined) throw new Error('a rule needs "tool" or "endpoint"');
  if (rule.tool !== undefined && (typeof rule.tool !== 'string' || rule.tool === '')) throw new Error('"tool" must be a non-empty string');
  if (rule.endpoint !== undefined && (typeof rule.endpoint !== 'string' || rule.endpoint === '')) throw new Error('"endpoint" must be a non-empty string');
  if (rule.tool !== undefined && rule.endpoint !== undefined && rule.endpoint !== 'tools/call') {
    throw new Error('a rule with "tool" applies to tools/call only');
  }
  if (rule.times !== undefined && !(Number.isInteger(rule.times) && rule.times > 0)) throw new Error('"times" must be a positive integer');
  if (rule.delayMs !== undefined && !(typeof rule.delayMs === 'number' && rule.delayMs >= 0)) throw new Error('"delayMs" must be a number >= 0');
  if (rule.status !== undefined && !(Number.isInteger(rule.status) && rule.status >= 100 && rule.status <= 599)) throw new Error('"status" must be an HTTP status');
  if (rule.params !== undefined && !isPlainObject(rule.params)) throw new Error('"params" must be an object');
  if (rule.headers !== undefined && !isPlainObject(rule.headers)) throw new Error('"headers" must be an object');
  if (rule.error !== undefined && !isPlainObject(rule.error)) throw new Error('"error" must be an object {code, message}');
  const kinds = ['result', 'error', 'body'].filter((k) => k in rule);
  if (kinds.length > 1) throw new Error(`give only one of result, error and body (got ${kinds.join(', ')})`);
  if (rule.hang && rule.drop) throw new Error('give only one of hang and drop');
  if ((rule.hang || rule.drop) && (kinds.length || rule.status !== undefined)) throw new Error('hang and drop send no reply: no result, error, body or status');
}

class PhoneSim {
  constructor(options = {}) {
    this.options = options;
    this.host = options.host || '127.0.0.1';
    this.log = typeof options.log === 'function' ? options.log : () => {};
    // Each request, datagram and job-channel connection goes to `log` only
    // when asked; faults always do.
    this.logRequests = Boolean(options.logRequests);
    this.state = freshState();
    this.rules = [];
    this.recorded = [];
    this.waiters = new Set();
    this.nextRuleId = 1;
    this.nextRecordSeq = 1;
    this.startedAt = Date.now();
    this.server = null;
    this.controlServer = null;
    this.discoverySocket = null;
    this.port = 0;
    this.url = '';
    this.controlPort = 0;
    this.controlUrl = '';
    this.discoveryPort = null;
    this.closed = false;
    this.pairing = this.newPairing();
    this.applyStartAuth();
    this.jobs = new JobChannel(this, checkAuth);
  }

  // The pairing endpoint; a successful pairing becomes the phone's pairing
  // authorisation with that Mac.
  newPairing() {
    return new PairingEndpoint({
      phoneDeviceId: () => this.state.device.device_id,
      onPaired: ({ sharedSecret, macDeviceId }) => this.setAuth({ sharedSecret, macDeviceId }),
    });
  }

  // The pairing settings given at start (options phoneDeviceId, macDeviceId,
  // sharedSecret, apiKey, authRequired); applied again by reset().
  applyStartAuth() {
    const o = this.options;
    const fields = {};
    if (o.phoneDeviceId !== undefined) fields.phoneDeviceId = o.phoneDeviceId;
    if (o.macDeviceId !== undefined) fields.macDeviceId = o.macDeviceId;
    if (o.sharedSecret !== undefined) fields.sharedSecret = o.sharedSecret;
    if (o.apiKey !== undefined) fields.apiKey = o.apiKey;
    if (o.authRequired !== undefined) fields.required = o.authRequired;
    this.setAuth(fields);
  }

  // ---- life cycle -------------------------------------------------------------

  async start() {
    if (!this.options.allowAnyHost && !isLoopbackHost(this.host)) {
      throw new Error(`host ${this.host} is not a loopback address (allowAnyHost overrides)`);
    }
    const separateControl = this.options.controlPort !== undefined && this.options.controlPort !== null;
    this.server = http.createServer((req, res) => this.onRequest(req, res, !separateControl));
    this.jobs.attach(this.server);
    this.port = await listen(this.server, this.options.port || 0, this.host);
    this.url = `http://${formatHost(this.host)}:${this.port}`;
    if (separateControl) {
      this.controlServer = http.createServer((req, res) => this.onControlOnly(req, res));
      this.controlPort = await listen(this.controlServer, this.options.controlPort, this.host);
      this.controlUrl = `http://${formatHost(this.host)}:${this.controlPort}`;
    } else {
      this.controlPort = this.port;
      this.controlUrl = this.url;
    }
    if (this.options.discoveryPort !== undefined && this.options.discoveryPort !== null) {
      await this.startDiscovery(this.options.discoveryPort);
    }
    if (this.options.scenario) this.applyScenario(this.options.scenario);
    return this;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.waiters) w.finish(new Error('phone simulator closed'));
    this.waiters.clear();
    this.jobs.close();
    const closing = [];
    for (const s of [this.server, this.controlServer]) {
      if (!s) continue;
      closing.push(new Promise((resolve) => s.close(() => resolve())));
      s.closeAllConnections();
    }
    if (this.discoverySocket) {
      closing.push(new Promise((resolve) => this.discoverySocket.close(() => resolve())));
    }
    await Promise.all(closing);
  }

  // ---- HTTP entry points ----------------------------------------------------

  onRequest(req, res, withControl) {
    const path = req.url.split('?')[0];
    if (withControl && path.startsWith(CONTROL_PREFIX)) {
      this.handleControl(req, res).catch((err) => sendJson(res, 500, { ok: false, error: { code: 'internal', message: err.message } }));
      return;
    }
    this.handleApi(req, res).catch((err) => {
      this.logLine(`internal error: ${err.stack || err}`);
      sendJson(res, 500, errEnvelope(shellError('internal', String(err.message || err))));
    });
  }

  onControlOnly(req, res) {
    const path = req.url.split('?')[0];
    if (!path.startsWith(CONTROL_PREFIX)) {
      sendJson(res, 404, { ok: false, error: { code: 'not_found', message: `control paths start with ${CONTROL_PREFIX}` } });
      return;
    }
    this.handleControl(req, res).catch((err) => sendJson(res, 500, { ok: false, error: { code: 'internal', message: err.message } }));
  }

  // ---- the phone's API ----------------------------------------------------------

  async handleApi(req, res) {
    const url = new URL(req.url, 'http://phone');
    const path = url.pathname;
    let raw;
    try {
      raw = await readBody(req);
    } catch (err) {
      if (err.tooLarge) sendJson(res, 413, errEnvelope(shellError('invalid_args', 'request body too large')));
      return;
    }
    const rawText = raw.toString('utf8');
    let body = null;
    let parseError = null;
    if (raw.length > 0) {
      try {
        body = JSON.parse(rawText);
      } catch (err) {
        parseError = err;
      }
    }

    const endpoint = path.startsWith(API_PREFIX) ? path.slice(API_PREFIX.length).replace(/\/+$/, '') : path;
    // The envelope {method, params, id}. The context read of the bridge posts
    // the bare {uri}: that counts as the params of resources/read.
    let envelope = { method: undefined, params: undefined, id: undefined };
    let bare = false;
    if (isPlainObject(body)) {
      if (endpoint === 'resources/read' && body.method === undefined && body.uri !== undefined) {
        envelope = { method: 'resources/read', params: { uri: body.uri }, id: undefined };
        bare = true;
      } else {
        envelope = { method: body.method, params: body.params, id: body.id };
      }
    }
    const tool = endpoint === 'tools/call' && typeof envelope.method === 'string' ? envelope.method : null;

    const record = this.record({
      method: req.method,
      path,
      url: req.url,
      query: Object.fromEntries(url.searchParams),
      endpoint,
      tool,
      headers: Object.assign({}, req.headers),
      authorization: req.headers.authorization || null,
      authorized: true,
      body,
      rawBody: parseError ? rawText : undefined,
      bare: bare || undefined,
      remoteAddress: req.socket.remoteAddress,
    });
    res.on('finish', () => {
      record.status = res.statusCode;
      this.logRequest(`${req.method} ${path}${tool ? ' ' + tool : ''} -> ${res.statusCode}${record.rule ? ` (rule ${record.rule})` : ''}`
        + `${record.authError ? ` (refused: ${record.authError})` : ''}`);
    });

    // Every request under /mcp/v1/ needs the Mac's authorisation once the
    // phone is paired or has an API key; pairing itself needs none.
    if (path.startsWith(API_PREFIX) && endpoint !== 'pair') {
      const auth = checkAuth(req, this.authConfig());
      if (!auth.ok) {
        record.authorized = false;
        record.authError = auth.reason;
        sendJson(res, auth.status || 403, errEnvelope(auth.error, envelope.id));
        return;
      }
      if (auth.scheme) record.authScheme = auth.scheme;
    }

    const rule = this.takeRule(endpoint, tool, envelope.params);
    if (rule) {
      record.rule = rule.id;
      const handled = await this.applyRule(rule, req, res, envelope.id);
      if (handled) return;
    }
    if (res.destroyed) return;

    const allowed = ENDPOINTS[endpoint];
    if (!path.startsWith(API_PREFIX) || !allowed) {
      sendJson(res, 404, errEnvelope(shellError('not_supported', `unknown endpoint ${path}`, null,
        `The phone serves ${Object.keys(ENDPOINTS).map((e) => API_PREFIX + e).join(', ')}.`), envelope.id));
      return;
    }
    if (!allowed.includes(req.method)) {
      sendJson(res, 405, errEnvelope(shellError('invalid_args', `${path} takes ${allowed.join(' or ')}`), envelope.id), { Allow: allowed.join(', ') });
      return;
    }
    if (parseError || (raw.length > 0 && !isPlainObject(body))) {
      sendJson(res, 400, errEnvelope(shellError('invalid_args', 'request body is not a JSON object')));
      return;
    }
    if (envelope.params !== undefined && envelope.params !== null && !isPlainObject(envelope.params)) {
      sendJson(res, 400, errEnvelope(shellError('invalid_args', 'params must be a JSON object'), envelope.id));
      return;
    }
    const params = isPlainObject(envelope.params) ? envelope.params : {};

    let reply;
    try {
      reply = await this.dispatch(endpoint, { params, tool, query: url.searchParams, method: req.method, body });
    } catch (err) {
      if (!(err instanceof ToolError)) throw err;
      if (res.destroyed) return;
      sendJson(res, ERROR_STATUS[err.code] || 500, errEnvelope(shellError(err.code, err.message, err.details, err.remediation), envelope.id));
      return;
    }
    if (res.destroyed) return;
    sendJson(res, 200, okEnvelope(reply, envelope.id));
  }

  async dispatch(endpoint, { params, tool, query, body }) {
    switch (endpoint) {
      case 'pair':
        try {
          return this.pairing.pair(body);
        } catch (err) {
          if (!(err instanceof PairRefusal)) throw err;
          throw new ToolError(err.code, err.message);
        }
      case 'initialize':
        return this.initializeResult();
      case 'tools/list':
        return { tools: this.state.tools.map(listingOf) };
      case 'tools/call':
        return this.callTool(tool, params);
      case 'resources/list':
        return { resources: RESOURCES.map((r) => Object.assign({}, r)) };
      case 'resources/read':
        return this.readResource(params.uri);
      case 'outbox':
        return this.readOutbox(query.get('peek') === 'true');
      case 'todos':
        return { todos: clone(this.state.todos), count: this.state.todos.length };
      default:
        throw new ToolError('not_supported', `unknown endpoint ${endpoint}`);
    }
  }

  initializeResult() {
    const d = this.state.device;
    const info = this.serverInfo();
    return {
      server: { name: SERVER_NAME, version: SERVER_VERSION },
      protocol: { version: PROTOCOL_VERSION, base_path: API_PREFIX, envelope: 'method/params/id' },
      device: { device_id: d.device_id, name: d.name, model: d.model, manufacturer: d.manufacturer, os: d.os, os_version: d.os_version },
      tool_count: info.tool_count,
      namespaces: info.namespaces,
      capabilities: { tools: true, resources: true, outbox: true, todos: true, websocket_jobs: false },
      pairing_required: this.pairingRequired(),
      session_id: crypto.randomUUID(),
    };
  }

  serverInfo() {
    const namespaces = [];
    for (const t of this.state.tools) {
      const ns = String(t.name).split('.')[0];
      if (!namespaces.includes(ns)) namespaces.push(ns);
    }
    return {
      name: SERVER_NAME,
      version: SERVER_VERSION,
      tool_count: this.state.tools.length,
      namespaces,
      uptime_seconds: Math.floor((Date.now() - this.startedAt) / 1000),
      device_model: this.state.device.model,
      device_os: `${this.state.device.os} ${this.state.device.os_version}`,
    };
  }

  resolveTool(name) {
    let def = this.state.tools.find((t) => t.name === name);
    if (!def && catalog.ALIASES[name]) def = this.state.tools.find((t) => t.name === catalog.ALIASES[name]);
    return def || null;
  }

  async callTool(name, args) {
    if (typeof name !== 'string' || name === '') {
      throw new ToolError('invalid_args', 'method must name the tool to call', null,
        'Post {"method": "<namespace>.<tool>", "params": {...}, "id": "..."} to /mcp/v1/tools/call.');
    }
    const def = this.resolveTool(name);
    if (!def) {
      throw new ToolError('not_supported', `unknown tool "${name}"`, { tool: name },
        'Call tools/list to see the tools of this phone.');
    }
    if (isPlainObject(def.input_schema)) catalog.checkArgs(def.input_schema, args);
    const handler = catalog.HANDLERS[def.name];
    if (!handler) return { tool: def.name, arguments: args };
    return handler(args, { state: this.state, sim: this, name });
  }

  contextSummary() {
    const s = this.state;
    if (s.contextSummary !== null && s.contextSummary !== undefined) return s.contextSummary;
    const d = s.device;
    const openTodos = s.todos.filter((t) => t.type !== 'note' && !(t.done || t.completed)).length;
    const activeTasks = s.tasks.filter((t) => t.status === 'pending' || t.status === 'in_progress').length;
    const parts = [
      `Phone: ${d.name} (${d.model}, ${d.os} ${d.os_version}).`,
      `Active app: ${s.activeApp || 'none'}; ${Object.keys(s.apps).length} apps installed.`,
      `${openTodos} open todos; ${activeTasks} agent tasks in progress.`,
    ];
    const mem = Object.entries(s.memory);
    if (mem.length) parts.push(`Memory: ${mem.map(([k, v]) => `${k}=${v}`).join('; ')}.`);
    return parts.join(' ');
  }

  readResource(uri) {
    if (typeof uri !== 'string' || uri === '') throw new ToolError('invalid_args', 'uri is required');
    if (uri === 'quillor://context') {
      return {
        contents: [{
          uri,
          mimeType: 'application/json',
          text: JSON.stringify({ summary: this.contextSummary(), generated_at: new Date().toISOString() }),
        }],
      };
    }
    if (uri === 'quillor://camera/latest') {
      const { png } = cameraPng();
      return { contents: [{ uri, mimeType: 'image/png', blob: png.toString('base64') }] };
    }
    throw new ToolError('not_supported', `unknown resource ${uri}`, { uri }, 'Call resources/list to see the resources.');
  }

  readOutbox(peek) {
    const messages = clone(this.state.outbox);
    // Without peek the phone hands the messages over and drops them.
    if (!peek) this.state.outbox = [];
    return { messages, count: messages.length };
  }

  // ---- scripting --------------------------------------------------------------

  // Adds one rule or several (an array). Returns the stored rules.
  addRule(rule) {
    const list = Array.isArray(rule) ? rule : [rule];
    list.forEach(validateRule);
    const stored = list.map((r) => Object.assign({ id: `r${this.nextRuleId++}`, used: 0 }, clone(r)));
    this.rules.push(...stored);
    return stored;
  }

  // Removes rules; with a filter {tool, endpoint, id} only the matching ones.
  clearRules(filter = {}) {
    const before = this.rules.length;
    this.rules = this.rules.filter((r) => !((filter.id === undefined || r.id === filter.id)
      && (filter.tool === undefined || r.tool === filter.tool)
      && (filter.endpoint === undefined || r.endpoint === filter.endpoint)));
    return before - this.rules.length;
  }

  // Picks the rule for a request: the most specific level first (tool rules,
  // then endpoint rules, then "*"), the oldest rule within a level.
  // UDP discovery takes only rules that name its endpoint.
  takeRule(endpoint, tool, params, { udp = false } = {}) {
    const canonical = tool ? (this.resolveTool(tool) || {}).name : undefined;
    const levels = [
      (r) => r.tool !== undefined && tool !== null && (r.tool === tool || r.tool === canonical),
      (r) => r.tool === undefined && r.endpoint === endpoint,
      (r) => r.tool === undefined && r.endpoint === '*' && !udp,
    ];
    for (const level of levels) {
      const rule = this.rules.find((r) => level(r) && paramsMatch(r.params, params));
      if (!rule) continue;
      rule.used += 1;
      if (rule.times !== undefined && rule.used >= rule.times) this.rules = this.rules.filter((r) => r !== rule);
      return rule;
    }
    return null;
  }

  // Carries out a rule. Returns true when the rule answered (or deliberately
  // did not), false when the default handling should follow (a pure delay).
  async applyRule(rule, req, res, id) {
    if (rule.delayMs > 0) {
      const gone = await waitOrClose(res, rule.delayMs);
      if (gone) return true;
    }
    if (rule.drop) {
      req.socket.destroy();
      return true;
    }
    if (rule.hang) {
      await new Promise((resolve) => {
        if (res.destroyed) resolve();
        else res.on('close', resolve);
      });
      return true;
    }
    const headers = rule.headers || {};
    if ('result' in rule) {
      sendJson(res, rule.status || 200, okEnvelope(clone(rule.result), id), headers);
      return true;
    }
    if ('error' in rule) {
      const e = rule.error;
      const code = typeof e.code === 'string' ? e.code : 'internal';
      const err = shellError(code, typeof e.message === 'string' ? e.message : 'scripted failure', e.details, e.remediation);
      sendJson(res, rule.status || ERROR_STATUS[code] || 500, errEnvelope(err, id), headers);
      return true;
    }
    if ('body' in rule || rule.status !== undefined) {
      const text = rule.body === undefined ? '' : typeof rule.body === 'string' ? rule.body : JSON.stringify(rule.body);
      const type = rule.contentType || (typeof rule.body === 'string' || rule.body === undefined ? 'text/plain' : 'application/json');
      if (res.destroyed) return true;
      res.writeHead(rule.status || 200, Object.assign({ 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) }, headers));
      res.end(text);
      return true;
    }
    return false;
  }

  // ---- outbox, todos, tasks, tools ------------------------------------------------

  // Stores a message as the phone lists it: {seq, type, payload, timestamp}.
  // Without seq the next number is taken; without timestamp the current time,
  // always later than the previous message's. A payload task_id also creates a
  // pending task in the task list when there is none of that id.
  normalizeOutboxMessage(m) {
    if (!isPlainObject(m)) throw new Error('an outbox message must be an object');
    if (typeof m.type !== 'string' || m.type === '') throw new Error('an outbox message needs a "type"');
    if (m.payload !== undefined && !isPlainObject(m.payload)) throw new Error('"payload" must be an object');
    let seq = m.seq;
    if (seq === undefined) {
      seq = ++this.state.outboxSeq;
    } else if (typeof seq === 'number' && seq > this.state.outboxSeq) {
      this.state.outboxSeq = seq;
    }
    let timestamp = m.timestamp;
    if (timestamp === undefined) {
      const ms = Math.max(Date.now(), this.state.lastOutboxMs + 1);
      this.state.lastOutboxMs = ms;
      timestamp = new Date(ms).toISOString();
    }
    const msg = Object.assign({ seq, type: m.type, payload: clone(m.payload) || {}, timestamp }, clone(m), { seq, timestamp });
    this.taskFromMessage(msg);
    return msg;
  }

  taskFromMessage(msg) {
    const p = msg.payload;
    if (typeof p.task_id !== 'string' || p.task_id === '') return;
    if (this.state.tasks.some((t) => t.id === p.task_id)) return;
    const summary = [p.text, p.query, p.prompt, p.description, p.name].find((v) => typeof v === 'string' && v !== '') || msg.type;
    const now = new Date().toISOString();
    this.state.tasks.push({
      id: p.task_id,
      summary: summary.length > 120 ? summary.slice(0, 117) + '...' : summary,
      kind: msg.type,
      status: 'pending',
      stage: '',
      created_at: now,
      updated_at: now,
      progress_step: '',
      result_text: '',
      error_message: '',
    });
  }

  setOutbox(messages, nextSeq) {
    if (!Array.isArray(messages)) throw new Error('"messages" must be an array');
    if (nextSeq !== undefined) {
      if (!Number.isInteger(nextSeq)) throw new Error('"nextSeq" must be an integer');
      this.state.outboxSeq = nextSeq - 1;
    }
    this.state.outbox = messages.map((m) => this.normalizeOutboxMessage(m));
    return this.state.outbox;
  }

  addOutbox(message) {
    const msg = this.normalizeOutboxMessage(message);
    this.state.outbox.push(msg);
    return msg;
  }

  clearOutbox() {
    this.state.outbox = [];
  }

  setTodos(todos) {
    if (!Array.isArray(todos)) throw new Error('"todos" must be an array');
    this.state.todos = clone(todos);
  }

  setTasks(tasks) {
    if (!Array.isArray(tasks) || !tasks.every(isPlainObject)) throw new Error('"tasks" must be an array of objects');
    this.state.tasks = clone(tasks);
  }

  setContextSummary(summary) {
    if (summary !== null && typeof summary !== 'string') throw new Error('"summary" must be a string or null');
    this.state.contextSummary = summary;
  }

  // Replaces the tool list, or adds to it (mode "add": a tool of the same name is replaced).
  setTools(tools, mode = 'replace') {
    if (!Array.isArray(tools)) throw new Error('"tools" must be an array');
    for (const t of tools) {
      if (!isPlainObject(t) || typeof t.name !== 'string' || t.name === '') throw new Error('every tool needs a "name"');
    }
    const defs = clone(tools).map((t) => Object.assign({ description: '' }, t));
    if (mode === 'replace') {
      this.state.tools = defs;
    } else if (mode === 'add') {
      for (const d of defs) {
        const i = this.state.tools.findIndex((t) => t.name === d.name);
        if (i >= 0) this.state.tools[i] = d;
        else this.state.tools.push(d);
      }
    } else {
      throw new Error('"mode" must be "replace" or "add"');
    }
    return this.state.tools;
  }

  removeTools(names) {
    if (!Array.isArray(names)) throw new Error('"names" must be an array');
    this.state.tools = this.state.tools.filter((t) => !names.includes(t.name));
    return this.state.tools;
  }

  restoreTools() {
    this.state.tools = catalog.builtinToolDefs();
    return this.state.tools;
  }

  setDevice(fields) {
    if (!isPlainObject(fields)) throw new Error('"device" must be an object');
    Object.assign(this.state.device, fields);
  }

  // ---- pairing authorisation --------------------------------------------------

  // Changes the pairing settings; members left out keep their value, null or
  // "" clears one (phoneDeviceId then goes back to its default):
  //   sharedSecret  base64 of the pairing secret, with or without trailing "="
  //   macDeviceId   the device id of the paired Mac (needed with a secret)
  //   phoneDeviceId this phone's device id (also in initialize and discovery)
  //   apiKey        legacy key accepted as "Bearer <key>"
  //   required      null: check when a secret or a key is set; true: always
  //                 (nothing configured: every request is refused); false: never
  // Either all members apply or, on a bad value, none. Returns authInfo().
  setAuth(fields) {
    if (!isPlainObject(fields)) throw new Error('auth settings must be a JSON object');
    for (const k of Object.keys(fields)) if (!AUTH_FIELDS.has(k)) throw new Error(`unknown auth member "${k}"`);
    const text = (k) => {
      const v = fields[k];
      if (v === null) return '';
      if (typeof v !== 'string') throw new Error(`"${k}" must be a string or null`);
      return v;
    };
    const cur = this.state.auth;
    const next = { sharedSecret: cur.sharedSecret, secretKey: cur.secretKey, macDeviceId: cur.macDeviceId, required: cur.required };
    let apiKey = this.state.apiKey;
    let phoneDeviceId = this.state.device.device_id;
    if ('sharedSecret' in fields) {
      next.sharedSecret = text('sharedSecret');
      next.secretKey = null;
      if (next.sharedSecret !== '') {
        next.secretKey = decodeSecret(next.sharedSecret);
        if (next.secretKey.length === 0) throw new Error('"sharedSecret" decodes to no bytes');
      }
    }
    if ('macDeviceId' in fields) next.macDeviceId = text('macDeviceId');
    if ('apiKey' in fields) apiKey = text('apiKey');
    if ('phoneDeviceId' in fields) phoneDeviceId = text('phoneDeviceId') || DEFAULT_PHONE_DEVICE_ID;
    if ('required' in fields) {
      if (fields.required !== null && typeof fields.required !== 'boolean') throw new Error('"required" must be true, false or null');
      next.required = fields.required;
    }
    if (next.macDeviceId.includes(':')) throw new Error('"macDeviceId" must not contain ":"');
    if (next.secretKey && next.macDeviceId === '') throw new Error('a shared secret needs the Mac\'s device id ("macDeviceId", --mac-device-id)');
    this.state.auth = next;
    this.state.apiKey = apiKey;
    this.state.device.device_id = phoneDeviceId;
    return this.authInfo();
  }

  // The phone forgets its pairing with the Mac, as when its user removes the
  // Mac: the secret and the Mac's id go, the Mac's job channel is closed, and
  // every request is refused until a Mac pairs again. A legacy API key stays.
  // Returns authInfo().
  forgetPairing() {
    const info = this.setAuth({ sharedSecret: null, macDeviceId: null, required: true });
    if (this.jobs.connected) this.jobs.drop('close', 1008);
    return info;
  }

  // What checkAuth() needs for one request.
  authConfig() {
    const a = this.state.auth;
    const configured = Boolean(a.secretKey) || this.state.apiKey !== '';
    return {
      enforced: a.required === null ? configured : a.required,
      secretKey: a.secretKey,
      macDeviceId: a.macDeviceId,
      phoneDeviceId: this.state.device.device_id,
      apiKey: this.state.apiKey,
    };
  }

  // Whether the phone says it needs pairing (initialize, discovery): when it
  // holds a pairing or refuses every Mac that has none.
  pairingRequired() {
    return this.state.pairingRequired || Boolean(this.state.auth.secretKey) || this.state.auth.required === true;
  }

  // The pairing settings without the secrets themselves.
  authInfo() {
    const a = this.state.auth;
    return {
      phoneDeviceId: this.state.device.device_id,
      macDeviceId: a.macDeviceId,
      secretConfigured: Boolean(a.secretKey),
      apiKeyConfigured: this.state.apiKey !== '',
      required: a.required,
      enforced: this.authConfig().enforced,
      pairingRequired: this.pairingRequired(),
    };
  }

  // Applies a whole scenario at once (the --script file, /_control/scenario).
  applyScenario(s) {
    if (!isPlainObject(s)) throw new Error('a scenario must be a JSON object');
    const known = new Set(['device', 'apiKey', 'pairingRequired', 'auth', 'rules', 'outbox', 'nextSeq', 'todos', 'tasks',
      'contextSummary', 'tools', 'addTools', 'removeTools', 'permissions']);
    for (const k of Object.keys(s)) if (!known.has(k)) throw new Error(`unknown scenario member "${k}"`);
    if (s.device) this.setDevice(s.device);
    if (s.apiKey !== undefined) this.setAuth({ apiKey: s.apiKey === null ? null : String(s.apiKey) });
    if (s.auth !== undefined) this.setAuth(s.auth);
    if (s.pairingRequired !== undefined) this.state.pairingRequired = Boolean(s.pairingRequired);
    if (s.permissions) Object.assign(this.state.permissions, s.permissions);
    if (s.tools) this.setTools(s.tools, 'replace');
    if (s.addTools) this.setTools(s.addTools, 'add');
    if (s.removeTools) this.removeTools(s.removeTools);
    if (s.todos) this.setTodos(s.todos);
    if (s.tasks) this.setTasks(s.tasks);
    if (s.contextSummary !== undefined) this.setContextSummary(s.contextSummary);
    if (s.outbox || s.nextSeq !== undefined) this.setOutbox(s.outbox || [], s.nextSeq);
    if (s.rules) this.addRule(s.rules);
  }

  // Back to the state of a fresh start: tools, outbox, todos, tasks, rules and
  // recorded requests.
  reset() {
    this.state = freshState();
    this.rules = [];
    this.recorded = [];
    this.nextRuleId = 1;
    this.nextRecordSeq = 1;
    this.pairing.reset();
    this.applyStartAuth();
    this.jobs.reset();
  }

  snapshot() {
    const s = this.state;
    return clone({
      device: s.device,
      toolCount: s.tools.length,
      outbox: s.outbox,
      nextSeq: s.outboxSeq + 1,
      todos: s.todos,
      tasks: s.tasks,
      chat: s.chat,
      notifications: s.notifications,
      capabilities: s.capabilities,
      storage: s.storage,
      files: s.files,
      memory: s.memory,
      apps: s.apps,
      activeApp: s.activeApp,
      uiState: s.uiState,
      clipboard: s.clipboard,
      permissions: s.permissions,
      contextSummary: this.contextSummary(),
      auth: this.authInfo(),
    });
  }

  // ---- recording ------------------------------------------------------------------

  record(entry) {
    const rec = Object.assign({ seq: this.nextRecordSeq++, time: new Date().toISOString() }, entry);
    for (const k of Object.keys(rec)) if (rec[k] === undefined) delete rec[k];
    this.recorded.push(rec);
    if (this.recorded.length > MAX_RECORDED) this.recorded.shift();
    for (const w of this.waiters) w.check();
    return rec;
  }

  // Filter members (all optional): path (exact path without query), endpoint,
  // tool (as sent, or the tool it resolves to), method (HTTP), since (seq),
  // authorized (boolean).
  requests(filter = {}) {
    return this.recorded.filter((r) => matchesFilter(this, r, filter));
  }

  clearRequests() {
    this.recorded = [];
  }

  // Resolves with the matching requests once at least `count` are recorded;
  // rejects after timeoutMs.
  waitForRequests(filter = {}, { count = 1, timeoutMs = DEFAULT_WAIT_MS } = {}) {
    return waitForMatches(this.waiters, () => this.requests(filter), { count, timeoutMs }, 'request(s)');
  }

  // A line of the phone's own log (debug.logs reads it back), also written
  // to `log`.
  logLine(line) {
    this.keepLogLine(line);
    this.log(`[phone-sim] ${line}`);
  }

  // The same for one request or connection: written to `log` only with
  // logRequests.
  logRequest(line) {
    this.keepLogLine(line);
    if (this.logRequests) this.log(`[phone-sim] ${line}`);
  }

  keepLogLine(line) {
    this.state.log.push(`${new Date().toISOString()} ${line}`);
    if (this.state.log.length > MAX_LOG_LINES) this.state.log.shift();
  }

  // ---- UDP discovery ------------------------------------------------------------

  startDiscovery(port) {
    return new Promise((resolve, reject) => {
      const sock = dgram.createSocket(net.isIPv6(this.host) ? 'udp6' : 'udp4');
      sock.on('error', (err) => {
        if (!this.discoveryPort) reject(err);
        else this.logLine(`discovery socket error: ${err.message}`);
      });
      sock.on('message', (msg, rinfo) => this.onDiscovery(sock, msg, rinfo));
      sock.bind(port, this.host === 'localhost' ? '127.0.0.1' : this.host, () => {
        this.discoverySocket = sock;
        this.discoveryPort = sock.address().port;
        resolve();
      });
    });
  }

  async onDiscovery(sock, msg, rinfo) {
    const text = msg.toString('utf8');
    this.record({
      method: 'UDP',
      path: 'udp:discovery',
      endpoint: 'discovery',
      body: null,
      rawBody: text,
      remoteAddress: rinfo.address,
      remotePort: rinfo.port,
    });
    if (!msg.equals(DISCOVERY_BYTES)) return;
    const rule = this.takeRule('discovery', null, undefined, { udp: true });
    // {service, port, deviceId, apiKey (only when one is set), pairingRequired}
    let reply = {
      service: 'quillor',
      port: this.port,
      deviceId: this.state.device.device_id,
      pairingRequired: this.pairingRequired(),
    };
    if (this.state.apiKey) reply.apiKey = this.state.apiKey;
    if (rule) {
      if (rule.delayMs > 0) await sleep(rule.delayMs);
      if (rule.drop || rule.hang) return;
      if ('body' in rule) reply = rule.body;
    }
    if (this.closed) return;
    const out = Buffer.from(typeof reply === 'string' ? reply : JSON.stringify(reply));
    sock.send(out, rinfo.port, rinfo.address);
    this.logRequest(`UDP discovery from ${rinfo.address}:${rinfo.port} answered`);
  }

  // ---- the control interface ----------------------------------------------------

  async handleControl(req, res) {
    const url = new URL(req.url, 'http://control');
    const route = url.pathname.slice(CONTROL_PREFIX.length).replace(/\/+$/, '');
    const raw = await readBody(req);
    let body = {};
    if (raw.length) {
      try {
        body = JSON.parse(raw.toString('utf8'));
      } catch (err) {
        sendJson(res, 400, { ok: false, error: { code: 'invalid_json', message: err.message } });
        return;
      }
    }
    const q = url.searchParams;
    const key = `${req.method} ${route}`;
    try {
      const result = await this.controlRoute(key, body, q);
      if (result === undefined) {
        sendJson(res, 404, { ok: false, error: { code: 'not_found', message: `no control route ${key}` } });
        return;
      }
      const status = result.__status || 200;
      delete result.__status;
      sendJson(res, status, Object.assign({ ok: status === 200 }, result));
    } catch (err) {
      sendJson(res, 400, { ok: false, error: { code: 'invalid_args', message: err.message } });
    }
  }

  async controlRoute(key, body, q) {
    const filter = filterFromQuery(q);
    if (key === 'POST pair/forget') return { auth: this.forgetPairing() };
    if (key === 'GET pair' || key.startsWith('POST pair/')) return this.pairing.control(key, body);
    switch (key) {
      case 'GET health':
        return { url: this.url, port: this.port, controlUrl: this.controlUrl, discoveryPort: this.discoveryPort };
      case 'POST reset':
        this.reset();
        return {};
      case 'GET state':
        return { state: this.snapshot() };
      case 'POST scenario':
        this.applyScenario(body);
        return {};

      case 'GET rules':
        return { rules: clone(this.rules) };
      case 'POST rules':
        return { rules: this.addRule(Array.isArray(body) ? body : body.rules || body) };
      case 'POST rules/clear':
        return { removed: this.clearRules(body) };

      case 'GET outbox':
        return { messages: clone(this.state.outbox), nextSeq: this.state.outboxSeq + 1 };
      case 'POST outbox':
        return { messages: clone(this.setOutbox(body.messages || [], body.nextSeq)) };
      case 'POST outbox/add':
        return { message: clone(this.addOutbox(body)) };
      case 'POST outbox/clear':
        this.clearOutbox();
        return {};

      case 'GET todos':
        return { todos: clone(this.state.todos) };
      case 'POST todos':
        this.setTodos(body.todos);
        return { count: this.state.todos.length };

      case 'GET tasks':
        return { tasks: clone(this.state.tasks) };
      case 'POST tasks':
        this.setTasks(body.tasks);
        return { count: this.state.tasks.length };

      case 'POST context':
        this.setContextSummary(body.summary === undefined ? null : body.summary);
        return { summary: this.contextSummary() };

      case 'GET tools':
        return { tools: clone(this.state.tools) };
      case 'POST tools':
        return { count: this.setTools(body.tools, body.mode || 'replace').length };
      case 'POST tools/remove':
        return { count: this.removeTools(body.names).length };
      case 'POST tools/restore':
        return { count: this.restoreTools().length };

      case 'POST device':
        this.setDevice(body);
        return { device: clone(this.state.device) };

      case 'GET auth':
        return { auth: this.authInfo() };
      case 'POST auth':
        return { auth: this.setAuth(body) };

      case 'GET requests':
        return { requests: clone(this.requests(filter)) };
      case 'POST requests/clear':
        this.clearRequests();
        return {};
      case 'GET requests/wait': {
        const count = q.has('count') ? Number(q.get('count')) : 1;
        const timeoutMs = waitTimeOf(q);
        try {
          return { requests: clone(await this.waitForRequests(filter, { count, timeoutMs })) };
        } catch (err) {
          return { __status: 408, error: { code: 'timeout', message: err.message }, requests: clone(err.found || []) };
        }
      }
      default:
        return key.split(' ')[1].startsWith('ws') ? this.jobs.controlRoute(key, body, q) : undefined;
    }
  }
}

function listingOf(t) {
  const out = { name: t.name, description: t.description };
  if ('input_schema' in t) out.input_schema = t.input_schema;
  return out;
}

function matchesFilter(sim, r, f) {
  if (f.path !== undefined && r.path !== f.path) return false;
  if (f.endpoint !== undefined && r.endpoint !== f.endpoint) return false;
  if (f.method !== undefined && r.method !== f.method) return false;
  if (f.since !== undefined && !(r.seq > f.since)) return false;
  if (f.authorized !== undefined && r.authorized !== f.authorized) return false;
  if (f.tool !== undefined) {
    if (!r.tool) return false;
    const canonical = (sim.resolveTool(r.tool) || {}).name;
    if (r.tool !== f.tool && canonical !== f.tool) return false;
  }
  return true;
}

function filterFromQuery(q) {
  const f = {};
  for (const k of ['path', 'endpoint', 'tool', 'method']) if (q.has(k)) f[k] = q.get(k);
  if (q.has('since')) f.since = Number(q.get('since'));
  if (q.has('authorized')) f.authorized = q.get('authorized') === 'true';
  return f;
}

// Waits ms, or less when the client goes away. Resolves true when it went away.
function waitOrClose(res, ms) {
  return new Promise((resolve) => {
    if (res.destroyed) {
      resolve(true);
      return;
    }
    const onClose = () => {
      clearTimeout(timer);
      resolve(true);
    };
    const timer = setTimeout(() => {
      res.off('close', onClose);
      resolve(res.destroyed);
    }, ms);
    res.once('close', onClose);
  });
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

function formatHost(host) {
  return net.isIPv6(host) ? `[${host}]` : host;
}

function isLoopbackHost(host) {
  if (host === 'localhost' || host === '::1') return true;
  return net.isIPv4(host) && host.startsWith('127.');
}

// Starts a simulator. Options: port (0 = any free one), host (default
// 127.0.0.1; a non-loopback host only with allowAnyHost), controlPort (serve
// /_control/ on its own port; 0 = any free one), discoveryPort (answer UDP
// discovery datagrams there), scenario (an object as in a --script file), log
// (function taking one line), and the pairing settings phoneDeviceId,
// macDeviceId, sharedSecret (base64), apiKey and authRequired (see setAuth).
// Resolves with the running simulator: port, url, controlUrl, state, close()
// and the scripting methods.
async function startPhoneSim(options = {}) {
  const sim = new PhoneSim(options);
  await sim.start();
  return sim;
}

// ---- command line --------------------------------------------------------------

const USAGE = `usage: node phone-sim.js [--port N] [--host ADDR] [--control-port N]
                        [--discovery-port N] [--script FILE.json]
                        [--device-id ID] [--mac-device-id ID] [--api-key KEY]
                        [--shared-secret B64 | --shared-secret-file FILE]
                        [--auth-required] [--log-requests | --quiet]
  --port N            HTTP port of the phone API (0 = any free port; default 0)
  --host ADDR         loopback address to listen on (default 127.0.0.1)
  --control-port N    serve the control interface on its own port (0 = any free)
  --discovery-port N  answer UDP discovery datagrams on this port (0 = any free)
  --script FILE       scenario to load at start (rules, outbox, todos, tasks, ...)
  --device-id ID      this phone's device id (default ${DEFAULT_PHONE_DEVICE_ID})
  --mac-device-id ID  device id of the paired Mac (needed with a shared secret)
  --shared-secret B64 pairing secret, standard base64 ("=" padding optional)
  --shared-secret-file FILE  read the pairing secret from FILE instead
  --api-key KEY       legacy API key accepted as "Authorization: Bearer KEY"
  --auth-required     refuse unauthorised requests even with nothing configured
  --allow-any-host    accept a host outside the loopback range
  --log-requests      log each request, discovery datagram and job-channel
                      connection on stderr (by default only faults are logged)
  --quiet             log nothing on stderr, not even faults`;

function parsePort(value, flag) {
  const n = Number(value);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${flag} must be a port number, got "${value}"`);
  return n;
}

async function main(argv) {
  let args;
  try {
    args = parseArgs({
      args: argv,
      options: {
        port: { type: 'string' },
        host: { type: 'string' },
        'control-port': { type: 'string' },
        'discovery-port': { type: 'string' },
        script: { type: 'string' },
        'device-id': { type: 'string' },
        'mac-device-id': { type: 'string' },
        'shared-secret': { type: 'string' },
        'shared-secret-file': { type: 'string' },
        'api-key': { type: 'string' },
        'auth-required': { type: 'boolean' },
        'allow-any-host': { type: 'boolean' },
        'log-requests': { type: 'boolean' },
        quiet: { type: 'boolean' },
        help: { type: 'boolean', short: 'h' },
      },
      strict: true,
    }).values;
  } catch (err) {
    process.stderr.write(`${err.message}\n${USAGE}\n`);
    return 2;
  }
  if (args.help) {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  const options = {};
  try {
    options.host = args.host || '127.0.0.1';
    if (!args['allow-any-host'] && !isLoopbackHost(options.host)) {
      throw new Error(`--host ${options.host} is not a loopback address (use --allow-any-host to override)`);
    }
    options.allowAnyHost = Boolean(args['allow-any-host']);
    if (args['device-id'] !== undefined) options.phoneDeviceId = args['device-id'];
    if (args['mac-device-id'] !== undefined) options.macDeviceId = args['mac-device-id'];
    if (args['shared-secret'] !== undefined && args['shared-secret-file'] !== undefined) {
      throw new Error('give only one of --shared-secret and --shared-secret-file');
    }
    if (args['shared-secret'] !== undefined) options.sharedSecret = args['shared-secret'];
    if (args['shared-secret-file'] !== undefined) options.sharedSecret = fs.readFileSync(args['shared-secret-file'], 'utf8').trim();
    if (args['api-key'] !== undefined) options.apiKey = args['api-key'];
    if (args['auth-required']) options.authRequired = true;
    // Bad pairing settings are a usage error, not a start failure.
    new PhoneSim(options); // eslint-disable-line no-new
    options.port = args.port === undefined ? 0 : parsePort(args.port, '--port');
    if (args['control-port'] !== undefined) options.controlPort = parsePort(args['control-port'], '--control-port');
    if (args['discovery-port'] !== undefined) options.discoveryPort = parsePort(args['discovery-port'], '--discovery-port');
    if (args.script) options.scenario = JSON.parse(fs.readFileSync(args.script, 'utf8'));
  } catch (err) {
    process.stderr.write(`phone-sim: ${err.message}\n`);
    return 2;
  }
  if (args.quiet && args['log-requests']) {
    process.stderr.write('phone-sim: give only one of --quiet and --log-requests\n');
    return 2;
  }
  if (!args.quiet) options.log = (line) => process.stderr.write(`${line}\n`);
  options.logRequests = Boolean(args['log-requests']);

  let sim;
  try {
    sim = await startPhoneSim(options);
  } catch (err) {
    process.stderr.write(`phone-sim: cannot start: ${err.message}\n`);
    return 1;
  }
  const ready = { ready: true, url: sim.url, port: sim.port, deviceId: sim.state.device.device_id };
  if (sim.controlServer) {
    ready.controlUrl = sim.controlUrl;
    ready.controlPort = sim.controlPort;
  }
  if (sim.discoveryPort !== null) ready.discoveryPort = sim.discoveryPort;
  process.stdout.write(`${JSON.stringify(ready)}\n`);

  await new Promise((resolve) => {
    const stop = (signal) => {
      if (args['log-requests']) process.stderr.write(`[phone-sim] ${signal}: shutting down\n`);
      resolve();
    };
    process.once('SIGTERM', () => stop('SIGTERM'));
    process.once('SIGINT', () => stop('SIGINT'));
  });
  await sim.close();
  return 0;
}

module.exports = { startPhoneSim, PhoneSim, checkAuth, derivePairToken, decodeSecret, ERROR_STATUS, ENDPOINTS };

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => process.exit(code), (err) => {
    process.stderr.write(`phone-sim: ${err.stack || err}\n`);
    process.exit(1);
  });
}
