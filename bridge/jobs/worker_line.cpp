/*
 * Keeps the envelopes read but not yet handled within a byte bound: offer admits or refuses each
 * one at once under the mutex, and work takes them first in, first out, running the handler and
 * the ack-run scope with the mutex released. Each item's cost counts in bytes_ from offer until
 * its handling ends. stop empties the line and makes work return; open lets it take envelopes
 * again.
 */
#include "bridge/jobs/worker_line.h"

#include <algorithm>
#include <utility>

namespace quillor {
namespace {

size_t costOf(const WorkerLine::Item& item) { return item.bytes + kEnvelopeOverheadBytes; }

// What the phone sends small, and must never lose to a flood of photos.
bool smallKind(const WorkerLine::Item& item) {
  const std::string& t = item.env.type;
  return item.bytes <= kSmallEnvelopeBytes &&
         (t == kMsgJobAck || t == kMsgJobCancel || t == kMsgWSResume);
}

}  // namespace

bool WorkerLine::offer(Item& item) {
  const size_t cost = costOf(item);
  {
    std::lock_guard<std::mutex> g(mu_);
    const size_t room = bound_ + (smallKind(item) ? kSmallEnvelopeRoom : 0);
    // Checked this way so no sum can overflow; e.g. with 100 bytes of room left, a 100-byte frame
    // costs 612 and is refused unless it is a small kind.
    if (cost > room || bytes_ > room - cost) {
      ++refused_;
      refusedBytes_ += item.bytes;
      return false;
    }
    bytes_ += cost;
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
  return true;
}

void WorkerLine::work(const Handler& handle, const OpenScope& openAckRun, const Refusals& refused) {
  std::shared_ptr<void> ackRun;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (refused_ > 0 && !stopped_ && refused) {
      const size_t count = std::exchange(refused_, 0);
      const size_t bytes = std::exchange(refusedBytes_, 0);
      lk.unlock();
      refused(count, bytes);
      lk.lock();
      continue;
    }
    // handling_ stays true while the scope is let go, so size() still counts that work.
    if (ackRun && (stopped_ || items_.empty() || items_.front().env.type != kMsgJobAck)) {
      // What the run changed goes to disk before anything else is handled.
      handling_ = true;
      lk.unlock();
      ackRun.reset();
      lk.lock();
      handling_ = false;
      cv_.notify_all();
      continue;
    }
    cv_.wait(lk, [&] { return stopped_ || !items_.empty() || (refused_ > 0 && refused); });
    // Woken only for refusals: loop back to report them.
    if (!stopped_ && items_.empty()) continue;
    if (stopped_) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    handling_ = true;
    lk.unlock();
    const size_t cost = costOf(item);
    // Opened before the first ack of a run is handled, so every ack of the run falls within the
    // scope.
    if (!ackRun && item.env.type == kMsgJobAck && openAckRun) ackRun = openAckRun();
    handle(std::move(item.env), item.read);
    item.large.reset();
    lk.lock();
    handling_ = false;
    bytes_ -= std::min(bytes_, cost);
    cv_.notify_all();
  }
}

void WorkerLine::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    // Only what waits in line is taken off here; the item being handled keeps its cost until work
    // subtracts it.
    for (const Item& item : items_) bytes_ -= std::min(bytes_, costOf(item));
    items_.clear();
  }
  cv_.notify_all();
}

void WorkerLine::open() {
  std::lock_guard<std::mutex> g(mu_);
  stopped_ = false;
}

size_t WorkerLine::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size() + (handling_ ? 1 : 0);
}

size_t WorkerLine::bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return bytes_;
}

}  // namespace quillor
