/*
 * Checks the replies code at two levels. Table tests run replyBaseName and stripBridgeNote on
 * fixed inputs. Fixture tests point HOME at a fresh temporary folder and drive repliesDir,
 * saveReply and sendChatReply against a fake phone server, a fake clock and a log capture. They
 * then inspect the files written, the requests received, the sleeps taken and the log lines. Log
 * lines are matched by exact text, so changing a message in the code under test means changing it
 * here too.
 */
#include "bridge/agents/replies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

namespace fs = std::filesystem;

// Builds the fake phone's response; the status defaults to 200, so callers pass it only for
// failures.
TestResponse answer(std::string body, int status = 200) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A home folder of its own for each test.
class RepliesTest : public ::testing::Test {
 protected:
  // Runs after both members are built, so home_ already exists when HOME is pointed at it.
  RepliesTest() { env_.set("HOME", home_.path()); }

  // Spelled out instead of taken from repliesDir, so the tests also pin down where the folder
  // lives.
  std::string dir() const { return home_.path() + "/Library/Application Support/QUILLOR/replies"; }
  // The names of the files in the replies folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // The error-code form makes a missing folder give an empty list instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(), ec)) out.push_back(e.path().filename());
    // Sorted so comparisons with expected lists do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir home_;
  ScopedEnv env_;
};

TEST(ReplyBaseName, KeepsOnlyTheLastElement) {
  // The NUL case is built with an explicit length because a plain literal would end at the \0;
  // "a/./" loses its slash, leaves "." and is refused, while "..x" and "x.." are ordinary names.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"task-1", "task-1"},   {"a/b/c", "c"},
      {"a/b/", "b"},          {"a//b//", "b"},
      {"../../etc/x", "x"},   {"/abs/path", "path"},
      {"..x", "..x"},         {"x..", "x.."},
      {"a\\b", "a\\b"},  // only "/" separates
      {"", std::nullopt},     {"/", std::nullopt},
      {"///", std::nullopt},  {".", std::nullopt},
      {"..", std::nullopt},   {"a/..", std::nullopt},
      {"a/./", std::nullopt}, {std::string("x\0y", 3), std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(replyBaseName(id), want) << id;
}

TEST(StripBridgeNote, CutsOnlyAClosingDeliveryNote) {
  // Cut cases show the leftmost note winning, a "$" before the note not counting, one line feed
  // being enough and invalid UTF-8 after the note still matching. Kept cases cover a "$" after the
  // note, three stars, a keyword on a later line, no line feed before the note, "chat-reply", a
  // doubled space and a missing colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A bold note paragraph goes, with the breaks before it.
      {"Done.\n\n**Note:** I answered through control_chat_reply as asked.", "Done."},
      {"Done.\nNote: sent via the MCP bridge", "Done."},
      {"Done.  \n\nnote: TASK.ID was abc\nmore\nlines", "Done."},
      {"Done.\n\n\n*NOTE:* task_id", "Done."},
      {"Done.\n\nNote: control.chat_reply", "Done."},
      {"Done.\n\nNote: control_chat.reply", "Done."},
      {"Done.\n\nNote:task_id", "Done."},
      {"Done.\n \nNote: task_id", "Done."},  // one break suffices; the blank line goes too
      {"A $ before\n\nNote: task_id", "A $ before"},
      {"A\nNote: about task_id\nB\nNote: control_chat_reply", "A"},  // leftmost
      {"Wide \xE2\x9C\x93\n\nNote: task_id \xFF tail", "Wide \xE2\x9C\x93"},
      // A "$" anywhere after the note keeps it.
      {"Done.\n\n**Note:** used control_chat_reply\nCost: $5", ""},
      {"Done.\n\nNote: task_id $", ""},
      // Not a delivery note.
      {"Done.\n***Note: task_id", ""},
      {"Done.\nNote: nothing here\ncontrol_chat_reply", ""},
      {"Note: task_id at the very start", ""},
      {"Done.\n\nNote: control.chat-reply", ""},
      {"Done.\n\nNote: MCP  bridge", ""},
      {"Done.\n\nNote task_id", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    // An empty want stands for "unchanged", which also lets the empty text be its own expected
    // result.
    EXPECT_EQ(stripBridgeNote(text), want.empty() ? text : want) << text;
  }
}

TEST_F(RepliesTest, RepliesDirIsCreatedUnderHome) {
  const std::string d = repliesDir();
  EXPECT_EQ(d, dir());
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the group and other write bits are checked.
  EXPECT_EQ(st.st_mode & 0022, 0u);  // never writable by others

  // With HOME gone the home folder is unknown and the path comes back empty.
  env_.unset("HOME");
  EXPECT_EQ(repliesDir(), "");
}

TEST_F(RepliesTest, SaveReplyWritesTheMarkdownCopy) {
  LogCapture log;
  saveReply("task-1", "Weather app", "It is sunny.\n");
  const std::string path = dir() + "/task-1.md";
  // The text's own line feed plus the one saveReply adds gives the double ending: 13 + 2 + 13 + 1
  // = 29 bytes, the size expected in the log line.
  EXPECT_EQ(readFile(path), "# Weather app\n\nIt is sunny.\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(log.count("[link] Saved reply to " + path + " (29 bytes)"), 1) << log.text();

  // A later reply replaces the file whole.
  saveReply("task-1", "T", "x");
  // The file is replaced whole, so nothing of the longer first reply remains.
  EXPECT_EQ(readFile(path), "# T\n\nx\n");
  EXPECT_EQ(files(), std::vector<std::string>{"task-1.md"});
}

TEST_F(RepliesTest, TaskIdsNeverPlaceAFileOutsideTheFolder) {
  LogCapture log;
  saveReply("../../etc/x", "t", "a");
  saveReply("/tmp/elsewhere/y/", "t", "b");
  // Both path-like ids land inside the folder under their last element.
  EXPECT_EQ(files(), (std::vector<std::string>{"x.md", "y.md"}));
  EXPECT_EQ(readFile(dir() + "/x.md"), "# t\n\na\n");
  EXPECT_FALSE(fs::exists(home_.path() + "/Library/etc"));

  // None of these ids has a usable last element; the expected log text stops at the folder path
  // because no file name was formed.
  for (const std::string id : {"", "a/..", ".", "/"}) {
    log.clear();
    saveReply(id, "t", "c");
    EXPECT_EQ(log.count("[link] Failed to save reply file " + dir() + "/: task id "), 1)
        << id << ": " << log.text();
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"x.md", "y.md"}));
  // Checks that no file named from a ".." id appears next to the replies folder.
  EXPECT_FALSE(fs::exists(home_.path() + "/Library/Application Support/QUILLOR/...md"));
}

