#include "base/malloc_tuning.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>

namespace quillor {
namespace {

constexpr int kKeptMmapThreshold = 32 << 20;
constexpr int kKeptTrimThreshold = 64 << 20;

std::mutex mu;
bool keeping = false;  // keepLargeBuffers was called; guarded by mu
int scopes = 0;        // live LargeBufferScopes; guarded by mu

// Sets the thresholds for the current number of scopes; mu held, so that
// calls never interleave. Other threads read the thresholds as they
// allocate and free, each read seeing the old value or the new one: either
// is a valid setting, and only where the memory goes differs.
void apply() {
  if (!keeping) return;
  const int large = static_cast<int>(kLargeBufferBytes);
  ::mallopt(M_MMAP_THRESHOLD, scopes > 0 ? large : kKeptMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, scopes > 0 ? static_cast<int>(kFreedEndBytes) : kKeptTrimThreshold);
}

}  // namespace

void keepLargeBuffers() {
  std::lock_guard<std::mutex> g(mu);
  keeping = true;
  apply();
}

void returnFreeMemory() { ::malloc_trim(0); }

BurstEnd::BurstEnd(int least) : least_(std::max(1, least)) {}

bool BurstEnd::ended(int count) {
  highest_ = std::max(highest_, count);
  if (highest_ < least_ || count > highest_ / 4) return false;
  highest_ = count;
  return true;
}

LargeBufferScope::LargeBufferScope() {
  std::lock_guard<std::mutex> g(mu);
  if (++scopes == 1) apply();
}

LargeBufferScope::~LargeBufferScope() { end(); }

void LargeBufferScope::end() {
  if (!active_) return;
  active_ = false;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(mu);
    last = --scopes == 0;
    if (last) apply();
  }
  if (last) returnFreeMemory();
}

BurstMemory::BurstMemory(int least, std::chrono::steady_clock::duration quiet)
    : least_(std::max(1, least)), quiet_(quiet), end_(least) {}

bool BurstMemory::update(int count, TimePoint now) {
  if (count >= least_) {
    if (!scope_) scope_.emplace();
    below_.reset();
  } else if (scope_ && !below_) {
    below_ = now;
  }
  const bool ended = end_.ended(count);
  if (scope_ && (count <= least_ / 4 || (count < least_ && now - *below_ >= quiet_))) {
    // Over: the scope's end hands the memory back.
    scope_.reset();
    below_.reset();
    return true;
  }
  if (ended) returnFreeMemory();
  return ended;
}

int LargeBufferScope::active() {
  std::lock_guard<std::mutex> g(mu);
  return scopes;
}

}  // namespace quillor
