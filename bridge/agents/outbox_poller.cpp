/*
 * Polls the phone's outbox on a timer, keeps only messages it has not handled yet, and turns each
 * one into background work or into a notification for the connected client. pollOutbox waits for
 * the first connection check, then sleeps for the longer of the circuit breaker's backoff and a
 * doubling interval used while the phone rejects this Mac. It fetches only when the WebSocket job
 * link is down and the breaker allows it. fetchOutbox sorts a poll's messages, resets the cursor
 * after a phone restart, filters by a sequence/timestamp cursor and hands each survivor to
 * dispatch. dispatch starts chat, search, image and app-build jobs on one bounded runner, and
 * acknowledgements run on a second one.
 */
#include "bridge/agents/outbox_poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/phone_calls.h"
#include "bridge/agents/replies.h"
#include "bridge/agents/task_router.h"

namespace quillor {

namespace json = boost::json;

namespace {

constexpr std::string_view kDefaultImagePrompt = "Describe and analyze this image in detail.";
constexpr std::string_view kImageNote =
    "Image captured on phone. Read it with resources/read uri=quillor://camera/latest to view "
    "and analyze it, then reply with control_chat_reply.";
constexpr std::string_view kFileNote =
    "File received from phone. For images, read quillor://camera/latest resource. Then reply "
    "with control_chat_reply.";

// A payload member as text: empty when absent or not a JSON string.
std::string payloadText(const json::object& p, std::string_view key) {
  const json::value* v = p.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// A payload member as a number: 0 when absent or not a JSON number.
double payloadNumber(const json::object& p, std::string_view key) {
  const json::value* v = p.if_contains(key);
  if (v == nullptr) return 0;
  // Integer payloads are converted to double, so a size sent as 1024 or 1024.0 reads the same.
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

// `d` rounded to whole seconds (halves away from zero).
std::chrono::nanoseconds roundToSeconds(Clock::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  constexpr int64_t kSec = 1'000'000'000;
  const int64_t half = ns >= 0 ? kSec / 2 : -kSec / 2;
  // Adds half a second with the sign of `d` and then truncates: 1.5s gives 2s, 1.4999s gives 1s,
  // -1.5s gives -2s.
  return std::chrono::nanoseconds((ns + half) / kSec * kSec);
}

// The order in which one poll's messages are looked at: messages without a
// sequence number by timestamp, then numbered ones by number (then
// timestamp). Byte-wise text comparison, as the cursor uses.
bool dispatchOrder(const outboxMessage& a, const outboxMessage& b) {
  // A seq of zero or below counts as 0, so unnumbered messages sort first. With seqs [3, -1, 1]
  // the order becomes [-1, 1, 3]; the stable sort keeps full ties in the order the phone sent
  // them.
  return std::forward_as_tuple(std::max<int64_t>(a.seq, 0), a.timestamp) <
         std::forward_as_tuple(std::max<int64_t>(b.seq, 0), b.timestamp);
}

// The poll interval after one more poll that the phone refused, `current`
// being the interval so far (0 before the first refusal): twice as long each
// time, from twice the base interval up to kRefusedPollMaxInterval.
Clock::Duration nextRefusedInterval(Clock::Duration current) {
  if (current == Clock::Duration::zero()) return 2 * kOutboxPollInterval;
  // Starting from 0, the result goes 2x, 4x, 8x the base interval and so on, and never goes past
  // the cap.
  return std::min<Clock::Duration>(2 * current, kRefusedPollMaxInterval);
}

}  // namespace

// ---- Outbox records --------------------------------------------------------------

Result<outboxResponse> decodeOutboxResponse(std::string_view body) {
  auto v = parseJson(body);
  if (!v) return fail(v.error());
  outboxResponse out;
  JsonDecoder d(*v);
  // Messages and count are read from inside the "result" object; ok comes from the top level.
  d.field("ok", out.ok).object("result", [&](JsonDecoder& r) {
    r.records("messages", out.messages, [](JsonDecoder& m, outboxMessage& msg) {
      m.field("seq", msg.seq)
          .field("type", msg.type)
          .field("payload", msg.payload)
          .field("timestamp", msg.timestamp);
    });
    r.field("count", out.count);
  });
  // Both a body that is not JSON and a decoder error come back as failures; nothing partial is
  // returned.
  if (!d.ok()) return fail(d.error());
  return out;
}

// ---- Bounded task runner ---------------------------------------------------------

BoundedTaskRunner::BoundedTaskRunner(int maxRunning) : maxRunning_(std::max(maxRunning, 1)) {}

BoundedTaskRunner::~BoundedTaskRunner() { shutdown(); }

void BoundedTaskRunner::start(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  // After shutdown, new tasks are dropped without error.
  if (stopping_) return;
  queue_.push_back(std::move(fn));
  // A thread is added only when the queued tasks outnumber the idle workers and the limit allows
  // it. Example: with a limit of 2 and one idle worker, the first task wakes that worker instead
  // of spawning a thread. Threads stay alive until shutdown, so the pool only grows, up to
  // maxRunning_.
  if (queue_.size() > static_cast<size_t>(idle_) &&
      threads_.size() < static_cast<size_t>(maxRunning_)) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      // The threads there are will get to it in turn; without any, nothing
      // would.
      if (threads_.empty()) {
        queue_.pop_back();
        throw;
      }
    }
  }
  // Wakes one waiting worker; a newly spawned thread finds the queue non-empty in its wait
  // predicate anyway.
  cv_.notify_one();
}

void BoundedTaskRunner::worker() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // idle_ counts the workers blocked in wait, which start uses to decide whether a new thread is
    // needed.
    ++idle_;
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    // On stop a worker leaves even if tasks remain; shutdown has already taken them out of the
    // queue.
    if (stopping_) return;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // peak_ keeps the highest number of tasks ever running at once.
    peak_ = std::max(peak_, running_);
    lk.unlock();
    // An exception is logged and swallowed so that one failing task cannot end its worker thread.
    try {
      fn();
    } catch (const std::exception& e) {
      QLOG("[link] Outbox task failed: {}", e.what());
    } catch (...) {
      QLOG("[link] Outbox task failed with an unknown exception");
    }
    fn = nullptr;  // its captures go before the lock is taken again
    lk.lock();
    --running_;
    // Wakes waitIdle callers once nothing is running and nothing is queued.
    if (running_ == 0 && queue_.empty()) cv_.notify_all();
  }
}

