/*
 * Tests writeFileAtomic, checkReplaceable, readFile, ensureDir and errnoText against real
 * temporary folders. FaultyOps makes one chosen FileOps operation fail and passes the rest to the
 * base class. The failure tests then check three things: the message names the operation and the
 * temporary path, the old content survives, and no temporary name is left in the folder.
 * ScopedUmask sets the process-wide umask for one scope, so that exact modes can be compared. One
 * test runs four writers against a reader to show that no read sees a mixed file.
 */
#include "base/file_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_flags.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using ::testing::StartsWith;
using testing::TempDir;

// The umask belongs to the whole process, so the destructor puts the previous mask back and later
// tests see their usual one.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Returns 0 when stat fails, so a missing file can never match an asked mode. The mask 07777 drops
// the file-type bits and keeps the permission, setuid, setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Bare names only, so a test can compare against one expected name and thereby prove that no
// leftover like ".identity.json.tmp-…" remains.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Fails one chosen operation with "injected fault"; the rest are real.
class FaultyOps : public FileOps {
 public:
  // kNone fails nothing and gives the real behaviour.
  enum Op { kNone, kCreate, kWrite, kSync, kClose, kRename, kSyncDir };
  explicit FaultyOps(Op failOn) : failOn_(failOn) {}

  Result<int> createExclusive(const std::string& path, mode_t mode) override {
    if (failOn_ == kCreate) return fail("injected fault");
    return FileOps::createExclusive(path, mode);
  }
  Status writeAll(int fd, std::string_view data) override {
    // A torn write: the first half of the data really lands in the temporary file before the
    // failure, so the test also shows that a partly written file gets removed.
    if (failOn_ != kWrite) return FileOps::writeAll(fd, data);
    (void)FileOps::writeAll(fd, data.substr(0, data.size() / 2));  // a torn write
    return fail("injected fault");
  }
  Status sync(int fd) override {
    if (failOn_ == kSync) return fail("injected fault");
    return FileOps::sync(fd);
  }
  Status close(int fd) override {
    // The descriptor is really closed before the failure is reported, so the injected fault does
    // not leak it.
    auto s = FileOps::close(fd);
    if (failOn_ == kClose) return fail("injected fault");
    return s;
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (failOn_ == kRename) return fail("injected fault");
    return FileOps::rename(from, to);
  }
  Status syncDir(const std::string& dir) override {
    if (failOn_ == kSyncDir) return fail("injected fault");
    return FileOps::syncDir(dir);
  }

 private:
  Op failOn_;
};

TEST(WriteFileAtomic, WritesContentWithExactlyTheAskedMode) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // {077, 0644} expects 0644 even though the umask would narrow it to 0600. This shows that the
  // result's mode comes from `mode` alone.
  const Case cases[] = {{0, 0600}, {0, 0644}, {022, 0600}, {077, 0644}, {0, 0400}};
  TempDir dir;
  std::string path = dir.file("config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:o} mode {:o}", c.umask, c.mode));
    // The old file is rewritten with 0666 before the umask changes, so a matching mode afterwards
    // cannot have been inherited from it.
    testing::writeFile(path, "old", 0666);
    ScopedUmask mask(c.umask);
    std::string content = fmt::format("content for {:o}\n", c.mode);
    ASSERT_TRUE(writeFileAtomic(path, content, c.mode));
    EXPECT_EQ(testing::readFile(path), content);
    EXPECT_EQ(modeOf(path), c.mode);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"config.json"});
  }
}

TEST(WriteFileAtomic, CreatesANewFileAndHandlesEmptyContent) {
  TempDir dir;
  ScopedUmask mask(0);
  ASSERT_TRUE(writeFileAtomic(dir.file("new"), "", 0600));
  EXPECT_EQ(testing::readFile(dir.file("new")), "");
  EXPECT_EQ(modeOf(dir.file("new")), 0600u);
}

TEST(WriteFileAtomic, FailureBeforeTheRenameLeavesTheOldFileWhole) {
  struct Case {
    FaultyOps::Op op;
    std::string prefix;  // the message names the operation
  };
  // Each prefix is the operation the message starts with; a failed createExclusive reports as
  // "open ". Even the rename failure names the temporary path, so the expected text is "<op>
  // <dir>/.identity.json.tmp-<suffix>: injected fault".
  const Case cases[] = {
      {FaultyOps::kCreate, "open "}, {FaultyOps::kWrite, "write "},   {FaultyOps::kSync, "sync "},
      {FaultyOps::kClose, "close "}, {FaultyOps::kRename, "rename "},
  };
  TempDir dir;
  std::string path = dir.file("identity.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    testing::writeFile(path, "old content", 0600);
    FaultyOps ops(c.op);
    // With 100000 bytes, the torn write leaves 50000 bytes behind in the temporary file.
    auto s = writeFileAtomic(path, std::string(100000, 'n'), 0600, ops);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), StartsWith(c.prefix + dir.path() + "/.identity.json.tmp-"));
    EXPECT_THAT(s.error().message(), ::testing::EndsWith(": injected fault"));
    EXPECT_EQ(testing::readFile(path), "old content");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"identity.json"});
  }
}

