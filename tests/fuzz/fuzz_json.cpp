// JSON text from outside (MCP lines, files, any reply): the DOM parser in
// both modes, also building the top level only or leaving long strings in
// the text, the raw member helpers, the compact writer and the write-back
// with kept number texts, and an MCP line's envelope and reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_line_writer.h"

using namespace quillor;
namespace json = boost::json;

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

  // Parsing only the top level, or leaving long strings in the text, accepts
  // what a whole parse accepts; filled back from the text, the strings left
  // there give the whole DOM.
  auto top = parseJson(text, {.allowHugeNumbers = true, .topLevelOnly = true});
  if (!top) __builtin_trap();
  if (lenient->is_object() != top->is_object() ||
      (top->is_object() && top->as_object().size() != lenient->as_object().size())) {
    __builtin_trap();
  }
  JsonTextStrings inText;
  auto left =
      parseJson(text, {.allowHugeNumbers = true, .leftInText = &inText, .leaveInTextFrom = 1});
  if (!left) __builtin_trap();
  for (const JsonTextStrings::Member& m : inText.members) {
    json::value* at = left->as_object().if_contains(m.key);
    if (at == nullptr || !at->as_string().empty()) __builtin_trap();
    *at = json::string(m.value.data(), m.value.size());
  }
  if (*left != *lenient) __builtin_trap();

  JsonNumberTexts numbers;
  collectNumberTexts(*lenient, text, numbers);
  (void)toJson(*lenient,
               {.sortKeys = true, .htmlSafe = true, .indent = "  ", .numberTexts = &numbers});
  return 0;
}