bool BoundedTaskRunner::waitIdle(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // True as soon as the runner is idle, false if the timeout passes first.
  return cv_.wait_for(lk, timeout, [&] { return running_ == 0 && queue_.empty(); });
}

size_t BoundedTaskRunner::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Threads and queue are taken under the lock but joined outside it, so workers can retake the
    // lock to finish; joining waits for running tasks to complete. A second call finds nothing and
    // returns 0.
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
  return dropped.size();
}

int BoundedTaskRunner::peakRunning() {
  std::lock_guard<std::mutex> g(mu_);
  return peak_;
}

// ---- The poller ------------------------------------------------------------------

OutboxPoller::OutboxPoller(std::shared_ptr<bridge> b, Engines engines, OutboxPollerOptions options)
    : b_(std::move(b)),
      engines_(std::move(engines)),
      acks_(options.maxAcks),
      tasks_(options.maxTasks) {}

OutboxPoller::~OutboxPoller() {
  // Joining waits for running tasks, and app builds run on their own deadline instead of the
  // caller's context, so destruction can block until a build finishes or times out.
  const size_t dropped = tasks_.shutdown();
  if (dropped > 0) QLOG("[link] Outbox poller stopped with {} queued tasks not started", dropped);
  acks_.shutdown();
}

bool OutboxPoller::waitIdle(std::chrono::steady_clock::duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Only the poll starts acknowledgements; tasks start only further tasks
  // (a failed search its agent run). So: tasks first, then acknowledgements.
  if (!tasks_.waitIdle(timeout)) return false;
  // Both waits share one deadline: the acknowledgements get whatever the task wait left over,
  // never less than zero.
  return acks_.waitIdle(std::max(until - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero()));
}

int OutboxPoller::peakRunningTasks() { return tasks_.peakRunning(); }

