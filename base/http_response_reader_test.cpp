#include "base/http_response_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillor {
namespace {

using Step = HttpResponseReader::Step;

// Reads `bytes` arriving in slices of `slice` bytes, as a socket may deliver
// them; the body's limit is large. Returns the last step.
Step readInSlices(HttpResponseReader& reader, std::string_view bytes, size_t slice) {
  std::string buffered;
  Step step = Step::kMore;
  for (;;) {
    size_t used = 0;
    step = reader.feed(buffered, used);
    buffered.erase(0, used);
    if (step == Step::kHead) {
      reader.setBodyLimit(1 << 20);
      continue;
    }
    if (step != Step::kMore) return step;
    if (bytes.empty()) return reader.end();
    const size_t n = std::min(slice, bytes.size());
    buffered.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

// The chunked endings in every piece size: the final chunk, first or after
// others, with or without an extension and trailers, split anywhere.
TEST(HttpResponseReader, ChunkedBodiesInPiecesOfEverySize) {
  struct Case {
    std::string body;  // the chunked coding
    std::string want;
  };
  const Case cases[] = {
      {"0\r\n\r\n", ""},
      {"0\r\nX-Trailer: t\r\n\r\n", ""},
      {"0;x=y\r\n\r\n", ""},
      {"00\r\n\r\n", ""},
      {"1\r\na\r\n0\r\n\r\n", "a"},
      {"5\r\nhello\r\n2\r\n, \r\n0\r\nT: 1\r\n\r\n", "hello, "},
  };
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : cases) {
    const std::string bytes = head + c.body;
    for (size_t slice = 1; slice <= bytes.size(); ++slice) {
      SCOPED_TRACE(c.body + " in pieces of " + std::to_string(slice));
      HttpResponseReader reader(false);
      ASSERT_EQ(readInSlices(reader, bytes, slice), Step::kDone) << reader.error();
      EXPECT_EQ(reader.response().body, c.want);
      EXPECT_TRUE(reader.keepAlive());
    }
  }
}

}  // namespace
}  // namespace quillor
