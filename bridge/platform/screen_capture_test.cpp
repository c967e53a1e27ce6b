/*
 * Tests how the capture program is chosen and what environment it gets. Helper choice is checked
 * against temporary folders, executableDir against the test binary itself, and the environment
 * filter against variables set only for each ScopedEnv's lifetime.
 */
#include "bridge/platform/screen_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::ScopedEnv;

using ::testing::ElementsAre;
using testing::TempDir;

TEST(ScreenCaptureProgram, PrefersTheHelperBesideTheExecutable) {
  TempDir dir;
  // Nothing there, a plain file, a folder of that name: the system program.
  EXPECT_EQ(screenCaptureProgramIn(dir.path()), "screencapture");
  EXPECT_EQ(screenCaptureProgramIn(""), "screencapture");
  // Mode 0644 makes a helper that exists but is not executable, so the system name must still win.
  testing::writeFile(dir.file("quillor-screencapture"), "#!/bin/sh\n", 0644);
  EXPECT_EQ(screenCaptureProgramIn(dir.path()), "screencapture");

  TempDir other;
  // A directory carrying the helper's name must not count, even though directories have execute
  // bits.
  std::filesystem::create_directory(other.file("quillor-screencapture"));
  EXPECT_EQ(screenCaptureProgramIn(other.path()), "screencapture");

  // An executable helper wins.
  testing::writeFile(dir.file("quillor-screencapture"), "#!/bin/sh\n", 0755);
  EXPECT_EQ(screenCaptureProgramIn(dir.path()), dir.file("quillor-screencapture"));
}

TEST(ScreenCaptureProgram, ExecutableDirIsTheFolderOfThisProgram) {
  std::string dir = executableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(std::filesystem::path(dir).is_absolute());
  // This holds only while the test binary is named quillor_platform_test and can read its own
  // /proc/self/exe.
  EXPECT_TRUE(std::filesystem::exists(dir + "/quillor_platform_test"));
}

TEST(ScreenCaptureEnv, PassesOnlyTheDisplayAndPathVariables) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv home("HOME", "/home/u");
  // An empty TMPDIR and a XAUTHORITY given no value are both left out, and QUILLOR_TEST_SECRET
  // shows that names outside the list never pass.
  ScopedEnv tmp("TMPDIR", "");
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv xauth("XAUTHORITY", std::nullopt);
  ScopedEnv secret("QUILLOR_TEST_SECRET", "s3cret");
  EXPECT_THAT(screenCaptureEnv(), ElementsAre("PATH=/usr/bin:/bin", "HOME=/home/u", "DISPLAY=:7"));

  // Once they have values, both reappear at their fixed places: TMPDIR after HOME and XAUTHORITY
  // last.
  ScopedEnv tmp2("TMPDIR", "/var/tmp");
  ScopedEnv xauth2("XAUTHORITY", "/home/u/.Xauthority");
  EXPECT_THAT(screenCaptureEnv(),
              ElementsAre("PATH=/usr/bin:/bin", "HOME=/home/u", "TMPDIR=/var/tmp", "DISPLAY=:7",
                          "XAUTHORITY=/home/u/.Xauthority"));
}

}  // namespace
}  // namespace quillor
