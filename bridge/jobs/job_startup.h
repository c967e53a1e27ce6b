// The start-up step that opens the job trace log and the job store.
//
// Neither is required: a failure is logged "(non-fatal)" and leaves the
// bridge's field empty, and the daemon runs on without jobs.
#pragma once

#include "bridge/base/clock.h"

namespace quillor {

class bridge;

/// Opens the trace log into b.jobLogger and the store into b.jobStore
/// (default folders under $HOME), then fails the jobs an earlier process left
/// running or accepted (the singleton lock means none of them is still at
/// work) and removes acknowledged jobs older than 7 days. Run before any task
/// reads the fields.
void openJobStorage(bridge& b, Clock& clock = Clock::real());

}  // namespace quillor
