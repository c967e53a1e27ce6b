/*
 * Checks the guide and the code-CLI appendix against rules that clients and the phone rely on. The
 * guide tests read mcpInstructions directly and cover: its size, encoding and heading order; the
 * literal wire values and shell examples it must contain; that every ```json block parses with
 * parseJson; and that its tool names agree with the phone simulator's catalogue file. For that
 * last check, helpers pull dotted names out of the JavaScript source, map dots to underscores, and
 * split the guide into identifier-like tokens for comparison.
 */
#include "bridge/mcp/instructions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text_format.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Tool-name prefixes. A guide token that starts with one of these plus "_" or "." is treated as a
// tool reference, and the catalogue must group its tools into exactly these namespaces.
const std::vector<std::string> kNamespaces = {"app",     "ui",    "hardware", "package",
                                              "storage", "model", "debug",    "control"};

// The phone simulator's tool catalogue.
std::string catalogPath() { return testing::repoFile("tools/phone-sim/tool-catalog.js"); }

// The dotted tool names the catalogue lists ("name: 'ui.navigate'").
std::set<std::string> catalogToolNames(const std::string& source) {
  std::set<std::string> names;
  const std::string marker = "name: '";
  // Takes the text between each marker and the next single quote. The search resumes just past the
  // start of the name, so entries that follow each other closely are all found. A name without a
  // closing quote ends the scan. Only entries written in the form name: 'x' are seen, and a set
  // keeps duplicates from inflating the count of 60.
  for (size_t pos = source.find(marker); pos != std::string::npos; pos = source.find(marker, pos)) {
    pos += marker.size();
    const size_t end = source.find('\'', pos);
    if (end == std::string::npos) break;
    names.insert(source.substr(pos, end - pos));
  }
  return names;
}

// Maps a dotted phone name to its MCP name by replacing every dot, so hardware.device.info becomes
// hardware_device_info. The parameter is taken by value, which leaves the caller's string
// untouched.
std::string underscored(std::string name) {
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

// Maximal runs of [A-Za-z0-9_.] with trailing dots (sentence ends) removed.
std::vector<std::string> identifierTokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == '.') cur.pop_back();
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    // The unsigned char cast keeps negative char values away from isalnum. Hyphens end a token, so
    // mac-shell_execute_command yields shell_execute_command, which has no namespace prefix and is
    // not checked.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')
      cur += c;
    else
      flush();
  }
  // Emits a token that runs to the very end of the text.
  flush();
  return out;
}

TEST(McpInstructions, SizeEncodingAndSectionOrder) {
  const std::string_view text = mcpInstructions();
  EXPECT_GE(text.size(), 19000u);
  EXPECT_LE(text.size(), 22000u);
  EXPECT_TRUE(isValidUtf8(text));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_NE(text.back(), '\n') << "callers append \"\\n\\n\" and further sections";
  EXPECT_THAT(std::string(text), StartsWith("# QUILLOR Studio\n\nYou are connected to **QUILLOR "
                                            "Studio**, a mobile app platform running on the "
                                            "user's phone."));

  // Collects only lines that start with "## ". Top-level sections must therefore match the list
  // exactly in name and order, while # and ### headings can change freely.
  std::vector<std::string> headings;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line has no line feed, so the end of the text serves as its end. pos then moves
    // past size and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("## ")) headings.emplace_back(line.substr(3));
    pos = end + 1;
  }
  const std::vector<std::string> want = {
      "What You Can Do",
      "This Is Not Native Mobile Development",
      "Quick Start",
      "Screenshot-Driven Workflow",
      "UI Spec Format",
      "Tool Naming",
      "Tool Namespaces (60 tools)",
      "Task Tracking (Required)",
      "App Development Lifecycle",
      "Task Recovery",
      "Chatting With the Phone User",
      "The Webview Component",
      "Self-Contained Apps (Preferred)",
      "Automated App Testing",
      "Screenshot Capture",
      "Permissions",
      "Web Search",
      "Camera and Image Analysis",
      "Context Memory",
      "Common Mistakes",
      "Response Format and Errors",
      "Mac Shell",
  };
  EXPECT_EQ(headings, want);
}

TEST(McpInstructions, NamesTheWireValuesClientsDependOn) {
  const std::string text(mcpInstructions());
  // Quoted entries such as "\"eval\"" require the exact JSON spelling, and backticked codes
  // require the formatting used in the error table.
  for (const char* s : {// notification kinds and the resource the guide points at
                        "\"task_recovery\"", "\"chat_message\"", "\"web_search_request\"",
                        "\"image_analysis_request\"", "notifications/message",
                        "quillor://camera/latest", "\"Your Memory\"",
                        // the phone's error codes
                        "`invalid_args`", "`not_supported`", "`permission_denied`",
                        "`lease_required`", "`rate_limited`", "`conflict`", "`internal`",
                        // screenshot parameters and their ranges
                        "`delay_ms`: wait before capturing, 0 to 5000, default 500",
                        "`pixel_ratio`: image scale, 0.5 to 3.0, default 1.0",
                        // UI spec essentials
                        "`version`: the **number** 1", "`initialScreen`", "{{key}}", "\"navigate\"",
                        "\"tool_call\"", "\"set_state\"", "\"append_state\"", "\"eval\"",
                        "\"emit_event\"", "\"meta\"",
                        // task stages
                        "| planning |", "| building |", "| deploying |", "| testing |",
                        "| debugging |", "| complete |", "5 minutes"}) {
    EXPECT_THAT(text, HasSubstr(s));
  }
  // Counts every occurrence across the whole guide, so a shell example added anywhere changes the
  // count away from three.
  size_t shellCalls = 0;
  for (size_t pos = text.find("mac-shell_execute_command(command="); pos != std::string::npos;
       pos = text.find("mac-shell_execute_command(command=", pos + 1))
    ++shellCalls;
  EXPECT_EQ(shellCalls, 3u);
}

