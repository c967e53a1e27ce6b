'use strict';
// Small fake language-model services for the AI command-line clients, each
// speaking the streaming wire format its client uses: the Anthropic Messages
// API (Claude Code), the Gemini streamGenerateContent API (Gemini CLI) and
// the OpenAI Responses API (Codex). Each one plays a two-step agent: when the
// request offers the tool it is told to use and holds no result of it yet,
// it asks for that tool; once the tool's result is in the conversation it
// answers with `final(resultText)`. Requests without the tool get `plain`.
// Every request is recorded.

const http = require('node:http');

function sse(res, events) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  for (const [event, data] of events) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((c) => (typeof c === 'string' ? c : c.text || textOf(c.content) || '')).join('');
  return '';
}

class FakeModels {
  // toolPattern: RegExp for the tool name as the client offers it;
  // toolArgs: the arguments of the call; final(resultText) -> the last text.
  static async start({ toolPattern, toolArgs, final, plain = 'ok' }) {
    const fake = new FakeModels({ toolPattern, toolArgs, final, plain });
    await new Promise((resolve, reject) => {
      fake.server.once('error', reject);
      fake.server.listen(0, '127.0.0.1', resolve);
    });
    fake.port = fake.server.address().port;
    fake.url = `http://127.0.0.1:${fake.port}`;
    return fake;
  }

  constructor(opts) {
    Object.assign(this, opts);
    this.requests = [];
    this.toolCalls = [];
    this.sockets = new Set();
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const raw = Buffer.concat(chunks).toString('utf8');
        let body = null;
        try { body = JSON.parse(raw); } catch { /* not JSON */ }
        this.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
        try {
          this.route(req, res, body);
        } catch (err) {
          res.writeHead(500, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: { message: String(err && err.stack) } }));
        }
      });
    });
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.once('close', () => this.sockets.delete(s));
    });
  }

  route(req, res, body) {
    const url = req.url || '';
    if (req.method === 'POST' && url.startsWith('/v1/messages')) return this.anthropic(res, body);
    if (req.method === 'POST' && /streamGenerateContent|generateContent/.test(url)) return this.gemini(res, body, url);
    if (req.method === 'POST' && url.startsWith('/v1/responses')) return this.responses(res, body);
    if (req.method === 'HEAD' || req.method === 'GET') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end('{}');
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify({ error: { message: `no fake for ${req.method} ${url}` } }));
  }

  // ---- Anthropic Messages (streaming) ----
  anthropic(res, body) {
    const tools = (body && body.tools) || [];
    const tool = tools.find((t) => this.toolPattern.test(t.name || ''));
    const messages = (body && body.messages) || [];
    let result = null;
    for (const m of messages) {
      if (!Array.isArray(m.content)) continue;
      for (const c of m.content) if (c.type === 'tool_result' && c.tool_use_id === 'toolu_fake_01') result = textOf(c.content);
    }
    const model = (body && body.model) || 'claude-fake';
    const start = { type: 'message_start', message: { id: 'msg_fake', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } } };
    const stop = (reason) => [
      ['message_delta', { type: 'message_delta', delta: { stop_reason: reason, stop_sequence: null }, usage: { output_tokens: 1 } }],
      ['message_stop', { type: 'message_stop' }],
    ];
    const textBlock = (text) => [
      ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
      ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } }],
      ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ];
    if (!body || body.stream !== true) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ ...start.message, content: [{ type: 'text', text: this.plain }], stop_reason: 'end_turn' }));
    }
    if (tool && result === null) {
      this.toolCalls.push({ client: 'anthropic', name: tool.name });
      return sse(res, [
        ['message_start', start],
        ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_fake_01', name: tool.name, input: {} } }],
        ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(this.toolArgs) } }],
        ['content_block_stop', { type: 'content_block_stop', index: 0 }],
        ...stop('tool_use'),
      ]);
    }
    const text = result !== null ? this.final(result) : this.plain;
    return sse(res, [['message_start', start], ...textBlock(text), ...stop('end_turn')]);
  }

  // ---- Gemini streamGenerateContent (alt=sse) ----
  gemini(res, body, url) {
    const decls = [];
    for (const t of (body && body.tools) || []) for (const d of t.functionDeclarations || []) decls.push(d);
    const tool = decls.find((d) => this.toolPattern.test(d.name || ''));
    let result = null;
    for (const c of (body && body.contents) || []) {
      for (const p of c.parts || []) {
        if (p.functionResponse && tool && p.functionResponse.name === tool.name) result = JSON.stringify(p.functionResponse.response);
      }
    }
    const usage = { promptTokenCount: 1, candidatesTokenCount: 1, totalTokenCount: 2 };
    let parts;
    if (tool && result === null) {
      this.toolCalls.push({ client: 'gemini', name: tool.name });
      parts = [{ functionCall: { name: tool.name, args: this.toolArgs } }];
    } else {
      parts = [{ text: result !== null ? this.final(result) : this.plain }];
    }
    const chunk = { candidates: [{ content: { role: 'model', parts }, finishReason: 'STOP', index: 0 }], usageMetadata: usage, modelVersion: 'gemini-2.5-flash' };
    if (url.includes('streamGenerateContent')) return sse(res, [[null, chunk]]);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(chunk));
  }

  // ---- OpenAI Responses (streaming) ----
  responses(res, body) {
    const text = this.plain;
    const id = 'resp_fake';
    const item = { type: 'message', id: 'msg_fake', status: 'completed', role: 'assistant', content: [{ type: 'output_text', text, annotations: [] }] };
    const response = { id, object: 'response', status: 'completed', model: (body && body.model) || 'fake-model', output: [item], usage: { input_tokens: 1, output_tokens: 1, total_tokens: 2, input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } } };
    return sse(res, [
      ['response.created', { type: 'response.created', response: { ...response, status: 'in_progress', output: [] } }],
      ['response.output_item.added', { type: 'response.output_item.added', output_index: 0, item: { ...item, status: 'in_progress', content: [] } }],
      ['response.output_text.delta', { type: 'response.output_text.delta', item_id: 'msg_fake', output_index: 0, content_index: 0, delta: text }],
      ['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }],
      ['response.completed', { type: 'response.completed', response }],
    ]);
  }

  close() {
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

module.exports = { FakeModels };
