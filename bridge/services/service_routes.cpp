/*
 * Implements the four service routes: each handler decodes its JSON params, checks them, and only
 * then reads the shared DockerServices. The proxy and the health probe go through one process-wide
 * HTTP client and the registry, while setup hands its migrations to the manager. The proxy builds
 * one request from the registry entry's base URL and the checked path, adds JSON headers, schema
 * profile headers for PostgREST and then the caller's headers, and maps transport, read, size and
 * HTTP status failures to APIResponse failures. Health writes each probe result back as the
 * entry's status, which the proxy checks before forwarding.
 */
#include "bridge/services/service_routes.h"

#include <map>
#include <utility>

#include "base/http_client.h"
#include "base/http_url.h"
#include "base/json.h"
#include "base/json_line_writer.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/link/bridge.h"
#include "bridge/services/service_manager.h"
#include "bridge/services/service_registry.h"

namespace quillor {
namespace {

APIResponse invalidArgs(std::string message) {
  return APIResponse::failure("invalid_args", std::move(message));
}

APIResponse notEnabled() {
  return APIResponse::failure("not_supported", "Docker services not enabled");
}

// The client of every service request; each request carries its own limit.
HttpClient& serviceClient() {
  // A function-local static is initialised once, even when the first calls arrive on several
  // threads at once.
  static HttpClient client;
  return client;
}

// ASCII-only: bytes outside a-z, non-ASCII ones included, stay as they are, so the token check
// that follows still sees them; for example "patch" becomes "PATCH".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first colon:
// "http:x" counts, but ":x", "1a:" and "/a?b=c:d" do not, so colons later in a relative path are
// not taken for a scheme.
bool hasScheme(std::string_view path) {
  size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = path[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// Name comparison ignores case, so "host" is refused as well; CR, LF and NUL are refused because
// they could end the header line or the header block.
std::optional<std::string> headerProblem(const std::string& name, const std::string& value) {
  if (!isHttpToken(name)) return fmt::format("invalid header name {}", quote(name));
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return fmt::format("invalid value of header {}", quote(name));
    }
  }
  // These decide where the request goes and where it ends; the client sets them.
  for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding"}) {
    if (equalsIgnoreCase(name, own)) return fmt::format("header {} cannot be set", quote(name));
  }
  return std::nullopt;
}

// Sets `name` to `value`, replacing any header of that name.
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  // Every existing header of the name is removed, ignoring case, before the new one is added, so a
  // later call wins: the caller's headers, set last, replace Content-Type, Accept or the profile
  // headers.
  for (auto it = headers.begin(); it != headers.end();) {
    if (equalsIgnoreCase(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(name, value);
}

// Fields are filled by JsonDecoder under the same keys, except body, which is taken separately as
// raw JSON text.
struct serviceProxyRequest {
  std::string service;
  std::string method;
  std::string path;
  RawJson body;
  std::map<std::string, std::string> headers;
  std::string app_id;
};

struct serviceSetupRequest {
  std::string app_id;
  std::vector<std::string> migrations;
};

}  // namespace

std::optional<std::string> proxyPathProblem(std::string_view path) {
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    // This covers space, the control bytes and DEL; bytes of 0x80 and above pass.
    if (u <= 0x20 || u == 0x7f || c == '\\') {
      return "blanks, control characters and backslashes are not allowed";
    }
  }
  // A leading "//" or a scheme would make the path read as an absolute URL of its own.
  if (path.starts_with("//") || hasScheme(path)) return "absolute URLs are not allowed";
  // Query and fragment are cut off first, so a ".." there is allowed.
  std::string_view pathPart = path.substr(0, path.find_first_of("?#"));
  // Checking the decoded text catches encoded forms: "a/%2e%2e/b" decodes to "a/../b" and is
  // refused; splitting on a backslash as well covers an encoded one, since raw backslashes were
  // already refused above.
  const std::string decoded = *percentDecode(pathPart, PercentEscapes::kLenient);
  size_t start = 0;
  // Using "<=" also checks the segment after the last slash, or the whole text when there is none
  // (as in "x/.."); start then moves past the end, which stops the loop.
  while (start <= decoded.size()) {
    size_t slash = decoded.find_first_of("/\\", start);
    if (slash == std::string::npos) slash = decoded.size();
    if (std::string_view(decoded).substr(start, slash - start) == "..") {
      return "\"..\" segments are not allowed";
    }
    start = slash + 1;
  }
  return std::nullopt;
}

// All params are checked before the registry is read, so a malformed request fails with
// invalid_args even when the services are off.
Result<APIResponse> handleServiceProxy(const DockerServices& services, const Context::Ptr& ctx,
                                       std::string_view params, const ServiceRouteLimits& limits) {
  auto parsed = parseJson(params);
  if (!parsed) return invalidArgs("invalid params: " + parsed.error().message());
  serviceProxyRequest req;
  JsonDecoder d(*parsed);
  d.field("service", req.service)
      .field("method", req.method)
      .field("path", req.path)
      .field("headers", req.headers)
      .field("app_id", req.app_id);
  if (!d.ok()) return invalidArgs("invalid params: " + d.error().message());
  // The body is kept as its raw text, so it is forwarded as the caller wrote it, not
  // re-serialised.
  if (auto members = rawObjectMembers(params, *parsed)) req.body = rawMember(*members, "body");

  if (req.service.empty()) return invalidArgs("service is required");
  // A missing method means GET.
  std::string method = req.method.empty() ? "GET" : upper(req.method);
  if (!isHttpToken(method)) return invalidArgs(fmt::format("invalid method {}", quote(method)));
  if (auto why = proxyPathProblem(req.path)) {
    return invalidArgs(fmt::format("invalid path {}: {}", quote(req.path), *why));
  }
  for (const auto& [name, value] : req.headers) {
    if (auto why = headerProblem(name, value)) return invalidArgs(*why);
  }
  // app_id is optional here; when given, it becomes the profile headers, so its schema must be
  // usable.
  if (!req.app_id.empty()) {
    if (auto why = schemaProblem(req.app_id)) return invalidArgs(*why);
  }

  std::shared_ptr<ServiceRegistry> registry = services.registry;
  if (!registry) return notEnabled();
  std::optional<ServiceEntry> entry = registry->Get(req.service);
  if (!entry) return invalidArgs(fmt::format("unknown service {}", quote(req.service)));
  // A service the health route marked "stopped" is refused, for example with: service "api" is
  // stopped.
  if (entry->status != "running") {
    return APIResponse::failure("internal",
                                fmt::format("service {} is {}", quote(req.service), entry->status));
  }

  HttpRequest out;
  out.method = method;
  out.url = entry->url;
  if (!req.path.empty()) {
    if (!req.path.starts_with('/')) out.url += '/';
    out.url += req.path;
  }
  // A missing or null body sends no body at all.
  if (!req.body.empty() && !req.body.isNull()) out.body = req.body.text();
  out.timeout = limits.proxyTimeout;
  out.maxBodyBytes = limits.maxResponseBytes;
  // Without redirects, the answer always comes from the registered service itself.
  out.followRedirects = false;
  setHeader(out.headers, "Content-Type", "application/json");
  setHeader(out.headers, "Accept", "application/json");
  // For app "com.example.Notes" both profile headers become "app_notes"; other service types get
  // neither.
  if (!req.app_id.empty() && entry->type == "postgrest") {
    const std::string schema = appIDToSchema(req.app_id);
    setHeader(out.headers, "Accept-Profile", schema);
    setHeader(out.headers, "Content-Profile", schema);
  }
  for (const auto& [name, value] : req.headers) setHeader(out.headers, name, value);

  auto resp = serviceClient().send(ctx, out);
  if (!resp) {
    if (resp.error().is(kHttpInvalidRequest)) {
      return APIResponse::failure("internal",
                                  "failed to create request: " + resp.error().message());
    }
    return APIResponse::failure("internal", "service request failed: " + resp.error().message());
  }
  // A failed read or an answer over maxResponseBytes is refused as a whole; no partial body is
  // returned.
  if (resp->bodyError) {
    return APIResponse::failure("internal",
                                "failed to read service response: " + resp->bodyError->message());
  }
  if (resp->truncated) {
    return APIResponse::failure(
        "internal", fmt::format("failed to read service response: answer larger than {} bytes",
                                limits.maxResponseBytes));
  }

  // Valid JSON is passed on as raw text; anything else is wrapped as a JSON string, so a plain ok
  // becomes "ok" in quotes.
  RawJson value;
  if (parseJson(resp->body)) {
    value = RawJson(resp->body);
  } else {
    value = RawJson::of(boost::json::string(resp->body));
  }
  // A status of 400 or more becomes an error code such as "service_error_404", with the service's
  // body as the message.
  if (resp->status >= 400) {
    return APIResponse::failure(fmt::format("service_error_{}", resp->status), resp->body);
  }
  return APIResponse::success(std::move(value));
}

Result<APIResponse> handleServiceList(const DockerServices& services, const Context::Ptr&,
                                      std::string_view) {
  // With no registry the answer is an empty array.
  std::shared_ptr<ServiceRegistry> registry = services.registry;
  boost::json::array list;
  if (registry) {
    for (const ServiceEntry& e : registry->All()) list.push_back(toJson(e));
  }
  return APIResponse::success(RawJson::of(list));
}

Result<APIResponse> handleServiceHealth(const DockerServices& services, const Context::Ptr& ctx,
                                        std::string_view, const ServiceRouteLimits& limits) {
  std::shared_ptr<ServiceRegistry> registry = services.registry;
  boost::json::object health;
  if (registry) {
    // Probes run one after another, each with the health timeout. A transport failure marks the
    // entry stopped, while any HTTP answer (even 500) marks it running. An invalid request reports
    // its error and leaves the status unchanged.
    for (const ServiceEntry& e : registry->All()) {
      HttpRequest probe;
      probe.url = e.url + "/";
      probe.timeout = limits.healthTimeout;
      // Probe answers are read up to 64 KiB.
      probe.maxBodyBytes = 64 * 1024;
      probe.followRedirects = false;
      auto resp = serviceClient().send(ctx, probe);
      if (!resp && resp.error().is(kHttpInvalidRequest)) {
        health[e.name] = "error: " + resp.error().message();
      } else if (!resp) {
        health[e.name] = "unreachable";
        registry->setStatus(e.name, "stopped");
      } else {
        health[e.name] = fmt::format("ok (HTTP {})", resp->status);
        registry->setStatus(e.name, "running");
      }
    }
  }
  return APIResponse::success(RawJson::of(health));
}

Result<APIResponse> handleServiceSetup(const DockerServices& services, const Context::Ptr& ctx,
                                       std::string_view params) {
  auto parsed = parseJson(params);
  if (!parsed) return invalidArgs(parsed.error().message());
  serviceSetupRequest req;
  JsonDecoder d(*parsed);
  d.field("app_id", req.app_id).field("migrations", req.migrations);
  if (!d.ok()) return invalidArgs(d.error().message());
  // Both fields are required, and at least one migration statement must be given.
  if (req.app_id.empty() || req.migrations.empty()) {
    return invalidArgs("app_id and migrations required");
  }
  // The schema is checked before the manager, so a bad app id fails even when the services are
  // off.
  if (auto why = schemaProblem(req.app_id)) return invalidArgs(*why);

  std::shared_ptr<ServiceManager> manager = services.manager;
  if (!manager) return notEnabled();
  if (Status st = manager->RunMigrations(ctx, req.app_id, req.migrations); !st) {
    return APIResponse::failure("internal", "migration failed: " + st.error().message());
  }
  QLOG("[services] Migrations complete for {} ({} statements)", req.app_id, req.migrations.size());
  boost::json::object result;
  result["app_id"] = req.app_id;
  // Reports the schema the migrations ran against and how many statements were sent.
  result["schema"] = appIDToSchema(req.app_id);
  result["statements"] = static_cast<int64_t>(req.migrations.size());
  return APIResponse::success(RawJson::of(result));
}

std::vector<APIRoute> serviceRoutes(std::shared_ptr<const DockerServices> services,
                                    ServiceRouteLimits limits) {
  // services must not be null, because every call dereferences it; each lambda holds its own copy
  // of the shared pointer, so the DockerServices lives as long as the routes do, and limits are
  // copied by value.
  return {
      {"services/proxy",
       [services, limits](const Context::Ptr& ctx, std::string_view params) {
         return handleServiceProxy(*services, ctx, params, limits);
       },
       "Proxy HTTP request to a Docker service"},
      {"services/list",
       [services](const Context::Ptr& ctx, std::string_view params) {
         return handleServiceList(*services, ctx, params);
       },
       "List registered Docker services"},
      {"services/health",
       [services, limits](const Context::Ptr& ctx, std::string_view params) {
         return handleServiceHealth(*services, ctx, params, limits);
       },
       "Check health of Docker services"},
      {"services/setup",
       [services](const Context::Ptr& ctx, std::string_view params) {
         return handleServiceSetup(*services, ctx, params);
       },
       "Run schema migrations for an app"},
  };
}

}  // namespace quillor
