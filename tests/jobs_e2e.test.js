'use strict';
// End-to-end tests of the job protocol through real processes: quillor-bridge
// dials the phone simulator's WebSocket job channel, the simulator submits
// jobs, and chat jobs run through the bridge's task router and its Anthropic
// Messages backend against a fake Messages service on loopback.
//
// The bridge must never run with a real network in reach: run this file
// inside a network namespace with only loopback up; every test skips itself
// anywhere else.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { TEST_MS, WAIT_MS, jobFile, loopbackOnly, readJob, stopProcess, waitJob, withPairedPhone } = require('./support/bridge-fixture');

const SKIP = loopbackOnly() ? false : 'needs a loopback-only network namespace (unshare -n)';
const TEST = { skip: SKIP, timeout: TEST_MS };

// A Messages service that answers each call with `answer(body)`, which may
// return a promise (to hold a job in its run). Calls whose client went away
// are counted in `aborted`.
class FakeMessages {
  static async start(apiKey, model, answer) {
    const fake = new FakeMessages(apiKey, model, answer);
    await new Promise((resolve) => fake.server.listen(0, '127.0.0.1', resolve));
    fake.url = `http://127.0.0.1:${fake.server.address().port}`;
    return fake;
  }

  constructor(apiKey, model, answer) {
    this.calls = [];
    this.aborted = 0;
    this.sockets = new Set();
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', async () => {
        const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        this.calls.push(body);
        if (req.headers['x-api-key'] !== apiKey || body.model !== model) {
          res.writeHead(401).end('{}');
          return;
        }
        let gone = false;
        res.on('close', () => { if (!res.writableFinished) { gone = true; this.aborted += 1; } });
        const text = await answer(body);
        if (gone) return;
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({
          id: `msg_${crypto.randomBytes(6).toString('hex')}`,
          type: 'message',
          role: 'assistant',
          model,
          content: [{ type: 'text', text }],
          stop_reason: 'end_turn',
          usage: { input_tokens: 5, output_tokens: 5 },
        }));
      });
    });
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.once('close', () => this.sockets.delete(s));
    });
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// A promise the test resolves by hand.
function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// The phone's job channel through the simulator's control interface.
class Channel {
  constructor(sim) {
    this.sim = sim;
  }

  frames(filter, { count = 1, timeoutMs = WAIT_MS } = {}) {
    return this.sim.waitForFrames(filter, { count, timeoutMs });
  }

  all(filter = {}) {
    return this.sim.frames(filter);
  }

  async submit(body) {
    return (await this.sim.control('POST', 'ws/submit', body)).envelope;
  }

  // The job id the bridge accepted a submission under.
  async accepted(requestId, count = 1) {
    const frames = await this.frames({ dir: 'in', type: 'job.accepted' }, { count });
    const mine = frames.filter((f) => f.json.request_id === requestId);
    assert.ok(mine.length > 0, `no job.accepted for ${requestId}`);
    return mine[mine.length - 1].json.payload.job_id;
  }

  progress(jobId, detail) {
    return this.frames({ dir: 'in', type: 'job.progress', jobId }, { count: 1 }).then(async () => {
      for (const deadline = Date.now() + WAIT_MS; Date.now() < deadline;) {
        const all = await this.all({ dir: 'in', type: 'job.progress', jobId });
        if (all.some((f) => f.json.payload.detail === detail)) return;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`no progress "${detail}" for ${jobId}`);
    });
  }
}

