/*
 * Collects what the global logger writes to standard error. The constructor installs a sink that
 * appends each line to a list under a mutex and notifies a condition variable, and the destructor
 * points the logger back at fd 2. Every accessor copies or scans the list under the lock, so tests
 * may read it while other threads log, and waitFor wakes on each new line. The file also splits
 * text at Unicode line breaks by decoding UTF-8 runes.
 */
#include "tests/support/log_capture.h"

#include <algorithm>
#include <iterator>

#include "base/log.h"
#include "base/text_format.h"

namespace quillor::testing {

std::vector<std::string> splitAtEveryLineBreak(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    // A one-byte result from a byte of 0x80 or above is not valid UTF-8, so such a byte never
    // splits, whatever rune decodeRune reports for it.
    const bool invalid = d.width == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    size_t next = i + d.width;
    if (!invalid && std::ranges::find(kUnicodeLineBreaks, d.rune) != std::end(kUnicodeLineBreaks)) {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF counts as one break: "a\r\nb" gives ["a", "b"], not ["a", "", "b"].
      if (d.rune == '\r' && next < text.size() && text[next] == '\n') ++next;
      start = next;
    }
    i = next;
  }
  // "a\n" gives ["a"], and empty text gives no lines.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

LogCapture::LogCapture() {
  // The sink uses this object's mutex and list; the destructor body replaces it before those
  // members are destroyed.
  Logger::global().setStderrSink([this](std::string_view line) {
    {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { Logger::global().setStderrFd(2); }

std::vector<std::string> LogCapture::lines() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

// Cuts at the first ": ", for example "x.cpp:12: hello\n" gives "hello"; a line without ": " is
// kept whole apart from its line feed.
std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> out;
  for (std::string s : lines()) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // "YYYY/MM/DD HH:MM:SS file.cpp:123: message"
    size_t sep = s.find(": ");
    out.push_back(sep == std::string::npos ? s : s.substr(sep + 2));
  }
  return out;
}

std::string LogCapture::text() {
  std::string out;
  for (const auto& l : lines()) out += l;
  return out;
}

int LogCapture::count(std::string_view needle) {
  int n = 0;
  // Counts lines, not occurrences: a line holding `needle` twice counts once.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::waitFor(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Lines written before the call count too, so an earlier match returns at once.
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

// The index refers to a snapshot, and clear() starts the numbering again.
int LogCapture::indexOf(std::string_view needle) {
  auto all = lines();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

size_t LogCapture::size() {
  std::lock_guard<std::mutex> g(mu_);
  return lines_.size();
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

}  // namespace quillor::testing
