// The bridge program's version, as it reports it: to MCP clients in the
// serverInfo of initialize (stdio server and proxy alike), to external MCP
// servers in clientInfo, and on --version.
#pragma once

#include <string_view>

namespace quillor {

inline constexpr std::string_view kBridgeVersion = "0.1.0";

}  // namespace quillor
