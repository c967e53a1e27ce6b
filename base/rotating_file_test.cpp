#include "base/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file_util.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::readFile;
using testing::TempDir;

int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

class RotatingFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFile> open(RotatingFile::Options o) {
    auto f = RotatingFile::open(path, o);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }
  // Writes `data` as a log line is written: room first, then the bytes.
  static void put(RotatingFile& f, const std::string& data) {
    ASSERT_TRUE(f.makeRoom(data.size()));
    ASSERT_TRUE(f.append(data));
  }

  TempDir dir;
  const std::string path = dir.file("x.log");
};

TEST_F(RotatingFileTest, RotatesBeforeALineWouldPassTheLimitAndKeepsTheNewestOldFiles) {
  const RotatingFile::Options o{.maxBytes = 100, .keep = 4};
  auto f = open(o);
  put(*f, std::string(60, 'a'));
  put(*f, std::string(40, 'a'));  // exactly at the limit: allowed
  EXPECT_EQ(sizeOf(path), 100);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));

  put(*f, "g2");  // one byte more would pass it: rotated first
  EXPECT_EQ(readFile(path), "g2");
  EXPECT_EQ(sizeOf(path + ".1"), 100);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));

  // Each full file moves up by one; beyond four old files the oldest goes.
  for (int gen = 3; gen <= 7; ++gen) {
    put(*f, std::string(98, '.'));
    put(*f, "g" + std::to_string(gen));
  }
  EXPECT_EQ(readFile(path), "g7");
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(readFile(path + "." + std::to_string(n)).substr(0, 2), "g" + std::to_string(7 - n))
        << n;
    EXPECT_EQ(sizeOf(path + "." + std::to_string(n)), 100) << n;
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".5"));

  // Opened again, the file's size counts toward the limit.
  f.reset();
  f = open(o);
  put(*f, std::string(98, '.'));
  put(*f, "g8");
  EXPECT_EQ(readFile(path), "g8");
  EXPECT_EQ(readFile(path + ".1").substr(0, 2), "g7");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RotatingFileTest, ASharedFileIsMeasuredAndRotatedOnceForAllItsWriters) {
  const RotatingFile::Options o{.maxBytes = 100, .keep = 4, .shared = true};
  auto a = open(o);
  auto b = open(o);
  put(*a, std::string(60, 'a'));
  put(*b, std::string(30, 'b'));
  // a counts b's bytes too: 20 more would pass the limit.
  put(*a, std::string(20, 'A'));
  EXPECT_EQ(sizeOf(path + ".1"), 90);
  EXPECT_EQ(readFile(path), std::string(20, 'A'));
  // b finds the file it held rotated away and follows the path instead of
  // rotating the new file too.
  put(*b, std::string(20, 'B'));
  EXPECT_EQ(readFile(path), std::string(20, 'A') + std::string(20, 'B'));
  EXPECT_EQ(sizeOf(path + ".1"), 90);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));

  // Counted instead of measured, a writer would not see the other's bytes.
  auto counted = open({.maxBytes = 100, .keep = 4});
  put(*a, std::string(55, 'a'));  // the file holds 95 bytes
  put(*counted, std::string(10, 'c'));
  EXPECT_EQ(sizeOf(path), 105);
}

TEST_F(RotatingFileTest, AFailedRotationIsReportedAndLeavesTheFileClosed) {
  const std::string sub = dir.file("logs");
  ASSERT_TRUE(ensureDir(sub, 0755));
  auto f = RotatingFile::open(sub + "/x.log", {.maxBytes = 100, .keep = 4});
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->append(std::string(90, 'x')));
  std::filesystem::remove_all(sub);

  auto room = (*f)->makeRoom(20);
  ASSERT_FALSE(room.has_value());
  EXPECT_EQ(room.error().message().rfind("open " + sub + "/x.log: ", 0), 0u)
      << room.error().message();
  EXPECT_TRUE(room.error().is(kNotFound));
  auto wrote = (*f)->append("y");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message().rfind("write " + sub + "/x.log: ", 0), 0u);
  // The count stayed: a line that needs room tries the open again, which
  // succeeds once the folder is back, and the old files stay where they
  // are (the rotation is not done twice).
  EXPECT_FALSE((*f)->makeRoom(20).has_value());
  ASSERT_TRUE(ensureDir(sub, 0755));
  for (int n = 1; n <= 4; ++n) {
    testing::writeFile(sub + "/x.log." + std::to_string(n), std::to_string(n));
  }
  ASSERT_TRUE((*f)->makeRoom(20));
  ASSERT_TRUE((*f)->append("z"));
  EXPECT_EQ(readFile(sub + "/x.log"), "z");
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(readFile(sub + "/x.log." + std::to_string(n)), std::to_string(n));
  }

  auto missing = RotatingFile::open(dir.file("none/x.log"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("open " + dir.file("none/x.log") + ": ", 0), 0u);
}

}  // namespace
}  // namespace quillor
