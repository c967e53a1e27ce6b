// The sampling relay: MCP sampling requests of the daemon, carried to an AI
// client through a stdio proxy that long-polls the local API.
//
// A requester (requestSampling) registers a samplingRelay under its id in the
// bridge's relay table, offers it on the bridge's relay queue without
// waiting, and waits for the answer document {"error", "result"} that the
// sampling/respond route puts into the relay's one-answer slot. The
// sampling/pending route takes relays off the queue, or waits for the next
// one without holding a thread; each relay goes to one poller. The relay
// leaves the table when its requester stops waiting, so an answer that comes
// later finds no relay.
//
// Thread-safety: samplingRelay and SamplingRelayQueue are safe to use from
// any thread. The bridge holds the relay table behind its own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"

namespace quillor {

class bridge;

/// How many relays the queue holds.
inline constexpr size_t kSamplingQueueCapacity = 10;
/// How long a requester waits for its answer.
inline constexpr std::chrono::seconds kSamplingAnswerWait{300};
inline constexpr std::string_view kSamplingMethod = "sampling/createMessage";

/// The queue was full: the requester falls back to another channel.
inline constexpr ErrorKind kSamplingQueueFull{"sampling relay queue full"};
/// No answer came within the wait.
inline constexpr ErrorKind kSamplingTimeout{"sampling request timed out"};

/// One relayed request and its one-answer slot.
class samplingRelay {
 public:
  samplingRelay(std::string id, std::string method, RawJson params)
      : ID(std::move(id)), Method(std::move(method)), Params(std::move(params)) {}
  samplingRelay(const samplingRelay&) = delete;
  samplingRelay& operator=(const samplingRelay&) = delete;

  const std::string ID;
  const std::string Method;
  const RawJson Params;

  /// Puts `doc` into the slot; false (and `doc` dropped) when an answer is
  /// already there.
  bool offer(std::string doc);
  /// Takes the answer, waiting until one arrives, `timeout` passes or `ctx`
  /// ends (none then).
  std::optional<std::string> take(const Context::Ptr& ctx, Context::Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;  // guarded by mu_
};

/// A bounded queue of relays and the pollers waiting for one. Pushes never
/// wait; a poller that finds the queue empty leaves a callback, which the
/// next push calls, so no thread waits.
class SamplingRelayQueue {
 public:
  /// Gets a relay, or null when the wait ended first.
  using Give = std::function<void(std::shared_ptr<samplingRelay>)>;

  explicit SamplingRelayQueue(size_t capacity = kSamplingQueueCapacity) : capacity_(capacity) {}
  SamplingRelayQueue(const SamplingRelayQueue&) = delete;
  SamplingRelayQueue& operator=(const SamplingRelayQueue&) = delete;

  /// Hands `r` to the longest waiting poller, else queues it; false when
  /// the queue is full.
  bool tryPush(std::shared_ptr<samplingRelay> r);
  /// Calls `give` once: at once with the oldest queued relay, else with the
  /// next one pushed, or with null when `wait` ends first; on the thread
  /// that calls this, pushes, or ends `wait`.
  void popOrWait(const Context::Ptr& wait, Give give);
  /// Relays queued.
  size_t size();
  /// Pollers waiting.
  size_t waiting();

 private:
  struct Waiter {
    uint64_t id;
    Context::Ptr wait;
    Give give;
  };

  const size_t capacity_;
  std::mutex mu_;
  std::deque<std::shared_ptr<samplingRelay>> items_;  // guarded by mu_
  std::deque<Waiter> waiters_;                        // guarded by mu_: oldest first
  uint64_t nextId_ = 1;                               // guarded by mu_
};

/// What the AI client answered.
struct samplingAnswer {
  std::string role;
  std::string contentType;
  std::string text;
  std::string model;
};

/// Relays one sampling request (`params` of "sampling/createMessage") to the
/// AI client behind a proxy and waits up to `wait` for its answer. Fails with
/// kSamplingQueueFull (nothing stays registered), kSamplingTimeout, the
/// context's end, "sampling error <code>: <message>" when the client
/// answered with an error, or "decode sampling result: ..." when its answer
/// does not read as a message.
Result<samplingAnswer> requestSampling(bridge& b, const Context::Ptr& ctx, RawJson params,
                                       Context::Duration wait = kSamplingAnswerWait);

}  // namespace quillor
