// The guide the bridge hands to AI clients: a fixed Markdown text that
// explains the phone platform, its tools and the working rules (sent as the
// `instructions` of the MCP initialize result and used as the API agents'
// system prompt), and the optional section that points code tasks at a
// command-line coding agent on the Mac.
//
// Both functions are pure and thread-safe; the guide is a static constant.
#pragma once

#include <string>
#include <string_view>

namespace quillor {

/// The fixed guide (Markdown). No trailing line feed, so callers can append
/// "\n\n" and further sections.
std::string_view mcpInstructions();

/// The "## Code Development CLI" section for a code-CLI preference: "codex",
/// "claude-code" or "both"; empty for anything else. Starts with "\n\n".
std::string codeCliSection(std::string_view preference);

}  // namespace quillor
