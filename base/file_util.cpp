#include "base/file_util.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace quillor {
namespace {

// "<op> <path>: <cause>", keeping the cause's kind testable.
std::unexpected<Error> pathError(std::string_view op, const std::string& path, const Error& cause) {
  return failWrap(cause, fmt::format("{} {}", op, path));
}

std::unexpected<Error> pathErrno(std::string_view op, const std::string& path, int err) {
  return pathError(op, path, errnoError(err));
}

// 16 hex digits that no other writer of the same folder is likely to pick.
std::string randomSuffix() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    static std::atomic<uint64_t> counter{0};
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(getpid()) << 32) ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  }
  return fmt::format("{:016x}", v);
}

class RealFileOps : public FileOps {};

// The folder of `path` and the name in it.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether the flags of the entry at `path` keep it from being replaced (a
// file) or its entries from being removed (a folder): immutable or
// append-only. A file system without such flags, or an entry that cannot be
// opened, says no.
bool pinnedByFlags(const std::string& path, bool folder) {
#if defined(__linux__)
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW |
                                       (folder ? O_DIRECTORY : 0)));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#elif defined(__APPLE__)
  (void)folder;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return (st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND)) != 0;
#else
  (void)path;
  (void)folder;
  return false;
#endif
}

}  // namespace

std::string errnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : fmt::format("errno {}", err);
  // "No such file or directory" -> "no such file or directory"; keeps "I/O"-like
  // leading acronyms as they are.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error errnoError(int err) {
  const ErrorKind* kind = nullptr;
  switch (err) {
    case ENOENT:
      kind = &kNotFound;
      break;
    case EEXIST:
      kind = &kAlreadyExists;
      break;
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
      kind = &kTransient;
      break;
    default:
      break;
  }
  return Error(errnoText(err), kind);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<int> FileOps::createExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errnoError(errno));
  // The umask may have narrowed the mode; set exactly what was asked.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(errnoError(err));
  }
  return fd;
}

Status FileOps::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status FileOps::sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errnoError(errno));
  return {};
}

Status FileOps::close(int fd) {
  // A failed close still releases the descriptor on Linux; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errnoError(errno));
  return {};
}

Status FileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errnoError(errno));
  return {};
}

Status FileOps::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(errnoError(errno));
  return {};
}

Status FileOps::syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errnoError(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(errnoError(errno));
  return {};
}

Status FileOps::truncate(int fd, uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(errnoError(errno));
  return {};
}

Status FileOps::syncFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(errnoError(errno));
  return sync(fd.get());
}

FileOps& FileOps::real() {
  static RealFileOps* ops = new RealFileOps();
  return *ops;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, FileOps& ops) {
  const auto [dir, base] = splitPath(path);
  if (base.empty() || base == "." || base == "..") {
    return failf("write {}: not a file name", path);
  }

  // A hidden name beside the target, cut so that it stays within NAME_MAX.
  std::string prefix = fmt::format("{}/.{}.tmp-", dir, base.substr(0, 100));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    tmp = prefix + randomSuffix();
    auto created = ops.createExclusive(tmp, mode);
    if (created) {
      fd = *created;
      break;
    }
    if (!created.error().is(kAlreadyExists) || attempt >= 10) {
      return pathError("open", tmp, created.error());
    }
  }

  auto abandon = [&](std::string_view op, const std::string& what, const Error& e, bool open) {
    if (open) (void)ops.close(fd);
    (void)ops.remove(tmp);
    return pathError(op, what, e);
  };
  if (auto s = ops.writeAll(fd, data); !s) return abandon("write", tmp, s.error(), true);
  if (auto s = ops.sync(fd); !s) return abandon("sync", tmp, s.error(), true);
  if (auto s = ops.close(fd); !s) return abandon("close", tmp, s.error(), false);
  if (auto s = ops.rename(tmp, path); !s) {
    return abandon("rename", fmt::format("{} {}", tmp, path), s.error(), false);
  }
  if (auto s = ops.syncDir(dir); !s) return pathError("sync", dir, s.error());
  return {};
}

Status checkReplaceable(const std::string& path) {
  const std::string dir = splitPath(path).first;
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno == ENOENT) return {};
    return pathErrno("write", dir, errno);
  }
  // The permission test does not see an append-only folder, nor (where the
  // system emulates it) an immutable one for root.
  if (pinnedByFlags(dir, true)) return pathErrno("write", dir, EPERM);
  if (pinnedByFlags(path, false)) return pathErrno("replace", path, EPERM);
  return {};
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK so that a FIFO in place of the file cannot hang the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return pathErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return pathErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return pathErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return failf("read {}: not a regular file", path);

  std::string out;
  if (static_cast<uint64_t>(st.st_size) <= maxBytes) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathErrno("read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return std::unexpected(Error(
          fmt::format("read {}: file is larger than {} bytes", path, maxBytes), &kFileTooLarge));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status ensureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return pathErrno("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathErrno("mkdir", path, ENOTDIR);
  }

  // Make the parent first ("a/b//c/" -> "a/b").
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (auto s = ensureDir(path.substr(0, parentEnd), mode); !s) return s;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in between.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathErrno("mkdir", path, err);
  }
  return {};
}

}  // namespace quillor
