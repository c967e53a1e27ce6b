// FaultFileOps: the real file operations, each of which a test can make fail
// with an errno value (0: the real thing), for what a failing file system
// does to the code above it. Thread-safe.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/file_util.h"

namespace quillor::testing {

class FaultFileOps : public FileOps {
 public:
  std::atomic<int> createErrno{0};
  std::atomic<int> writeErrno{0};
  std::atomic<int> renameErrno{0};
  /// Calls of sync, failed or not.
  std::atomic<int> syncs{0};

  Result<int> createExclusive(const std::string& path, mode_t mode) override {
    if (int err = createErrno.load(); err != 0) return std::unexpected(errnoError(err));
    return FileOps::createExclusive(path, mode);
  }
  Status writeAll(int fd, std::string_view data) override {
    if (int err = writeErrno.load(); err != 0) return std::unexpected(errnoError(err));
    return FileOps::writeAll(fd, data);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (int err = renameErrno.load(); err != 0) return std::unexpected(errnoError(err));
    return FileOps::rename(from, to);
  }
  Status sync(int fd) override {
    ++syncs;
    return FileOps::sync(fd);
  }
};

}  // namespace quillor::testing
