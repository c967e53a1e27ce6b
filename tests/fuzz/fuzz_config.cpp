// Configuration files: the pairing config and the external MCP servers file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/link/pairing_config.h"
#include "bridge/mcp/ext_config.h"

using namespace quillor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decodeConfigJSON(text);
  (void)parseExternalConfig(text, "/fuzz/servers.json");
  return 0;
}
