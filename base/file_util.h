// File helpers: whole-file reads, folder creation and atomic replacement.
//
// writeFileAtomic replaces a file so that readers see either the old content
// or the new, never a mix, and a crash leaves one of the two. It works through
// a FileOps, the seam where tests inject failures (in the spirit of LevelDB's
// Env); production code uses FileOps::real(). Failures are values; errno texts
// are lower-case, as the system prints them ("open /x: no such file or
// directory"). Stateless and thread-safe; writers of one path may race, the
// last rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quillor {

/// A file or folder that does not exist (ENOENT), also a program not found.
inline constexpr ErrorKind kNotFound{"not found"};
/// A name that is already taken (EEXIST).
inline constexpr ErrorKind kAlreadyExists{"file exists"};
/// A file larger than the caller accepts.
inline constexpr ErrorKind kFileTooLarge{"file too large"};
/// A shortage that may pass by itself, so that trying again later makes
/// sense: out of descriptors (EMFILE, ENFILE), of disk space or quota
/// (ENOSPC, EDQUOT), of memory or buffers (ENOMEM, ENOBUFS), or a resource
/// busy for now (EAGAIN).
inline constexpr ErrorKind kTransient{"temporary shortage"};

/// The system's text for an errno value, lower-case: "no such file or directory".
std::string errnoText(int err);
/// The failure of errno value `err`: its text, with the kind kNotFound,
/// kAlreadyExists or kTransient where one applies.
Error errnoError(int err);

/// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// The file operations of writeFileAtomic. Each default method does the real
/// thing; a test overrides one to make it fail and calls the base for the rest.
/// Errors carry the bare system text ("no space left on device", with kind
/// kNotFound or kAlreadyExists where they apply); the caller adds the
/// operation and the path.
class FileOps {
 public:
  FileOps() = default;
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;
  virtual ~FileOps() = default;

  /// Creates `path`, which must not exist, for writing with exactly `mode`
  /// (never wider at any moment; the umask can only narrow it until the final
  /// fchmod). Fails with kAlreadyExists when the name is taken.
  virtual Result<int> createExclusive(const std::string& path, mode_t mode);
  /// Writes all of `data`.
  virtual Status writeAll(int fd, std::string_view data);
  virtual Status sync(int fd);
  virtual Status close(int fd);
  virtual Status rename(const std::string& from, const std::string& to);
  virtual Status remove(const std::string& path);
  /// Makes the entries of folder `dir` durable (fsync of the folder).
  virtual Status syncDir(const std::string& dir);
  /// Cuts the file open as `fd` to `size` bytes.
  virtual Status truncate(int fd, uint64_t size);
  /// Makes the content of the file at `path` durable: opens it for reading
  /// and calls sync on it. A missing file fails with kNotFound.
  virtual Status syncFile(const std::string& path);

  /// The real file system.
  static FileOps& real();
};

/// Replaces `path` with `data` atomically: a temporary file with a unique
/// name in the same folder, created with `mode`, is written, synced and
/// renamed over `path`, then the folder is synced. The result has exactly
/// `mode`. On a failure before the rename the temporary file is removed and
/// the old file is untouched. A failure of the final folder sync is reported
/// too; the new content is then already in place. A symlink at `path` is
/// replaced by the file, not followed.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       FileOps& ops = FileOps::real());

/// Whether writeFileAtomic could replace `path` now, as far as permissions
/// and file flags tell, without writing anything: the folder must let this
/// process add and remove entries (write and search permission on a
/// writable file system, neither immutable nor append-only), and a file at
/// `path` must be neither immutable nor append-only (its own mode does not
/// matter: it is renamed over, not written). A missing folder is fine (the
/// writer creates it). Free space is not looked at. Fails with the system's
/// reason ("operation not permitted").
Status checkReplaceable(const std::string& path);

/// Reads a whole regular file of at most `maxBytes`. A missing file fails
/// with kNotFound, a larger one with kFileTooLarge.
Result<std::string> readFile(const std::string& path, size_t maxBytes);

/// mkdir -p: creates `path` and missing parents with `mode` (narrowed by the
/// umask, like mkdir). An existing folder is fine and keeps its mode; an
/// existing non-folder is an error.
Status ensureDir(const std::string& path, mode_t mode);

}  // namespace quillor
