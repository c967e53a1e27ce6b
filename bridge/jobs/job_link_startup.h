// The start-up step that switches the job protocol on: the WebSocket link,
// the executor behind it and the retry loop.
#pragma once

#include <memory>

#include "base/context.h"
#include "bridge/jobs/job_executor.h"
#include "bridge/jobs/job_startup.h"

namespace quillor {

class bridge;
class WSClient;

/// The running job protocol: the WebSocket link and its executor.
struct JobProtocol {
  std::shared_ptr<WSClient> link;
  std::shared_ptr<JobExecutor> executor;
};

/// When the job store and the trace log of `storage` are both open: creates
/// the link (with the phone's Authorization value) and the executor with
/// `engines`, hands every envelope the link reads to the executor, records
/// each connection's start in the store (JobStore::NoteLinkStart), makes the
/// connection check and the outbox poller see the link, has the job
/// channel's status say why the store takes no change when it does not
/// (JobStore::problem), starts the link and the retry loop on tasks of their
/// own under `root`, and turns on job-protocol mode when QUILLOR_JOB_PROTOCOL
/// is exactly "1". Returns both. Otherwise returns neither, and the status
/// says why the store could not be opened (JobStorage::storeProblem). Run
/// before the outbox poller starts.
JobProtocol startJobProtocol(const std::shared_ptr<bridge>& b, const Context::Ptr& root,
                             const JobStorage& storage, Engines engines);

}  // namespace quillor
