/*
 * Lets a test replay a power cut on one folder. A shadow folder of hard links holds the names the
 * last syncDir made durable. written_ holds, for each inode created through the ops, its synced
 * length and the ranges lost to failed syncs. Each overriding call takes mu_, goes through begin()
 * to be counted and checked by the fault hook, does the real operation, and then marks the ops
 * dead if the fault asked for it. Syncs first pass the hold gate, which is outside mu_. powerCut()
 * rebuilds the folder from the shadow and written_, resets the state and takes a new snapshot.
 */
#include "tests/support/crash_file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillor::testing {

namespace {

// Returns bare names, not paths. lstat keeps symlinks, directories and the . and .. entries out of
// the list. A folder that cannot be opened gives an empty list.
std::vector<std::string> regularFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st;
      const std::string path = dir + "/" + e->d_name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

// shadow_ is built from dir_, which the header declares before it. The lock is taken even here
// because snapshot() requires mu_.
CrashFileOps::CrashFileOps(std::string dir) : dir_(std::move(dir)), shadow_(dir_ + ".shadow") {
  std::lock_guard<std::mutex> g(mu_);
  snapshot();
}

// Only the shadow goes; the watched folder stays as it is. The error code keeps remove_all from
// throwing out of the destructor.
CrashFileOps::~CrashFileOps() {
  std::error_code ec;
  std::filesystem::remove_all(shadow_, ec);
}

void CrashFileOps::kill() {
  std::lock_guard<std::mutex> g(mu_);
  dead_ = true;
}

bool CrashFileOps::dead() const {
  std::lock_guard<std::mutex> g(mu_);
  return dead_;
}

uint64_t CrashFileOps::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

// A hard link shares its inode with the watched file, so the shadow records which inode each name
// pointed to, not the bytes at that moment. A link that fails is ignored, and that name will not
// come back after a power cut.
void CrashFileOps::snapshot() {
  std::error_code ec;
  std::filesystem::remove_all(shadow_, ec);
  std::filesystem::create_directory(shadow_);
  for (const std::string& name : regularFiles(dir_)) {
    (void)::link((dir_ + "/" + name).c_str(), (shadow_ + "/" + name).c_str());
  }
}

void CrashFileOps::powerCut() {
  std::lock_guard<std::mutex> g(mu_);
  // The names of the last sync of the folder...
  for (const std::string& name : regularFiles(dir_)) (void)::unlink((dir_ + "/" + name).c_str());
  // Each name is relinked to the inode it had at the last syncDir. A file renamed over since then
  // gets its old inode back, and a name created since then stays gone.
  for (const std::string& name : regularFiles(shadow_)) {
    (void)::link((shadow_ + "/" + name).c_str(), (dir_ + "/" + name).c_str());
  }
  // ...and of each file what was synced of it.
  for (const std::string& name : regularFiles(dir_)) {
    const std::string path = dir_ + "/" + name;
    struct stat st;
    // stat follows the name to its inode, which is the key written_ uses.
    if (::stat(path.c_str(), &st) != 0) continue;
    auto it = written_.find(st.st_ino);
    // Files not created through the ops are not in written_ and are kept whole.
    if (it == written_.end()) continue;
    const Written& w = it->second;
    // Example: a 300-byte file with synced 100 is cut to 100 bytes. A file already shorter than
    // synced is not grown.
    if (static_cast<uint64_t>(st.st_size) > w.synced) {
      (void)::truncate(path.c_str(), static_cast<off_t>(w.synced));
    }
    // The file is opened without O_TRUNC so the zeros overwrite bytes already in place.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (const auto& [at, length] : w.lost) {
      // A lost range that starts at or past synced was already removed by the truncation.
      if (at >= w.synced) continue;
      // Only the part below synced is zeroed. Example: a failed sync at size 300 with synced 100
      // loses (100, 200), and a later good sync at 250 raises synced to 250. Here 150 zeros are
      // then written at offset 100.
      const std::string zeros(std::min(length, w.synced - at), '\0');
      (void)!::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at));
    }
    ::close(fd);
  }
  // Open descriptors are forgotten too. Later calls on them report an empty path, and their files
  // are no longer tracked.
  written_.clear();
  fds_.clear();
  dead_ = false;
  calls_ = 0;
  // The folder as rebuilt becomes the new durable state.
  snapshot();
}

