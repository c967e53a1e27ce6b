#include "bridge/jobs/job_link_startup.h"

#include <gtest/gtest.h>

#include <memory>

#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

// At the end of the process the link's task ends with the root context while
// a job may still be sending and the bridge may still ask about the channel:
// neither reaches a link that is gone (the sanitized build reports it if so).
TEST(JobLinkStartup, TheChannelIsAskedAndSentOnSafelyAfterTheLinksTaskHasEnded) {
  testing::TempDir dir;
  JobStorage storage;
  storage.store = NewJobStore(dir.file("jobs")).value();
  storage.logger = NewJobLoggerIn(dir.file("logs")).value();
  auto b = newBridge("http://127.0.0.1:1", "");
  Context::Ptr root = Context::withCancel(Context::background());

  JobProtocol started = startJobProtocol(b, root, storage, Engines{});
  ASSERT_TRUE(started.link && started.executor);
  const std::shared_ptr<JobExecutor> exec = started.executor;
  started = {};
  root->cancel();
  // Both tasks hold the bridge until they have ended: wait for that, so the
  // checks below always run after the link's task, however busy the machine.
  ASSERT_TRUE(testing::eventually([&] { return b.use_count() == 1; }))
      << "the link's task and the retry loop end with the root context";

  EXPECT_FALSE(b->wsConnected());
  EXPECT_EQ(b->jobChannelProblem(), "");
  JobEnvelope env;
  env.type = kMsgJobResult;
  EXPECT_FALSE(exec->send(env)) << "nothing goes out on a link that has stopped";
  storage.store->Close();
}

}  // namespace
}  // namespace quillor
