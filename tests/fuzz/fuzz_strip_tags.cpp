// The HTML-to-text reduction of plain page fetches. The element removal
// settles (running it again removes nothing), so no script, style or
// noscript element that the rule would remove is left, however removals
// join new ones together; the text has no tag brackets left; and on texts
// that settle within a few rounds it is exactly the rule applied one element
// at a time until nothing more is removed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/api/api_web_fetch.h"
#include "tests/support/html_strip_reference.h"

using namespace quillor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string removed = removeHiddenElements(html);
  if (removeHiddenElements(removed) != removed) __builtin_trap();

  const std::string text = stripHTMLTags(html);
  if (text.find_first_of("<>") != std::string::npos) __builtin_trap();

  if (size <= 2048) {
    std::string ref(html);
    int rounds = 0;
    while (rounds < 8 && testing::referenceRemovalRound(ref)) ++rounds;
    if (rounds < 8 && ref != removed) __builtin_trap();
  }
  return 0;
}
