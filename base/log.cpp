/*
 * Formats each message into one prefixed, escaped line and delivers it through a process-wide
 * Logger to a stderr descriptor or a replacement sink and, once set, to a rotating file.
 * Logger::write builds the line with formatLogLine before locking, then writes it under the mutex
 * to the stderr destination and the file, so both get lines in the same order. setupLogFile picks
 * the path from the environment or the home folder and installs the file through setFile.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/env.h"
#include "base/error.h"
#include "base/file_util.h"
#include "base/text_format.h"
#include "common/paths.h"

namespace quillor {
namespace {

// Writes all of `data`, retrying after interruptions and short writes.
// Failures are dropped: there is nowhere left to report them.
void writeAll(int fd, std::string_view data) {
  // A short write advances the view by the count written, EINTR retries the same bytes, and any
  // other error gives up on the rest of the line.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view file, int line,
                          std::string_view msg, LineFeeds feeds) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Only the base name is kept: "/work/main/base/log.cpp" becomes "log.cpp".
  if (size_t slash = file.find_last_of('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string out =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, file, line);
  // Only one trailing line feed is dropped, because one is always added back below: "two\n\n"
  // keeps "two\n", which escaped becomes "two\\n" followed by the final line feed.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  out.reserve(out.size() + msg.size() + 1);
  appendLogSafe(out, msg, feeds == LineFeeds::kKept);
  out.push_back('\n');
  return out;
}

Logger::~Logger() = default;

Logger& Logger::global() {
  // Heap-allocated and never deleted, so no static destructor runs for it at exit.
  static Logger* g = new Logger();
  return *g;
}

void Logger::write(std::string_view file, int line, std::string_view msg, LineFeeds feeds) {
  // Formatting happens before the lock is taken, so threads only serialize on the writes
  // themselves.
  std::string text = formatLogLine(std::chrono::system_clock::now(), file, line, msg, feeds);
  std::lock_guard<std::mutex> g(mu_);
  if (sink_) {
    sink_(text);
  } else {
    writeAll(stderrFd_, text);
  }
  if (file_) {
    // Failures are dropped: there is nowhere left to report them.
    (void)file_->makeRoom(text.size());
    (void)file_->append(text);
  }
}

void Logger::setStderrFd(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  stderrFd_ = fd;
  sink_ = nullptr;
}

void Logger::setStderrSink(Sink sink) {
  std::lock_guard<std::mutex> g(mu_);
  sink_ = std::move(sink);
}

void Logger::setFile(std::unique_ptr<RotatingFile> file) {
  std::unique_ptr<RotatingFile> old;
  std::lock_guard<std::mutex> g(mu_);
  // old is declared before the guard, so the replaced file is destroyed after the mutex is
  // released.
  old = std::exchange(file_, std::move(file));
}

bool Logger::hasFile() const {
  std::lock_guard<std::mutex> g(mu_);
  return file_ != nullptr;
}

void logAt(std::string_view file, int line, std::string_view msg) {
  Logger::global().write(file, line, msg);
}

void setupLogFile(Logger& logger, RotatingFile::Options rotation) {
  std::string path = envWithFallback("QUILLOR_LOG_FILE", "TOLVA_LOG_FILE");
  if (path.empty()) path = envOrEmpty("KESTRUNE_LOG_FILE");
  if (path.empty()) {
    std::optional<std::string> home = homeDir();
    if (!home) {
      logger.log(__FILE__, __LINE__, "[link] Cannot determine home dir, logging to stderr only: {}",
                 "HOME is not set");
      return;
    }
    std::string dir = logDir(*home);
    if (auto s = ensureDir(dir, 0755); !s) {
      logger.log(__FILE__, __LINE__, "[link] Cannot create log dir {}: {}", dir, s.error());
      return;
    }
    path = dir + "/redo.log";
  }
  auto file = RotatingFile::open(path, rotation);
  if (!file) {
    logger.log(__FILE__, __LINE__, "[link] Cannot open log file {}: {}", path, file.error());
    return;
  }
  // The file is installed before the confirmation is logged, so that line is also the first one
  // this call writes to the file.
  logger.setFile(std::move(*file));
  logger.log(__FILE__, __LINE__, "[link] Logging to {}", path);
}

}  // namespace quillor
