// The built-in routes of the local API that reach the agent, the tools, the
// phone's status and todos, and the saved replies; and the table that
// registers every built-in route (APIServer::registerBuiltinRoutes), these
// with the web-fetch, job and sampling routes of their own files and the
// service routes the caller hands in.
//
// Each handler follows the RouteHandler contract: empty params mean an
// empty object, params that do not decode into the route's record give
// "invalid_args" "invalid params", and every expected problem comes back
// inside the reply; none returns a failure. Tool names keep the phone's
// dotted form; external tools are "<namespace>.<tool>".
//
// Each route runs where it says (api_types.h): the routes that reach the
// phone, the agent, external servers or the reply files may block and run
// on the handler pool; status waits on the loop (see handleStatus).
//
// Thread-safe: handlers run on many connections at once; they share only
// the bridge (under its own locks) and the server's device-information and
// phone-information caches.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "bridge/api/api_server.h"
#include "bridge/api/api_types.h"

namespace quillor {

/// Route deadlines toward the phone.
inline constexpr std::chrono::seconds kPhoneListTimeout{15};
/// How long a device model read from the phone stays fresh.
inline constexpr std::chrono::seconds kDeviceInfoTTL{60};
/// How long status waits for the phone's answers before it gives the last
/// known ones: well within the desktop app's health check (5 s).
inline constexpr std::chrono::seconds kStatusPhoneWait{1};

Result<APIResponse> handleChat(APIServer& s, const Context::Ptr& ctx, std::string_view params);
Result<APIResponse> handleToolCall(APIServer& s, const Context::Ptr& ctx, std::string_view params);
Result<APIResponse> handleToolList(APIServer& s, const Context::Ptr& ctx, std::string_view params);
Result<APIResponse> handleRepliesList(APIServer& s, const Context::Ptr& ctx,
                                      std::string_view params);
Result<APIResponse> handleRepliesGet(APIServer& s, const Context::Ptr& ctx,
                                     std::string_view params);
/// status: the bridge's and the phone's state. With the phone connected it
/// asks the phone afresh (one refresh at a time, on the handler pool) and
/// waits up to kStatusPhoneWait on the server's clock for the answers;
/// when they do not come in time, it answers with the last known ones and
/// the member "phone_info_stale": true, which is absent otherwise. A phone
/// found gone by those calls is reported as not connected by the same reply.
void handleStatus(APIServer& s, const Context::Ptr& ctx, std::string_view params, RouteReply reply);
Result<APIResponse> handleTodos(APIServer& s, const Context::Ptr& ctx, std::string_view params);

/// The phone's tool count and namespaces ("control.server_info"); none when
/// the call fails.
std::optional<ToolSummary> fetchToolSummary(APIServer& s, const Context::Ptr& ctx);

/// The text sent to the agent for a chat request: the prompt and, with a
/// recording, the note that describes it.
std::string chatPromptText(std::string_view prompt, std::string_view audio,
                           std::string_view audioFormat);

}  // namespace quillor
