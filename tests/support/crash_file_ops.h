// CrashFileOps: a FileOps over the real file system that remembers what a
// power cut would leave of one folder, in the spirit of LevelDB's
// fault_injection_test.
//
// Of each file created through it, it remembers how many bytes were synced
// (sync, syncFile); a sync that fails loses what was written since the last
// good one for good (the kernel may drop those pages: a later sync that
// succeeds does not bring them back). Of the folder, it remembers the names
// it held at its last syncDir (hard links in a shadow folder beside it), so
// that a file created, renamed or removed since comes back as it was.
// Nothing is synced for real: a test runs at memory speed.
//
// powerCut() leaves the folder as a power cut would: the names of its last
// sync, each file created through the ops cut to its synced length, with
// zeros where a failed sync lost its pages; files that were there before
// are kept whole. kill() stops the "process": every later call fails (EIO)
// and reaches no disk, while what it wrote stays (a kill -9 loses no page
// cache). `fault` picks, call by call, a failure or the last call before
// death. holdSyncs() holds every sync at its start until releaseSyncs(),
// which may fail the one held: a test lines up writers behind a sync.
//
// Thread-safe; calls run one at a time. Regular files only; other entries
// of the folder are left alone.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_util.h"

namespace quillor::testing {

class CrashFileOps : public FileOps {
 public:
  enum class Op {
    kCreate,
    kWrite,
    kSync,
    kClose,
    kRename,
    kRemove,
    kSyncDir,
    kTruncate,
    kSyncFile
  };
  struct Call {
    Op op;
    /// The file: created by the ops for the calls on a descriptor ("" for
    /// one it did not create); the target of a rename.
    std::string path;
    /// 1 for the first call since the ops were made or last revived.
    uint64_t index = 0;
  };
  struct Fault {
    /// Fails the call with this errno, doing nothing (0: none).
    int err = 0;
    /// Does the call, then dies (kill()).
    bool dieAfter = false;
  };
  /// Decides each call's fault; none when unset. Runs with the ops' lock
  /// held: it must not call them.
  std::function<Fault(const Call&)> fault;

  /// Watches `dir`, which exists: what it holds now counts as on disk.
  explicit CrashFileOps(std::string dir);
  ~CrashFileOps() override;

  void kill();
  bool dead() const;
  /// See the header. The ops then live again, the count of calls starts
  /// afresh and the folder as left counts as on disk.
  void powerCut();
  uint64_t calls() const;

  /// The next sync of a file whose name does not hold `except` fails with
  /// `err`; the others go on. Replaces `fault`.
  void failNextSync(int err, std::string except = ".mark");

  /// Syncs from now on wait at their start until releaseSyncs().
  void holdSyncs();
  /// Waits until a sync is held (false after 60 s).
  bool waitSyncHeld();
  /// Lets held syncs go; the first of them fails with `err` (0: none).
  void releaseSyncs(int err = 0);

  Result<int> createExclusive(const std::string& path, mode_t mode) override;
  Status writeAll(int fd, std::string_view data) override;
  Status sync(int fd) override;
  Status close(int fd) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status syncDir(const std::string& dir) override;
  Status truncate(int fd, uint64_t size) override;
  Status syncFile(const std::string& path) override;

 private:
  struct Written {
    uint64_t synced = 0;
    std::vector<std::pair<uint64_t, uint64_t>> lost;  // offset, length
  };
  /// Counts the call and applies its fault: an error to return, or none to
  /// go on (`die` set when the ops die after it). REQUIRES: mu_ held.
  std::optional<Error> begin(Op op, const std::string& path, bool& die);
  /// A sync of the file of inode `ino` of `size` bytes, good or failed.
  /// REQUIRES: mu_ held.
  void synced(ino_t ino, uint64_t size, bool good);
  /// REQUIRES: mu_ held.
  void snapshot();

  /// Waits while syncs are held; the errno the sync is to fail with.
  int passGate();

  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool holding_ = false;  // guarded by gateMu_
  bool held_ = false;     // guarded by gateMu_
  int failHeld_ = 0;      // guarded by gateMu_

  const std::string dir_;
  const std::string shadow_;
  mutable std::mutex mu_;
  bool dead_ = false;
  uint64_t calls_ = 0;
  std::map<ino_t, Written> written_;  // the files created through the ops
  std::map<int, std::string> fds_;
};

}  // namespace quillor::testing
