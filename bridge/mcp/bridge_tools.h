// Bridge tools: tools the bridge itself serves to MCP clients, beside the
// phone's tools (for example the desktop screenshot). The MCP server appends
// them to the phone's tool list and runs them in-process when a client calls
// them.
//
// A bridge tool answers to its own name and to the dotted form the phone and
// the local API use for it (see mcpToolName in bridge/link/shell_envelope.h).
//
// A BridgeTool is a plain value; its handler must be safe to call from any
// thread. bridgeTools() and findBridgeTool() are implemented by the bridge
// API layer (bridge/api/desktop_tools.cpp).
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillor {

/// One tool the bridge serves itself: its listing and its handler.
struct BridgeTool {
  std::string name, description;
  boost::json::value inputSchema;
  std::function<Result<boost::json::value>(const Context::Ptr&, const boost::json::object& args)>
      handler;
};

/// Every tool the bridge serves itself, in listing order.
std::vector<BridgeTool> bridgeTools();

/// The bridge tool named `name`; a dotted name also finds the tool whose name
/// has underscores in place of the dots ("desktop.screenshot" finds
/// "desktop_screenshot").
std::optional<BridgeTool> findBridgeTool(std::string_view name);

/// The tool `name` in `tools`: the exact name, else the tool named
/// mcpToolName(name).
std::optional<BridgeTool> findBridgeToolIn(const std::vector<BridgeTool>& tools,
                                           std::string_view name);

}  // namespace quillor