void OutboxPoller::pollOutbox(const Context::Ptr& ctx) {
  QLOG("[link] Outbox polling waiting for initial connection check...");
  if (!b_->connReady.wait(ctx)) {
    QLOG("[link] Outbox polling cancelled before connection check finished");
    return;
  }
  QLOG("[link] Initial connection check done, starting outbox poll");
  QLOG("[link] Starting outbox polling (base_interval=2s, timeout=60s)");

  Clock::Duration interval = kOutboxPollInterval;  // what the breaker asks for
  Clock::Duration refusedInterval{0};              // while the phone refuses this Mac
  int64_t ticks = 0;
  for (;;) {
    // The loop sleeps before its first fetch; while the phone rejects this Mac, the longer refused
    // interval wins over the breaker's.
    if (!b_->clock.sleep(ctx, std::max(interval, refusedInterval))) {
      QLOG("[link] Outbox polling stopped (context cancelled)");
      return;
    }
    // While the job protocol's WebSocket link is up, jobs arrive there.
    const bool viaWebSocket = b_->useJobProtocol && b_->wsConnected && b_->wsConnected();
    if (!viaWebSocket && b_->cb.allow()) fetchOutbox(ctx);

    // Connection checks are counted per tick, so they still happen when the fetch was skipped.
    if (++ticks % kConnectionCheckEvery == 0) b_->checkConnection(ctx);

    const Clock::Duration next = b_->cb.currentBackoff();
    if (next != interval) {
      QLOG("[link] Poll interval adjusted: {} -> {} (circuit={})", formatDuration(interval),
           formatDuration(next), circuitStateName(b_->cb.currentState()));
    }
    interval = next;
    refusedInterval =
        b_->phoneAuthFailed() ? nextRefusedInterval(refusedInterval) : Clock::Duration::zero();
  }
}

void OutboxPoller::fetchOutbox(const Context::Ptr& ctx) {
  auto resp = b_->doPhoneRequest(ctx, b_->httpClient, "GET", std::string(kOutboxPath));
  if (!resp) {
    // A poll cut short by shutdown says nothing about the phone.
    if (ctx->done()) return;
    b_->cb.recordFailure();
    const int64_t attempt = ++failCount;
    // Logged on the first failure and then on every 15th: attempts 1, 15, 30 and so on.
    if (attempt == 1 || attempt % 15 == 0) {
      QLOG("[link] Outbox poll failed (attempt {}, circuit={}): {}", attempt,
           circuitStateName(b_->cb.currentState()), resp.error());
    }
    return;
  }

  // Any HTTP response counts as a breaker success, even one whose status is not 200.
  b_->cb.recordSuccess();
  const int64_t failures = std::exchange(failCount, 0);
  if (failures > 0) QLOG("[link] Outbox poll recovered after {} failures", failures);

  // A bad status, an unreadable body, a body that fails to decode, ok=false and count=0 all end
  // the poll silently.
  if (resp->status != 200) return;
  auto body = limitedReadAll(*resp);
  if (!body) return;
  auto outbox = decodeOutboxResponse(*body);
  if (!outbox || !outbox->ok || outbox->count == 0) return;

  std::vector<outboxMessage> messages = std::move(outbox->messages);
  std::stable_sort(messages.begin(), messages.end(), dispatchOrder);

  // A phone that restarted numbers from 1 again: nothing it lists reaches
  // the cursor. Judged on the whole list, so that older messages the phone
  // still lists beside newer ones never look like a restart.
  int64_t highest = 0;
  for (const outboxMessage& m : messages) highest = std::max(highest, m.seq);
  // Example: with a cursor of 40, a list whose highest seq is 3 resets it and seqs 1 to 3 pass. A
  // cursor of 10 or less is never reset, so those messages would be dropped as already seen.
  if (highest > 0 && highest < lastOutboxSeq && lastOutboxSeq > 10) {
    QLOG("[link] Phone restart detected: seq={} < lastSeq={}, resetting dedup state", highest,
         lastOutboxSeq);
    lastOutboxSeq = 0;
    lastOutboxTS.clear();
  }

  for (const outboxMessage& m : messages) {
    if (!passesDedup(m)) continue;
    QLOG("[link] Outbox message: seq={} type={}", m.seq, m.type);
    dispatch(ctx, m);
    // Advancing after each message means a repeated seq later in the same poll fails passesDedup
    // and is skipped.
    advanceCursor(m);
  }
}

