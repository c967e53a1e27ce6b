// JSON text from outside (MCP lines, files, any reply): the DOM parser in
// both modes, the raw member helpers, the compact writer and the write-back
// with kept number texts, and an MCP line's envelope and reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_line_writer.h"

using namespace quillor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = parseJson(text);
  auto lenient = parseJson(text, {.allowHugeNumbers = true});
  if (strict && !lenient) __builtin_trap();  // the lenient mode accepts more, never less
  if (!lenient) return 0;

  std::string compact;
  if (!appendCompactJson(compact, text)) __builtin_trap();
  auto again = parseJson(compact, {.allowHugeNumbers = true});
  if (!again) __builtin_trap();  // what is passed on is JSON

  if (auto members = rawObjectMembers(text, *lenient); members) {
    // An MCP line: envelope, id and a reply carrying it.
    std::string method;
    JsonDecoder d(*lenient);
    d.field("method", method).field("jsonrpc", method);
    jsonRPCResponse r;
    r.id = rawMember(*members, "id");
    r.result = rawMember(*members, "params");
    (void)encodeJsonRPC(r);
  }
  (void)rawArrayElements(text);
  (void)scanRawObjectMembers(text);

  JsonNumberTexts numbers;
  collectNumberTexts(*lenient, text, numbers);
  (void)toJson(*lenient,
               {.sortKeys = true, .htmlSafe = true, .indent = "  ", .numberTexts = &numbers});
  return 0;
}
