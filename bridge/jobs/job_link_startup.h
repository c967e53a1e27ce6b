// The start-up step that switches the job protocol on: the WebSocket link,
// the executor behind it and the retry loop.
#pragma once

#include <memory>

#include "bridge/base/context.h"
#include "bridge/jobs/job_executor.h"

namespace quillor {

class bridge;

/// When the job store and the trace log are both open: creates the link
/// (with the phone's Authorization value) and the executor with `engines`,
/// stores both in the bridge, hands every envelope the link reads to the
/// executor, makes the connection check and the outbox poller see the link,
/// starts the link and the retry loop on tasks of their own under `root`,
/// and turns on job-protocol mode when QUILLOR_JOB_PROTOCOL is exactly "1".
/// Does nothing otherwise. Run before the outbox poller starts.
void startJobProtocol(const std::shared_ptr<bridge>& b, const Context::Ptr& root,
                      JobEngines engines);

}  // namespace quillor
