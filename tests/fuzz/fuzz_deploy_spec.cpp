// A model's answers to the app builder: the stage-1 specification and the
// deployable micro-app document. A document the check accepts carries the
// app id it was given, a meta object and a non-empty screens array holding
// its initial screen, fits the size limit, and is accepted again unchanged
// when checked once more in the compact form in which it is sent.
// "Unchanged" holds numbers to their value, not their form: the writer
// writes a double that holds an integer without a fraction (1.0 as 1), so
// it may read back as an integer of the same value.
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

bool sameMembers(const json::object& a, const json::object& b);

// a == b, with numbers equal when their values are: an integer read back
// from a double's text stands for that double exactly when it converts to it.
bool sameValue(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const json::value& i = a.is_int64() ? a : b;
    const json::value& u = a.is_int64() ? b : a;
    return i.get_int64() >= 0 && static_cast<uint64_t>(i.get_int64()) == u.get_uint64();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::array &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) return sameMembers(a.get_object(), b.get_object());
  return a == b;
}

bool sameMembers(const json::object& a, const json::object& b) {
  if (a.size() != b.size()) return false;
  for (const json::key_value_pair& m : a) {
    const json::value* other = b.if_contains(m.key());
    if (other == nullptr || !sameValue(m.value(), *other)) return false;
  }
  return true;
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
  if (!again || !sameMembers(*again, *doc)) __builtin_trap();
  return 0;
}
