// What an AI command-line agent prints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/agents/cli_agents.h"

using namespace quillor;

// Both parsers get the same bytes, zero bytes included; their results are discarded, so an input
// fails only by crashing or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  (void)parseClaudeOutput(out);
  (void)parseGeminiOutput(out);
  return 0;
}
