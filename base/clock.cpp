/*
 * Supplies the production Clock, which reads the standard steady and system clocks and sleeps
 * through sleepFor, ending early with the Context.
 */
#include "base/clock.h"

namespace quillor {
namespace {

class RealClock : public Clock {
 public:
  Steady::time_point now() override { return Steady::now(); }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  bool sleep(const Context::Ptr& ctx, Duration d) override { return sleepFor(ctx, d); }
};

}  // namespace

Clock& Clock::real() {
  // Never deleted, so the clock outlives static destruction.
  static RealClock* c = new RealClock();
  return *c;
}

}  // namespace quillor
