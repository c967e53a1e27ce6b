#include "bridge/mcp/proxy_router.h"

namespace quillor {

ToolCallRoute ProxyRouter::RouteToolCall(const Context::Ptr& /*ctx*/, std::string_view /*name*/,
                                         const RawJson& /*params*/) {
  return ToolCallRoute{};
}

RawJson ProxyRouter::MergeToolsList(const RawJson& tools) { return tools; }

std::string ProxyRouter::ExternalToolsSummary() { return ""; }

std::shared_ptr<ProxyRouter> NewProxyRouter() { return std::make_shared<ProxyRouter>(); }

}  // namespace quillor