bool OutboxPoller::passesDedup(const outboxMessage& m) const {
  // Unnumbered messages pass only on a later timestamp; numbered messages also move the timestamp
  // cursor, so an unnumbered one older than a numbered one already handled is dropped.
  if (m.seq <= 0) return lastOutboxTS.empty() || m.timestamp > lastOutboxTS;
  return m.seq > lastOutboxSeq;
}

void OutboxPoller::advanceCursor(const outboxMessage& m) {
  // The two cursors advance separately, each to its own maximum.
  if (m.seq > lastOutboxSeq) lastOutboxSeq = m.seq;
  if (m.timestamp > lastOutboxTS) lastOutboxTS = m.timestamp;
}

void OutboxPoller::ack(const Context::Ptr& ctx, const std::string& taskID) {
  // Messages without a task id are never acknowledged.
  if (taskID.empty()) return;
  acks_.start([this, ctx, taskID] { ackTask(ctx, *b_, taskID); });
}

void OutboxPoller::dispatch(const Context::Ptr& ctx, const outboxMessage& m) {
  const json::object& p = m.payload;
  const std::string taskID = payloadText(p, "task_id");

  // Each known type needs its key field; when it is missing (for chat, either the task id or the
  // text), the message falls through to notifyClient below, except app builds, which stop there.
  if (m.type == "chat_message") {
    std::string text = payloadText(p, "text");
    if (!taskID.empty() && !text.empty()) {
      b_->setLastTaskSummary(text);
      ack(ctx, taskID);
      tasks_.start([this, ctx, taskID, text] { chatTask(ctx, taskID, text); });
      return;
    }
  } else if (m.type == "web_search_request") {
    std::string query = payloadText(p, "query");
    if (!query.empty()) {
      std::string contextText = payloadText(p, "context");
      b_->setLastTaskSummary("Search: " + query);
      ack(ctx, taskID);
      tasks_.start([this, ctx, taskID, query, contextText] {
        researchTask(ctx, taskID, query, contextText);
      });
      return;
    }
  } else if (m.type == "image_analysis_request") {
    std::string image = payloadText(p, "image_base64");
    if (!image.empty()) {
      std::string mime = payloadText(p, "image_mime");
      std::string prompt = payloadText(p, "prompt");
      // The summary is built before the default prompt is applied, so a request without a prompt
      // shows as "Image: ".
      b_->setLastTaskSummary("Image: " + prompt);
      ack(ctx, taskID);
      if (prompt.empty()) prompt = kDefaultImagePrompt;
      tasks_.start([this, ctx, taskID, image = std::move(image), mime, prompt] {
        imageTask(ctx, taskID, image, mime, prompt);
      });
      return;
    }
  } else if (m.type == "app_build_request") {
    // App builds are acknowledged before the description check, so a request without one is still
    // acknowledged but gets no notification.
    ack(ctx, taskID);
    std::string description = payloadText(p, "prompt");
    if (description.empty()) description = payloadText(p, "description");
    if (description.empty()) {
      QLOG("[link] App build request has no prompt or description, skipping");
      return;
    }
    std::string name = payloadText(p, "name");
    b_->setLastTaskSummary("Build: " + description);
    QLOG("[link] App build request (two-stage): name={} task={}", quote(name), taskID);
    // Captures no context: the build runs under its own deadline in appBuildTask.
    tasks_.start([this, taskID, name, description] { appBuildTask(taskID, name, description); });
    return;
  }
  notifyClient(ctx, m);
}

