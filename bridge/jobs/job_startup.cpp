/*
 * Opens the job trace log and the job store at start-up, logging each failure as non-fatal and
 * leaving that member of JobStorage empty. Once the store is open, it fails stale running jobs and
 * prunes old acknowledged ones, logging a count only when it is nonzero.
 */
#include "bridge/jobs/job_startup.h"

#include <chrono>
#include <string>

#include "base/log.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_store.h"

namespace quillor {

// The steps run in a fixed order: logger, store folder, store, and then the two clean-ups, which
// need the open store.
JobStorage openJobStorage(Clock& clock) {
  using namespace std::chrono_literals;
  JobStorage out;
  if (auto logger = NewJobLogger(clock); logger) {
    out.logger = *logger;
  } else {
    QLOG("[link] Job logger init failed (non-fatal): {}", logger.error());
  }

  std::string dir;
  if (auto d = DefaultJobStoreDir(); d) {
    dir = *d;
  } else {
    QLOG("[link] Job store dir failed (non-fatal): {}", d.error());
  }
  // When the folder lookup failed, dir is still empty and NewJobStore is called with it anyway, so
  // its own failure is logged too.
  auto store = NewJobStore(dir, clock);
  if (!store) {
    QLOG("[link] Job store init failed (non-fatal): {}", store.error());
    // Another process that holds the folder, above all, is the user's to
    // know of.
    if (!dir.empty()) out.storeProblem = "job store: " + store.error().message();
    return out;
  }
  out.store = *store;
  if (int n = out.store->FailStaleRunning(); n > 0) {
    QLOG("[link] Marked {} stale running jobs as failed on startup", n);
  }
  // 7 * 24h is 168 hours; only acknowledged jobs past that age are removed.
  if (int n = out.store->Cleanup(7 * 24h); n > 0) {
    QLOG("[link] Cleaned up {} old acked jobs on startup", n);
  }
  return out;
}

}  // namespace quillor