// calls_ grows only while the ops are alive. A fault that carries an error returns before dieAfter
// is read, so the same call never both fails and kills.
std::optional<Error> CrashFileOps::begin(Op op, const std::string& path, bool& die) {
  die = false;
  if (dead_) return errnoError(EIO);
  const Call call{op, path, ++calls_};
  const Fault f = fault ? fault(call) : Fault{};
  if (f.err != 0) return errnoError(f.err);
  die = f.dieAfter;
  return std::nullopt;
}

// synced only grows here; only truncate lowers it. A failed sync of a file no longer than synced
// records nothing. A later good sync does not clear a range already recorded as lost.
void CrashFileOps::synced(ino_t ino, uint64_t size, bool good) {
  auto it = written_.find(ino);
  if (it == written_.end()) return;
  Written& w = it->second;
  if (good) {
    w.synced = std::max(w.synced, size);
  } else if (size > w.synced) {
    // The pages of the write-back that failed are gone.
    w.lost.emplace_back(w.synced, size - w.synced);
  }
}

Result<int> CrashFileOps::createExclusive(const std::string& path, mode_t mode) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  if (auto e = begin(Op::kCreate, path, die)) return std::unexpected(*e);
  auto fd = FileOps::createExclusive(path, mode);
  if (fd) {
    struct stat st;
    // Keying by inode keeps the record on the file across renames.
    if (::fstat(*fd, &st) == 0) written_[st.st_ino] = Written{};
    fds_[*fd] = path;
  }
  // die is applied after the real call, so the last call before death still takes effect.
  dead_ = dead_ || die;
  return fd;
}

Status CrashFileOps::writeAll(int fd, std::string_view data) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  // fds_[fd] is read only after contains(), so the lookup inserts nothing.
  if (auto e = begin(Op::kWrite, fds_.contains(fd) ? fds_[fd] : "", die)) {
    return std::unexpected(*e);
  }
  Status st = FileOps::writeAll(fd, data);
  dead_ = dead_ || die;
  return st;
}

// The flag is shared by pointer, so copies of fault see the same one-shot state. The first
// matching kSync clears it. syncFile calls are kSyncFile and are never matched.
void CrashFileOps::failNextSync(int err, std::string except) {
  std::lock_guard<std::mutex> g(mu_);
  auto armed = std::make_shared<bool>(true);
  fault = [=](const Call& c) {
    if (c.op != Op::kSync || c.path.find(except) != std::string::npos || !*armed) return Fault{};
    *armed = false;
    return Fault{.err = err};
  };
}

void CrashFileOps::holdSyncs() {
  std::lock_guard<std::mutex> g(gateMu_);
  // held_ is reset so that waitSyncHeld waits for a sync that arrives after this call.
  holding_ = true;
  held_ = false;
}

bool CrashFileOps::waitSyncHeld() {
  std::unique_lock<std::mutex> lk(gateMu_);
  // A timeout yields false unless a sync was held by then.
  return gateCv_.wait_for(lk, std::chrono::seconds(60), [&] { return held_; });
}

void CrashFileOps::releaseSyncs(int err) {
  std::lock_guard<std::mutex> g(gateMu_);
  holding_ = false;
  // The first held sync to wake takes failHeld_ through std::exchange and leaves 0 for the rest.
  failHeld_ = err;
  gateCv_.notify_all();
}

