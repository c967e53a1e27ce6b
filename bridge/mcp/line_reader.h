// LineReader: reads LF-terminated lines from a file descriptor, for the MCP
// read loop on standard input.
//
// A line ends at LF; a CR right before the LF is dropped, and so is a CR at
// the end of a last line that has no LF. The buffer starts at 64 KiB and
// grows on demand up to the line limit, which counts the line feed: with
// the default limit a line of 10,485,759 bytes plus its LF is read, and a
// longer one fails the read. A reader given a Context waits for input in
// poll(2) beside the Context's wake-up, so the Context's end stops a wait
// for input that may never come (an AI client or a terminal that keeps the
// pipe open); one without blocks in read(2).
//
// One reader per descriptor, used by one thread. The descriptor is not
// owned.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_fd.h"
#include "base/context.h"
#include "base/error.h"

namespace quillor {

/// The longest line the MCP read loop accepts, line feed included.
inline constexpr size_t kMaxLineBytes = 10'485'760;
/// The read buffer's first size.
inline constexpr size_t kInitialLineBuffer = 64 * 1024;

class LineReader {
 public:
  explicit LineReader(int fd, size_t maxLine = kMaxLineBytes);
  /// Stops waiting for input when `ctx` ends.
  LineReader(int fd, Context::Ptr ctx, size_t maxLine = kMaxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// The next line without its line end; empty at the end of the input.
  /// Fails when reading fails, a line is longer than the limit, or the
  /// Context ends while the reader waits for input (with the Context's
  /// error; a whole line already read is still returned first); the reader
  /// is then finished and fails again on every call.
  Result<std::optional<std::string>> next();

 private:
  int fd_;
  size_t max_;
  std::vector<char> buf_;
  size_t start_ = 0;    // first unconsumed byte
  size_t end_ = 0;      // end of the data read
  size_t scanned_ = 0;  // bytes from start_ known to hold no LF
  bool eof_ = false;
  std::optional<Error> failed_;
  std::optional<CancelFd> cancel_;  // with a Context
};

}  // namespace quillor
