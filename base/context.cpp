#include "base/context.h"

#include <map>
#include <utility>

namespace quillor {
namespace {

// One thread for all deadlines: it ends each context when its time comes.
// A context that is destroyed first takes its entry out, so short-lived
// contexts with long deadlines (every HTTP request has one) hold no memory
// after they are gone. The timer is never destroyed, so contexts may end
// during static destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  /// Registers `ctx` to end at `at`; returns the key for remove().
  uint64_t add(Context::TimePoint at, std::weak_ptr<Context> ctx) {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    uint64_t id = nextId_++;
    entries_.emplace(Key{at, id}, std::move(ctx));
    // Wake the thread only when it would sleep past this deadline. Entries
    // removed before their time do not wake it either: it finds them gone
    // when it wakes. So a request that makes and drops a short-lived context
    // costs no thread switch.
    if (at < sleepsUntil_) {
      sleepsUntil_ = at;
      cv_.notify_one();
    }
    return id;
  }

  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_.size();
  }

  void remove(Context::TimePoint at, uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Context::TimePoint, uint64_t>;

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        sleepsUntil_ = Context::TimePoint::max();
        cv_.wait(lk);
        sleepsUntil_ = Context::TimePoint::min();
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while the lock is released.
      const Context::TimePoint at = first->first.first;
      if (Context::SteadyClock::now() < at) {
        sleepsUntil_ = at;
        cv_.wait_until(lk, at);
        sleepsUntil_ = Context::TimePoint::min();
        continue;
      }
      auto ctx = first->second.lock();
      entries_.erase(first);
      if (ctx) {
        lk.unlock();
        ctx->finish(kDeadlineExceeded);
        ctx.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  // When the thread wakes by itself; min() while it is not waiting (it looks
  // at the entries again before it waits).
  Context::TimePoint sleepsUntil_ = Context::TimePoint::max();
  uint64_t nextId_ = 1;
  std::map<Key, std::weak_ptr<Context>> entries_;
};

}  // namespace

size_t Context::pendingDeadlines() { return DeadlineTimer::instance().size(); }

Context::Context(Private, Ptr parent, std::optional<TimePoint> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (timerKey_ != 0) DeadlineTimer::instance().remove(*deadline_, timerKey_);
  if (parent_ && parentCallback_ != 0) parent_->removeCallback(parentCallback_);
}

Context::Ptr Context::background() {
  static Ptr bg = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
  return bg;
}

Context::Ptr Context::withCancel(const Ptr& parent) { return makeChild(parent, std::nullopt); }

Context::Ptr Context::withTimeout(const Ptr& parent, Duration d) {
  return withDeadline(parent, SteadyClock::now() + d);
}

Context::Ptr Context::withDeadline(const Ptr& parent, TimePoint t) {
  if (parent && parent->deadline_ && *parent->deadline_ < t) t = *parent->deadline_;
  return makeChild(parent, t);
}

Context::Ptr Context::makeChild(const Ptr& parent, std::optional<TimePoint> deadline) {
  Ptr p = parent ? parent : background();
  auto child = std::make_shared<Context>(Private{}, p, deadline);
  std::weak_ptr<Context> weak = child;
  // When the parent has already ended this runs at once and ends the child.
  child->parentCallback_ = p->onCancel([weak, p = p.get()] {
    if (auto c = weak.lock()) {
      auto e = p->err();
      c->finish(e && e->is(kDeadlineExceeded) ? kDeadlineExceeded : kCanceled);
    }
  });
  if (deadline) {
    if (SteadyClock::now() >= *deadline) {
      child->finish(kDeadlineExceeded);
    } else {
      child->timerKey_ = DeadlineTimer::instance().add(*deadline, weak);
    }
  }
  return child;
}

void Context::cancel() { finish(kCanceled); }

void Context::finish(const ErrorKind& kind) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ended_ != nullptr) return;
    ended_ = &kind;
    callbacks.swap(callbacks_);
    runningCallbacks_ = true;
    callbackThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> g(mu_);
    runningCallbacks_ = false;
  }
  cv_.notify_all();
}

bool Context::done() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_ != nullptr;
}

std::optional<Error> Context::err() const {
  std::lock_guard<std::mutex> g(mu_);
  if (ended_ == nullptr) return std::nullopt;
  return Error::of(*ended_);
}

uint64_t Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ended_ == nullptr) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(uint64_t id) {
  std::unique_lock<std::mutex> lk(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by finish(): wait until the callbacks have run, unless we
  // are being called from one of them.
  if (runningCallbacks_ && callbackThread_ != std::this_thread::get_id()) {
    cv_.wait(lk, [&] { return !runningCallbacks_; });
  }
}

void Context::wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return ended_ != nullptr; });
}

bool Context::waitFor(Duration d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return ended_ != nullptr; });
}

bool sleepFor(const Context::Ptr& ctx, Context::Duration d) { return !ctx->waitFor(d); }

}  // namespace quillor
