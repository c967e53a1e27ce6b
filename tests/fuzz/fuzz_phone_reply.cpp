// A phone's reply body: the envelope decoder and its conversions to the
// MCP reply that goes to the client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_line_writer.h"
#include "bridge/link/shell_envelope.h"

using namespace quillor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto resp = decodeShellResponse(body);
  if (!resp) return 0;
  const RawJson id("7");
  auto call = encodeJsonRPC(shellToolsCallToMCP(*resp, id));
  auto plain = encodeJsonRPC(shellToJSONRPC(*resp, id));
  // A reply that decoded becomes a line a strict client can read.
  if (call && !parseJson(*call)) __builtin_trap();
  if (plain && !parseJson(*plain)) __builtin_trap();
  return 0;
}
