/*
 * Builds tool-call envelopes, POSTs them to the phone's tool endpoint and turns the replies into
 * results or log lines. toolsCallRequest and sendWithin are shared by every outgoing phone call:
 * the first fixes the URL, headers and body limit, and the second bounds one send by a deadline
 * derived from the caller's context. callPhoneTool reports HTTP status and reachability to the
 * bridge, reads and decodes the body, and uses the bridge's refusal state to decide what to log.
 * callPhoneToolWithRetry loops over it with doubling waits on the bridge's clock; ackTask and
 * sendPhoneNotification fire and forget, and fallbackNotification writes to the MCP client instead
 * of the phone.
 */
#include "bridge/agents/phone_calls.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/link/shell_envelope.h"

namespace quillor {

namespace json = boost::json;

namespace {

constexpr std::string_view kToolsCallPath = "/mcp/v1/tools/call";

// A POST of `body` to the phone's tool endpoint, with the phone's headers.
HttpRequest toolsCallRequest(bridge& b, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = b.targetURL() + std::string(kToolsCallPath);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  // The header pair is added only when a name is present, so a bridge built with an empty key
  // sends no Authorization header at all.
  if (auto [name, value] = b.authHeaderForPhone(); !name.empty()) {
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // Applied before the request is returned, so callers that want no body can still lower
  // req.maxBodyBytes afterwards, as ackTask and sendPhoneNotification do.
  limitResponseBody(req);
  return req;
}

// Sends `req` under a deadline of `timeout` derived from `ctx`.
Result<HttpResponse> sendWithin(const Context::Ptr& ctx, bridge& b, const HttpRequest& req,
                                Context::Duration timeout) {
  // The derived deadline ends with whichever comes first, the caller's context or `timeout`; a
  // caller's 100 ms deadline therefore beats the 30 s tool timeout.
  Context::Ptr reqCtx = Context::withTimeout(ctx, timeout);
  auto resp = b.httpClient.send(reqCtx, req);
  // Ended as soon as send returns; the caller's own context is left running.
  reqCtx->cancel();
  return resp;
}

}  // namespace

int64_t unixMillis(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch())
      .count();
}

std::string formatElapsed(Clock::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  constexpr int64_t kMs = 1'000'000;
  // Integer division truncates toward zero, so adding a signed half rounds halves away from zero:
  // 1500 us is 1,500,000 ns, plus 500,000 gives 2,000,000, which becomes 2ms; -1500 us gives
  // -2,000,000 and -2ms.
  const int64_t half = ns >= 0 ? kMs / 2 : -kMs / 2;
  return formatDuration(std::chrono::nanoseconds((ns + half) / kMs * kMs));
}

Result<RawJson> callPhoneTool(const Context::Ptr& ctx, bridge& b, const std::string& dottedName,
                              const boost::json::object& args) {
  shellRequest sr;
  sr.method = dottedName;
  sr.params = args;
  // Ids come from wall milliseconds, so two calls in the same millisecond carry the same id.
  sr.id = fmt::format("agent-{}", unixMillis(b.clock));
  // The writer replaces what JSON cannot hold, so encoding cannot fail.
  HttpRequest req = toolsCallRequest(b, encodeShellRequest(sr));

  // Elapsed time uses now(), not the wall time of the id, and covers only the send, not the body
  // read that follows.
  const auto start = b.clock.now();
  auto resp = sendWithin(ctx, b, req, kPhoneToolTimeout);
  const std::string elapsed = formatElapsed(b.clock.now() - start);
  if (!resp) {
    // A request that cannot be built, such as one to an ftp URL, is neither logged nor reported
    // against the phone's reachability.
    if (resp.error().is(kHttpInvalidRequest)) return failWrap(resp.error(), "create request");
    QLOG("[link] callPhoneTool {} FAILED after {}: {}", dottedName, elapsed, resp.error());
    // A tool may take long: a call past its own deadline says nothing
    // about the phone (notePhoneUnreachable leaves deadlines alone).
    if (!ctx->done()) b.notePhoneUnreachable(resp.error());
    return failWrap(resp.error(), "HTTP request");
  }

  // A 403 can also be a tool's own refusal (a permission the phone's user
  // denied), so only 401 is taken as a refusal of this Mac; any 2xx answer
  // shows that the phone accepts it.
  if (resp->status != 403) b.notePhoneStatus(resp->status);
  // While the phone refuses this Mac, the refusal is logged once, not per call.
  const bool refused = (resp->status == 401 || resp->status == 403) && b.phoneAuthFailed();

  // The body is read whatever the status, because a decodable body is the answer even at 500 or
  // 503; a read failure is logged even while the phone is refusing.
  auto body = limitedReadAll(*resp);
  if (!body) {
    QLOG("[link] callPhoneTool {} read FAILED after {}: {}", dottedName, elapsed, body.error());
    return failWrap(body.error(), "read response");
  }

  auto decoded = decodeShellResponse(*body);
  if (!decoded) {
    if (!refused) {
      QLOG("[link] callPhoneTool {} decode FAILED after {}: {}", dottedName, elapsed,
           decoded.error());
    }
    return failWrap(decoded.error(), "decode response");
  }

  if (decoded->ok) {
    QLOG("[link] callPhoneTool {} OK ({})", dottedName, elapsed);
    return std::move(decoded->result);
  }
  // A reply of ok:false without an error object, and a bare null body, both end here as "unknown
  // error".
  const std::string message = decoded->error ? decoded->error->message : "unknown error";
  if (!refused) {
    QLOG("[link] callPhoneTool {} returned error after {}: {}", dottedName, elapsed, message);
  }
  return failf("tool error: {}", message);
}

Result<RawJson> callPhoneToolWithRetry(const Context::Ptr& ctx, bridge& b,
                                       const std::string& dottedName,
                                       const boost::json::object& args) {
  std::optional<Error> lastErr;
  // Each attempt builds a fresh envelope through callPhoneTool, and every kind of failure, tool
  // errors included, is retried alike.
  for (int attempt = 1; attempt <= kPhoneToolAttempts; ++attempt) {
    auto result = callPhoneTool(ctx, b, dottedName, args);
    if (result) {
      if (attempt > 1) {
        QLOG("[link] callPhoneToolWithRetry {} succeeded on attempt {}", dottedName, attempt);
      }
      return result;
    }
    lastErr = result.error();
    QLOG("[link] callPhoneToolWithRetry {} attempt {} failed: {}", dottedName, attempt, *lastErr);
    // A finished context skips the wait and falls through to the give-up line with the last
    // attempt's error.
    if (ctx->done()) break;
    // Attempt 1 waits 1 s, attempt 2 waits 2 s and attempt 3 waits 4 s, 7 s in all.
    const auto wait = std::chrono::seconds(int64_t{1} << (attempt - 1));
    // sleep returns false when the context ends mid-wait; the context's error, or a plain cancel,
    // is returned instead of the tool's error, and no give-up line is logged.
    if (!b.clock.sleep(ctx, wait)) {
      if (auto err = ctx->err()) return std::unexpected(*err);
      return std::unexpected(Error::of(kCanceled));
    }
  }
  QLOG("[link] callPhoneToolWithRetry {} GAVE UP after {} attempts: {}", dottedName,
       kPhoneToolAttempts, *lastErr);
  return std::unexpected(*lastErr);
}

void ackTask(const Context::Ptr& ctx, bridge& b, const std::string& taskId) {
  shellRequest sr;
  sr.method = "control.task_ack";
  sr.params["task_id"] = taskId;
  sr.id = "ack-" + taskId;
  // The status and body are never examined, so any response, even a 500 HTML page, is logged as
  // sent.
  HttpRequest req = toolsCallRequest(b, encodeShellRequest(sr));
  // The reply is not looked at: read none of its body.
  req.maxBodyBytes = 0;

  auto resp = sendWithin(ctx, b, req, kTaskAckTimeout);
  if (!resp) {
    // A request that cannot be built returns silently here, while sendPhoneNotification logs it.
    if (resp.error().is(kHttpInvalidRequest)) return;
    QLOG("[link] task_ack failed for {}: {}", taskId, resp.error());
    return;
  }
  QLOG("[link] task_ack sent for {}", taskId);
}

void sendPhoneNotification(const Context::Ptr& ctx, bridge& b, const std::string& title,
                           const std::string& message) {
  shellRequest sr;
  sr.method = "hardware.notifications_send";
  sr.params["title"] = title;
  sr.params["message"] = message;
  // No id is set, and the encoded body then carries no id member.
  HttpRequest req = toolsCallRequest(b, encodeShellRequest(sr));
  req.maxBodyBytes = 0;

  auto resp = sendWithin(ctx, b, req, kPhoneNotificationTimeout);
  if (!resp) {
    if (resp.error().is(kHttpInvalidRequest)) {
      QLOG("[link] notification request failed: {}", resp.error());
    } else {
      QLOG("[link] notification failed: {}", resp.error());
    }
    return;
  }
  QLOG("[link] Phone notification sent: {}", title);
}

void fallbackNotification(const Context::Ptr& /*ctx*/, bridge& b, const std::string& taskId,
                          const std::string& taskText) {
  // Keys reach the output line in insertion order, unlike the sorted params that
  // encodeShellRequest produces.
  json::object payload;
  payload["text"] = taskText;
  payload["task_id"] = taskId;
  payload["conversation_id"] = "agent_talk";
  payload["reply_tool"] = "control.chat_reply";
  json::object data;
  data["type"] = "chat_message";
  data["payload"] = std::move(payload);
  json::object params;
  params["level"] = "info";
  params["data"] = std::move(data);

  // Nothing goes over HTTP, so the context is unused and the phone's reachability plays no part.
  b.writeNotification("2.0", "notifications/message", RawJson::of(params));
  QLOG("[link] Sent fallback notification for task {}", taskId);
}

}  // namespace quillor
