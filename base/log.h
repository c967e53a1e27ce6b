// Logger: the bridge's one process-wide log.
//
// Every line has the form "YYYY/MM/DD HH:MM:SS file.cpp:123: message\n"
// (local time, base name of the source file, a line feed added when the
// message has none) and goes to standard error and, once setupLogFile has
// added it, to the log file. The message passes through logSafe (see
// text_format.h) whatever its parts: no text from outside that reaches it,
// escaped where it was formatted or not, can end the line early, forge one or
// turn one around. Only messages that span lines on purpose (QLOG_LINES) keep
// their line feeds; their texts from outside must be logSafe already. Each
// line is written whole, in one write per destination, under the logger's
// lock, so lines of concurrent threads never interleave in either output. The
// log file is rotated by size like the job trace log (10 MiB, four old files
// beside it; see RotatingFile), measured on the file itself, since every
// instance of the bridge appends to it.
//
// Thread-safe. Logger::global() lives for the whole process (it is never
// destroyed), so threads still running at exit may log safely.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/rotating_file.h"

namespace quillor {

/// How the line feeds inside a message are written: escaped like every
/// other control character, or kept, for the few messages that span lines on
/// purpose. A line feed that ends the message ends the line in both.
enum class LineFeeds { kEscaped, kKept };

/// One finished log line for `msg` logged at `file`:`line` at time `t`.
std::string formatLogLine(std::chrono::system_clock::time_point t, std::string_view file, int line,
                          std::string_view msg, LineFeeds feeds = LineFeeds::kEscaped);

class Logger {
 public:
  /// Receives each whole line (with its line feed) in place of the stderr
  /// file descriptor. Called under the logger's lock: it must not log.
  using Sink = std::function<void(std::string_view line)>;

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// The logger that QLOG and logAt write to.
  static Logger& global();

  /// Writes one line for `msg`, logged at `file`:`line`.
  void write(std::string_view file, int line, std::string_view msg,
             LineFeeds feeds = LineFeeds::kEscaped);

  template <class... Args>
  void log(std::string_view file, int line, fmt::format_string<Args...> f, Args&&... args) {
    write(file, line, fmt::format(f, std::forward<Args>(args)...));
  }
  /// log, keeping the line feeds of the message.
  template <class... Args>
  void logLines(std::string_view file, int line, fmt::format_string<Args...> f, Args&&... args) {
    write(file, line, fmt::format(f, std::forward<Args>(args)...), LineFeeds::kKept);
  }

  /// Sends the stderr destination to `fd` (not owned; 2 by default) and drops
  /// any sink.
  void setStderrFd(int fd);
  /// Sends the stderr destination to `sink` instead of a descriptor; an empty
  /// sink goes back to the descriptor.
  void setStderrSink(Sink sink);

  /// Makes `file` the file destination, closing any earlier one. Null
  /// removes the file destination.
  void setFile(std::unique_ptr<RotatingFile> file);
  bool hasFile() const;

 private:
  mutable std::mutex mu_;
  int stderrFd_ = 2;                    // guarded by mu_
  Sink sink_;                           // guarded by mu_
  std::unique_ptr<RotatingFile> file_;  // guarded by mu_
};

/// Logs `msg` on the global logger as written at `file`:`line`; for helpers
/// that forward their caller's location.
void logAt(std::string_view file, int line, std::string_view msg);

/// Adds the log file to `logger`: the path from QUILLOR_LOG_FILE, else
/// TOLVA_LOG_FILE, else KESTRUNE_LOG_FILE, else <home>/Library/Logs/QUILLOR/
/// redo.log (whose folder is created). Opened for appending and kept open,
/// rotated by `rotation` (shared: other instances append too).
/// Any failure is logged and leaves the logger on stderr only.
void setupLogFile(Logger& logger = Logger::global(),
                  RotatingFile::Options rotation = {.shared = true});

}  // namespace quillor

/// QLOG("[link] Logging to {}", path): one line on the global logger, with
/// the format checked at compile time.
#define QLOG(...) ::quillor::Logger::global().log(__FILE__, __LINE__, __VA_ARGS__)

/// QLOG_LINES("[x] Failed: {}\n{}", logSafe(why), trace): QLOG for a message
/// that spans lines on purpose; its texts from outside go through logSafe.
#define QLOG_LINES(...) ::quillor::Logger::global().logLines(__FILE__, __LINE__, __VA_ARGS__)
