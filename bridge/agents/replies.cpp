/*
 * Turns a task's answer into a chat reply: sendChatReply cuts a closing delivery note with
 * stripBridgeNote, stores a Markdown copy through saveReply, then sends the reply to the phone
 * tool "control.chat_reply". saveReply gets its folder from repliesDir and its file name from
 * replyBaseName. When either gives nothing, it returns, silently or with a log line, so a failed
 * save never stops delivery. The note pattern is compiled once and shared by all calls.
 */
#include "bridge/agents/replies.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/file_util.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/phone_calls.h"
#include "common/paths.h"

namespace quillor {

namespace {

constexpr mode_t kRepliesDirMode = 0755;
constexpr mode_t kReplyFileMode = 0644;

// A closing note about the delivery itself. Latin-1 mode makes "." and
// "[^$]" take any byte, invalid UTF-8 included, so a stray byte in the note
// does not keep it in the reply; the words to find are ASCII either way.
const RE2& bridgeNotePattern() {
  // Built on first use; a function-local static makes that one-time construction thread-safe, and
  // the object is never deleted, so it lasts for the life of the process.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(
        R"((?i)\n{1,2}\*{0,2}Note:.*(?:control[_.]chat[_.]reply|task[_.]id|MCP bridge)[^$]*$)",
        opts);
  }();
  return *re;
}

}  // namespace

std::string repliesDir() {
  const auto home = homeDir();
  // Callers treat the empty string as "no replies folder".
  if (!home) return "";
  std::string dir = supportDir(*home) + "/replies";
  (void)ensureDir(dir, kRepliesDirMode);
  return dir;
}

std::optional<std::string> replyBaseName(std::string_view taskId) {
  while (!taskId.empty() && taskId.back() == '/') taskId.remove_suffix(1);
  if (const size_t slash = taskId.rfind('/'); slash != std::string_view::npos) {
    taskId.remove_prefix(slash + 1);
  }
  if (taskId.empty() || taskId == "." || taskId == ".." ||
      taskId.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(taskId);
}

void saveReply(const std::string& taskId, const std::string& title, const std::string& text) {
  const std::string dir = repliesDir();
  if (dir.empty()) return;

  const auto base = replyBaseName(taskId);
  if (!base) {
    QLOG("[link] Failed to save reply file {}: task id {} gives no file name", dir + "/",
         quote(taskId));
    return;
  }
  const std::string path = dir + "/" + *base + ".md";
  const std::string content = fmt::format("# {}\n\n{}\n", title, text);
  if (auto st = writeFileAtomic(path, content, kReplyFileMode); !st) {
    QLOG("[link] Failed to save reply file {}: {}", path, st.error());
    return;
  }
  QLOG("[link] Saved reply to {} ({} bytes)", path, content.size());
}

std::string stripBridgeNote(std::string_view text) {
  re2::StringPiece match;
  // An unanchored search over the whole text, so match holds the leftmost place where a note
  // starts.
  if (!bridgeNotePattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                 RE2::UNANCHORED, &match, 1)) {
    return std::string(text);
  }
  // The match's offset inside text is where the kept part ends: "Done.\n\nNote: task_id" gives
  // offset 5 and keeps "Done.".
  std::string_view kept = text.substr(0, static_cast<size_t>(match.data() - text.data()));
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ')) kept.remove_suffix(1);
  return std::string(kept);
}

void sendChatReply(const Context::Ptr& ctx, bridge& b, std::string taskId,
                   const std::string& text) {
  const std::string reply = stripBridgeNote(text);
  // The id comes from the bridge clock, and the file name, the title fallback, the phone call and
  // every log line below then share it.
  if (taskId.empty()) taskId = fmt::format("reply_{}", unixMillis(b.clock));

  std::string title = b.lastTaskSummary();
  if (title.empty()) title = taskId;
  // Saved before the phone call so the copy is on disk before delivery starts and stays there
  // whatever the outcome.
  saveReply(taskId, title, reply);

  QLOG("[link] Delivering chat reply for task {} ({} chars)...", taskId, reply.size());
  const auto start = b.clock.now();
  boost::json::object args;
  args["text"] = reply;
  args["task_id"] = taskId;
  auto result = callPhoneToolWithRetry(ctx, b, "control.chat_reply", args);
  // Measured on the bridge clock around the whole call, so the time spent on retries is included.
  const std::string elapsed = formatElapsed(b.clock.now() - start);
  if (result) {
    QLOG("[link] Chat reply delivered for task {} ({})", taskId, elapsed);
  } else {
    QLOG("[link] FAILED to deliver chat reply for task {} after {}: {}", taskId, elapsed,
         result.error());
  }
}

}  // namespace quillor
