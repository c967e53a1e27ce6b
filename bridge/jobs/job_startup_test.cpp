/*
 * Runs openJobStorage against a temporary HOME and a fake clock. seed writes records straight into
 * the store folder before HOME is set. Each test then checks which records were failed or removed,
 * which log lines appeared, and which members stayed empty when folders could not be made.
 */
#include "bridge/jobs/job_startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

class JobStartupTest : public ::testing::Test {
 protected:
  void SetUp() override { seqCounter.store(0); }

  // Must match the store folder openJobStorage derives from HOME, or seeded records would land
  // where the store never looks.
  std::string storeDir() { return home.path() + "/Library/Application Support/QUILLOR/jobs"; }

  // Opens its own store on each call and stamps created_at as the fake wall time minus age, so
  // ages are exact.
  void seed(const std::string& id, std::string_view status, std::string_view delivery,
            std::chrono::system_clock::duration age) {
    auto s = NewJobStore(storeDir(), clock);
    ASSERT_TRUE(s.has_value());
    JobRecord r;
    r.job_id = id;
    r.status = std::string(status);
    r.delivery_state = std::string(delivery);
    r.created_at = jobTimestamp(clock.wallNow() - age);
    ASSERT_TRUE((*s)->Create(r).has_value());
  }

  TempDir home;
  FakeClock clock;
  std::shared_ptr<bridge> b = newBridge("http://127.0.0.1:9", "", clock);
};

TEST_F(JobStartupTest, OpensBothAndCleansUp) {
  // Both running jobs are failed whatever their age; of the acked ones, only the 8-day job is past
  // the 7-day cut.
  seed("j-stale", "running", "pending", 20min);
  seed("j-young", "running", "pending", 5min);
  seed("j-old-acked", "completed", "acked", 8 * 24h);
  seed("j-recent-acked", "completed", "acked", 1h);
  // HOME is set only now; seed uses the explicit path and needs no HOME.
  ScopedEnv env("HOME", home.path());
  LogCapture logs;
  JobStorage s = openJobStorage(clock);
  ASSERT_TRUE(s.store);
  ASSERT_TRUE(s.logger);
  EXPECT_EQ(s.logger->path(), home.path() + "/Library/Logs/QUILLOR/jobs.log");
  // No process runs a job any more at start, however young it is.
  EXPECT_EQ(logs.count("[link] Marked 2 stale running jobs as failed on startup"), 1);
  EXPECT_EQ(logs.count("[link] Cleaned up 1 old acked jobs on startup"), 1);
  EXPECT_EQ(s.store->Get("j-stale")->status, "failed");
  EXPECT_EQ(s.store->Get("j-young")->status, "failed");
  // A job failed at start-up gets the error code "stale".
  EXPECT_EQ(s.store->Get("j-young")->error_code, "stale");
  EXPECT_FALSE(s.store->Get("j-old-acked").has_value());
  EXPECT_TRUE(s.store->Get("j-recent-acked").has_value());
  EXPECT_EQ(logs.count("(non-fatal)"), 0);
}

TEST_F(JobStartupTest, NothingToCleanLogsNothing) {
  ScopedEnv env("HOME", home.path());
  LogCapture logs;
  JobStorage s = openJobStorage(clock);
  ASSERT_TRUE(s.store);
  EXPECT_EQ(logs.count("[link] Marked"), 0);
  EXPECT_EQ(logs.count("[link] Cleaned up"), 0);
  EXPECT_EQ(currentSeq(), 0) << "the first envelope still takes 1";
}

TEST_F(JobStartupTest, FailuresAreNotFatal) {
  // The store's folder is taken by a file: the log opens, the store does not.
  std::filesystem::create_directories(home.path() + "/Library/Application Support/QUILLOR");
  // A plain file where the folder should be makes the store's mkdir fail, while the log folder
  // still opens.
  testing::writeFile(storeDir(), "not a folder");
  {
    ScopedEnv env("HOME", home.path());
    LogCapture logs;
    JobStorage s = openJobStorage(clock);
    EXPECT_TRUE(s.logger);
    EXPECT_FALSE(s.store);
    EXPECT_EQ(logs.count("[link] Job store init failed (non-fatal): mkdir " + storeDir() + ": "), 1)
        << logs.text();
  }
  // Without a home folder neither opens.
  ScopedEnv env("HOME", std::nullopt);
  LogCapture logs;
  JobStorage o = openJobStorage(clock);
  EXPECT_FALSE(o.logger);
  EXPECT_FALSE(o.store);
  EXPECT_EQ(logs.count("[link] Job logger init failed (non-fatal): home dir: "), 1) << logs.text();
  EXPECT_EQ(logs.count("[link] Job store dir failed (non-fatal): home dir: "), 1);
  EXPECT_EQ(logs.count("[link] Job store init failed (non-fatal): mkdir : "), 1) << logs.text();
}

}  // namespace
}  // namespace quillor
