#include "bridge/jobs/job_startup.h"

#include <chrono>
#include <string>

#include "bridge/base/log.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"

namespace quillor {

void openJobStorage(bridge& b, Clock& clock) {
  using namespace std::chrono_literals;
  if (auto logger = NewJobLogger(clock); logger) {
    b.jobLogger = *logger;
  } else {
    QLOG("[link] Job logger init failed (non-fatal): {}", logger.error());
  }

  std::string dir;
  if (auto d = DefaultJobStoreDir(); d) {
    dir = *d;
  } else {
    QLOG("[link] Job store dir failed (non-fatal): {}", d.error());
  }
  auto store = NewJobStore(dir, clock);
  if (!store) {
    QLOG("[link] Job store init failed (non-fatal): {}", store.error());
    return;
  }
  b.jobStore = *store;
  if (int n = b.jobStore->FailStaleRunning(); n > 0) {
    QLOG("[link] Marked {} stale running jobs as failed on startup", n);
  }
  if (int n = b.jobStore->Cleanup(7 * 24h); n > 0) {
    QLOG("[link] Cleaned up {} old acked jobs on startup", n);
  }
}

}  // namespace quillor
