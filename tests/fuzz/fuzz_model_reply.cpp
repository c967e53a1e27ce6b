// A model endpoint's reply (chat completions or Messages) and the tool call
// arguments in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/agents/anthropic_agent.h"
#include "bridge/agents/openai_agent.h"

using namespace quillor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)checkChatReply(body);
  (void)checkMessagesReply(body);
  (void)parseToolArguments(body);
  return 0;
}
