/*
 * Sets the Linux immutable or append-only inode flag on one path through the FS_IOC ioctls, and
 * clears it again on clear(). The path is remembered only when setting succeeded.
 */
#include "tests/support/file_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillor::testing {
namespace {

constexpr int kBoth = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Turns the flags of `path` on (`on`) or off: empty, or why it failed.
std::string change(const std::string& path, bool folder, int bits, bool on) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  int flags = 0;
  std::string error;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = "read the flags of " + path + ": " + std::strerror(errno);
  } else {
    // Reads the whole flag word and writes it back, so only the requested bits change and any
    // other flags the file had are kept.
    flags = on ? flags | bits : flags & ~bits;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      error = "set the flags of " + path + ": " + std::strerror(errno) +
              " (needs root with CAP_LINUX_IMMUTABLE, on a file system that keeps such flags)";
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string ScopedFileFlag::set(const std::string& path, Flag flag) {
  // Releases any flag held from an earlier set first, so one object holds at most one path.
  clear();
  struct stat st;
  const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::string error =
      change(path, folder, flag == Flag::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL, true);
  if (error.empty()) {
    path_ = path;
    folder_ = folder;
  }
  return error;
}

void ScopedFileFlag::clear() {
  if (path_.empty()) return;
  (void)change(path_, folder_, kBoth, false);
  path_.clear();
}

}  // namespace quillor::testing