TEST(WriteFileAtomic, FailedFolderSyncIsReportedAfterTheReplacement) {
  TempDir dir;
  std::string path = dir.file("jobs.json");
  testing::writeFile(path, "old", 0600);
  FaultyOps ops(FaultyOps::kSyncDir);
  auto s = writeFileAtomic(path, "new", 0600, ops);
  ASSERT_FALSE(s);
  // After the rename, the message names the folder, not the temporary file, and the new content is
  // already in place.
  EXPECT_EQ(s.error().message(), "sync " + dir.path() + ": injected fault");
  EXPECT_EQ(testing::readFile(path), "new");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"jobs.json"});
}

TEST(WriteFileAtomic, MissingFolderIsNotFound) {
  TempDir dir;
  // writeFileAtomic does not create folders. The ENOENT from creating the temporary file surfaces
  // as kNotFound.
  auto s = writeFileAtomic(dir.file("missing/file"), "x", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kNotFound));
  EXPECT_THAT(s.error().message(), StartsWith("open " + dir.file("missing/.file.tmp-")));
  EXPECT_THAT(s.error().message(), ::testing::EndsWith(": no such file or directory"));
}

TEST(WriteFileAtomic, ConcurrentWritersNeverLeaveABrokenFile) {
  TempDir dir;
  std::string path = dir.file("shared.json");
  // Each version is one letter repeated; a torn or mixed file shows up at once.
  auto version = [](int writer, int i) {
    // Lengths differ for every writer and step because i stays below 40 and writers are 1000
    // apart. For example, writer 2, step 5 gives 65536 + 2000 + 5 = 67541 bytes of 't' ((2*7+5) %
    // 26 = 19).
    return std::string(64 * 1024 + writer * 1000 + i,
                       static_cast<char>('a' + (writer * 7 + i) % 26));
  };
  ASSERT_TRUE(writeFileAtomic(path, version(0, 0), 0600));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = readFile(path, 1 << 20);
      // A read counts as broken if it fails, is shorter than the smallest version, or holds any
      // byte unlike its first. The 1 MiB limit is above the largest version of 65536 + 3039 bytes.
      if (!r || r->size() < 64 * 1024 || r->find_first_not_of((*r)[0]) != std::string::npos) {
        ++broken;
      }
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        if (!writeFileAtomic(path, version(w, i), 0600)) ++failures;
      }
    });
  }
  // The writers are joined before the reader is stopped, so reads cover the whole time of writing.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
  // 160 renames, some racing, must still leave only the target name.
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"shared.json"});
}

// The check answers as a replacement would: for each way a folder or a file
// can be kept from being replaced, and for modes that do not keep it (the
// file is renamed over, not written; root passes any mode), the check and a
// real replacement agree, and the check writes nothing.
TEST(CheckReplaceable, AgreesWithAReplacement) {
  using Flag = testing::ScopedFileFlag::Flag;
  struct Case {
    const char* name;
    bool file;                       // the target exists beforehand
    std::optional<Flag> fileFlag;    // set on the target
    std::optional<Flag> folderFlag;  // set on its folder
    mode_t fileMode = 0600;
    mode_t folderMode = 0700;
    bool replaceable;
  };
  // Root passes permission checks, so a 0500 folder blocks the replacement only for other users.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"plain file", true, {}, {}, 0600, 0700, true},
      {"no file yet", false, {}, {}, 0600, 0700, true},
      {"read-only file", true, {}, {}, 0400, 0700, true},
      {"immutable file", true, Flag::immutable, {}, 0600, 0700, false},
      {"append-only file", true, Flag::appendOnly, {}, 0600, 0700, false},
      {"immutable folder", true, {}, Flag::immutable, 0600, 0700, false},
      {"append-only folder", true, {}, Flag::appendOnly, 0600, 0700, false},
      {"append-only folder, no file yet", false, {}, Flag::appendOnly, 0600, 0700, false},
      {"read-only folder", true, {}, {}, 0600, 0500, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const std::string dir = top.file("d");
    const std::string path = dir + "/config.json";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (c.file) testing::writeFile(path, "old", c.fileMode);
    ASSERT_EQ(::chmod(dir.c_str(), c.folderMode), 0);
    testing::ScopedFileFlag fileFlag, folderFlag;  // cleared before `top` goes
    if (c.fileFlag) {
      ASSERT_EQ(fileFlag.set(path, *c.fileFlag), "");
    }
    if (c.folderFlag) {
      ASSERT_EQ(folderFlag.set(dir, *c.folderFlag), "");
    }
    // The listing before the check lets the test prove that the check created nothing.
    const std::set<std::string> before = namesIn(dir);

    const Status check = checkReplaceable(path);
    EXPECT_EQ(check.has_value(), c.replaceable) << (check ? "" : check.error().message());
    EXPECT_EQ(namesIn(dir), before);
    if (!check) {
      // The innermost cause holds the system's reason, EPERM for file flags and EACCES for folder
      // mode, whatever context wraps it.
      const Error* last = &check.error();
      while (last->cause() != nullptr) last = last->cause();
      EXPECT_THAT(last->message(),
                  ::testing::AnyOf("operation not permitted", "permission denied"));
    }
    // The real replacement must succeed or fail exactly where the check did.
    const Status written = writeFileAtomic(path, "new", 0600);
    EXPECT_EQ(written.has_value(), c.replaceable) << (written ? "" : written.error().message());
    // The folder flag and mode are undone so the folder can be deleted. The file flag is cleared
    // by its destructor.
    folderFlag.clear();
    ::chmod(dir.c_str(), 0700);
  }
}

