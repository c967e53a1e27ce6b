// RotatingFile: a log file that is appended to and rotated by size.
//
// Before a write would take the file past maxBytes (a file of exactly
// maxBytes is allowed), it is rotated: <path>.1 .. <path>.<keep> move up by
// one, the oldest is dropped, <path> becomes <path>.1 and a new, empty
// <path> is opened. So at most `keep` old files stay, <path>.1 the newest.
// The size is counted in memory: the file's size when opened plus every byte
// written since.
//
// A file that other processes append to as well (`shared`) is measured
// instead of counted: its size is read from the open file before each write.
// When another process has rotated it already (the path names another file
// than the one held), the file at the path is opened rather than rotated
// once more. Every file so stays within maxBytes plus what writers add at
// the same moment.
//
// Files are opened write-only for appending and created with mode 0644.
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillor {

/// Size at which the bridge's log files are rotated (10 MiB).
inline constexpr int64_t kLogRotateBytes = 10'485'760;
/// Old files kept beside each of them.
inline constexpr int kLogKeepFiles = 4;

class RotatingFile {
 public:
  struct Options {
    int64_t maxBytes = kLogRotateBytes;
    int keep = kLogKeepFiles;
    /// Other processes append to the same path.
    bool shared = false;
  };

  /// Opens `path` (its folder must exist). Failure "open <path>: <reason>",
  /// of kind kNotFound when the folder is missing.
  static Result<std::unique_ptr<RotatingFile>> open(std::string path, Options options);
  static Result<std::unique_ptr<RotatingFile>> open(std::string path) {
    return open(std::move(path), Options{});
  }
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  const std::string& path() const { return path_; }
  const Options& options() const { return options_; }

  /// Rotates first when `bytes` more would take the file past maxBytes.
  /// When the new file cannot be opened: "open <path>: <reason>"; the file
  /// then stays closed and its count as it was, so the next call that needs
  /// room tries the open again, without rotating a second time (appends
  /// fail until one succeeds).
  Status makeRoom(size_t bytes);
  /// Appends `data` with one write (repeated only when interrupted or cut
  /// short). Failure "write <path>: <reason>"; what was written counts.
  Status append(std::string_view data);

 private:
  RotatingFile(std::string path, Options options, int fd, int64_t size);
  Status rotate();
  // Opens the file at the path in place of the one held; false when it
  // cannot be opened.
  bool reopen();

  const std::string path_;
  const Options options_;
  int fd_;           // -1 after a failed rotation
  int64_t written_;  // bytes in the file held
};

}  // namespace quillor
