// LogCapture: collects what the global logger writes to its standard-error
// destination for the life of the object, then points it back at fd 2.
// Thread-safe; one at a time per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::testing {

/// Every character at which a reader may see a line end: those of Python's
/// str.splitlines() and of many log viewers (LF, VT, FF, CR, FS, GS, RS,
/// NEL, the line and paragraph separators).
inline constexpr char32_t kUnicodeLineBreaks[] = {0x0A, 0x0B, 0x0C, 0x0D,   0x1C,
                                                  0x1D, 0x1E, 0x85, 0x2028, 0x2029};

/// `text` split as such a reader splits it: at each of kUnicodeLineBreaks (a
/// CR LF pair is one break), without the breaks; a final break ends the last
/// line and starts none. Bytes of invalid UTF-8 split nothing.
std::vector<std::string> splitAtEveryLineBreak(std::string_view text);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Whole lines as written, line feed included.
  std::vector<std::string> lines();
  /// The messages: each line without its date, time, location and line feed.
  std::vector<std::string> messages();
  /// Everything written, as one text.
  std::string text();
  /// Number of lines holding `needle`.
  int count(std::string_view needle);
  /// Waits until a line holding `needle` has been written (by any thread);
  /// false when none has after `timeout`.
  bool waitFor(std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Index of the first line holding `needle`; -1 when none.
  int indexOf(std::string_view needle);
  size_t size();
  void clear();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace quillor::testing
