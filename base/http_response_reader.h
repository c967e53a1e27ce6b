// HttpResponseReader: one HTTP/1.x response read from bytes as they arrive,
// framed by Boost.Beast's response parser.
//
// The caller owns the socket and its buffer: it feeds the reader what it has
// received and drops the bytes the reader used. The reader skips interim
// (1xx) answers, at most five of them; stops after the head of the final
// answer so that the caller can pick the body's limit; then reads the body
// framed by Content-Length, chunked coding or the end of the connection.
// A body longer than its limit keeps its first bytes and is marked
// truncated. Memory for the body grows with the data, not with a declared
// length. Failure texts say what was wrong with the answer ("malformed
// HTTP status code \"abc\"", "unexpected EOF", ...).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_client.h"

namespace quillor {

/// A body's buffer starts at most this large, whatever length the peer
/// declares, and grows with the data.
inline constexpr size_t kInitialBodyReserve = 64 * 1024;

class HttpResponseReader {
 public:
  /// `headRequest`: the answer to a HEAD has no body, whatever it declares.
  explicit HttpResponseReader(bool headRequest);
  ~HttpResponseReader();
  HttpResponseReader(const HttpResponseReader&) = delete;
  HttpResponseReader& operator=(const HttpResponseReader&) = delete;

  enum class Step {
    kMore,   ///< more bytes are needed
    kHead,   ///< the final answer's head is read; set the body limit and go on
    kDone,   ///< the response is complete (or its body reached the limit)
    kError,  ///< see error(); the connection is unusable
  };

  /// Reads from `data`; `used` is set to the number of bytes taken.
  Step feed(std::string_view data, size_t& used);
  /// The peer closed the connection: ends a body that runs to the end, or
  /// fails with "unexpected EOF".
  Step end();

  /// Applies to the body of the final answer; call it at kHead.
  void setBodyLimit(size_t limit);

  HttpResponse& response() { return resp_; }
  /// The head of the final answer has been read.
  bool headDone() const { return headDone_; }
  /// The connection may carry another exchange once this one is done.
  bool keepAlive() const;
  /// Why the reading failed.
  const std::string& error() const { return error_; }

 private:
  class Parser;

  void restart();
  Step fail(std::string why);

  const bool headRequest_;
  std::unique_ptr<Parser> parser_;
  HttpResponse resp_;
  size_t limit_ = 0;
  bool headDone_ = false;
  int interim_ = 0;
  std::string error_;
};

}  // namespace quillor