TEST(CheckReplaceable, MissingFolderIsLeftToTheWriter) {
  TempDir dir;
  // Nothing exists yet, and the writer is expected to create the folder, so there is nothing to
  // refuse.
  EXPECT_TRUE(checkReplaceable(dir.file("missing/config.json")));
}

TEST(ReadFile, ReadsWholeFilesAndNamesEachFailure) {
  TempDir dir;
  testing::writeFile(dir.file("ten"), "0123456789");
  // The fifo case checks that readFile refuses anything but a regular file.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t max;
    std::string content;  // when it succeeds
    std::string message;  // when it fails
    const ErrorKind* kind;
  };
  // The limit is inclusive: a 10-byte file passes with max 10 and fails with max 9.
  const Case cases[] = {
      {dir.file("ten"), 100, "0123456789", "", nullptr},
      {dir.file("ten"), 10, "0123456789", "", nullptr},
      {dir.file("ten"), 9, "", "read " + dir.file("ten") + ": file is larger than 9 bytes",
       &kFileTooLarge},
      {dir.file("missing"), 100, "", "open " + dir.file("missing") + ": no such file or directory",
       &kNotFound},
      {dir.path(), 100, "", "read " + dir.path() + ": is a directory", nullptr},
      {dir.file("fifo"), 100, "", "read " + dir.file("fifo") + ": not a regular file", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = readFile(c.path, c.max);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.content);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // A null kind means the error must carry neither kNotFound nor kFileTooLarge.
    EXPECT_EQ(r.error().is(kNotFound), c.kind == &kNotFound);
    EXPECT_EQ(r.error().is(kFileTooLarge), c.kind == &kFileTooLarge);
  }
}

TEST(EnsureDir, CreatesMissingFoldersWithTheMode) {
  TempDir dir;
  ScopedUmask mask(0);
  std::string deep = dir.file("a/b/c");
  // A trailing slash is accepted, and with umask 0 each created level gets exactly 0700.
  ASSERT_TRUE(ensureDir(deep + "/", 0700));
  for (const auto& p : {dir.file("a"), dir.file("a/b"), deep}) {
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }
  // Existing folders are fine and keep their mode.
  ASSERT_EQ(::chmod(dir.file("a").c_str(), 0755), 0);
  // The doubled slash still resolves to existing folders, and "a" keeps its 0755 instead of being
  // reset to 0700.
  ASSERT_TRUE(ensureDir(dir.file("a//b"), 0700));
  EXPECT_EQ(modeOf(dir.file("a")), 0755u);
}

TEST(EnsureDir, FailsWhereAFileIsInTheWay) {
  TempDir dir;
  testing::writeFile(dir.file("file"), "x");
  // Both the file itself and a path beneath it fail at the mkdir of the file, with ENOTDIR.
  for (const auto& p : {dir.file("file"), dir.file("file/sub")}) {
    auto s = ensureDir(p, 0700);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().message(), "mkdir " + dir.file("file") + ": not a directory");
  }
}

TEST(ErrnoText, IsLowerCase) {
  // These are the system's texts with the first letter lowered, matching the messages other tests
  // expect.
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  EXPECT_EQ(errnoText(EPIPE), "broken pipe");
}

}  // namespace
}  // namespace quillor
