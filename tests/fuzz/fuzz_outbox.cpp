// The phone's outbox listing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/agents/outbox_poller.h"

using namespace quillor;

// The decoded listing is discarded, so an input fails only by crashing or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)decodeOutboxResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
