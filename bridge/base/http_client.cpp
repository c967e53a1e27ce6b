#include "bridge/base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace quillor {
namespace {

// Longest single wait in the transfer loop. Context ends wake the loop at once
// (curl_multi_wakeup) and curl shortens the wait for its own timers, so this
// is only a backstop.
constexpr int kPollCapMs = 5000;
constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 30'000;
constexpr size_t kMaxIdleSlots = 8;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string asciiLowerString(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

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

std::string errnoText(long err) {
  char buf[256];
  // GNU strerror_r: returns the text, not necessarily in buf.
  return lowerFirst(strerror_r(static_cast<int>(err), buf, sizeof buf));
}

// The operation name of Go's url.Error: "Get", "Post", "Delete".
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method.substr(0, 1));
  for (char c : method.substr(1)) op += asciiLower(c);
  return op;
}

// The URL as error texts show it: a password in the user part becomes "***".
std::string redactUrl(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

// The scheme as Go's url.Parse finds it: letters, digits, "+-." before the
// first ':', starting with a letter; "" when there is none.
std::string schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return asciiLowerString(url.substr(0, i));
    return "";
  }
  return "";
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Why a request cannot be sent at all; empty when it can.
std::string invalidReason(const HttpRequest& req) {
  if (!req.method.empty() && !isToken(req.method)) {
    return fmt::format("invalid method \"{}\"", req.method);
  }
  std::string scheme = schemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return fmt::format("unsupported protocol scheme \"{}\"", scheme);
  }
  CURLU* u = curl_url();
  if (u == nullptr) return "out of memory";
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return fmt::format("invalid URL: {}", lowerFirst(curl_url_strerror(uc)));
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return fmt::format("invalid header field name \"{}\"", name);
    if (!validHeaderValue(value)) return fmt::format("invalid header field value for \"{}\"", name);
  }
  return "";
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What the callbacks see of one transfer.
struct Transfer {
  HttpResponse resp;
  size_t maxBody = 0;
  bool followRedirects = false;
  std::string location;      // Location of the current response, if any
  bool headersDone = false;  // the final response's headers have all arrived
  bool outOfMemory = false;
  CURL* easy = nullptr;
};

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
      if (s >= 200 && !willFollow) t->headersDone = true;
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
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      if (expected > 0) body.reserve(std::min(static_cast<size_t>(expected), t->maxBody));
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

// The text of a failure before the response headers arrived.
std::string requestFailure(CURLcode code, const Transfer& t, const char* errbuf,
                           const std::string& host) {
  CURL* easy = t.easy;
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return osErr != 0 ? errnoText(osErr) : "connection failed";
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
                         redactUrl(t.location), schemeOf(t.location));
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (osErr != 0) return errnoText(osErr);
      break;
    default:
      break;
  }
  std::string text = errbuf[0] != '\0' ? trimRight(errbuf) : curl_easy_strerror(code);
  return lowerFirst(text);
}

// The text of a failure while the body was being read.
std::string bodyFailure(CURLcode code, CURL* easy, const char* errbuf) {
  long osErr = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
  if (code == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (code == CURLE_RECV_ERROR && osErr != 0) return errnoText(osErr);
  std::string text = errbuf[0] != '\0' ? trimRight(errbuf) : curl_easy_strerror(code);
  return lowerFirst(text);
}

std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (u == nullptr) return host;
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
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
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }
};

HttpClient::HttpClient(Context::Duration timeout) : timeout_(timeout) { globalInit(); }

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
  auto slot = std::make_unique<Slot>();
  if (!slot->ok()) return nullptr;
  return slot;
}

void HttpClient::release(std::unique_ptr<Slot> slot) {
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < kMaxIdleSlots) idle_.push_back(std::move(slot));
}

Result<HttpResponse> HttpClient::send(const Context::Ptr& ctx, const HttpRequest& req) {
  const std::string op = opName(req.method);
  const std::string shownUrl = redactUrl(req.url);
  auto failure = [&](std::string_view text, const ErrorKind* kind = nullptr) {
    return std::unexpected(Error(fmt::format("{} \"{}\": {}", op, shownUrl, text), kind));
  };
  auto contextFailure = [&](const Error& cause) {
    return std::unexpected(
        Error::wrapping(cause, fmt::format("{} \"{}\": {}", op, shownUrl, cause.message())));
  };

  if (std::string why = invalidReason(req); !why.empty()) {
    return failure(why, &kHttpInvalidRequest);
  }
  if (auto e = ctx->err()) return contextFailure(*e);

  const std::string method = req.method.empty() ? "GET" : req.method;
  const Context::Duration limit = req.timeout.value_or(timeout_);
  // The exchange's own context: ends with the caller's or when the time-out
  // passes, whichever comes first.
  Context::Ptr xctx = limit > Context::Duration::zero() ? Context::withTimeout(ctx, limit) : ctx;

  auto slot = acquire();
  if (!slot) return failure("cannot create curl handle");
  CURL* easy = slot->easy;
  curl_easy_reset(easy);

  Transfer t;
  t.maxBody = req.maxBodyBytes;
  t.followRedirects = req.followRedirects;
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CurlSlist headers;
  bool headersOk = true;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    headersOk &= headers.append(value.empty() ? name + ";" : name + ": " + value);
  }
  // Remove what curl would add on its own; the caller's headers are the request.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(req.headers, name)) headersOk &= headers.append(std::string(name) + ":");
  }
  if (!headersOk) {
    release(std::move(slot));
    return failure("out of memory");
  }

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  const bool sendsBody =
      !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method != "POST") {
    // A custom method is kept on redirects; POST is left to curl so that
    // 301/302/303 turn it into a GET as browsers (and Go) do.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (sendsBody && method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLM* multi = slot->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    release(std::move(slot));
    return failure("cannot start transfer");
  }
  // An ended context wakes the wait below at once.
  uint64_t wakeId = xctx->onCancel([multi] { curl_multi_wakeup(multi); });

  bool aborted = false;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
      }
      break;
    }
    if (xctx->done()) {
      aborted = true;
      break;
    }
    mc = curl_multi_poll(multi, nullptr, 0, kPollCapMs, nullptr);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
  }
  xctx->removeCallback(wakeId);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, easy);

  HttpResponse& resp = t.resp;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) resp.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  resp.url = effective != nullptr ? effective : req.url;

  std::optional<Error> err;  // failure before the headers
  if (t.outOfMemory) {
    err = Error(fmt::format("{} \"{}\": out of memory", op, shownUrl));
  } else if (aborted) {
    std::optional<Error> cause = ctx->err();
    if (t.headersDone) {
      resp.bodyError =
          cause ? *cause : Error("client timeout exceeded while reading body", &kHttpTimeout);
    } else if (cause) {
      err = contextFailure(*cause).error();
    } else {
      err = failure("client timeout exceeded while awaiting headers", &kHttpTimeout).error();
    }
  } else if (code == CURLE_WRITE_ERROR && resp.truncated) {
    // Stopped at the body limit on purpose.
  } else if (code != CURLE_OK) {
    if (t.headersDone) {
      resp.bodyError = Error(bodyFailure(code, easy, errbuf));
    } else {
      err = failure(requestFailure(code, t, errbuf, hostOf(req.url))).error();
    }
  }

  // Drop pointers into this call's data before the slot is shared again.
  curl_easy_reset(easy);
  release(std::move(slot));
  if (err) return std::unexpected(*err);
  return std::move(resp);
}

}  // namespace quillor
