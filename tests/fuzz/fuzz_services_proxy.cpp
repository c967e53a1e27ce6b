// The checks of the services proxy route. Whatever the params:
//   - a path the check lets through, appended to a service's base URL,
//     stays on that service's host and port and holds no ".." segment;
//   - an app id the check lets through gives a schema name that is a plain
//     identifier ("app_" and lower-case letters, digits and "_") of at most
//     63 bytes;
//   - the route itself, with a registered service that is not running (so
//     that nothing is sent), answers without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_url.h"
#include "base/json.h"
#include "bridge/services/service_manager.h"
#include "bridge/services/service_registry.h"
#include "bridge/services/service_routes.h"

using namespace quillor;

namespace {

void checkPath(std::string_view path) {
  if (proxyPathProblem(path)) return;
  std::string url = "http://127.0.0.1:3100";
  if (!path.starts_with('/')) url += '/';
  url += path;
  auto parsed = parseHttpUrl(url);
  if (!parsed) return;  // the client refuses it before sending anything
  if (parsed->host != "127.0.0.1" || parsed->port != 3100) __builtin_trap();
  std::string_view target = parsed->target;
  const std::string decoded =
      *percentDecode(target.substr(0, target.find_first_of("?#")), PercentEscapes::kLenient);
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    if (std::string_view(decoded).substr(start, slash - start) == "..") __builtin_trap();
    start = slash + 1;
  }
}

void checkAppID(std::string_view appID) {
  if (schemaProblem(appID)) return;
  const std::string schema = appIDToSchema(appID);
  if (!schema.starts_with("app_") || schema.size() <= 4 || schema.size() > kMaxIdentifierBytes) {
    __builtin_trap();
  }
  for (char c : schema) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) __builtin_trap();
  }
}

const DockerServices& services() {
  static const DockerServices s = [] {
    DockerServices made;
    made.registry = newServiceRegistry();
    ServiceEntry api;
    api.name = "api";
    api.url = "http://127.0.0.1:1";
    api.type = "postgrest";
    api.status = "stopped";
    made.registry->Register("api", api);
    return made;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The raw text as a path and as an app id, and as the route's params.
  checkPath(text);
  checkAppID(text);
  if (auto v = parseJson(text); v && v->is_object()) {
    const auto& o = v->as_object();
    if (auto* p = o.if_contains("path"); p && p->is_string()) checkPath(p->as_string());
    if (auto* a = o.if_contains("app_id"); a && a->is_string()) checkAppID(a->as_string());
  }
  auto reply = handleServiceProxy(services(), Context::background(), text);
  if (!reply) __builtin_trap();     // the route reports problems in its reply
  if (reply->ok) __builtin_trap();  // nothing is running, so nothing can succeed
  return 0;
}