// Runs `fn` with a paired phone whose job channel the bridge dials, and a
// fake Messages service that answers with `answer`.
async function withJobRoad(answer, fn) {
  const apiKey = `sk-ant-e2e-${crypto.randomBytes(12).toString('hex')}`;
  const model = 'claude-jobs-test-model';
  const fake = await FakeMessages.start(apiKey, model, answer);
  const env = {
    QUILLOR_AGENT: 'api',
    ANTHROPIC_API_KEY: apiKey,
    QUILLOR_MODEL: model,
    QUILLOR_ANTHROPIC_BASE_URL: fake.url,
    QUILLOR_JOB_PROTOCOL: '1',
  };
  try {
    await withPairedPhone(async (fx) => {
      // Every chat is classified as plain chat by the phone's small model.
      await fx.sim.addRule({ tool: 'model.small.generate', result: { text: 'chat' } });
      const spawn = () => fx.spawnBridge({ env });
      spawn();
      const ch = new Channel(fx.sim);
      await ch.frames({ dir: 'in', type: 'ws.welcome' });
      await fn({ fx, fake, ch, bridge: () => fx.lastBridge, respawn: spawn });
      const refused = (await fx.sim.control('GET', 'ws')).ws.attempts.filter((a) => a.status === 403);
      assert.deepEqual(refused, [], 'job channel upgrades without valid pairing');
    }, { stderrTail: 8000 });
  } finally {
    await fake.close();
  }
}

