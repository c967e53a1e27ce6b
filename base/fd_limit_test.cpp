#include "base/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace quillor {
namespace {

TEST(DescriptorLimit, RaiseLiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A low soft limit under a higher hard one, as a shell hands it down.
  rlimit low = saved;
  low.rlim_max = std::min<rlim_t>(saved.rlim_max, 4096);
  low.rlim_cur = low.rlim_max / 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(descriptorLimit().soft, static_cast<int64_t>(low.rlim_cur));

  DescriptorLimit raised = raiseDescriptorLimit();
  EXPECT_EQ(raised.soft, static_cast<int64_t>(low.rlim_max));
  EXPECT_EQ(raised.hard, static_cast<int64_t>(low.rlim_max));
  // Already at the hard limit: nothing changes.
  EXPECT_EQ(raiseDescriptorLimit().soft, raised.soft);

  // Lowering the hard limit needs no privilege; raising it back does
  // (the tests run as root).
  (void)::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace quillor
