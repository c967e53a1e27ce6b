// Replies: delivery of a task's answer to the phone's chat, and its Markdown
// copy in the replies folder.
//
// Every road through the system ends in sendChatReply: the delivery-note cut
// (stripBridgeNote), the copy "<replies>/<task id base name>.md" written
// before the delivery starts, then "control.chat_reply" with up to three
// attempts (callPhoneToolWithRetry). A reply that cannot be delivered stays
// on disk; nothing is reported to the caller.
//
// Reply files hold "# <title>\n\n<text>\n", mode 0644, replaced atomically.
// The local API's replies routes and the desktop app read them, looking a
// file up by replyBaseName of the task id. A file name never leaves the
// replies folder: only the task id's last path element is used, and ids
// whose last element is empty, "." or ".." get no file.
//
// Thread-safe: replies of different tasks may be delivered at once; writers
// of the same file race and the last rename wins. The only shared value
// read is the bridge's last task summary, under its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "bridge/link/bridge.h"

namespace quillor {

/// "<home>/Library/Application Support/QUILLOR/replies", created (mode 0755,
/// with missing parents) on every call; a failure to create it is ignored.
/// Empty when the home folder is unknown.
std::string repliesDir();

/// The file base name for `taskId`: its last "/"-separated element, trailing
/// "/" ignored ("a/b/" gives "b", "../../etc/x" gives "x"). None when that
/// element is empty, "." or "..", or holds a NUL byte.
std::optional<std::string> replyBaseName(std::string_view taskId);

/// Writes "# <title>\n\n<text>\n" to <repliesDir>/<replyBaseName>.md,
/// replacing any earlier file. Does nothing without a replies folder; logs
/// the outcome and never fails.
void saveReply(const std::string& taskId, const std::string& title, const std::string& text);

/// `text` without a closing note about the delivery itself: from the
/// leftmost "\n" or "\n\n", up to two "*", "Note:" and, on that line, one of
/// control_chat_reply / control.chat_reply (either separator in either
/// place), task_id / task.id or "MCP bridge" (all ignoring ASCII case), when
/// the rest of the text holds no "$". The cut text loses every trailing line
/// feed and space. Any other text comes back unchanged.
std::string stripBridgeNote(std::string_view text);

/// Delivers `text` as the reply to task `taskId` (an empty id becomes
/// "reply_<Unix ms>"): cuts the delivery note, saves the reply file titled
/// with the last task summary (the task id when there is none), then calls
/// "control.chat_reply" {text, task_id} with retries under `ctx`. The
/// outcome is logged.
void sendChatReply(const Context::Ptr& ctx, bridge& b, std::string taskId, const std::string& text);

}  // namespace quillor