describe('jobs over the WebSocket link', () => {
  it('runs a chat job through the router and the model, reports it and records the ack', TEST, async () => {
    const answer = 'Morning! All good here.';
    await withJobRoad(() => answer, async ({ fx, fake, ch }) => {
      const sub = await ch.submit({ type: 'chat_message', query: 'Good morning, how are you?', request_id: 'r-chat-1' });
      const jobId = await ch.accepted('r-chat-1');
      assert.match(jobId, /^j-[0-9a-f-]{36}$/);
      const [result] = await ch.frames({ dir: 'in', type: 'job.result', jobId });
      assert.equal(result.json.payload.result_text, answer);
      assert.equal(result.json.trace_id, sub.trace_id);

      const details = (await ch.all({ dir: 'in', type: 'job.progress', jobId })).map((f) => `${f.json.payload.stage}:${f.json.payload.detail}`);
      assert.deepEqual(details, [
        'accepted:Job accepted, preparing...',
        'accepted:Processing...',
        'accepted:Routing to AI backend',
        'analyzing:Processing with AI',
      ]);
      assert.equal(fake.calls.length, 1);
      assert.deepEqual(fake.calls[0].messages, [{ role: 'user', content: 'Good morning, how are you?' }]);

      await fx.sim.control('POST', 'ws/ack', { job_id: jobId, trace_id: sub.trace_id });
      const job = await waitJob(fx, jobId, (j) => j.delivery_state === 'acked', 'acked');
      assert.equal(job.status, 'completed');
      assert.equal(job.result_text, answer);
      assert.equal(job.request_id, 'r-chat-1');
      assert.ok(job.acked_at);
      // Every frame is whole JSON, and the trace log saw both directions.
      assert.ok((await ch.all({ dir: 'in' })).every((f) => f.json !== undefined));
      // The bridge writes the trace's "delivered" line after the job's record
      // says acked: wait for it as for the record.
      const traceFile = path.join(fx.home, 'Library', 'Logs', 'QUILLOR', 'jobs.log');
      let trace = fs.readFileSync(traceFile, 'utf8');
      for (const deadline = Date.now() + WAIT_MS; !/"stage":"delivered"/.test(trace) && Date.now() < deadline;) {
        await new Promise((r) => setTimeout(r, 50));
        trace = fs.readFileSync(traceFile, 'utf8');
      }
      assert.match(trace, /"stage":"ws_event".*"direction":"in","msg_type":"job.submit"/);
      assert.match(trace, /"stage":"delivered"/);
    });
  });

  it('delivers the result of a job that finished while the link was down exactly once after the resume', TEST, async () => {
    const hold = deferred();
    await withJobRoad(() => hold.promise.then(() => 'finished while away'), async ({ fx, ch, bridge }) => {
      await ch.submit({ type: 'chat_message', query: 'Tell me something', request_id: 'r-drop' });
      const jobId = await ch.accepted('r-drop');
      await ch.progress(jobId, 'Processing with AI');

      // While the link is up the outbox is not polled; once it is down, it is.
      assert.deepEqual(await fx.sim.requests({ endpoint: 'outbox' }), []);
      await fx.sim.control('POST', 'ws/options', { refuse: true });
      await fx.sim.control('POST', 'ws/drop', { mode: 'terminate' });
      await bridge().waitForLog('[ws] Disconnected from phone');
      await fx.sim.waitForRequests({ endpoint: 'outbox' });
      hold.resolve();
      // The link is down: the result goes to the phone's chat instead.
      const [reply] = await fx.sim.waitForRequests({ tool: 'control.chat_reply' });
      assert.deepEqual(reply.body.params, { text: 'finished while away', task_id: jobId });
      await waitJob(fx, jobId, (j) => j.status === 'completed', 'completed');

      await fx.sim.control('POST', 'ws/options', { refuse: false });
      const [welcome, resume] = await ch.frames({ dir: 'in', connection: 2 }, { count: 2 });
      assert.equal(welcome.type, 'ws.welcome');
      assert.equal(resume.type, 'ws.resume');
      await bridge().waitForLog('[job-exec] Replayed');
      const results = await ch.frames({ dir: 'in', type: 'job.result', jobId });
      assert.equal(results.length, 1);
      assert.equal(results[0].connection, 2);
      assert.equal(results[0].json.payload.result_text, 'finished while away');
      assert.equal((await ch.all({ dir: 'in', type: 'job.result' })).length, 1);
      // The phone's number vouches for what the first connection carried:
      // the acceptance is not sent again (it would come before the result).
      assert.deepEqual(await ch.all({ dir: 'in', type: 'job.accepted', connection: 2 }), []);
      assert.equal(readJob(fx, jobId).delivery_state, 'delivered');
    });
  });

  it('sends a phone that resumes once it has read the welcome nothing again of the jobs it acknowledged', TEST, async () => {
    await withJobRoad((body) => `answer to ${body.messages[0].content}`, async ({ fx, ch, bridge }) => {
      // This phone waits for the welcome before it resumes, and acknowledges
      // every result (and, by hand, the error) as it comes.
      await fx.sim.control('POST', 'ws/options', { autoResume: false, autoAck: true });
      const ids = [];
      for (const [i, type] of ['chat_message', 'chat_message', 'no_such_kind', 'chat_message'].entries()) {
        await ch.submit({ type, query: `job ${i}`, request_id: `r-acked-${i}` });
        ids.push(await ch.accepted(`r-acked-${i}`, i + 1));
      }
      await ch.frames({ dir: 'in', type: 'job.result' }, { count: 3 });
      const [err] = await ch.frames({ dir: 'in', type: 'job.error' });
      await fx.sim.control('POST', 'ws/ack', { job_id: err.json.payload.job_id, trace_id: err.json.trace_id });
      for (const id of ids) await waitJob(fx, id, (j) => j.delivery_state === 'acked', 'acked');

      const replays = () => bridge().stderrLines.filter((l) => l.includes('[job-exec] Replayed ')).length;
      for (let connection = 2; connection <= 4; connection++) {
        await fx.sim.control('POST', 'ws/drop', { mode: 'close' });
        await ch.frames({ dir: 'in', type: 'ws.welcome', connection });
        await ch.frames({ dir: 'in', type: 'ws.resume', connection });
        // From the highest number it has seen: one of this connection.
        const before = replays();
        await fx.sim.control('POST', 'ws/resume', {});
        for (const deadline = Date.now() + WAIT_MS; replays() === before && Date.now() < deadline;) {
          await new Promise((r) => setTimeout(r, 20));
        }
        assert.equal(replays(), before + 1, 'the resume was handled');
        const again = (await ch.all({ dir: 'in', connection })).filter((f) => f.type.startsWith('job.'));
        assert.deepEqual(again.map((f) => `${f.type} ${f.json.payload.job_id}`), [], `connection ${connection}`);
      }
      for (const id of ids) assert.ok(readJob(fx, id).delivery_attempts <= 1, id);
    });
  });

  it('shares one slot, answers a duplicate with the same job, and cancels a waiting and a running job', TEST, async () => {
    const holds = [];
    const answer = (body) => {
      const d = deferred();
      holds.push(d);
      return d.promise.then(() => `answer to ${body.messages[0].content}`);
    };
    await withJobRoad(answer, async ({ fx, fake, ch, bridge }) => {
      await ch.submit({ type: 'chat_message', query: 'first', request_id: 'r-a' });
      const a = await ch.accepted('r-a');
      await ch.progress(a, 'Processing with AI');
      await ch.submit({ type: 'chat_message', query: 'second', request_id: 'r-b' });
      const b = await ch.accepted('r-b', 2);
      await ch.progress(b, 'Waiting for previous task to finish...');

      await ch.submit({ type: 'chat_message', query: 'second', request_id: 'r-b' });
      assert.equal(await ch.accepted('r-b', 3), b);
      await bridge().waitForLog(`[job-exec] Duplicate request_id r-b → returning existing job ${b}`);

      await fx.sim.control('POST', 'ws/cancel', { job_id: b });
      await fx.sim.control('POST', 'ws/cancel', { job_id: a });
      await bridge().waitForLog(`[job-exec] Job ${a} stopped after cancellation`);
      await bridge().waitForLog(`[job-exec] Job ${b} cancelled while waiting for execution slot`);
      assert.equal(readJob(fx, a).status, 'cancelled');
      assert.equal(readJob(fx, b).status, 'cancelled');

      // The slot is free again: a third job runs at once.
      await ch.submit({ type: 'chat_message', query: 'third', request_id: 'r-c' });
      const c = await ch.accepted('r-c', 4);
      await ch.progress(c, 'Processing with AI');
      // The progress goes out before the model call: answer the third job
      // once its call has arrived (the first job's was the only one before).
      for (const deadline = Date.now() + WAIT_MS; holds.length < 2 && Date.now() < deadline;) {
        await new Promise((r) => setTimeout(r, 20));
      }
      assert.equal(holds.length, 2, 'the third job never reached the model');
      holds[1].resolve();
      const [res] = await ch.frames({ dir: 'in', type: 'job.result', jobId: c });
      assert.equal(res.json.payload.result_text, 'answer to third');
      assert.deepEqual((await ch.all({ dir: 'in', type: 'job.result' })).map((f) => f.json.payload.job_id), [c]);
      assert.deepEqual((await ch.all({ dir: 'in', type: 'job.error' })), []);
      assert.equal(fake.calls.length, 2, 'the cancelled waiting job never reached the model');
      for (const h of holds) h.resolve();
    });
  });

  it('fails the jobs a killed bridge left running or waiting, however young, and reports them on the resume', TEST, async () => {
    const hold = deferred();
    await withJobRoad(() => hold.promise.then(() => 'never delivered'), async ({ fx, ch, bridge, respawn }) => {
      await ch.submit({ type: 'chat_message', query: 'long one', request_id: 'r-kill' });
      const running = await ch.accepted('r-kill');
      await ch.progress(running, 'Processing with AI');
      await waitJob(fx, running, (j) => j.status === 'running', 'running');
      await ch.submit({ type: 'chat_message', query: 'next one', request_id: 'r-wait' });
      const waiting = await ch.accepted('r-wait', 2);
      await ch.progress(waiting, 'Waiting for previous task to finish...');
      // The highest number the phone saw from the killed bridge.
      const seen = Math.max(...(await ch.all({ dir: 'in' })).map((f) => f.json.seq));

      const old = bridge();
      old.proc.kill('SIGKILL');
      await old.exited;
      hold.resolve();

      const next = respawn();
      // Both jobs are minutes younger than any age limit: they fail because
      // no process runs them any more.
      await next.waitForLog(`[job-store] Marked stale running job ${running} as failed`);
      await next.waitForLog(`[job-store] Marked stale accepted job ${waiting} as failed`);
      // A new process has seen nothing from the phone: it welcomes without
      // asking for a resume; the phone resumes from the last seq it saw.
      const [welcome] = await ch.frames({ dir: 'in', connection: 2 });
      assert.equal(welcome.type, 'ws.welcome');
      await ch.frames({ dir: 'out', type: 'ws.resume', connection: 2 });
      for (const jobId of [running, waiting]) {
        const [err] = await ch.frames({ dir: 'in', type: 'job.error', jobId });
        assert.equal(err.connection, 2);
        assert.equal(err.json.payload.error_code, 'stale');
        assert.equal(err.json.payload.message, 'Stale running job cleaned up on startup');
        assert.equal(err.json.payload.retryable, true);
        const stored = readJob(fx, jobId);
        assert.equal(stored.status, 'failed');
        assert.equal(stored.error_code, 'stale');
        const failure = stored.events[stored.events.length - 1];
        assert.equal(failure.type, 'error');
        assert.ok(failure.seq > seen, `the failure's number ${failure.seq} is above ${seen}, the last the phone saw`);
      }
      assert.deepEqual((await ch.all({ dir: 'in', connection: 2 })).map((f) => f.type).filter((t) => t === 'ws.resume'), []);
      await stopProcess(old.proc);
    });
  });

  it('sends the events of jobs submitted back to back in the order of their numbers', TEST, async () => {
    await withJobRoad((body) => `answer to ${body.messages[0].content}`, async ({ ch }) => {
      // Four jobs at once, three times: acceptances (the link's task),
      // progress (the intake and the runner) and results overlap.
      const rounds = 3;
      const perRound = 4;
      for (let round = 0; round < rounds; round++) {
        for (let i = 0; i < perRound; i++) {
          await ch.submit({ type: 'chat_message', query: `job ${round}.${i}`, request_id: `r-order-${round}-${i}` });
        }
        await ch.frames({ dir: 'in', type: 'job.result' }, { count: (round + 1) * perRound });
      }
      // The phone keeps the highest number it has seen and resumes from it:
      // no envelope may reach it after one with a higher number.
      const frames = await ch.all({ dir: 'in', connection: 1 });
      const late = [];
      frames.forEach((f, i) => {
        if (i > 0 && !(f.json.seq > frames[i - 1].json.seq)) late.push(`${f.json.seq} ${f.type} after ${frames[i - 1].json.seq}`);
      });
      assert.ok(frames.length >= rounds * perRound * 6, `envelopes: ${frames.length}`);
      assert.deepEqual(late, [], `of ${frames.length} envelopes`);
    });
  });

  it('keeps counting from its own numbers when a resume names one no bridge handed out', TEST, async () => {
    await withJobRoad(() => 'unused', async ({ fx, ch, bridge, respawn }) => {
      // Sent as text: the number is beyond what a JavaScript number holds.
      const huge = '9223372036854775805';
      await fx.sim.control('POST', 'ws/raw', {
        text: `{"v":1,"type":"ws.resume","seq":1,"trace_id":"","timestamp":"${new Date().toISOString()}","payload":{"last_event_seq":${huge}}}`,
      });
      await bridge().waitForLog(`[job-exec] Not advancing seqCounter to ${huge}`);
      await ch.submit({ type: 'no_such_kind', query: 'fails at once', request_id: 'r-after' });
      const jobId = await ch.accepted('r-after');
      await ch.frames({ dir: 'in', type: 'job.error', jobId });

      // Every envelope from the bridge, its number read from the text as an
      // exact integer: positive, increasing, and exact for any phone.
      const seqOf = (f, key = 'seq') => BigInt(new RegExp(`"${key}":(-?\\d+)`).exec(f.text)[1]);
      const seqs = (await ch.all({ dir: 'in' })).map((f) => seqOf(f));
      assert.ok(seqs.length >= 4, `envelopes: ${seqs}`);
      seqs.forEach((n, i) => {
        assert.ok(n > 0n && n < 2n ** 53n, `seq ${n}`);
        if (i > 0) assert.ok(n > seqs[i - 1], `seq ${n} after ${seqs[i - 1]}`);
      });

      // After a restart the welcome reports a number above everything sent
      // and far from the end of the range.
      const old = bridge();
      await stopProcess(old.proc);
      respawn();
      const [welcome] = await ch.frames({ dir: 'in', type: 'ws.welcome', connection: 2 });
      const serverSeq = seqOf(welcome, 'server_seq');
      assert.ok(serverSeq >= seqs[seqs.length - 1] && serverSeq < 2n ** 53n, `server_seq ${serverSeq}`);
      assert.ok(seqOf(welcome) > serverSeq);
    });
  });
});
