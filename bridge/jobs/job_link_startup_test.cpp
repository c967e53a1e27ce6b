#include "bridge/jobs/job_link_startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/job_startup.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "tests/support/crash_file_ops.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_env.h"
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

// The job channel's status says why while the store takes no change (its
// journal's sync failed, and no new journal can be begun yet), and nothing
// once the store's retry thread has begun one; a store that could not be
// opened (its folder held by another) is named too.
TEST(JobLinkStartup, TheStatusSaysWhyTheStoreTakesNoChangeOrCouldNotBeOpened) {
  using testing::CrashFileOps;
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path());
  const std::string jobs = DefaultJobStoreDir().value();
  ASSERT_TRUE(std::filesystem::create_directories(jobs));
  CrashFileOps ops(jobs);
  FakeClock clock(false);
  JobStorage storage;
  storage.store = NewJobStore(jobs, clock, ops).value();
  storage.logger = NewJobLoggerIn(dir.file("logs")).value();
  auto b = newBridge("http://127.0.0.1:1", "");
  Context::Ptr root = Context::withCancel(Context::background());
  JobProtocol started = startJobProtocol(b, root, storage, Engines{});
  ASSERT_TRUE(started.link && started.executor);
  EXPECT_EQ(b->jobChannelProblem(), "");

  ops.fault = [](const CrashFileOps::Call& c) {
    if (c.op == CrashFileOps::Op::kSync) return CrashFileOps::Fault{.err = EIO};
    if (c.op == CrashFileOps::Op::kCreate) return CrashFileOps::Fault{.err = ENOSPC};
    return CrashFileOps::Fault{};
  };
  JobRecord r;
  r.job_id = NewJobID();
  EXPECT_FALSE(storage.store->Create(r));
  EXPECT_EQ(b->jobChannelProblem(),
            "job store cannot write: journal not synced: input/output error");
  ops.fault = nullptr;
  ASSERT_TRUE(clock.advanceWhenSleeping(kStoreRetryInterval));
  ASSERT_TRUE(testing::eventually([&] { return b->jobChannelProblem().empty(); }));
  EXPECT_TRUE(storage.store->Get(r.job_id)) << "the job told failed is there, whole";

  // A second opening of the folder: no job channel, and the status says why.
  JobStorage second = openJobStorage();
  EXPECT_FALSE(second.store);
  auto b2 = newBridge("http://127.0.0.1:1", "");
  EXPECT_FALSE(startJobProtocol(b2, root, second, Engines{}).link);
  ASSERT_TRUE(b2->jobChannelProblem);
  EXPECT_EQ(b2->jobChannelProblem(),
            fmt::format("job store: open journal: lock {}/LOCK: the folder is in use: this "
                        "process ({}) has it open",
                        jobs, ::getpid()));

  started = {};
  root->cancel();
  ASSERT_TRUE(testing::eventually([&] { return b.use_count() == 1; }));
  storage.store->Close();
}

}  // namespace
}  // namespace quillor
