// The local API's request and reply envelopes and the route handler type.
//
// Every route is a POST of {"params": ...} and answers {ok, result, error}.
// A RouteHandler gets the request's context and the raw params text (empty
// when absent) and reports every expected problem inside its APIResponse
// (ok false with an apiError); a returned failure is an unexpected fault and
// becomes HTTP 500.
//
// A route says how it runs: a handler that may block (on the phone, a model,
// a child process, the disk) runs on the server's bounded handler pool; one
// that answers at once runs on the server's I/O loop; and a route that waits
// for something (a long poll) has a WaitingRouteHandler, which arranges its
// wake-ups and returns at once, holding no thread while it waits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_line_writer.h"

namespace quillor {

/// The error member of a reply: {"code", "message"}, and "retryable": true
/// for a failure that may pass if the same request is sent again later.
struct apiError {
  std::string code;
  std::string message;
  bool retryable = false;
};

/// A reply: "ok" always written, "result" left out when empty, "error" left
/// out when none.
struct APIResponse {
  bool ok = false;
  RawJson result;
  std::optional<apiError> error;

  static APIResponse success(RawJson result = {}) {
    APIResponse r;
    r.ok = true;
    r.result = std::move(result);
    return r;
  }
  static APIResponse failure(std::string code, std::string message, bool retryable = false) {
    APIResponse r;
    r.error = apiError{std::move(code), std::move(message), retryable};
    return r;
  }
};

/// The handler of one route: the request's context and the raw params text.
using RouteHandler =
    std::function<Result<APIResponse>(const Context::Ptr& ctx, std::string_view params)>;

/// Hands a waiting route's reply to the server: called once, from any thread.
using RouteReply = std::function<void(Result<APIResponse>)>;
/// A route that waits without holding a thread. It must not block: it starts
/// its wait (a wake-up, a time-out on the server's clock) and returns, and
/// `reply` is called once when the wait ends, on the thread that ends it
/// (possibly at once, on this one). `ctx` ends when the client goes away or
/// the server shuts down; the wait must then end too. `params` lives only
/// for the call.
using WaitingRouteHandler =
    std::function<void(const Context::Ptr& ctx, std::string_view params, RouteReply reply)>;

/// Decodes a route's params with `decode` (called with a JsonDecoder). Empty
/// params and null count as an empty object; false when the params are not a
/// JSON object or a member has the wrong type.
template <class F>
bool decodeParams(std::string_view params, F&& decode) {
  if (params.empty()) return true;
  auto v = parseJson(params);
  if (!v || !(v->is_object() || v->is_null())) return false;
  JsonDecoder d(*v);
  decode(d);
  return d.ok();
}

/// One entry of the route table.
struct APIRoute {
  std::string Pattern;
  /// For a waiting route, a call that waits for its reply on the calling
  /// thread (for callers other than the server's loop).
  RouteHandler Handler;
  std::string Description;
  /// Whether Handler may block: it then runs on the handler pool, otherwise
  /// on the I/O loop, where it must answer without waiting on anything but
  /// the disk (the loop starts a thread in place of one that waits there).
  bool Blocks = true;
  /// Set for a route that waits on the loop instead of running Handler.
  WaitingRouteHandler Waits{};
};

}  // namespace quillor
