/*
 * Splits the bytes of a descriptor into lines, one per call of next, keeping the unconsumed bytes
 * in buf_ between start_ and end_. Each call first looks for a LF in bytes not yet scanned. At end
 * of input it hands over any remainder. Only then does it compact, grow or read. A failure is
 * stored in failed_ and returned again on every later call.
 */
#include "bridge/mcp/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillor {

namespace {

std::string withoutCR(const char* p, size_t n) {
  // Only one CR is dropped: "a\r\r" gives "a\r".
  if (n > 0 && p[n - 1] == '\r') --n;
  return std::string(p, n);
}

}  // namespace

LineReader::LineReader(int fd, size_t maxLine)
    : fd_(fd), max_(maxLine), buf_(std::min(kInitialLineBuffer, maxLine)) {}

LineReader::LineReader(int fd, Context::Ptr ctx, size_t maxLine) : LineReader(fd, maxLine) {
  cancel_.emplace(std::move(ctx));
}

Result<std::optional<std::string>> LineReader::next() {
  while (true) {
    if (failed_) return std::unexpected(*failed_);

    const char* data = buf_.data() + start_;
    const size_t pending = end_ - start_;
    // The search resumes at scanned_, so a long line arriving in small reads is searched once per
    // byte rather than from its start after each read.
    if (const void* lf = std::memchr(data + scanned_, '\n', pending - scanned_)) {
      const size_t len = static_cast<const char*>(lf) - data;
      std::string line = withoutCR(data, len);
      start_ += len + 1;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = pending;

    if (eof_) {
      if (pending == 0) return std::optional<std::string>();
      std::string line = withoutCR(data, pending);
      start_ = end_;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }

    // Make room: move the pending bytes to the front, then grow when the
    // buffer is full of one unfinished line.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, pending);
      start_ = 0;
      end_ = pending;
    }
    if (end_ == buf_.size()) {
      // The limit counts the LF: with max_ 16, a full buffer of 16 bytes holding no LF fails, so
      // 15 bytes plus LF is the longest line read.
      if (buf_.size() >= max_) {
        failed_ = Error(fmt::format("line too long (over {} bytes)", max_), &kLineTooLong);
        // The loop goes back to the top, which returns the stored error.
        continue;
      }
      buf_.resize(std::min(buf_.size() * 2, max_));
    }

    if (cancel_) {
      // A result of 0 means the Context ended before the descriptor became readable.
      const int ready = cancel_->waitReady(fd_, POLLIN);
      if (ready == 0) {
        failed_ = cancel_->context()->err().value_or(Error::of(kCanceled));
        continue;
      }
      if (ready < 0) {
        failed_ = Error("poll: " + std::generic_category().message(errno));
        continue;
      }
    }
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += size_t(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      failed_ = Error("read: " + std::generic_category().message(errno));
    }
  }
}

}  // namespace quillor
