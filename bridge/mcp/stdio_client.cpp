/*
 * Runs an external tool server as a child process and talks to it in line-delimited JSON-RPC over
 * its stdin and stdout. Start spawns the child, performs the initialize handshake and the
 * tools/list query under one startup deadline, then starts a supervisor thread that waits on the
 * child and respawns it with growing delays after a crash. Each request, notification and reply
 * passes through one exchange slot (slotBusy_ guarded by slotMu_ and slotCv_), so at most one
 * exchange uses the pipes at a time; readReply skips lines that are not the awaited reply and
 * answers requests the server sends. ioCtx_ is a child of runCtx_: Stop cancels ioCtx_ first to
 * end exchanges, signals the process, then cancels runCtx_ and joins the supervisor. Start
 * succeeds at most once per client, and Stop may be called repeatedly.
 */
#include "bridge/mcp/stdio_client.h"

#include <csignal>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text_format.h"
#include "bridge/mcp/version.h"

namespace quillor {

// result holds the raw text of the "result" member, empty when absent; hasError is set by any
// non-null "error" member, and errorMessage is the "message" of the last such member.
struct StdioMCPClient::Reply {
  RawJson result;
  bool hasError = false;
  std::string errorMessage;
};

namespace {

// Configured milliseconds as a duration; values below 1 take the default and
// absurdly large ones are capped so the arithmetic cannot overflow.
Context::Duration msDuration(int64_t ms, int64_t fallback) {
  constexpr int64_t kMaxMs = int64_t{100} * 365 * 24 * 3600 * 1000;  // a century
  // For example 0 or -5 becomes `fallback`, and the fallback then passes through the same cap.
  if (ms < 1) ms = fallback;
  if (ms > kMaxMs) ms = kMaxMs;
  return std::chrono::milliseconds(ms);
}

// A context that ends with `primary` or when `other` ends, whichever is first.
class LinkedContext {
 public:
  // ctx_ is a child of `primary`, so it ends with it; the callback on `other` holds only a weak
  // pointer, so it never keeps ctx_ alive and does nothing once ctx_ is gone.
  LinkedContext(const Context::Ptr& primary, Context::Ptr other)
      : ctx_(Context::withCancel(primary)), other_(std::move(other)) {
    std::weak_ptr<Context> weak = ctx_;
    id_ = other_->onCancel([weak] {
      if (auto c = weak.lock()) c->cancel();
    });
  }
  // Removing the callback keeps `other` from calling into a context that is no longer used;
  // copying is deleted because two copies would remove the same id twice.
  ~LinkedContext() { other_->removeCallback(id_); }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  const Context::Ptr& get() const { return ctx_; }

