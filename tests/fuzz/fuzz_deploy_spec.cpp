// A model's answers to the app builder: the stage-1 specification and the
// deployable micro-app document. A document the check accepts carries the
// app id it was given, a meta object and a non-empty screens array holding
// its initial screen, fits the size limit, and is accepted again unchanged
// when checked once more in the compact form in which it is sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/apps/app_builder.h"

using namespace quillor;
namespace json = boost::json;

namespace {

// A member's text; "" when it is missing or not a string (so a document
// whose initial screen and screen ids are no texts names its screen by "").
std::string_view textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool holdsScreen(const json::array& screens, std::string_view id) {
  for (const json::value& s : screens) {
    if (s.is_object() && textOf(s.as_object(), "id") == id) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const std::string extracted = extractJSON(answer);
  (void)validateQuillorSpec(extracted);

  const std::string specID = "custom.fuzz";
  auto doc = validateDeploySpec(extracted, specID);
  if (!doc) return 0;
  const json::value* appId = doc->if_contains("appId");
  if (appId == nullptr || *appId != json::value(specID)) __builtin_trap();
  const json::value* meta = doc->if_contains("meta");
  if (meta == nullptr || !meta->is_object()) __builtin_trap();
  const json::value* screens = doc->if_contains("screens");
  if (screens == nullptr || !screens->is_array() || screens->as_array().empty()) __builtin_trap();
  if (!doc->contains("initialScreen") ||
      !holdsScreen(screens->as_array(), textOf(*doc, "initialScreen"))) {
    __builtin_trap();
  }

  const std::string sent = compactSpecJSON(*doc);
  if (sent.size() > kMaxDeploySpecBytes) __builtin_trap();
  auto again = validateDeploySpec(sent, specID);
  if (!again || *again != *doc) __builtin_trap();
  return 0;
}
