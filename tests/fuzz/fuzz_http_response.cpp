// Response bytes from any HTTP server: the client's reader, fed in slices
// of the sizes the first bytes pick, as a socket would deliver them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/http_response_reader.h"

using namespace quillor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool head = (data[0] & 1) != 0;
  const size_t limit = (data[0] & 2) != 0 ? size_t{16} : size_t{1} << 20;
  const size_t slice = 1 + data[1] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  HttpResponseReader reader(head);
  std::string buffered;  // the connection's buffer
  using Step = HttpResponseReader::Step;
  Step step = Step::kMore;
  while (true) {
    if (step == Step::kMore || step == Step::kHead) {
      if (step == Step::kHead) reader.setBodyLimit(limit);
      size_t used = 0;
      step = reader.feed(buffered, used);
      if (used > buffered.size()) __builtin_trap();
      buffered.erase(0, used);
      if (step == Step::kHead) continue;
      if (step != Step::kMore) break;
    }
    if (in.empty()) {
      step = reader.end();
      break;
    }
    const size_t n = std::min(slice, in.size());
    buffered.append(in.substr(0, n));
    in.remove_prefix(n);
  }
  if (reader.response().body.size() > limit) __builtin_trap();
  (void)reader.keepAlive();
  return 0;
}
