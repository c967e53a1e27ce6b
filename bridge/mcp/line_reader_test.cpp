#include "bridge/mcp/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quillor {
namespace {

// Feeds `input` into a pipe from a thread of its own (the pipe holds less
// than a big input) and reads it back with a reader of limit `maxLine`.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<Error> error;
};

Outcome readAll(const std::string& input, size_t maxLine) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the feeder
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread feeder([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    close(fds[1]);
  });
  Outcome out;
  LineReader reader(fds[0], maxLine);
  while (true) {
    auto line = reader.next();
    if (!line) {
      out.error = line.error();
      // The reader stays failed.
      EXPECT_FALSE(reader.next().has_value());
      break;
    }
    if (!*line) break;
    out.lines.push_back(**line);
  }
  close(fds[0]);  // unblocks the feeder when the reader stopped early
  feeder.join();
  return out;
}

TEST(LineReader, SplitsLinesAndDropsOneCarriageReturn) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\r\n\n", {"", "", ""}},
      {"a\r\r\n", {"a\r"}},
      {"last\r", {"last"}},
      {"mid\rdle\n", {"mid\rdle"}},
  };
  for (const auto& c : cases) {
    Outcome o = readAll(c.input, kMaxLineBytes);
    EXPECT_FALSE(o.error.has_value()) << c.input;
    EXPECT_EQ(o.lines, c.lines) << c.input;
  }
}

TEST(LineReader, LimitCountsTheLineFeed) {
  // Limit 16: 15 bytes and a LF fit; 16 bytes and a LF do not. A last line
  // without LF must stay below the limit too.
  const std::string fits(15, 'x'), tooLong(16, 'y');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool fails;
  };
  const std::vector<Case> cases = {
      {fits + "\n" + fits + "\n", {fits, fits}, false},
      {fits, {fits}, false},
      {"ok\n" + tooLong + "\nnext\n", {"ok"}, true},
      {tooLong, {}, true},
      {fits + "\r\n", {}, true},  // the CR counts
  };
  for (const auto& c : cases) {
    Outcome o = readAll(c.input, 16);
    EXPECT_EQ(o.lines, c.lines) << c.input;
    EXPECT_EQ(o.error.has_value(), c.fails) << c.input;
    if (o.error) {
      EXPECT_TRUE(o.error->is(kLineTooLong));
    }
  }
}

TEST(LineReader, GrowsToTheDefaultLimit) {
  const std::string big(kMaxLineBytes - 1, 'b');
  Outcome o = readAll("s\n" + big + "\nt\n", kMaxLineBytes);
  EXPECT_FALSE(o.error.has_value());
  ASSERT_EQ(o.lines.size(), 3u);
  EXPECT_EQ(o.lines[1].size(), big.size());
  EXPECT_EQ(o.lines[2], "t");

  o = readAll(std::string(kMaxLineBytes, 'b') + "\n", kMaxLineBytes);
  EXPECT_TRUE(o.lines.empty());
  ASSERT_TRUE(o.error.has_value());
  EXPECT_TRUE(o.error->is(kLineTooLong));
}

TEST(LineReader, EndOfTheContextEndsTheWaitForInput) {
  // The writer keeps the pipe open. A whole line already there is still
  // given; then the wait for the rest ends with the Context.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "a\nb", 3), 3);
  Context::Ptr ctx = Context::withCancel(Context::background());
  LineReader reader(fds[0], ctx);
  auto first = reader.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, "a");

  auto rest = std::async(std::launch::async, [&] { return reader.next(); });
  EXPECT_EQ(rest.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "no line and no end of input yet";
  ctx->cancel();
  const bool ended = rest.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  close(fds[1]);  // ends a reader that missed the cancel
  auto r = rest.get();
  close(fds[0]);
  EXPECT_TRUE(ended) << "the reader went on waiting after the cancel";
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  EXPECT_FALSE(reader.next().has_value()) << "the reader stays finished";
}

TEST(LineReader, ReadFailureEndsTheReader) {
  LineReader reader(-1);
  auto r = reader.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read: Bad file descriptor");
}

}  // namespace
}  // namespace quillor