TEST(McpInstructions, JsonExamplesParse) {
  const std::string_view text = mcpInstructions();
  const std::string_view open = "```json\n";
  int blocks = 0;
  // A block runs from just after "```json" plus a line feed up to the next line starting with ```.
  // The ```text and ```js blocks are not matched. ASSERT stops the test at an unterminated block.
  for (size_t pos = text.find(open); pos != std::string_view::npos; pos = text.find(open, pos)) {
    pos += open.size();
    const size_t end = text.find("\n```", pos);
    ASSERT_NE(end, std::string_view::npos);
    auto parsed = parseJson(text.substr(pos, end - pos));
    EXPECT_TRUE(parsed.has_value()) << "JSON block " << blocks << " at byte " << pos;
    ++blocks;
    pos = end;
  }
  EXPECT_GE(blocks, 3);
}

// Every tool name in the guide exists on the phone, every phone tool is named,
// and the namespace counts match the catalogue.
TEST(McpInstructions, ToolNamesMatchThePhoneCatalogue) {
  const std::string path = catalogPath();
  const std::set<std::string> dotted = catalogToolNames(testing::readFile(path));
  // ASSERT stops here if the catalogue count is not 60, since the comparisons that follow would be
  // meaningless.
  ASSERT_EQ(dotted.size(), 60u) << path;

  std::set<std::string> mcpNames;
  std::map<std::string, int> perNamespace;
  for (const auto& name : dotted) {
    mcpNames.insert(underscored(name));
    // The namespace is the text before the first dot, so hardware.device.info counts toward
    // hardware.
    ++perNamespace[name.substr(0, name.find('.'))];
  }

  // Words of the guide that share a namespace prefix but are not tools.
  const std::set<std::string> notTools = {"app_id"};
  const std::string_view text = mcpInstructions();
  std::set<std::string> seen;
  // Underscore forms must be catalogue tools and are recorded as seen; dotted forms must appear in
  // the catalogue exactly as written.
  for (const auto& token : identifierTokens(text)) {
    for (const auto& ns : kNamespaces) {
      if (token.starts_with(ns + "_")) {
        if (!notTools.contains(token)) {
          EXPECT_TRUE(mcpNames.contains(token)) << "unknown tool " << token;
          seen.insert(token);
        }
      } else if (token.starts_with(ns + ".")) {
        EXPECT_TRUE(dotted.contains(token)) << "unknown phone tool " << token;
      }
    }
  }
  // Reverse check: every one of the 60 tools must appear at least once in underscore form, and a
  // tool named only in dotted form does not count.
  for (const auto& name : mcpNames) EXPECT_TRUE(seen.contains(name)) << "not named: " << name;

  ASSERT_EQ(perNamespace.size(), kNamespaces.size());
  for (const auto& ns : kNamespaces) {
    // Builds labels such as **ui (7)** from the catalogue counts. operator[] yields 0 for a
    // namespace the catalogue lacks, so that label would not be found in the guide.
    const std::string label = "**" + ns + " (" + std::to_string(perNamespace[ns]) + ")**";
    EXPECT_THAT(std::string(text), HasSubstr(label));
  }
}

TEST(CodeCliSection, ByPreference) {
  const std::string codex = "mac-shell_execute_command(command=\"codex '...'\")";
  const std::string claude = "mac-shell_execute_command(command=\"claude -p '...'\")";
  const std::string heading = "\n\n## Code Development CLI\n";

  // Near misses (empty, unknown, wrong case, trailing space, trailing line feed) must all produce
  // an empty section.
  for (const char* other : {"", "none", "Codex", "claude", "codex ", "both\n"})
    EXPECT_THAT(codeCliSection(other), IsEmpty()) << "preference \"" << other << "\"";

  const std::string c = codeCliSection("codex");
  EXPECT_THAT(c, StartsWith(heading));
  EXPECT_THAT(c, HasSubstr("writing code, debugging, git operations, code review"));
  EXPECT_THAT(c, HasSubstr(codex));
  EXPECT_THAT(c, Not(HasSubstr("claude")));

  const std::string cc = codeCliSection("claude-code");
  EXPECT_THAT(cc, StartsWith(heading));
  EXPECT_THAT(cc, HasSubstr(claude));
  EXPECT_THAT(cc, Not(HasSubstr("codex")));

  const std::string both = codeCliSection("both");
  EXPECT_THAT(both, StartsWith(heading));
  // Order is checked by position: the claude command, then the "Or" line, then the codex command.
  const size_t claudeAt = both.find(claude);
  const size_t orAt = both.find("Or Codex CLI via:");
  const size_t codexAt = both.find(codex);
  ASSERT_NE(claudeAt, std::string::npos);
  ASSERT_NE(orAt, std::string::npos);
  ASSERT_NE(codexAt, std::string::npos);
  EXPECT_LT(claudeAt, orAt);
  EXPECT_LT(orAt, codexAt);
  EXPECT_THAT(both, HasSubstr("Use Claude Code first"));
}

}  // namespace
}  // namespace quillor
