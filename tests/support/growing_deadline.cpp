/*
 * Retries `attempt` with a deadline that doubles after each failure, until it succeeds or doubling
 * would pass `limit`.
 */
#include "tests/support/growing_deadline.h"

namespace quillor::testing {

Context::Duration withGrowingDeadline(Context::Duration first, Context::Duration limit,
                                      const std::function<bool(Context::Duration)>& attempt) {
  Context::Duration d = first;
  while (!attempt(d) && d * 2 <= limit) d *= 2;
  return d;
}

}  // namespace quillor::testing
