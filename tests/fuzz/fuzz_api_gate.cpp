// The local API's gate and dispatch, fed whole requests: method, target,
// caller address, Authorization, Origin, Host and body. Whatever comes in:
//   - a caller is taken as local only from a loopback address, without an
//     Origin, and with no Host or one naming this machine's loopback and the
//     API port (checked here independently of the gate's own parsing);
//   - a caller is taken as the paired phone only with exactly that phone's
//     authorisation (no other text admits);
//   - no handler runs for a refused caller, and the routes for this Mac's
//     own proxies (sampling/*) run for local callers only, also when named
//     through the gateway.
// The routes are stand-ins that record who reached them.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/text_format.h"
#include "bridge/api/api_server.h"
#include "bridge/link/bridge.h"
#include "bridge/link/pairing_config.h"
#include "common/crypto.h"

using namespace quillor;

namespace {

constexpr int64_t kPort = 8436;
constexpr std::string_view kMacId = "MAC-0001";
constexpr std::string_view kPhoneId = "PHONE-0001";

const std::string& secret() {
  static const std::string s = base64Encode(std::string(32, '\x07'));
  return s;
}

const std::string& validAuthorization() {
  static const std::string a =
      "QUILLOR-Pair " + std::string(kPhoneId) + ":" + *deriveAuthToken(secret(), kPhoneId, kMacId);
  return a;
}

// Whether `ip` is a loopback address, by the C library's parser.
bool loopbackText(std::string ip) {
  if (size_t pct = ip.find('%'); pct != std::string::npos) ip.resize(pct);  // IPv6 zone
  unsigned char buf[16];
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, ip.c_str(), buf) != 1) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(buf, buf + 16, one)) return true;
  return std::equal(buf, buf + 12, mapped) && buf[12] == 127;
}

// "ip:port" or "[ip]:port" with a loopback ip.
bool loopbackRemote(std::string_view remote) {
  std::string_view ip;
  if (remote.starts_with('[')) {
    size_t close = remote.find("]:");
    if (close == std::string_view::npos) return false;
    ip = remote.substr(1, close - 1);
  } else {
    size_t colon = remote.rfind(':');
    if (colon == std::string_view::npos) return false;
    ip = remote.substr(0, colon);
  }
  return loopbackText(std::string(ip));
}

// A Host naming this machine's loopback: a loopback name or address with
// the API port (or, when that port is 80, without one).
bool loopbackHost(std::string_view host) {
  std::string_view name = host, port;
  bool hasPort = false;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (host.find(':', colon + 1) != std::string_view::npos) return false;
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort ? port != std::to_string(kPort) : kPort != 80) return false;
  const std::string lower = asciiLower(name);
  return lower == "localhost" || lower == "localhost." || loopbackText(std::string(name));
}

struct Reached {
  bool any = false;
  bool sampling = false;
  APICaller caller = APICaller::kRefused;
};
thread_local Reached reached;

APIServer& server() {
  static APIServer* s = [] {
    auto b = newBridge("http://127.0.0.1:1", "");
    PairingConfig cfg;
    cfg.DeviceId = std::string(kMacId);
    PairedPhone phone;
    phone.DeviceId = std::string(kPhoneId);
    phone.SharedSecret = secret();
    cfg.PairedPhones.push_back(phone);
    PairedPhone noSecret;
    noSecret.DeviceId = "PHONE-NO-SECRET";
    cfg.PairedPhones.push_back(noSecret);
    b->pairingConfig = cfg;
    auto* server = new APIServer(b, kPort);
    server->registerBuiltinRoutes({});
    // Every route but the gateway becomes a stand-in that records its caller.
    for (const APIRoute& r : server->routes()) {
      if (r.Pattern == "gateway") continue;
      const bool sampling = r.Pattern.starts_with("sampling/");
      server->registerRoute(r.Pattern, r.Description,
                            [sampling](const Context::Ptr&, std::string_view) {
                              reached.any = true;
                              reached.sampling |= sampling;
                              reached.caller = currentAPICaller();
                              return Result<APIResponse>(APIResponse::success());
                            });
    }
    return server;
  }();
  return *s;
}

// The next line of `in` (up to "\n"), consumed.
std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  APIRequestHead head;
  head.method = std::string(nextLine(in));
  head.target = std::string(nextLine(in));
  head.remoteAddr = std::string(nextLine(in));
  std::string_view auth = nextLine(in), origin = nextLine(in), host = nextLine(in);
  // Bit 3 of the flags puts the phone's valid authorisation in front of the
  // text, so that the fuzzer starts from an admitted phone.
  if (flags & 1) head.authorization = (flags & 8 ? validAuthorization() : "") + std::string(auth);
  if (flags & 2) head.origin = std::string(origin);
  if (flags & 4) head.host = std::string(host);
  const std::string_view body = in;

  APIServer& s = server();
  const APICaller caller = s.admit(head);
  if (caller == APICaller::kLocal) {
    if (head.origin || !loopbackRemote(head.remoteAddr)) __builtin_trap();
    if (head.host && !loopbackHost(*head.host)) __builtin_trap();
  }
  if (caller == APICaller::kPhone && head.authorization != validAuthorization()) __builtin_trap();

  reached = {};
  (void)s.dispatch(Context::background(), head, body, (flags & 16) != 0);
  if (reached.any) {
    if (caller == APICaller::kRefused || reached.caller != caller) __builtin_trap();
    if (reached.sampling && caller != APICaller::kLocal) __builtin_trap();
  }
  return 0;
}