TEST_F(RepliesTest, SaveReplyWithoutHomeDoesNothing) {
  LogCapture log;
  env_.unset("HOME");
  saveReply("task-1", "t", "x");
  // Without HOME there is no folder, and saveReply returns before logging anything.
  EXPECT_EQ(log.size(), 0u);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(RepliesTest, SendChatReplySavesFirstThenDelivers) {
  LogCapture log;
  FakeClock clock;
  const std::string path = dir() + "/task-9.md";
  std::string fileAtDelivery;
  // Reads the file at the moment the request arrives, which proves the copy is written before
  // delivery starts.
  HttpTestServer phone([&](const TestRequest&) {
    fileAtDelivery = readFile(path);
    return answer(R"({"ok":true,"result":{"delivered":true}})");
  });
  auto b = newBridge(phone.url(), "key", clock);
  b->setLastTaskSummary("Build a weather app");

  sendChatReply(Context::background(), *b, "task-9",
                "Your app is live.\n\n**Note:** I sent this with control_chat_reply.");

  const std::string want = "# Build a weather app\n\nYour app is live.\n";
  EXPECT_EQ(fileAtDelivery, want);
  EXPECT_EQ(readFile(path), want);
  ASSERT_EQ(phone.requests().size(), 1u);
  const TestRequest req = phone.requests().front();
  EXPECT_EQ(req.target, "/mcp/v1/tools/call");
  EXPECT_EQ(req.header("Authorization"), "Bearer key");
  // The note is gone from the text sent; the id field carries the fake clock's milliseconds, the
  // same value the empty-id test expects in its generated id.
  EXPECT_EQ(req.body, R"({"method":"control.chat_reply","params":{"task_id":"task-9",)"
                      R"("text":"Your app is live."},"id":"agent-1767225600000"})");

  // 41 bytes is the 21-byte heading, two line feeds, the 17-character reply and its closing line
  // feed; the fake clock does not move without sleeps, so delivery takes 0s.
  const int saved = log.indexOf("[link] Saved reply to " + path + " (41 bytes)");
  const int delivering = log.indexOf("[link] Delivering chat reply for task task-9 (17 chars)...");
  const int delivered = log.indexOf("[link] Chat reply delivered for task task-9 (0s)");
  EXPECT_GE(saved, 0) << log.text();
  // Saving is logged before delivery starts, and delivery before its outcome.
  EXPECT_LT(saved, delivering);
  EXPECT_LT(delivering, delivered);
}

TEST_F(RepliesTest, EmptyTaskIdBecomesATimeBasedId) {
  LogCapture log;
  FakeClock clock;
  HttpTestServer phone([](const TestRequest&) { return answer(R"({"ok":true})"); });
  auto b = newBridge(phone.url(), "", clock);

  sendChatReply(Context::background(), *b, "", "Hello");

  // No task summary: the title is the id.
  EXPECT_EQ(readFile(dir() + "/reply_1767225600000.md"), "# reply_1767225600000\n\nHello\n");
  ASSERT_EQ(phone.requests().size(), 1u);
  EXPECT_NE(phone.requests().front().body.find(R"("task_id":"reply_1767225600000")"),
            std::string::npos);
  EXPECT_EQ(log.count("[link] Chat reply delivered for task reply_1767225600000"), 1);
}

TEST_F(RepliesTest, AFailedDeliveryIsRetriedThenLoggedAndTheFileStays) {
  LogCapture log;
  FakeClock clock;
  HttpTestServer phone([](const TestRequest&) {
    return answer(R"({"ok":false,"error":{"code":"internal","message":"chat closed"}})", 500);
  });
  auto b = newBridge(phone.url(), "", clock);

  sendChatReply(Context::background(), *b, "../../etc/x", "Answer");

  // Three attempts with sleeps of 1s, 2s and 4s, which on the fake clock add up to the 7s in the
  // failure log.
  EXPECT_EQ(phone.requests().size(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s, 4s}));
  // The phone gets the id as it is; the file only its last element.
  EXPECT_NE(phone.requests().front().body.find(R"("task_id":"../../etc/x")"), std::string::npos);
  EXPECT_EQ(files(), std::vector<std::string>{"x.md"});
  EXPECT_EQ(readFile(dir() + "/x.md"), "# ../../etc/x\n\nAnswer\n");
  EXPECT_EQ(log.count("[link] FAILED to deliver chat reply for task ../../etc/x after 7s: "
                      "tool error: chat closed"),
            1)
      << log.text();
}

TEST_F(RepliesTest, AReplyFileThatCannotBeWrittenDoesNotStopDelivery) {
  LogCapture log;
  FakeClock clock;
  // The replies folder's name is taken by a file.
  fs::create_directories(home_.path() + "/Library/Application Support/QUILLOR");
  testing::writeFile(dir(), "not a folder");
  HttpTestServer phone([](const TestRequest&) { return answer(R"({"ok":true})"); });
  auto b = newBridge(phone.url(), "", clock);

  sendChatReply(Context::background(), *b, "task-2", "Still here");

  EXPECT_EQ(phone.requests().size(), 1u);
  // The save failure is logged with the full file path, and delivery still goes ahead.
  EXPECT_EQ(log.count("[link] Failed to save reply file " + dir() + "/task-2.md: "), 1)
      << log.text();
  EXPECT_EQ(log.count("[link] Chat reply delivered for task task-2"), 1);
}

}  // namespace
}  // namespace quillor
