/*
 * Tests ConfigFileLock: the lock file is created owner-only, a second holder in another thread
 * waits until the first is destroyed, and a lock in a missing folder stays unheld with the
 * system's reason.
 */
#include "common/config_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quillor {
namespace {

// Makes a fresh folder under /tmp, or returns "" if mkdtemp fails, which the test asserts against.
std::string tempDir() {
  char tmpl[] = "/tmp/quillor-lock-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d != nullptr ? d : "";
}

TEST(ConfigFileLock, ExcludesASecondHolderUntilReleased) {
  const std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/config.json.lock";
  std::atomic<bool> secondHeld{false};
  std::thread second;
  {
    ConfigFileLock first(path);
    ASSERT_TRUE(first.held()) << first.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This constructor blocks in flock while first is held; the 50 ms sleep leaves it time to take
    // the lock if exclusion did not work.
    second = std::thread([&] {
      ConfigFileLock l(path);
      secondHeld = l.held();
    });
    // The second holder cannot get in while the first holds the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondHeld.load());
  }
  // Leaving the scope destroyed first and released the lock, so the thread can finish.
  second.join();
  EXPECT_TRUE(secondHeld.load());
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(ConfigFileLock, MissingFolderLeavesItUnheldWithAReason) {
  ConfigFileLock l("/nonexistent-folder-for-lock/config.json.lock");
  EXPECT_FALSE(l.held());
  // The reason comes from strerror of ENOENT, which contains "such file".
  EXPECT_NE(l.error().find("such file"), std::string::npos) << l.error();
}

}  // namespace
}  // namespace quillor
