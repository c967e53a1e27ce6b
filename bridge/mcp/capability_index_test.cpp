#include "bridge/mcp/capability_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillor {
namespace {

TEST(ClassifyTool, FirstCategoryAndKeywordInTableOrderWins) {
  struct Case {
    std::string name;
    std::string description;
    std::string want;
  };
  const std::vector<Case> cases = {
      // "browse" (research) is tried before "screenshot" (image).
      {"browser_take_screenshot", "", "research"},
      // "play" hides inside "display".
      {"display_chart", "", "media"},
      {"get_weather", "Current weather", ""},
      {"", "", ""},
      // The description counts, whatever its case.
      {"lookup", "Query the Corporate WIKI", "knowledge"},
      {"ask", "Summarize a PDF", "knowledge"},
      {"describe", "OCR for scanned pages", "image"},
      {"exec", "Execute a shell command", "code"},
      {"spotify_play", "", "media"},
      // Name and description are joined with a space: no keyword spans both.
      {"re", "po", ""},
      // Research wins over knowledge when both match.
      {"notes_search", "", "research"},
      // "rag" inside "storage" makes it knowledge.
      {"storage_put", "", "knowledge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyTool(c.name, c.description), c.want) << c.name << " / " << c.description;
  }
}

TEST(ClassifyTool, EveryKeywordSelectsItsCategory) {
  ASSERT_EQ(capabilityKeywords().size(), 5u);
  for (const CapabilityKeywords& row : capabilityKeywords()) {
    for (std::string_view keyword : row.keywords) {
      const std::string got = classifyTool(std::string(keyword), "");
      // No keyword contains a keyword of an earlier row.
      EXPECT_EQ(got, row.category) << keyword;
    }
  }
}

std::vector<mcpToolDef> tools(std::vector<std::pair<std::string, std::string>> defs) {
  std::vector<mcpToolDef> out;
  for (auto& [name, desc] : defs) out.push_back(mcpToolDef{name, desc, RawJson()});
  return out;
}

TEST(CapabilityIndex, RebuildReplacesOnlyItsNamespace) {
  CapabilityIndex idx;
  EXPECT_FALSE(idx.has("research"));
  EXPECT_TRUE(idx.toolsFor("research").empty());

  auto counts =
      idx.rebuild("web", tools({{"search", "Search the web"}, {"fetch", ""}, {"clock", "Time"}}));
  EXPECT_EQ(counts, (std::map<CapabilityCategory, int>{{"research", 2}}));
  counts = idx.rebuild("notes", tools({{"find", "Find notes"}, {"web_clip", ""}}));
  EXPECT_EQ(counts, (std::map<CapabilityCategory, int>{{"knowledge", 1}, {"research", 1}}));

  EXPECT_EQ(idx.toolsFor("research"),
            (std::vector<CapabilityEntry>{{"web", "web_search", "Search the web", "research"},
                                          {"web", "web_fetch", "", "research"},
                                          {"notes", "notes_web_clip", "", "research"}}));
  EXPECT_TRUE(idx.has("knowledge"));

  // The notes server comes back with other tools: its old entries go, and a
  // category it alone filled disappears.
  counts = idx.rebuild("notes", tools({{"clock", "Time"}}));
  EXPECT_TRUE(counts.empty());
  EXPECT_FALSE(idx.has("knowledge"));
  EXPECT_TRUE(idx.toolsFor("knowledge").empty());
  EXPECT_EQ(idx.toolsFor("research").size(), 2u);
  EXPECT_EQ(idx.toolsFor("research")[0].Namespace, "web");
}

}  // namespace
}  // namespace quillor
