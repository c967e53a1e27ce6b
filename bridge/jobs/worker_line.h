// WorkerLine: the envelopes the job link has read and its worker has yet to
// hand on, between the link's reading task and the worker.
//
// The reading task offers each envelope as it reads it, and offer never
// waits: it puts the envelope in line or refuses it at once, so that the
// reading task reads on whatever the worker holds. Memory is bounded by
// what is refused, never by reading later (a frame read late would be
// judged late: an ack covers what had gone out when it was read). What the
// line holds (the frames in line and the one being handled, each counted at
// its size plus kEnvelopeOverheadBytes) stays within its bound, with one
// exception: a job.ack, job.cancel or ws.resume of at most
// kSmallEnvelopeBytes (what a phone sends of them) goes in line up to
// kSmallEnvelopeRoom past the bound, so that a flood of photos never costs
// the phone an ack, a cancel or a resume. Whatever would pass that is
// refused and kept nowhere: the caller answers a refused job.submit (the
// phone sends it again later), and gives up a connection that floods with
// anything else. The line counts what it refused, and the worker reports
// the count (so that the reading task writes no line of its own).
//
// The worker (work) hands the envelopes to its handler one after another,
// first in, first out, also after the connection they came on has dropped.
// Over a run of acks it holds a scope (openAckRun; the job store's batch, so
// that a burst of acks costs one sync): taken at the first ack, let go
// before any other envelope is handled, before the worker waits for more,
// and before work returns. A frame of kLargeBufferBytes or more holds its
// LargeBufferScope until it has been handled.
//
// stop() drops what waits in line and makes work() return once the envelope
// being handled (if any) is done; open() lets the line take envelopes again.
// Thread-safe: one mutex guards the line; the handler and the scope run
// without it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/malloc_tuning.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/resume_mark.h"

namespace quillor {

/// What the frames in line for the link's worker may take, past which a
/// submission is refused.
inline constexpr size_t kMaxUnhandledBytes = 64 * 1024 * 1024;
/// What an envelope costs in line beside its frame.
inline constexpr size_t kEnvelopeOverheadBytes = 512;
/// The largest ack, cancel or resume that always goes in line...
inline constexpr size_t kSmallEnvelopeBytes = 64 * 1024;
/// ...within this much past the bound.
inline constexpr size_t kSmallEnvelopeRoom = 16 * 1024 * 1024;

class WorkerLine {
 public:
  /// One envelope read, with where it stood on its connection.
  struct Item {
    JobEnvelope env;
    ReadStamp read;
    /// The frame's size.
    size_t bytes = 0;
    /// Held for a large frame until it has been handled, so that the copies
    /// it passes through on the worker leave nothing behind either.
    std::optional<LargeBufferScope> large;
  };
  using Handler = std::function<void(JobEnvelope&&, const ReadStamp&)>;
  using OpenScope = std::function<std::shared_ptr<void>()>;
  /// Told how many envelopes, of how many bytes, were refused since it was
  /// last told.
  using Refusals = std::function<void(size_t count, size_t bytes)>;

  /// `bound`: what the line holds at most, but for small acks, cancels and
  /// resumes.
  explicit WorkerLine(size_t bound = kMaxUnhandledBytes) : bound_(bound) {}
  WorkerLine(const WorkerLine&) = delete;
  WorkerLine& operator=(const WorkerLine&) = delete;

  /// Puts `item` in line (moved from) and returns true, or refuses it and
  /// returns false, leaving it as it was. Never waits for the worker.
  bool offer(Item& item);
  /// The worker: hands each envelope in line to `handle` until stop(), and
  /// before each, and before it waits, reports what was refused meanwhile.
  /// `openAckRun` and `refused` may be empty.
  void work(const Handler& handle, const OpenScope& openAckRun, const Refusals& refused = {});
  /// Drops what waits and makes work() return.
  void stop();
  /// Takes envelopes again after stop().
  void open();

  /// Envelopes in line or being handled.
  size_t size() const;
  /// What they take (see the header).
  size_t bytes() const;

 private:
  const size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;   // guarded by mu_
  size_t bytes_ = 0;         // guarded by mu_
  bool handling_ = false;    // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
  size_t refused_ = 0;       // not reported yet; guarded by mu_
  size_t refusedBytes_ = 0;  // guarded by mu_
};

}  // namespace quillor
