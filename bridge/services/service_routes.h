// The service routes of the local API: services/proxy, services/list,
// services/health and services/setup.
//
// They reach the Docker services through a DockerServices value that
// start-up fills before the API server starts (both parts empty when the
// services are off or did not come up: the routes then answer "not
// enabled", an empty list or an empty object).
//
// The proxy forwards one request to a registered service and never leaves
// it: the method must be an HTTP token, the path is relative to the
// service's base URL (no absolute URL, no ".." segment, no blanks or control
// characters), header values cannot start new lines, redirects are not
// followed, and the answer is read up to a fixed size. Stateless apart from
// the registry; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridge/api/api_types.h"

namespace quillor {

class ServiceRegistry;
class ServiceManager;

/// The Docker services the routes reach; both empty when they are off.
struct DockerServices {
  std::shared_ptr<ServiceRegistry> registry;
  std::shared_ptr<ServiceManager> manager;
};

/// Limits of the service routes (tests shorten them).
struct ServiceRouteLimits {
  /// Whole proxied exchange.
  Context::Duration proxyTimeout = std::chrono::seconds(30);
  /// One health probe.
  Context::Duration healthTimeout = std::chrono::seconds(5);
  /// Largest proxied answer; a longer one is refused.
  size_t maxResponseBytes = 10'485'760;
};

/// Why a proxied path cannot be sent, or none when it can.
std::optional<std::string> proxyPathProblem(std::string_view path);

Result<APIResponse> handleServiceProxy(const DockerServices& services, const Context::Ptr& ctx,
                                       std::string_view params,
                                       const ServiceRouteLimits& limits = {});
Result<APIResponse> handleServiceList(const DockerServices& services, const Context::Ptr& ctx,
                                      std::string_view params);
Result<APIResponse> handleServiceHealth(const DockerServices& services, const Context::Ptr& ctx,
                                        std::string_view params,
                                        const ServiceRouteLimits& limits = {});
Result<APIResponse> handleServiceSetup(const DockerServices& services, const Context::Ptr& ctx,
                                       std::string_view params);

/// The four routes, in table order, with their descriptions, for
/// APIServer::registerBuiltinRoutes.
std::vector<APIRoute> serviceRoutes(std::shared_ptr<const DockerServices> services,
                                    ServiceRouteLimits limits = {});

}  // namespace quillor