void OutboxPoller::notifyClient(const Context::Ptr& ctx, const outboxMessage& m) {
  const json::object& p = m.payload;
  // p.size() here is the number of payload members.
  if (m.type == "task_recovery") {
    QLOG("[link] Task recovery request: {} tasks", p.size());
  }

  json::object payload;
  // Reached only when the inline image was missing; the notification carries the request details
  // but no image data.
  if (m.type == "image_analysis_request") {
    const std::string prompt = payloadText(p, "prompt");
    const std::string source = payloadText(p, "source");
    const double size = payloadNumber(p, "size_bytes");
    QLOG("[link] Image analysis request: prompt={} source={} size={:.0f} bytes", quote(prompt),
         source, size);
    payload["type"] = m.type;
    payload["prompt"] = prompt;
    payload["source"] = source;
    payload["size_bytes"] = size;
    payload["reply_tool"] = "control_chat_reply";
    payload["note"] = kImageNote;
  } else if (m.type == "file_analysis_request") {
    const std::string prompt = payloadText(p, "prompt");
    const std::string mime = payloadText(p, "file_mime");
    const std::string filename = payloadText(p, "filename");
    const double size = payloadNumber(p, "size_bytes");
    QLOG("[link] File analysis request: prompt={} mime={} filename={} size={:.0f} bytes",
         quote(prompt), mime, filename, size);
    payload["type"] = m.type;
    payload["prompt"] = prompt;
    payload["file_mime"] = mime;
    payload["filename"] = filename;
    payload["size_bytes"] = size;
    payload["reply_tool"] = "control_chat_reply";
    payload["note"] = kFileNote;
  } else {
    payload = p;
  }
  // The payload is a map of named values: its members go out in key order.
  json::value payloadValue = std::move(payload);
  sortKeysDeep(payloadValue);

  json::object data;
  data["type"] = m.type;
  data["payload"] = std::move(payloadValue);
  data["timestamp"] = m.timestamp;
  json::object params;
  params["level"] = "info";
  params["data"] = std::move(data);
  // Sent as a JSON-RPC 2.0 "notifications/message" at level info, wrapping the type, sorted
  // payload and timestamp.
  b_->writeNotification("2.0", "notifications/message", RawJson::of(params));

  ack(ctx, payloadText(p, "task_id"));
}

// ---- Dispatched work -------------------------------------------------------------

void OutboxPoller::chatTask(const Context::Ptr& ctx, const std::string& taskID,
                            const std::string& text) {
  TaskClassification cls;
  std::shared_ptr<AgentBackend> backend;
  if (engines_.taskRouter) {
    cls = engines_.taskRouter->Classify(ctx, text);
    backend = engines_.taskRouter->SelectBackend(cls);
  } else {
    cls.Type = std::string(kTaskChat);
    cls.Reason = "no task router";
  }
  // A router that picks no backend falls back to the default agent; with neither, the text goes
  // out as a notification.
  if (!backend) backend = engines_.agent;
  if (!backend) {
    QLOG("[link] No agent backend for task {} — falling back to notification", taskID);
    fallbackNotification(ctx, *b_, taskID, text);
    return;
  }
  QLOG("[link] Routing {} task to {}: {}", cls.Type, backend->Name(), quote(cls.Reason));

  // Plain chat that needs no tools tries a single HandleSync call first and only runs the full
  // agent if that fails.
  if (cls.Type == kTaskChat && cls.Tools.empty()) {
    QLOG("[link] Using fast sync path for chat task {}", taskID);
    const auto started = b_->clock.now();
    auto answer = backend->HandleSync(ctx, text, "");
    // Rounded for the log only: 2.6s shows as 3s.
    const auto elapsed = roundToSeconds(b_->clock.now() - started);
    if (answer) {
      QLOG("[link] Fast sync completed in {} ({} chars)", formatDuration(elapsed), answer->size());
      sendChatReply(ctx, *b_, taskID, *answer);
      return;
    }
    QLOG("[link] Fast sync failed after {}: {} — falling back to full agent",
         formatDuration(elapsed), answer.error());
    if (!backend->HandleMessage(ctx, taskID, text)) {
      fallbackNotification(ctx, *b_, taskID, text);
    }
    return;
  }

  auto st = backend->HandleMessage(ctx, taskID, text);
  if (!st) {
    QLOG("[link] Agent {} failed for task {}: {} — falling back to notification", backend->Name(),
         taskID, st.error());
    fallbackNotification(ctx, *b_, taskID, text);
  }
}

void OutboxPoller::researchTask(const Context::Ptr& ctx, const std::string& taskID,
                                const std::string& query, const std::string& contextText) {
  const std::shared_ptr<WebResearchEngine>& researcher = engines_.researcher;
  // A missing researcher is handled like a failed search, so the agent fallback still runs.
  Result<std::string> report = researcher ? researcher->Research(ctx, query, contextText, taskID)
                                          : fail("no web researcher configured");
  if (!report) {
    QLOG("[link] Web research failed: {} — falling back to agent", report.error());
    fallbackWebSearch(ctx, taskID, query, contextText);
    return;
  }
  // An empty report sends neither a reply nor a phone notification.
  if (report->empty()) return;
  sendChatReply(ctx, *b_, taskID, *report);
  sendPhoneNotification(ctx, *b_, "Research Complete",
                        "Your research results are ready. Check the chat.");
}

