/*
 * Tests how findBridgeToolIn matches a name against two tools. An exact name matches, and a dotted
 * spelling also finds the tool with underscores ("desktop.screenshot" finds "desktop_screenshot").
 * The reverse does not match, and neither does any change of case, separator or spacing.
 */
#include "bridge/mcp/bridge_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillor {
namespace {

TEST(BridgeTools, FindsAToolByItsNameOrItsDottedForm) {
  std::vector<BridgeTool> tools(2);
  tools[0].name = "desktop_screenshot";
  tools[1].name = "a.b";
  struct Case {
    std::string name;
    std::string found;  // "" when none
  };
  const Case cases[] = {
      {"desktop_screenshot", "desktop_screenshot"},
      {"desktop.screenshot", "desktop_screenshot"},
      {"a.b", "a.b"},
      {"a_b", ""},
      {"Desktop_Screenshot", ""},
      {"DESKTOP.SCREENSHOT", ""},
      {"desktop.Screenshot", ""},
      {"desktop-screenshot", ""},
      {"desktop_screenshot ", ""},
      {"screenshot", ""},
      {"desktop", ""},
      {"", ""},
  };
  // An empty `found` means the lookup must return no tool. The streamed c.name identifies which
  // case failed.
  for (const Case& c : cases) {
    std::optional<BridgeTool> tool = findBridgeToolIn(tools, c.name);
    EXPECT_EQ(tool ? tool->name : "", c.found) << c.name;
  }
}

}  // namespace
}  // namespace quillor
