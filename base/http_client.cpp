#include "base/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/curl_loader.h"
#include "base/file_util.h"
#include "base/http_plain.h"
#include "base/http_response_reader.h"
#include "base/http_url.h"
#include "base/net_address.h"
#include "base/text_format.h"

namespace quillor {
namespace {

// Longest single wait in the libcurl transfer loop. Context ends wake the
// loop at once (curl_multi_wakeup) and curl shortens the wait for its own
// timers, so this is only a backstop.
constexpr int kPollCapMs = 5000;
constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 30'000;
constexpr size_t kMaxIdleSlots = 8;

// "Connection refused" -> "connection refused", but "SSL ..." stays.
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = asciiLower(s[0]);
  }
  return s;
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The operation a failure names: the method with only its first letter in
// capitals ("Get", "Post", "Delete"), "Get" when there is none.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  for (char c : method.substr(1)) op += asciiLower(c);
  return op;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

struct CurlSlist {
  const CurlApi& api;
  curl_slist* list = nullptr;
  explicit CurlSlist(const CurlApi& a) : api(a) {}
  ~CurlSlist() { api.slistFreeAll(list); }
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  bool append(const std::string& line) {
    curl_slist* next = api.slistAppend(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What the callbacks see of one transfer.
struct Transfer {
  const CurlApi* api = nullptr;
  HttpResponse resp;
  size_t maxBody = 0;
  bool followRedirects = false;
  std::string location;      // Location of the current response, if any
  bool headersDone = false;  // the final response's headers have all arrived
  bool outOfMemory = false;
  CURL* easy = nullptr;
  bool callerFollows = false;  // 3xx answers with a Location are hops of the caller's
  const std::function<void()>* onResponseHead = nullptr;
  const std::function<bool(const sockaddr&)>* allowAddress = nullptr;
  std::string refused;  // the last address allowAddress refused, as the failure text
};

// Opens the socket of each connection, after asking allowAddress.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !(*t->allowAddress)(address->addr)) {
    t->refused =
        fmt::format("connect to {}: address not allowed", socketAddressText(address->addr));
    return CURL_SOCKET_BAD;
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->headersDone) return len;  // trailers
  try {
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an interim 1xx) starts over.
      t->resp.headers.clear();
      t->location.clear();
      size_t sp = line.find(' ');
      t->resp.status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      int s = t->resp.status;
      bool willFollow = t->followRedirects && s >= 300 && s < 400 && !t->location.empty();
      if (s >= 200 && !willFollow) {
        t->headersDone = true;
        const bool hop = t->callerFollows && isFollowedRedirect(s) && !t->location.empty();
        if (!hop && t->onResponseHead != nullptr && *t->onResponseHead) (*t->onResponseHead)();
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    value = trimRight(std::move(value));
    size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    if (equalsIgnoreCase(name, "Location")) t->location = value;
    t->resp.headers.emplace_back(std::move(name), std::move(value));
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string& body = t->resp.body;
  try {
    if (body.empty()) {
      curl_off_t expected = -1;
      t->api->easyGetinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      // Grown with the data: a declared length is only the peer's word.
      if (expected > 0) {
        body.reserve(std::min({static_cast<size_t>(expected), t->maxBody, kInitialBodyReserve}));
      }
    }
    size_t room = t->maxBody - body.size();
    if (len > room) {
      // Past the limit: keep what fits and stop the transfer here.
      body.append(data, room);
      t->resp.truncated = true;
      return 0;
    }
    body.append(data, len);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  return len;
}

long osErrno(const CurlApi& api, CURL* easy) {
  long osErr = 0;
  api.easyGetinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  return osErr;
}

// The text of a libcurl failure before the response headers arrived.
std::string requestFailure(CURLcode code, const Transfer& t, const char* errbuf,
                           const std::string& host) {
  const CurlApi& api = *t.api;
  long osErr = osErrno(api, t.easy);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return osErr != 0 ? errnoText(static_cast<int>(osErr)) : "connection failed";
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("lookup {}: no such host", host);
    case CURLE_OPERATION_TIMEDOUT:
      return "connect: i/o timeout";
    case CURLE_GOT_NOTHING:
      return "EOF (server closed the connection without a response)";
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("stopped after {} redirects", kMaxRedirects);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first URL was checked before; only a redirect gets here.
      return fmt::format("redirect to \"{}\": unsupported protocol scheme \"{}\"",
                         redactUrl(t.location), urlScheme(t.location));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (osErr != 0) return errnoText(static_cast<int>(osErr));
      break;
    default:
      break;
  }
  std::string text = errbuf[0] != '\0' ? trimRight(errbuf) : api.easyStrerror(code);
  return lowerFirst(text);
}

// The text of a libcurl failure while the body was being read.
std::string bodyFailure(const CurlApi& api, CURLcode code, CURL* easy, const char* errbuf) {
  long osErr = osErrno(api, easy);
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (code == CURLE_RECV_ERROR && osErr != 0) return errnoText(static_cast<int>(osErr));
  std::string text = errbuf[0] != '\0' ? trimRight(errbuf) : api.easyStrerror(code);
  return lowerFirst(text);
}

// Why a request cannot be sent at all (kHttpInvalidRequest); the parsed URL
// when it can.
Result<HttpUrl> checkRequest(const HttpRequest& req) {
  auto invalid = [](std::string why) {
    return std::unexpected(Error(std::move(why), &kHttpInvalidRequest));
  };
  if (!req.method.empty() && !isHttpToken(req.method)) {
    return invalid(fmt::format("invalid method \"{}\"", req.method));
  }
  auto url = parseHttpUrl(req.url);
  if (!url) return invalid(url.error().message());
  for (const auto& [name, value] : req.headers) {
    if (!isHttpToken(name)) return invalid(fmt::format("invalid header field name \"{}\"", name));
    if (!validHeaderValue(value)) {
      return invalid(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return url;
}

std::string_view methodOf(const HttpRequest& req) {
  return req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
}

// Whether the request carries a body (and Content-Length), even an empty one.
bool sendsBody(std::string_view method, std::string_view body) {
  return method != "HEAD" &&
         (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
}

// Headers that are not sent to another origin after a redirect.
bool isOriginBound(std::string_view name) {
  for (std::string_view credential :
       {"Authorization", "Proxy-Authorization", "Cookie", "x-api-key", "api-key"}) {
    if (equalsIgnoreCase(name, credential)) return true;
  }
  return false;
}

}  // namespace

std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

// One multi handle with one easy handle. The multi handle keeps the
// connection cache, so a slot taken again talks on the same connection.
struct HttpClient::Slot {
  const CurlApi& api;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  explicit Slot(const CurlApi& a) : api(a), multi(a.multiInit()), easy(a.easyInit()) {}
  ~Slot() {
    if (easy != nullptr) api.easyCleanup(easy);
    if (multi != nullptr) api.multiCleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }
};

HttpClient::HttpClient(Context::Duration timeout, HttpEngine engine)
    : timeout_(timeout), engine_(engine), plain_(std::make_unique<PlainHttp>()) {}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Slot> HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      // The most recently used slot: the one most likely to hold a live
      // connection.
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  auto api = curlApi();
  if (!api) return nullptr;
  auto slot = std::make_unique<Slot>(**api);
  if (!slot->ok()) return nullptr;
  return slot;
}

void HttpClient::release(std::unique_ptr<Slot> slot) {
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

Result<HttpResponse> HttpClient::send(const Context::Ptr& ctx, const HttpRequest& req) {
  auto wrap = [&](const Error& cause) {
    return std::unexpected(Error::wrapping(
        cause,
        fmt::format("{} \"{}\": {}", opName(req.method), redactUrl(req.url), cause.message())));
  };

  auto url = checkRequest(req);
  if (!url) return wrap(url.error());
  if (auto e = ctx->err()) return wrap(*e);

  const Context::Duration limit = req.timeout.value_or(timeout_);
  const Context::TimePoint deadline = limit > Context::Duration::zero()
                                          ? Context::SteadyClock::now() + limit
                                          : Context::TimePoint::max();
  Result<HttpResponse> resp = sendHops(ctx, deadline, req, std::move(*url));
  if (!resp) return wrap(resp.error());
  return resp;
}

// One exchange per hop, on PlainHttp for http and on libcurl for https (or
// for everything with HttpEngine::kCurl), following redirects here.
Result<HttpResponse> HttpClient::sendHops(const Context::Ptr& ctx, Context::TimePoint deadline,
                                          const HttpRequest& req, HttpUrl url) {
  std::string_view method = methodOf(req);
  std::string_view body = req.body;
  bool sendBody = sendsBody(method, body);
  const HttpHeaders* headers = &req.headers;
  std::optional<HttpUrl> first;  // set on the first redirect
  HttpHeaders foreignHeaders;    // req.headers without those bound to the first origin
  bool foreignReady = false;

  for (int hop = 0;; ++hop) {
    PlainExchange x{.url = &url,
                    .method = method,
                    .headers = headers,
                    .body = body,
                    .sendBody = sendBody,
                    .maxBodyBytes = req.maxBodyBytes,
                    .followRedirects = req.followRedirects,
                    .onResponseHead = &req.onResponseHead,
                    .allowAddress = &req.allowAddress};
    Result<HttpResponse> resp;
    if (engine_ == HttpEngine::kCurl || url.scheme == "https") {
      resp = sendWithCurl(ctx, deadline, hop == 0 ? req.url : url.str(), x);
      if (resp && req.followRedirects && isFollowedRedirect(resp->status) &&
          !resp->header("Location").empty()) {
        // A hop: its body is dropped, and a failure while reading it is not
        // the caller's concern unless the Context ended.
        if (resp->bodyError && ctx->done()) return std::unexpected(*resp->bodyError);
        resp->body.clear();
      }
    } else {
      resp = plain_->roundTrip(ctx, deadline, x);
    }
    if (!resp) return resp;
    std::string location;
    if (req.followRedirects && isFollowedRedirect(resp->status)) {
      location = resp->header("Location");
    }
    if (location.empty()) {
      resp->url = hop == 0 ? req.url : url.str();
      return resp;
    }
    if (hop == kMaxRedirects) return failf("stopped after {} redirects", kMaxRedirects);
    auto next = parseHttpUrl(resolveUrlReference(url, location));
    if (!next) return failf("redirect to \"{}\": {}", redactUrl(location), next.error().message());

    if (!first) first = url;
    // 301, 302 and 303 turn anything but GET and HEAD into a bodiless GET:
    // they answer a submitted body by pointing at a page to read, and
    // sending the body again would repeat its effect. 307 and 308 ask for
    // the same request again.
    if (resp->status != 307 && resp->status != 308 && method != "GET" && method != "HEAD") {
      method = "GET";
      body = {};
      sendBody = false;
    }
    if (sameOrigin(*first, *next)) {
      headers = &req.headers;
    } else {
      if (!foreignReady) {
        for (const auto& h : req.headers) {
          if (!isOriginBound(h.first)) foreignHeaders.push_back(h);
        }
        foreignReady = true;
      }
      headers = &foreignHeaders;
    }
    url = std::move(*next);
  }
}

Result<HttpResponse> HttpClient::sendWithCurl(const Context::Ptr& ctx, Context::TimePoint deadline,
                                              const std::string& url, const PlainExchange& call) {
  auto loaded = curlApi();
  if (!loaded) return failf("https support unavailable: {}", loaded.error().message());
  const CurlApi& api = **loaded;

  // The exchange's own context: ends with the caller's or when the time-out
  // passes, whichever comes first.
  Context::Ptr xctx =
      deadline != Context::TimePoint::max() ? Context::withDeadline(ctx, deadline) : ctx;

  auto slot = acquire();
  if (!slot) return fail("cannot create curl handle");
  CURL* easy = slot->easy;
  api.easyReset(easy);

  Transfer t;
  t.api = &api;
  t.maxBody = call.maxBodyBytes;
  t.followRedirects = false;  // the caller's loop follows them
  t.callerFollows = call.followRedirects;
  t.onResponseHead = call.onResponseHead;
  t.easy = easy;
  if (call.allowAddress != nullptr && *call.allowAddress) t.allowAddress = call.allowAddress;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CurlSlist headers(api);
  bool headersOk = true;
  for (const auto& [name, value] : *call.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    headersOk &= headers.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Remove what curl would add on its own; the caller's headers are the request.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(*call.headers, name)) headersOk &= headers.append(std::string(name) + ":");
  }
  if (!headersOk) {
    release(std::move(slot));
    return fail("out of memory");
  }

  const std::string method(call.method);
  api.easySetopt(easy, CURLOPT_URL, url.c_str());
  api.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(easy, CURLOPT_PROXY, "");  // never a proxy from the environment
  api.easySetopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  api.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  api.easySetopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easySetopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
  // Redirects are followed by sendHops, with the same rules for both engines.
  api.easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  api.easySetopt(easy, CURLOPT_HTTPHEADER, headers.list);
  api.easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  api.easySetopt(easy, CURLOPT_HEADERDATA, &t);
  api.easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  api.easySetopt(easy, CURLOPT_WRITEDATA, &t);
  if (t.allowAddress != nullptr) {
    // Every connection is a new one, so that each address is asked about.
    api.easySetopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    api.easySetopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    api.easySetopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    api.easySetopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  if (method == "HEAD") {
    api.easySetopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !call.sendBody) {
    api.easySetopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method != "POST") {
    // A custom method is kept on redirects; POST is left to curl so that
    // 301/302/303 turn it into a GET, as the plain http client does.
    api.easySetopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (call.sendBody) {
    api.easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    api.easySetopt(easy, CURLOPT_POSTFIELDS, call.body.data());
  }

  CURLM* multi = slot->multi;
  if (api.multiAddHandle(multi, easy) != CURLM_OK) {
    release(std::move(slot));
    return fail("cannot start transfer");
  }
  // An ended context wakes the wait below at once.
  uint64_t wakeId = xctx->onCancel([&api, multi] { api.multiWakeup(multi); });

  bool aborted = false;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = api.multiPerform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", api.multiStrerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = api.multiInfoRead(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
      }
      break;
    }
    if (xctx->done()) {
      aborted = true;
      break;
    }
    mc = api.multiPoll(multi, nullptr, 0, kPollCapMs, nullptr);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", api.multiStrerror(mc));
      break;
    }
  }
  xctx->removeCallback(wakeId);
  // Removing an unfinished transfer closes its connection.
  api.multiRemoveHandle(multi, easy);

  HttpResponse& resp = t.resp;
  long status = 0;
  api.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) resp.status = static_cast<int>(status);
  char* effective = nullptr;
  api.easyGetinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  resp.url = effective != nullptr ? effective : url;

  std::optional<Error> err;  // failure before the headers
  if (t.outOfMemory) {
    err = Error("out of memory");
  } else if (aborted) {
    std::optional<Error> cause = ctx->err();
    if (t.headersDone) {
      resp.bodyError =
          cause ? *cause : Error("client timeout exceeded while reading body", &kHttpTimeout);
    } else if (cause) {
      err = *cause;
    } else {
      err = Error("client timeout exceeded while awaiting headers", &kHttpTimeout);
    }
  } else if (code == CURLE_WRITE_ERROR && resp.truncated) {
    // Stopped at the body limit on purpose.
  } else if (code != CURLE_OK) {
    if (t.headersDone) {
      resp.bodyError = Error(bodyFailure(api, code, easy, errbuf));
    } else if (!t.refused.empty() && code == CURLE_COULDNT_CONNECT) {
      err = Error(t.refused);
    } else {
      auto parsed = parseHttpUrl(url);
      err = Error(requestFailure(code, t, errbuf, parsed ? parsed->host : std::string()));
    }
  }

  // Drop pointers into this call's data before the slot is shared again.
  api.easyReset(easy);
  release(std::move(slot));
  if (err) return std::unexpected(*err);
  return std::move(resp);
}

}  // namespace quillor
