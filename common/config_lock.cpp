#include "common/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillor {

ConfigFileLock::ConfigFileLock(const std::string& lockPath) {
  // Created owner-only like the file it guards; it holds no data.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = "open " + lockPath + ": " + std::strerror(errno);
    return;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error_ = "lock " + lockPath + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

ConfigFileLock::~ConfigFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace quillor
