/*
 * Looks a bridge tool up by name in a given list, trying the exact name before the name
 * mcpToolName gives.
 */
#include "bridge/mcp/bridge_tools.h"

#include "bridge/link/shell_envelope.h"

namespace quillor {

std::optional<BridgeTool> findBridgeToolIn(const std::vector<BridgeTool>& tools,
                                           std::string_view name) {
  for (const BridgeTool& t : tools) {
    if (t.name == name) return t;
  }
  // An exact match wins even if another tool has the converted name; either way a copy of the tool
  // is returned.
  const std::string underscored = mcpToolName(name);
  for (const BridgeTool& t : tools) {
    if (t.name == underscored) return t;
  }
  return std::nullopt;
}

}  // namespace quillor
