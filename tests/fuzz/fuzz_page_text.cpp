// Page text from the browser: snapshot cleaning, the result addresses of a
// results page and a tool result's text. Only absolute http and https
// addresses that the HTTP client accepts ever come out as results, none of
// them one that is to be skipped, none twice; a click-redirect decodes to
// nothing or to such an address; query escaping round-trips.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/http_url.h"
#include "bridge/research/page_text.h"

using namespace quillor;

namespace {

bool webURL(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  return parseHttpUrl(url).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::set<std::string, std::less<>> seen;
  for (const std::string& url : extractURLs(text)) {
    if (!webURL(url) || shouldSkipURL(url)) __builtin_trap();
    if (!seen.insert(url).second) __builtin_trap();
  }
  const std::string target = decodeBingRedirect(text);
  if (!target.empty() && !webURL(target)) __builtin_trap();

  (void)cleanAccessibilityTree(snapshotPageText(text));
  (void)extractTextContent(text);

  auto back = queryUnescape(queryEscape(text));
  if (!back || *back != text) __builtin_trap();
  return 0;
}
