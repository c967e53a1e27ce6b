// Allocator settings for a process that handles phone replies of several MB
// (screenshots as base64), and the hand-back of memory after a burst or a
// large piece of work.
//
// malloc gives threads that allocate at the same time heaps of their own
// (arenas). returnFreeMemory reaches the free pieces between those in use in
// every heap, but of the free memory at a heap's end only the first heap's:
// the end of any other heap goes back only as memory is freed into it while
// the trim threshold is below that end's size, and keepLargeBuffers sets it
// far above. So work that many threads share, such as a flood of
// connections, holds a LargeBufferScope while it lasts (BurstMemory), and
// the ends of their heaps go back as they free.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quillor {

/// Lets malloc keep and reuse large buffers instead of mapping fresh pages
/// for every reply and handing them back afterwards: on some machines
/// touching new memory costs more than converting the reply. Call once at
/// start, before threads exist.
void keepLargeBuffers();

/// Gives the free memory that malloc keeps (in every thread's arena) back to
/// the system. For the end of a burst that will not come back soon, such as
/// a drained backlog of jobs: keepLargeBuffers makes malloc hold on to it.
/// Thread-safe.
void returnFreeMemory();

/// Tells when a burst of things held at once (connections, say) is over, so
/// that the memory they used can go back (returnFreeMemory): a burst is
/// `least` or more at once, and it is over when the count has fallen to a
/// quarter of its highest since the last burst ended. A count that falls
/// slowly ends a large burst in a few steps (at a quarter of the highest,
/// and again at a quarter of that while it is still a burst), so memory
/// freed on the way down goes back too. Not thread-safe: its owner feeds
/// it from one thread or under its own lock.
class BurstEnd {
 public:
  explicit BurstEnd(int least);
  /// Takes the count held now; true when it ends a burst.
  bool ended(int count);

 private:
  const int least_;
  int highest_ = 0;  // since the last burst ended
};

/// From this size on a buffer counts as large (LargeBufferScope).
inline constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;
/// Free memory at the end of a thread's heap that stays there while a
/// LargeBufferScope is alive (malloc's own default): each thread that ever
/// allocated keeps this much at most.
inline constexpr std::size_t kFreedEndBytes = std::size_t{128} << 10;

/// While one of these is alive, large buffers are not kept: each buffer of
/// kLargeBufferBytes or more is mapped on its own and unmapped when freed,
/// and freed memory at the end of a thread's heap goes back at once (all but
/// kFreedEndBytes of it). The last one to go restores what keepLargeBuffers
/// set and hands back what malloc still keeps (returnFreeMemory). Hold one
/// while a large piece of work is handled, such as a job that carries a
/// photo of many megabytes: its buffers then leave nothing behind, and the
/// copies that pass through several threads do not each stay in their
/// thread's heap. Work beside it pays for fresh pages meanwhile.
/// Thread-safe; movable.
class LargeBufferScope {
 public:
  LargeBufferScope();
  ~LargeBufferScope();
  LargeBufferScope(LargeBufferScope&& o) noexcept : active_(o.active_) { o.active_ = false; }
  LargeBufferScope& operator=(LargeBufferScope&& o) noexcept {
    if (this != &o) {
      end();
      active_ = o.active_;
      o.active_ = false;
    }
    return *this;
  }
  LargeBufferScope(const LargeBufferScope&) = delete;
  LargeBufferScope& operator=(const LargeBufferScope&) = delete;

  /// How many are alive (for tests).
  static int active();

 private:
  void end();

  bool active_ = true;
};

/// Hands back the memory that a burst of things held at once (connections,
/// say) used, fed with the count held now and then. A burst begins when
/// `least` or more are held at once. While it lasts it holds a
/// LargeBufferScope, so that the memory its threads free at the ends of
/// their heaps goes back as they free it; at each of its ends (BurstEnd)
/// what malloc still keeps goes back too (returnFreeMemory). It is over,
/// and the scope ends (handing back the rest), once the count has fallen to
/// a quarter of `least`, or has stayed below `least` for `quiet`: wherever
/// the count settles after a burst, the scope does not stay. Not
/// thread-safe: its owner feeds it from one thread or under its own lock.
class BurstMemory {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  BurstMemory(int least, std::chrono::steady_clock::duration quiet);
  /// Takes the count held at `now`; true when it handed memory back.
  bool update(int count, TimePoint now);
  /// Whether a burst is under way (a LargeBufferScope is held).
  bool lasting() const { return scope_.has_value(); }

 private:
  const int least_;
  const std::chrono::steady_clock::duration quiet_;
  BurstEnd end_;
  std::optional<LargeBufferScope> scope_;
  std::optional<TimePoint> below_;  // since when the count has been below least_
};

}  // namespace quillor