 private:
  Context::Ptr ctx_;
  Context::Ptr other_;
  uint64_t id_ = 0;
};

// The context's own error, for a wait that it ended.
Error contextError(const Context::Ptr& ctx) {
  auto e = ctx->err();
  // An ended context with no recorded error is reported as kCanceled.
  return e ? *e : Error::of(kCanceled);
}

// True when `v` has the shape of a JSON-RPC message we can read: an object
// whose "jsonrpc" is a string and whose "error" is an object with an integer
// "code" and a string "message" (each may be absent or null).
bool hasMessageShape(const boost::json::value& v) {
  if (!v.is_object()) return false;
  const auto& obj = v.get_object();
  // Every occurrence of a repeated key is checked, so one well-typed "jsonrpc" does not excuse a
  // second one of the wrong type.
  for (const auto* m : findMembers(obj, "jsonrpc")) {
    if (!m->is_null() && !m->is_string()) return false;
  }
  for (const auto* m : findMembers(obj, "error")) {
    if (m->is_null()) continue;
    if (!m->is_object()) return false;
    std::int64_t code = 0;
    std::string message;
    // The decoded code and message are discarded; only their types matter here.
    JsonDecoder d(*m);
    d.field("code", code).field("message", message);
    if (!d.ok()) return false;
  }
  return true;
}

// Only the four JSON whitespace characters are stripped, so " \n null\t" becomes "null".
std::string_view trimJsonSpace(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Used only for the log line: {"a", "b c"} gives "a b c", with no quoting.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

StdioMCPClient::StdioMCPClient(ExternalServerConfig config, StdioClientOptions options)
    : config_(std::move(config)), opts_(options) {}

// Stop returns at once when the client was already stopped.
StdioMCPClient::~StdioMCPClient() { Stop(); }

// A copy is returned under the shared lock, so callers can use it while a restart replaces the
// list.
std::vector<mcpToolDef> StdioMCPClient::Tools() const {
  std::shared_lock lk(toolsMu_);
  return tools_;
}

// The supervisor copies this callback under stateMu_ and calls it outside the lock after each
// successful restart.
void StdioMCPClient::setOnToolsChanged(ToolsChangedFn fn) {
  std::lock_guard g(stateMu_);
  onToolsChanged_ = std::move(fn);
}

int StdioMCPClient::pid() const {
  auto p = currentProc();
  // -1 when no process has been spawned.
  return p ? p->pid() : -1;
}

// The shared pointer copy keeps the process alive for the caller even if spawn swaps proc_
// meanwhile.
std::shared_ptr<ChildProcess> StdioMCPClient::currentProc() const {
  std::lock_guard g(stateMu_);
  return proc_;
}

// ---- Start and stop ------------------------------------------------------------

Status StdioMCPClient::Start(const Context::Ptr& ctx) {
  {
    std::lock_guard g(stateMu_);
    // Both flags are read and set under the same lock as in Stop, so a second Start, or a Start
    // after Stop, fails.
    if (started_) return failf("external server {} already started", quote(config_.Namespace));
    if (stopped_) return failf("external server {} is stopped", quote(config_.Namespace));
    started_ = true;
    runCtx_ = Context::withCancel(ctx);
    // Exchanges run under ioCtx_ and the child under runCtx_, so cancelling io ends exchanges
    // while the process and supervision live on until run is cancelled.
    ioCtx_ = Context::withCancel(runCtx_);
  }
  // Start owns the crash counter now; the supervisor only touches it after it is launched below.
  crashCount_ = 0;

  if (auto st = spawn(); !st) return st;

  Context::Ptr io;
  {
    std::lock_guard g(stateMu_);
    io = ioCtx_;
  }
  // One deadline covers both the handshake and tool discovery.
  auto startCtx =
      Context::withTimeout(io, msDuration(config_.StartupTimeoutMs, kDefaultStartupTimeoutMs));
  if (auto st = initialize(startCtx); !st) {
    // The child is killed and waited for; started_ stays set, so this client cannot be started
    // again.
    killProc();
    return failWrap(st.error(), "initialize handshake");
  }
  if (auto st = discoverTools(startCtx); !st) {
    killProc();
    return failWrap(st.error(), "discover tools");
  }

  size_t n = 0;
  {
    std::shared_lock lk(toolsMu_);
    n = tools_.size();
  }
  {
    std::lock_guard g(stateMu_);
    // Stop may have run during the handshake; then no supervisor is launched.
    if (stopped_) return fail(Error::of(kCanceled));
    readyAt_ = opts_.clock->now();
    ready_ = true;
    // monitored_ tells Stop to give the process its SIGINT grace period.
    monitored_ = true;
    supervisor_ = std::thread([this] { supervise(); });
  }
  QLOG("[ext:{}] Started with {} tools", config_.Namespace, n);
  return {};
}

void StdioMCPClient::Stop() {
  // stopMu_ makes a concurrent second Stop wait until the first finishes, then return on stopped_.
  std::lock_guard stopGuard(stopMu_);
  std::shared_ptr<ChildProcess> proc;
  Context::Ptr run, io;
  bool monitored = false;
  std::thread supervisor;
  {
    std::lock_guard g(stateMu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    proc = proc_;
    monitored = monitored_;
    run = runCtx_;
    io = ioCtx_;
    // The supervisor thread is moved out under the lock so it is joined exactly once, here.
    supervisor = std::move(supervisor_);
  }
  // Clearing ready_ makes new CallTool calls fail at once.
  ready_ = false;
  // Exchanges in flight end now; the process gets its grace period.
  if (io) io->cancel();

  if (proc) {
    (void)proc->kill(SIGINT);
    // An unmonitored process (Start not finished, or mid-restart) gets SIGKILL without a grace
    // period.
    if (!monitored) {
      (void)proc->kill(SIGKILL);
      QLOG("[ext:{}] Process killed (no monitor)", config_.Namespace);
    } else if (proc->wait(Context::withTimeout(Context::background(), opts_.stopGrace))) {
      QLOG("[ext:{}] Process exited gracefully", config_.Namespace);
    } else {
      (void)proc->kill(SIGKILL);
      (void)proc->wait(Context::withTimeout(Context::background(), opts_.killWait));
      QLOG("[ext:{}] Process killed after timeout", config_.Namespace);
    }
  }
  // Whatever is still bound to the run context (a restart in progress) dies
  // with it, and supervision sees the end and restarts nothing.
  if (run) run->cancel();
  // Joined only after run is cancelled, so the supervisor's wait or backoff sleep returns.
  if (supervisor.joinable()) supervisor.join();
}

void StdioMCPClient::killProc() {
  auto proc = currentProc();
  if (!proc) return;
  (void)proc->kill(SIGKILL);
  // Waits without a deadline for the killed process.
  proc->wait();
}

Status StdioMCPClient::spawn() {
  Context::Ptr run;
  {
    std::lock_guard g(stateMu_);
    run = runCtx_;
  }
  ProcessSpec spec;
  spec.args = config_.Args;
  // The child gets a fresh environment: only PATH, HOME and TMPDIR from the bridge plus every
  // configured entry, so Env {FOO: 1} gives four entries.
  spec.env = {"PATH=" + envOrEmpty("PATH"), "HOME=" + envOrEmpty("HOME"),
              "TMPDIR=" + envOrEmpty("TMPDIR")};
  for (const auto& [k, v] : config_.Env) spec.env.push_back(k + "=" + v);

  // A bare name is found in the bridge's own PATH, whatever PATH the child
  // is given.
  spec.program = config_.Command;
  // Only names without a slash are searched; "./srv" or "/opt/srv" is used as given.
  if (spec.program.find('/') == std::string::npos) {
    auto found = lookPath(spec.program, {"PATH=" + envOrEmpty("PATH")});
    if (!found) return failWrap(found.error(), "start " + config_.Command);
    spec.program = *found;
  }

  ChildOptions copts;
  // Each stderr line is logged under the namespace; the truncation flag is ignored.
  copts.onStderrLine = [ns = config_.Namespace](std::string_view line, bool /*truncated*/) {
    QLOG("[ext:{}:stderr] {}", ns, line);
  };
  // The child is bound to the run context, not to the I/O context.
  auto child = ChildProcess::start(run, spec, std::move(copts));
  if (!child) return failWrap(child.error(), "start " + config_.Command);

  std::shared_ptr<ChildProcess> fresh(std::move(*child));
  const pid_t pid = fresh->pid();
  std::shared_ptr<ChildProcess> old;
  {
    std::lock_guard g(stateMu_);
    old = std::exchange(proc_, std::move(fresh));
    // The new process is unmonitored until Start or the supervisor marks it, and its pipe has no
    // half-written line.
    monitored_ = false;
    partialWrite_ = false;
  }
  old.reset();  // joins the old process's threads outside the lock
  QLOG("[ext:{}] Spawned PID {}: {} {}", config_.Namespace, pid, config_.Command,
       joinArgs(config_.Args));
  return {};
}

// ---- Protocol --------------------------------------------------------------------

Status StdioMCPClient::initialize(const Context::Ptr& ctx) {
  // Doubled braces are fmt escapes for literal braces.
  const std::string params = fmt::format(
      R"({{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"quillor-link","version":"{}"}}}})",
      kExternalProtocolVersion, kBridgeVersion);
  auto reply = sendAndReceive(ctx, "initialize", params, nextID());
  if (!reply) return fail(reply.error());
  if (reply->hasError) return failf("initialize error: {}", reply->errorMessage);

  // The notification also takes the slot, so it cannot interleave with another exchange; no reply
  // is read because it carries no id.
  if (!acquireSlot(ctx)) return failWrap(contextError(ctx), "send initialized notification");
  auto proc = currentProc();
  Status st = writeLine(*proc, ctx, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                        "send initialized notification");
  releaseSlot();
  return st;
}

Status StdioMCPClient::discoverTools(const Context::Ptr& ctx) {
  auto reply = sendAndReceive(ctx, "tools/list", "{}", nextID());
  if (!reply) return fail(reply.error());
  if (reply->hasError) return failf("tools/list error: {}", reply->errorMessage);

  // The result is parsed into a value for type checks and also split raw, so each inputSchema
  // keeps its exact text.
  auto parsed = reply->result.parse();
  if (!parsed) return failWrap(parsed.error(), "parse tools/list result");
  auto members = rawObjectMembers(reply->result.text(), *parsed);
  if (!members) return failWrap(members.error(), "parse tools/list result");
  std::vector<mcpToolDef> tools;
  // A result without "tools" yields an empty tool list.
  RawJson list = rawMember(*members, "tools");
  if (!list.empty()) {
    auto elems = rawArrayElements(list.text());
    if (!elems) return failWrap(elems.error(), "parse tools/list result");
    for (const RawJson& elem : *elems) {
      // Any failure below returns before tools_ is assigned, so the previous list stays in place.
      mcpToolDef& t = tools.emplace_back();
      auto v = elem.parse();
      if (!v) return failWrap(v.error(), "parse tools/list result");
      JsonDecoder d(*v, "tools");
      d.field("name", t.Name).field("description", t.Description);
      if (!d.ok()) return failWrap(d.error(), "parse tools/list result");
      // A null element that the decoder accepted stays in the list with default fields and no
      // schema.
      if (v->is_null()) continue;
      auto tm = rawObjectMembers(elem.text(), *v);
      if (!tm) return failWrap(tm.error(), "parse tools/list result");
      t.InputSchema = rawMember(*tm, "inputSchema");
    }
  }
  std::unique_lock lk(toolsMu_);
  tools_ = std::move(tools);
  return {};
}

Result<RawJson> StdioMCPClient::CallTool(const Context::Ptr& ctx, std::string_view name,
                                         std::string_view args) {
  Context::Ptr io;
  {
    std::lock_guard g(stateMu_);
    io = ioCtx_;
  }
  // io is null before Start; ready_ is false during a restart and after Stop.
  if (!ready_ || !io) return failf("external service {} is unavailable", quote(config_.Namespace));

  // The call ends when the caller's context ends or when Stop cancels the I/O context.
  LinkedContext linked(ctx, io);
  auto callCtx =
      Context::withTimeout(linked.get(), msDuration(config_.CallTimeoutMs, kDefaultCallTimeoutMs));

  std::string params = R"({"name":)";
  appendJsonString(params, name);
  params += R"(,"arguments":)";
  // For example, args "  " or "null" become "arguments":null; anything else is compacted, and
  // invalid JSON fails as a write error.
  const std::string_view trimmed = trimJsonSpace(args);
  if (trimmed.empty() || trimmed == "null") {
    params += "null";
  } else if (auto st = appendCompactJson(params, trimmed); !st) {
    return failWrap(st.error(), "write request");
  }
  params += '}';

  auto reply = sendAndReceive(callCtx, "tools/call", params, nextID());
  if (!reply) return fail(reply.error());
  // Only the message of the error is passed on; its code is dropped.
  if (reply->hasError) return fail(reply->errorMessage);
  // A reply without "result" is returned as JSON null.
  if (reply->result.empty()) return RawJson::null();
  return std::move(reply->result);
}

// ---- One exchange ----------------------------------------------------------------

bool StdioMCPClient::acquireSlot(const Context::Ptr& ctx) {
  // Cancellation wakes the waiters so they recheck done(); the callback takes slotMu_ so the wake
  // cannot fall between a waiter's check and its wait.
  const uint64_t id = ctx->onCancel([this] {
    std::lock_guard g(slotMu_);
    slotCv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lk(slotMu_);
    slotCv_.wait(lk, [&] { return !slotBusy_ || ctx->done(); });
    // An ended context gets no slot even when the slot is free.
    got = !slotBusy_ && !ctx->done();
    if (got) slotBusy_ = true;
  }
  ctx->removeCallback(id);
  return got;
}

void StdioMCPClient::releaseSlot() {
  {
    std::lock_guard g(slotMu_);
    slotBusy_ = false;
  }
  // Notified after unlocking, so woken waiters do not block on the mutex at once.
  slotCv_.notify_all();
}

Status StdioMCPClient::writeLine(ChildProcess& proc, const Context::Ptr& ctx, std::string_view json,
                                 std::string_view what) {
  std::string line;
  bool partial = false;
  {
    std::lock_guard g(stateMu_);
    partial = partialWrite_;
  }
  // A write that a context cut short may have left half a line on the
  // child's input; end it so that this line arrives whole.
  if (partial) line += '\n';
  line.append(json);
  line += '\n';
  // A write cut short by ctx may leave part of the line on the child's input.
  Status st = proc.writeStdin(ctx, line);
  {
    std::lock_guard g(stateMu_);
    if (st) {
      partialWrite_ = false;
    } else if (st.error().is(kCanceled) || st.error().is(kDeadlineExceeded)) {
      partialWrite_ = true;
    }
  }
  if (!st) return failWrap(st.error(), what);
  return {};
}

Result<StdioMCPClient::Reply> StdioMCPClient::sendAndReceive(const Context::Ptr& ctx,
                                                             std::string_view method,
                                                             std::string_view paramsJson,
                                                             int64_t id) {
  if (!acquireSlot(ctx)) return fail(contextError(ctx));
  // The guard releases the slot on every return path, including after the reply is read.
  struct Release {
    StdioMCPClient* c;
    ~Release() { c->releaseSlot(); }
  } release{this};
  // A caller whose time ran out while it waited for its turn sends nothing.
  if (ctx->done()) return fail(contextError(ctx));
  // The process is fetched while holding the slot, and restartOnce holds the slot while it swaps,
  // so the pipes cannot change during this exchange.
  auto proc = currentProc();
  if (!proc) return fail("subprocess not running");

  std::string req = R"({"jsonrpc":"2.0","method":)";
  appendJsonString(req, method);
  req += R"(,"params":)";
  req.append(paramsJson);
  // For id 7 this appends `,"id":7}`.
  req += fmt::format(R"(,"id":{}}})", id);
  if (auto st = writeLine(*proc, ctx, req, "write request"); !st) return fail(st.error());

  // Ids are matched as text, so to_string(7) gives "7".
  return readReply(ctx, *proc, std::to_string(id));
}

Result<StdioMCPClient::Reply> StdioMCPClient::readReply(const Context::Ptr& ctx, ChildProcess& proc,
                                                        const std::string& wantId) {
  for (;;) {
    auto line = proc.readLine(ctx, opts_.maxLineBytes);
    if (!line) {
      const Error& e = line.error();
      if (e.is(kEndOfFile)) return fail("subprocess stdout closed");
      if (e.is(kLineTooLong)) {
        QLOG("[ext:{}] Skipped a stdout line longer than {} bytes", config_.Namespace,
             opts_.maxLineBytes);
        // The read ends here instead of continuing, since the skipped line may have been the
        // awaited reply.
        return std::unexpected(Error::wrapping(
            e, fmt::format("read stdout: reply line longer than {} bytes was skipped",
                           opts_.maxLineBytes)));
      }
      // Any other read error is reported as the context's own error when the context has ended.
      if (ctx->done()) return fail(contextError(ctx));
      return failWrap(e, "read stdout");
    }
    const std::string& text = *line;
    if (text.empty()) continue;

    auto v = parseJson(text);
    if (!v || !hasMessageShape(*v)) {
      // At most the first 100 bytes are shown, followed by "...".
      const std::string shown =
          text.size() > 100 ? text.substr(0, 100) + "..." : text;  // bytes, as logged
      QLOG("[ext:{}] Non-JSON line: {}", config_.Namespace, shown);
      continue;
    }
    auto members = rawObjectMembers(text, *v);
    if (!members) continue;
    const RawJson id = rawMember(*members, "id");
    const RawJson method = rawMember(*members, "method");
    if (!method.empty() && !method.isNull()) {
      // A request or notification from the server, never our reply, even
      // when its id happens to equal ours.
      if (!id.empty() && !id.isNull()) {
        std::string name;
        (void)getField(v->get_object(), "method", name);
        answerServerRequest(proc, ctx, id, name);
      }
      continue;
    }
    if (id.empty() || id.isNull()) continue;
    // The comparison is on raw text, so an id sent as the string "7" (text "\"7\"") does not match
    // 7.
    if (id.text() != wantId) {
      QLOG("[ext:{}] Skipping response with unexpected id={} (expected {})", config_.Namespace,
           id.text(), wantId);
      continue;
    }

    Reply r;
    r.result = rawMember(*members, "result");
    std::string message;
    // When "error" repeats, the last non-null one supplies the message, and a missing message
    // leaves it empty.
    for (const auto* m : findMembers(v->get_object(), "error")) {
      if (m->is_null()) continue;
      r.hasError = true;
      message.clear();
      (void)getField(m->get_object(), "message", message);
    }
    r.errorMessage = std::move(message);
    return r;
  }
}

void StdioMCPClient::answerServerRequest(ChildProcess& proc, const Context::Ptr& ctx,
                                         const RawJson& id, std::string_view method) {
  std::string reply = R"({"jsonrpc":"2.0","id":)";
  // The id is echoed in compact form; if it cannot be compacted, nothing is sent.
  if (!appendCompactJson(reply, id.text())) return;
  // Only ping is answered with a result; any other method gets the JSON-RPC code -32601.
  if (method == "ping") {
    reply += R"(,"result":{}})";
  } else {
    reply += R"(,"error":{"code":-32601,"message":"Method not found"}})";
    QLOG("[ext:{}] Refused server request {} (id={})", config_.Namespace, quote(method), id.text());
  }
  // Write failures are only logged; the caller keeps reading for its own reply under the slot it
  // already holds.
  if (auto st = writeLine(proc, ctx, reply, "write reply"); !st) {
    QLOG("[ext:{}] Answering server request failed: {}", config_.Namespace, st.error());
  }
}

// ---- Supervision -----------------------------------------------------------------

Clock::Duration StdioMCPClient::backoff(int crashes) const {
  Clock::Duration d = opts_.restartDelay;
  // With restartDelay 1s and maxRestartDelay 30s, crashes 1, 2 and 3 wait 1s, 2s and 4s, and crash
  // 6 is capped at 30s; doubling stops once the cap is reached, so the duration cannot overflow.
  for (int i = 1; i < crashes && d < opts_.maxRestartDelay; ++i) d *= 2;
  return std::min(d, opts_.maxRestartDelay);
}

void StdioMCPClient::supervise() {
  Context::Ptr run;
  {
    std::lock_guard g(stateMu_);
    run = runCtx_;
  }
  const std::string& ns = config_.Namespace;
  for (;;) {
    auto proc = currentProc();
    // Blocks until the child exits, whether from a crash or from Stop's signals.
    const ProcessExit exit = proc->wait();
    proc.reset();
    // stopping_ is set by Stop before it signals, so a deliberate kill is not treated as a crash.
    if (run->done() || stopping_) return;

    ready_ = false;
    // Measured from the moment the process last became ready.
    const auto upFor = opts_.clock->now() - readyAt_;
    QLOG("[ext:{}] Process exited unexpectedly: {}", ns, exitText(exit));
    if (!config_.RestartOnCrash) {
      QLOG("[ext:{}] restart_on_crash disabled, not restarting", ns);
      return;
    }
    // Only a run that stayed up for a while ends a series of crashes.
    if (upFor >= opts_.stableRun) crashCount_ = 0;

    bool restarted = false;
    while (!restarted) {
      // Each failed restart counts as another crash, so repeated failures use up
      // maxRestartAttempts.
      ++crashCount_;
      if (crashCount_ > opts_.maxRestartAttempts) {
        QLOG("[ext:{}] Too many consecutive crashes ({}), giving up", ns, crashCount_);
        return;
      }
      const auto delay = backoff(crashCount_);
      QLOG("[ext:{}] Restarting in {} (attempt {}/{})", ns,
           formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)), crashCount_,
           opts_.maxRestartAttempts);
      // The sleep returns false when the run context is cancelled.
      if (!opts_.clock->sleep(run, delay) || stopping_) return;
      restarted = restartOnce();
      if (run->done() || stopping_) return;
    }

    size_t n = 0;
    {
      std::shared_lock lk(toolsMu_);
      n = tools_.size();
    }
    ToolsChangedFn cb;
    {
      std::lock_guard g(stateMu_);
      // Stop may have begun during the restart; then the process is not marked ready.
      if (stopped_) return;
      readyAt_ = opts_.clock->now();
      ready_ = true;
      monitored_ = true;
      cb = onToolsChanged_;
    }
    QLOG("[ext:{}] Restarted successfully with {} tools", ns, n);
    // Called outside the lock, since it may call back into this client.
    if (cb) cb();
  }
}

bool StdioMCPClient::restartOnce() {
  const std::string& ns = config_.Namespace;
  Context::Ptr io;
  {
    std::lock_guard g(stateMu_);
    io = ioCtx_;
  }
  // The swap of the process waits for any exchange still on the old pipes.
  if (!acquireSlot(io)) return false;
  Status spawned = spawn();
  releaseSlot();
  if (!spawned) {
    QLOG("[ext:{}] Restart spawn failed: {}", ns, spawned.error());
    return false;
  }
  // Each attempt gets a fresh startup deadline.
  auto startCtx =
      Context::withTimeout(io, msDuration(config_.StartupTimeoutMs, kDefaultStartupTimeoutMs));
  if (auto st = initialize(startCtx); !st) {
    QLOG("[ext:{}] Restart initialize failed: {}", ns, st.error());
    // The half-started process is killed; the next attempt's spawn replaces it in proc_.
    killProc();
    return false;
  }
  if (auto st = discoverTools(startCtx); !st) {
    QLOG("[ext:{}] Restart tool discovery failed: {}", ns, st.error());
    killProc();
    return false;
  }
  return true;
}

}  // namespace quillor
