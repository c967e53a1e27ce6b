/*
 * Carries one sampling request from a requester thread to a long-polling client and back.
 * requestSampling registers a relay with the bridge, pushes it onto the bridge's queue, then
 * blocks in take until offer fills the relay's slot or the wait ends. It then unregisters the
 * relay and decodes the answer. SamplingRelayQueue hands each relay straight to a parked poller
 * callback, or buffers it up to capacity.
 */
#include "bridge/link/sampling_relay.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"
#include "bridge/link/bridge.h"

namespace quillor {

namespace json = boost::json;

bool samplingRelay::offer(std::string doc) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The first answer wins; a repeated respond returns false and cannot overwrite it.
    if (answer_) return false;
    answer_ = std::move(doc);
  }
  cv_.notify_all();
  return true;
}

std::optional<std::string> samplingRelay::take(const Context::Ptr& ctx, Context::Duration timeout) {
  if (!waitCondition(
          ctx, mu_, cv_, [&] { return answer_.has_value(); }, timeout)) {
    return std::nullopt;
  }
  // The slot is emptied on taking, so a second take waits for a new offer.
  std::lock_guard<std::mutex> g(mu_);
  std::optional<std::string> out = std::move(answer_);
  answer_.reset();
  return out;
}

bool SamplingRelayQueue::tryPush(std::shared_ptr<samplingRelay> r) {
  Give give;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A poller whose wait has just ended is left to its own wake-up, which
    // is on its way; the relay goes to one that can still take it.
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [](const Waiter& w) { return !w.wait->done(); });
    if (it == waiters_.end()) {
      // With no live poller and a full buffer, the caller gets false and must unregister the relay
      // itself.
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(r));
      return true;
    }
    give = std::move(it->give);
    waiters_.erase(it);
  }
  // The callback runs outside the lock, so it can call back into this queue without deadlocking on
  // the non-recursive mutex.
  give(std::move(r));
  return true;
}

void SamplingRelayQueue::popOrWait(const Context::Ptr& wait, Give give) {
  uint64_t id = 0;
  {
    std::unique_lock<std::mutex> g(mu_);
    if (!items_.empty()) {
      std::shared_ptr<samplingRelay> r = std::move(items_.front());
      items_.pop_front();
      g.unlock();
      return give(std::move(r));
    }
    // The id lets the cancel callback find its own entry even after other waiters were removed.
    id = nextId_++;
    waiters_.push_back({id, wait, std::move(give)});
  }
  // Runs at once when the wait has already ended.
  wait->onCancel([this, id] {
    Give mine;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = std::find_if(waiters_.begin(), waiters_.end(),
                             [id](const Waiter& w) { return w.id == id; });
      if (it == waiters_.end()) return;  // a push has served it
      mine = std::move(it->give);
      waiters_.erase(it);
    }
    // Null tells the poller that its wait ended without a relay.
    mine(nullptr);
  });
}

size_t SamplingRelayQueue::size() {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

size_t SamplingRelayQueue::waiting() {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

namespace {

Result<samplingAnswer> decodeAnswer(const std::string& doc) {
  auto v = parseJson(doc);
  if (!v) return fail(v.error().wrap("decode sampling result"));
  json::value result, error;
  JsonDecoder d(*v);
  d.field("result", result).field("error", error);
  if (!d.ok()) return fail(d.error().wrap("decode sampling result"));
  if (!error.is_null()) {
    int64_t code = 0;
    std::string message;
    JsonDecoder e(error);
    e.field("code", code).field("message", message);
    if (!e.ok()) return fail(e.error().wrap("decode sampling error"));
    // A non-null error member wins over any result; code 5 with message "busy" gives "sampling
    // error 5: busy".
    return failf("sampling error {}: {}", code, message);
  }
  if (!result.is_object()) return fail("decode sampling result: no result");
  samplingAnswer a;
  JsonDecoder r(result);
  r.field("role", a.role).field("model", a.model).object("content", [&](JsonDecoder& c) {
    c.field("type", a.contentType).field("text", a.text);
  });
  if (!r.ok()) return fail(r.error().wrap("decode sampling result"));
  return a;
}

}  // namespace

Result<samplingAnswer> requestSampling(bridge& b, const Context::Ptr& ctx, RawJson params,
                                       Context::Duration wait) {
  auto relay =
      std::make_shared<samplingRelay>(newUUID(), std::string(kSamplingMethod), std::move(params));
  b.holdSamplingRelay(relay);
  // This runs on every exit path, so the bridge's table never keeps a finished relay.
  auto forget = [&] { b.dropSamplingRelay(relay->ID); };
  if (!b.samplingRelayCh.tryPush(relay)) {
    forget();
    return fail(Error::of(kSamplingQueueFull));
  }
  std::optional<std::string> doc = relay->take(ctx, wait);
  // The relay is unregistered before decoding, so a late respond finds no relay.
  forget();
  if (!doc) {
    // A context error is reported before a timeout, so cancellation stays distinguishable.
    if (auto err = ctx->err()) return fail(*err);
    return fail(Error::of(kSamplingTimeout));
  }
  return decodeAnswer(*doc);
}

}  // namespace quillor
