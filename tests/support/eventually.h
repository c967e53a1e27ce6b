// eventually: waits for a condition that other threads or processes bring
// about, looking every few milliseconds, with a generous safety limit
// rather than a bound on how fast the machine is.
#pragma once

#include <chrono>
#include <thread>

namespace quillor::testing {

/// True as soon as `done()` is; false when it is still false after `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quillor::testing
