// Makes a file or folder immutable or append-only for a test, as chattr +i
// or +a does, and takes the flag away again when it goes out of scope. Such
// an entry cannot be written, renamed over or (a folder) given new or fewer
// entries, even by root, who passes every permission test: the way a test
// running as root makes a write fail. Setting the flags needs
// CAP_LINUX_IMMUTABLE and a file system that keeps them (ext4 does; tmpfs
// before Linux 6.0 did not); set() says why it could not.
#pragma once

#include <string>

namespace quillor::testing {

class ScopedFileFlag {
 public:
  enum class Flag { immutable, appendOnly };

  ScopedFileFlag() = default;
  ScopedFileFlag(const ScopedFileFlag&) = delete;
  ScopedFileFlag& operator=(const ScopedFileFlag&) = delete;
  /// Clears the flag when it is still set.
  ~ScopedFileFlag() { clear(); }

  /// Sets `flag` on `path`: empty, or why it could not.
  std::string set(const std::string& path, Flag flag);
  /// Takes the flag away again (nothing when none is set).
  void clear();

 private:
  std::string path_;
  bool folder_ = false;
};

}  // namespace quillor::testing
