// Phone calls: the bridge's own client of the phone's tool server.
//
// Agents, the task router, the outbox dispatch and the local API call one
// phone tool here (callPhoneTool, or callPhoneToolWithRetry for work that
// must get through) and get the tool's raw result. Beside that: task
// acknowledgements, phone notifications, and the hand-over of a task to the
// connected MCP client when no agent could answer it.
//
// Every request goes to the bridge's current phone URL through its general
// HTTP client, as a shellRequest POSTed to /mcp/v1/tools/call, with the
// phone's Authorization header when there is one. A body that decodes as a
// shellResponse is the phone's answer, whatever the HTTP status; the status
// only tells the bridge whether the phone accepts this Mac's authorisation
// (see callPhoneTool).
// Waits between retries go through the bridge's Clock and end with the
// caller's context.
//
// Thread-safe: every function may run on many tasks at once. None keeps
// state; the bridge must outlive the call.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"
#include "bridge/link/bridge.h"

namespace quillor {

/// Deadline of one tool call, derived from the caller's context.
inline constexpr std::chrono::seconds kPhoneToolTimeout{30};
/// Deadline of one task acknowledgement.
inline constexpr std::chrono::seconds kTaskAckTimeout{15};
/// Deadline of one phone notification.
inline constexpr std::chrono::seconds kPhoneNotificationTimeout{10};
/// Attempts of callPhoneToolWithRetry; the wait after attempt n is 2^(n-1) s.
inline constexpr int kPhoneToolAttempts = 3;

/// The wall time of `clock` in Unix milliseconds, for request and reply ids.
int64_t unixMillis(Clock& clock);
/// `d` rounded to the millisecond (halves away from zero) in the duration
/// format of log lines: "1.235s", "12ms", "0s".
std::string formatElapsed(Clock::Duration d);

/// Calls phone tool `dottedName` ("control.chat_reply") with `args` and
/// returns the `result` member of the phone's reply as it was sent (empty
/// when the reply has none). Fails with "create request: ...",
/// "HTTP request: ...", "read response: ...", "decode response: ..." or,
/// when the phone answers ok:false, "tool error: <the phone's message>"
/// ("unknown error" without an error object). Never retries. A 2xx answer
/// tells the bridge that the phone accepts this Mac's authorisation, a 401
/// that it refuses it; while it refuses, refused calls are not logged one by
/// one. A call that finds no phone tells the bridge so
/// (bridge::notePhoneUnreachable).
Result<RawJson> callPhoneTool(const Context::Ptr& ctx, bridge& b, const std::string& dottedName,
                              const boost::json::object& args);

/// callPhoneTool with up to kPhoneToolAttempts attempts; every failure is
/// retried after a wait of 1 s, 2 s, 4 s (the last wait follows the last
/// attempt too). Returns the last attempt's error, or the context's error
/// when the context ends during a wait.
Result<RawJson> callPhoneToolWithRetry(const Context::Ptr& ctx, bridge& b,
                                       const std::string& dottedName,
                                       const boost::json::object& args);

/// Tells the phone that task `taskId` has been taken ("control.task_ack",
/// id "ack-<taskId>"). The outcome is logged; nothing is returned.
void ackTask(const Context::Ptr& ctx, bridge& b, const std::string& taskId);

/// Raises a notification on the phone ("hardware.notifications_send").
/// Failures are logged and swallowed.
void sendPhoneNotification(const Context::Ptr& ctx, bridge& b, const std::string& title,
                           const std::string& message);

/// Hands task `taskId` to the connected MCP client: one "notifications/message"
/// line on standard output carrying a chat_message whose reply tool is
/// "control.chat_reply". Nothing is awaited.
void fallbackNotification(const Context::Ptr& ctx, bridge& b, const std::string& taskId,
                          const std::string& taskText);

}  // namespace quillor