void OutboxPoller::imageTask(const Context::Ptr& ctx, const std::string& taskID,
                             const std::string& image, const std::string& mime,
                             const std::string& prompt) {
  Result<std::string> analysis = engines_.imageAnalyzer ? engines_.imageAnalyzer->AnalyzeImage(
                                                              ctx, taskID, image, mime, prompt)
                                                        : fail("no image analysis configured");
  // A failed analysis has no agent fallback: the user gets an apology reply.
  if (!analysis) {
    QLOG("[link] Image analysis failed: {}", analysis.error());
    sendChatReply(ctx, *b_, taskID, "Sorry, I couldn't analyze the image. Please try again.");
    return;
  }
  sendChatReply(ctx, *b_, taskID, *analysis);
  sendPhoneNotification(ctx, *b_, "Image Analysis Complete",
                        "Your photo has been analyzed. Check the chat for results.");
}

void OutboxPoller::appBuildTask(const std::string& taskID, const std::string& name,
                                const std::string& description) {
  // A build has its own deadline: shutting the poller down does not cut it.
  const Context::Ptr calls = Context::background();
  // `calls` stays open for the replies sent after the build, while only Build runs under the
  // timeout.
  const Context::Ptr buildCtx = Context::withTimeout(calls, kAppBuildTimeout);

  BuildProgressFunc progress = [this, calls, taskID](const std::string& stage,
                                                     const std::string& step,
                                                     const std::string& message) {
    json::object args;
    args["task_id"] = taskID;
    args["step"] = step;
    args["stage"] = stage;
    args["message"] = message;
    (void)callPhoneTool(calls, *b_, "control.task_progress", args);
    sendChatReply(calls, *b_, taskID, message);
  };

  const std::shared_ptr<AppBuildEngine>& builder = engines_.appBuilder;
  Result<std::string> result = builder ? builder->Build(buildCtx, name, description, progress)
                                       : fail("no app builder configured");
  // Cancelled as soon as Build returns, before any reply is sent on `calls`.
  buildCtx->cancel();

  if (!result) {
    const std::string err = result.error().message();
    QLOG("[link] App build failed for {}: {}", taskID, err);
    sendChatReply(calls, *b_, taskID, "Sorry, the app build failed: " + err);
    json::object args;
    args["task_id"] = taskID;
    args["status"] = "failed";
    args["error"] = err;
    (void)callPhoneTool(calls, *b_, "control.task_update", args);
    return;
  }
  sendChatReply(calls, *b_, taskID, *result);
}

void OutboxPoller::fallbackWebSearch(const Context::Ptr& ctx, const std::string& taskID,
                                     const std::string& query, const std::string& contextText) {
  // Example: query "rust" with no context or task id gives the query line followed by the
  // instruction to reply with control.chat_reply.
  std::string prompt = fmt::format("The user wants to search the web. Query: {}", quote(query));
  if (!contextText.empty()) prompt += fmt::format("\nContext: {}", contextText);
  prompt +=
      "\nPerform a web search for this query and reply with the results using "
      "control.chat_reply.";
  if (!taskID.empty()) prompt += fmt::format(" Include task_id={} in your reply.", quote(taskID));

  // Runs on the task runner, so after shutdown has begun this start does nothing and the fallback
  // never runs.
  tasks_.start([this, ctx, taskID, prompt] {
    const std::shared_ptr<AgentBackend>& agent = engines_.agent;
    Status st = agent ? agent->HandleMessage(ctx, taskID, prompt) : fail("no agent backend");
    if (!st) {
      QLOG("[link] Agent failed for search task {}: {}", taskID, st.error());
      // When the agent fails too, the notification carries the generated prompt rather than the
      // bare query.
      fallbackNotification(ctx, *b_, taskID, prompt);
    }
  });
}

void pollOutbox(const Context::Ptr& ctx, std::shared_ptr<bridge> b, Engines engines,
                OutboxPollerOptions options) {
  // The poller lives only for the loop; when polling stops, its destructor waits for the tasks
  // already running.
  OutboxPoller poller(std::move(b), std::move(engines), options);
  poller.pollOutbox(ctx);
}

}  // namespace quillor
