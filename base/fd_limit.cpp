/*
 * Reads and raises RLIMIT_NOFILE and reports both values as int64_t.
 */
#include "base/fd_limit.h"

#include <sys/resource.h>

#include <limits>

namespace quillor {
namespace {

// RLIM_INFINITY, and any value above INT64_MAX, both become INT64_MAX.
int64_t limitValue(rlim_t v) {
  if (v == RLIM_INFINITY || v > static_cast<rlim_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(v);
}

}  // namespace

DescriptorLimit descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  return {limitValue(rl.rlim_cur), limitValue(rl.rlim_max)};
}

DescriptorLimit raiseDescriptorLimit() {
  rlimit rl{};
  // Raises only when soft is below hard. A setrlimit failure is ignored, and the re-read returns
  // what is in force.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return descriptorLimit();
}

}  // namespace quillor
