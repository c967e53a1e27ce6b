// The start-up step that opens the job trace log and the job store.
//
// Neither is required: a failure is logged "(non-fatal)" and leaves the
// part empty, and the daemon runs on without jobs.
#pragma once

#include <memory>

#include "base/clock.h"

namespace quillor {

class JobStore;
class JobLogger;

/// The job store and the job trace log; each empty when it could not be
/// opened.
struct JobStorage {
  std::shared_ptr<JobStore> store;
  std::shared_ptr<JobLogger> logger;
  /// Why the store could not be opened ("job store: ..."), for the job
  /// channel's status; empty when it was, or when it has no folder.
  std::string storeProblem;
};

/// Opens the trace log and the store (default folders under $HOME), then
/// fails the jobs an earlier process left running or accepted (the
/// singleton lock means none of them is still at work) and removes
/// acknowledged jobs older than 7 days.
JobStorage openJobStorage(Clock& clock = Clock::real());

}  // namespace quillor
