#include "base/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file_util.h"

namespace quillor {
namespace {

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int64_t sizeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(std::string path, Options options) {
  const int fd = openForAppend(path);
  if (fd < 0) return failWrap(errnoError(errno), fmt::format("open {}", path));
  const int64_t size = sizeOf(fd);
  return std::unique_ptr<RotatingFile>(new RotatingFile(std::move(path), options, fd, size));
}

RotatingFile::RotatingFile(std::string path, Options options, int fd, int64_t size)
    : path_(std::move(path)), options_(options), fd_(fd), written_(size) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::makeRoom(size_t bytes) {
  const auto fits = [&] { return written_ + static_cast<int64_t>(bytes) <= options_.maxBytes; };
  struct stat held;
  if (options_.shared && fd_ >= 0 && ::fstat(fd_, &held) == 0) {
    written_ = held.st_size;
    // When another writer has rotated the file already (or removed it), the
    // path's file is the one to fill.
    struct stat named;
    if (!fits() && (::stat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
                    named.st_dev != held.st_dev)) {
      (void)reopen();
    }
  }
  if (fits()) return {};
  // After a rotation whose new file could not be opened only the open is
  // tried again: the renames were done, and doing them again would push the
  // old files out one by one.
  if (fd_ < 0) {
    if (!reopen()) return failWrap(errnoError(errno), fmt::format("open {}", path_));
    if (fits()) return {};
  }
  return rotate();
}

bool RotatingFile::reopen() {
  const int fd = openForAppend(path_);
  if (fd < 0) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  written_ = sizeOf(fd);
  return true;
}

Status RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int n = options_.keep; n >= 1; --n) {
    (void)::rename(fmt::format("{}.{}", path_, n).c_str(),
                   fmt::format("{}.{}", path_, n + 1).c_str());
  }
  (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  (void)::unlink(fmt::format("{}.{}", path_, options_.keep + 1).c_str());
  const int fd = openForAppend(path_);
  if (fd < 0) return failWrap(errnoError(errno), fmt::format("open {}", path_));
  fd_ = fd;
  written_ = 0;
  return {};
}

Status RotatingFile::append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWrap(errnoError(errno), fmt::format("write {}", path_));
    }
    written_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace quillor