int CrashFileOps::passGate() {
  std::unique_lock<std::mutex> lk(gateMu_);
  // Returns 0 at once when syncs are not being held.
  if (!holding_) return 0;
  held_ = true;
  gateCv_.notify_all();
  gateCv_.wait(lk, [&] { return !holding_; });
  return std::exchange(failHeld_, 0);
}

Status CrashFileOps::sync(int fd) {
  // The gate is passed before mu_ is taken, so writers lined up behind a held sync can still run
  // their calls.
  const int gateErr = passGate();
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  struct stat st;
  // fstat runs before begin so that a failed sync still knows the inode and size to mark lost.
  const bool known = ::fstat(fd, &st) == 0;
  std::optional<Error> e = begin(Op::kSync, fds_.contains(fd) ? fds_[fd] : "", die);
  // An error from the fault hook wins over the gate's error.
  if (!e && gateErr != 0) e = errnoError(gateErr);
  if (e) {
    // A call refused because the ops are dead records no lost range.
    if (known && !dead_) synced(st.st_ino, static_cast<uint64_t>(st.st_size), false);
    return std::unexpected(*e);
  }
  if (known) synced(st.st_ino, static_cast<uint64_t>(st.st_size), true);
  dead_ = dead_ || die;
  return {};
}

Status CrashFileOps::close(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  std::optional<Error> e = begin(Op::kClose, fds_.contains(fd) ? fds_[fd] : "", die);
  // A dead process's descriptors close all the same.
  fds_.erase(fd);
  Status st = FileOps::close(fd);
  dead_ = dead_ || die;
  // The descriptor is closed even when the fault fails the call, and then the fault's error is
  // returned instead of close's status.
  if (e) return std::unexpected(*e);
  return st;
}

Status CrashFileOps::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  // A rename's call carries the target path, and that is what the fault sees.
  if (auto e = begin(Op::kRename, to, die)) return std::unexpected(*e);
  Status st = FileOps::rename(from, to);
  dead_ = dead_ || die;
  return st;
}

Status CrashFileOps::remove(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  if (auto e = begin(Op::kRemove, path, die)) return std::unexpected(*e);
  Status st = FileOps::remove(path);
  dead_ = dead_ || die;
  return st;
}

Status CrashFileOps::syncDir(const std::string& dir) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  if (auto e = begin(Op::kSyncDir, dir, die)) return std::unexpected(*e);
  // Only the watched folder, compared as a string, gets a new snapshot. Any other directory
  // succeeds without doing anything.
  if (dir == dir_) snapshot();
  dead_ = dead_ || die;
  return {};
}

Status CrashFileOps::truncate(int fd, uint64_t size) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  if (auto e = begin(Op::kTruncate, fds_.contains(fd) ? fds_[fd] : "", die)) {
    return std::unexpected(*e);
  }
  Status st = FileOps::truncate(fd, size);
  struct stat s;
  if (st && ::fstat(fd, &s) == 0) {
    if (auto it = written_.find(s.st_ino); it != written_.end()) {
      // Example: with synced 500, a truncate to 200 makes it 200, and a truncate to 800 leaves it
      // at 500.
      it->second.synced = std::min(it->second.synced, size);
    }
  }
  dead_ = dead_ || die;
  return st;
}

Status CrashFileOps::syncFile(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  bool die = false;
  struct stat st;
  // The path is stat'ed before begin, as in sync(), so a failure can mark the range lost.
  const bool known = ::stat(path.c_str(), &st) == 0;
  if (auto e = begin(Op::kSyncFile, path, die)) {
    if (known && !dead_) synced(st.st_ino, static_cast<uint64_t>(st.st_size), false);
    return std::unexpected(*e);
  }
  // A path that cannot be stat'ed fails only after the call was counted and passed the hook.
  if (!known) return std::unexpected(errnoError(errno));
  synced(st.st_ino, static_cast<uint64_t>(st.st_size), true);
  dead_ = dead_ || die;
  return {};
}

}  // namespace quillor::testing
