#include "base/http_response_reader.h"

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <limits>
#include <optional>

#include "base/http_url.h"
#include "base/text_format.h"

namespace quillor {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr int kMaxInterimResponses = 5;

// Splits off the first line of `s`, without its CR LF.
std::string_view takeLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The failure text for a head the parser refused: what was wrong, with the
// offending line where there is one; `head` holds the bytes fed.
std::string headFailure(const error_code& ec, std::string_view head) {
  if (ec == http::error::header_limit) {
    return fmt::format("server response headers exceeded {} bytes; aborted", kMaxHeadBytes);
  }
  for (size_t nl = head.find('\n'); nl != std::string_view::npos; nl = head.find('\n', nl + 1)) {
    if (nl == 0 || head[nl - 1] != '\r') return "malformed HTTP response: bare line feed";
  }
  std::string_view rest = head;
  std::string_view line = takeLine(rest);
  const size_t sp = line.find(' ');
  const std::string_view version = line.substr(0, sp);
  if (!line.starts_with("HTTP/")) return fmt::format("malformed HTTP response \"{}\"", line);
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' ||
      version[7] > '9') {
    return fmt::format("malformed HTTP version \"{}\"", version);
  }
  if (sp == std::string_view::npos) return fmt::format("malformed HTTP response \"{}\"", line);
  if (ec == http::error::bad_status || ec == http::error::bad_version ||
      ec == http::error::bad_reason) {
    std::string_view code = line.substr(sp + 1);
    return fmt::format("malformed HTTP status code \"{}\"", code.substr(0, code.find(' ')));
  }
  // A header line: the first one that is not "token: value".
  std::optional<std::string_view> length;
  bool coded = false;
  while (!rest.empty()) {
    line = takeLine(rest);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? "" : line.substr(0, colon);
    if (!isHttpToken(name)) return fmt::format("malformed MIME header line: {}", line);
    const std::string_view value = trimHttpSpace(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "Content-Length")) {
      uint64_t n = 0;
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || err != std::errc() || end != value.data() + value.size()) {
        return fmt::format("bad Content-Length \"{}\"", value);
      }
      if (length && *length != value) return "conflicting Content-Length headers";
      length = value;
    }
    coded |= equalsIgnoreCase(name, "Transfer-Encoding");
  }
  // Both framings at once is how responses are smuggled: refused.
  if (length && coded) return "both Transfer-Encoding and Content-Length";
  if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length) {
    return "conflicting Content-Length headers";
  }
  if (ec == http::error::bad_transfer_encoding) return "bad Transfer-Encoding";
  return fmt::format("malformed HTTP response: {}", ec.message());
}

}  // namespace

// Beast's parser with the body going into the response, up to its limit.
class HttpResponseReader::Parser final : public http::basic_parser<false> {
 public:
  explicit Parser(HttpResponseReader& r) : r_(r) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  bool full = false;          // the body reached its limit with more to come
  bool lengthOver = false;    // the declared length is beyond the limit
  bool headHasBytes = false;  // a status line has been seen

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override {
    r_.resp_.status = code;
    r_.resp_.headers.clear();
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    r_.resp_.headers.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    std::string& body = r_.resp_.body;
    size_t reserve = std::min(kInitialBodyReserve, r_.limit_);
    if (length) {
      lengthOver = *length > r_.limit_;
      reserve = std::min<uint64_t>(reserve, *length);
    }
    body.reserve(reserve);
  }
  size_t take(beast::string_view data, error_code& ec) {
    std::string& body = r_.resp_.body;
    const size_t room = r_.limit_ - body.size();
    if (data.size() > room) {
      body.append(data.data(), room);
      full = true;
      ec = http::error::body_limit;
      return room;
    }
    body.append(data.data(), data.size());
    if (lengthOver && body.size() == r_.limit_) {
      full = true;
      ec = http::error::body_limit;
    }
    return data.size();
  }
  size_t on_body_impl(beast::string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  HttpResponseReader& r_;
};

HttpResponseReader::HttpResponseReader(bool headRequest) : headRequest_(headRequest) { restart(); }

HttpResponseReader::~HttpResponseReader() = default;

void HttpResponseReader::restart() {
  parser_ = std::make_unique<Parser>(*this);
  parser_->eager(false);
  parser_->skip(headRequest_);
}

HttpResponseReader::Step HttpResponseReader::fail(std::string why) {
  error_ = std::move(why);
  return Step::kError;
}

void HttpResponseReader::setBodyLimit(size_t limit) {
  limit_ = limit;
  parser_->eager(true);
  // A declared length beyond a zero limit: nothing to read.
  if (limit == 0 && parser_->content_length().value_or(0) > 0) parser_->full = true;
}

bool HttpResponseReader::keepAlive() const {
  return headDone_ && !parser_->full && parser_->is_done() && parser_->keep_alive();
}

HttpResponseReader::Step HttpResponseReader::feed(std::string_view data, size_t& used) {
  used = 0;
  for (;;) {
    if (parser_->full) {
      resp_.truncated = true;
      return Step::kDone;
    }
    if (headDone_ && parser_->is_done()) return Step::kDone;
    error_code ec;
    const std::string_view rest = data.substr(used);
    const size_t n = parser_->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    used += n;
    if (ec == http::error::need_more) return Step::kMore;
    if (ec == http::error::body_limit && parser_->full) {
      resp_.truncated = true;
      return Step::kDone;
    }
    if (ec) {
      if (!headDone_ && !parser_->is_header_done()) return fail(headFailure(ec, rest));
      if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
        return fail("malformed chunked encoding");
      }
      return fail(fmt::format("malformed HTTP response: {}", ec.message()));
    }
    if (!parser_->is_header_done()) {
      if (used == data.size()) return Step::kMore;
      continue;
    }
    if (!headDone_) {
      const int s = resp_.status;
      if (s >= 100 && s < 200 && s != 101) {
        // An interim answer: the final one follows.
        if (++interim_ > kMaxInterimResponses) return fail("too many 1xx informational responses");
        restart();
        continue;
      }
      headDone_ = true;
      return Step::kHead;
    }
    if (parser_->is_done()) return Step::kDone;
    if (used == data.size()) return Step::kMore;
  }
}

HttpResponseReader::Step HttpResponseReader::end() {
  if (headDone_ && parser_->is_done()) return Step::kDone;
  if (!headDone_) return fail("unexpected EOF");
  error_code ec;
  parser_->put_eof(ec);
  if (ec) return fail("unexpected EOF");
  return Step::kDone;
}

}  // namespace quillor
