// Deadlines that a busy machine can meet, for tests of what happens when a
// deadline passes while a real process (a shell script standing in for a
// tool) must first get something done inside it, such as starting a child
// of its own. The deadline starts short, so the test is fast on an idle
// machine, and doubles each time the process did not get that far before
// it, so a busy machine makes the test slower but never fails it.
#pragma once

#include <functional>

#include "base/context.h"

namespace quillor::testing {

/// Calls `attempt(d)` with d = `first`, then twice the previous d, while it
/// returns false and d stays within `limit`. Returns the d of the attempt
/// that returned true, or the last d tried (the test's assertions then show
/// what went wrong).
Context::Duration withGrowingDeadline(Context::Duration first, Context::Duration limit,
                                      const std::function<bool(Context::Duration)>& attempt);

}  // namespace quillor::testing
