/*
 * Coalesces concurrent requests for the phone's status values into one refresh. `get` queues each
 * caller under `mu_`, and only the caller that turns `refreshing_` on hands `fetch` to `start`;
 * `finish` stores the result into `last_`, clears the flag and answers the whole queue. A wait
 * that ends first removes its own entry and answers with `last_`.
 */
#include "bridge/api/phone_info_cache.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace quillor {

void PhoneInfoCache::get(const Context::Ptr& wait, const Start& start,
                         std::function<Refresh()> fetch, Done done) {
  uint64_t id = 0;
  bool begin = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = nextId_++;
    waiters_.push_back({id, wait, std::move(done)});
    // `std::exchange` sets the flag and returns its old value, so only a caller that found no
    // refresh in flight starts one.
    begin = !std::exchange(refreshing_, true);
  }
  if (begin) {
    const bool started = start([this, fetch = std::move(fetch)] {
      Refresh r;
      try {
        r = fetch();
      } catch (const std::exception&) {
        // A refresh that breaks leaves what is known as it was.
        r.device = last().device;
      }
      finish(r);
    });
    if (!started) {
      // Nobody can ask the phone now: whoever waits gets what is known.
      std::vector<Waiter> all;
      Info info;
      {
        std::lock_guard<std::mutex> g(mu_);
        refreshing_ = false;
        all.swap(waiters_);
        info = last_;
      }
      // Callbacks run after the lock is released, so a `done` that calls back into the cache
      // cannot deadlock on the non-recursive `mu_`.
      for (Waiter& w : all) w.done(info, false);
      return;
    }
  }
  wait->onCancel([this, id] {
    Done mine;
    Info info;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = std::find_if(waiters_.begin(), waiters_.end(),
                             [id](const Waiter& w) { return w.id == id; });
      if (it == waiters_.end()) return;  // the refresh has answered it
      mine = std::move(it->done);
      waiters_.erase(it);
      info = last_;
    }
    mine(std::move(info), false);
  });
}

void PhoneInfoCache::finish(const Refresh& r) {
  std::vector<Waiter> all;
  Info answer;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A refresh without a summary answers with an empty `ToolSummary` but leaves `last_.summary`
    // unchanged.
    answer.summary = r.summary.value_or(ToolSummary{});
    answer.device = r.device;
    if (r.summary) last_.summary = *r.summary;
    last_.device = r.device;
    refreshing_ = false;
    all.swap(waiters_);
  }
  for (Waiter& w : all) w.done(answer, true);
}

size_t PhoneInfoCache::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

PhoneInfoCache::Info PhoneInfoCache::last() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_;
}

}  // namespace quillor
