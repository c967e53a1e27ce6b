#include "bridge/jobs/worker_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"

namespace quillor {
namespace {

WorkerLine::Item item(std::string_view type, size_t bytes, std::string id = "") {
  WorkerLine::Item it;
  it.env.type = std::string(type);
  it.env.trace_id = std::move(id);
  it.bytes = bytes;
  return it;
}

// What goes in line and what is refused: submissions (and anything large)
// only within the bound; small acks, cancels and resumes within a room
// past it, and nothing past that. A refused envelope is left as it was.
TEST(WorkerLine, TakesWithinItsBoundAndSmallEnvelopesBeyondIt) {
  constexpr size_t kBound = 100'000;
  constexpr size_t kEach = 49'000;
  WorkerLine line(kBound);
  struct Case {
    std::string name;
    std::string_view type;
    size_t bytes;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a submission", kMsgJobSubmit, kEach, true},
      {"a second", kMsgJobSubmit, kEach, true},
      {"a third, past the bound", kMsgJobSubmit, kEach, false},
      {"a small submission, past the bound", kMsgJobSubmit, 1000, false},
      {"an ack", kMsgJobAck, 100, true},
      {"a cancel", kMsgJobCancel, 100, true},
      {"a resume", kMsgWSResume, 100, true},
      {"an ack of more than a small envelope", kMsgJobAck, kSmallEnvelopeBytes + 1, false},
      {"an envelope of another kind", "ws.welcome", 100, false},
  };
  for (const Case& c : cases) {
    WorkerLine::Item it = item(c.type, c.bytes, c.name);
    EXPECT_EQ(line.offer(it), c.taken) << c.name;
    EXPECT_EQ(it.env.trace_id.empty(), c.taken) << c.name << ": a refusal leaves it whole";
  }
  EXPECT_EQ(line.size(), 5u);
  EXPECT_EQ(line.bytes(), 2 * kEach + 3 * 100 + 5 * kEnvelopeOverheadBytes);

  // Small envelopes fill the room past the bound, and no more.
  const size_t before = line.bytes();
  size_t small = 0;
  for (;;) {
    WorkerLine::Item it = item(kMsgJobAck, kSmallEnvelopeBytes);
    if (!line.offer(it)) break;
    ++small;
  }
  EXPECT_EQ(small, (kBound + kSmallEnvelopeRoom - before) /
                       (kSmallEnvelopeBytes + kEnvelopeOverheadBytes));
  EXPECT_LE(line.bytes(), kBound + kSmallEnvelopeRoom);

  // The worker reports what was refused, then works through the line.
  std::atomic<size_t> refused{0}, refusedBytes{0};
  std::thread worker([&] {
    line.work([](JobEnvelope&&, const ReadStamp&) {}, nullptr,
              [&](size_t n, size_t bytes) {
                refused += n;
                refusedBytes += bytes;
              });
  });
  ASSERT_TRUE(testing::eventually([&] { return line.size() == 0; }));
  EXPECT_EQ(refused.load(), 5u);
  EXPECT_EQ(refusedBytes.load(),
            kEach + 1000 + (kSmallEnvelopeBytes + 1) + 100 + kSmallEnvelopeBytes);
  EXPECT_EQ(line.bytes(), 0u);

  // Stopped, it ends its worker.
  line.stop();
  worker.join();
  EXPECT_EQ(line.size(), 0u);
}

// The worker hands envelopes on first in, first out, holding one scope over
// each run of acks (let go before anything else and before it waits), and
// makes room as it goes; stop() drops what waits and ends the worker.
TEST(WorkerLine, HandsOnInOrderWithAScopeOverEachRunOfAcks) {
  WorkerLine line;
  std::mutex mu;
  std::condition_variable cv;
  bool gateOpen = false;
  std::vector<std::pair<std::string, bool>> handled;  // type, in a run of acks
  std::atomic<bool> inRun{false};
  std::atomic<int> runs{0};
  auto openAckRun = [&]() -> std::shared_ptr<void> {
    ++runs;
    inRun = true;
    return std::shared_ptr<void>(new int(0), [&](void* p) {
      delete static_cast<int*>(p);
      inRun = false;
    });
  };
  std::atomic<size_t> entered{0};
  std::thread worker([&] {
    line.work(
        [&](JobEnvelope&& env, const ReadStamp&) {
          ++entered;
          std::unique_lock<std::mutex> lk(mu);
          cv.wait(lk, [&] { return gateOpen; });
          handled.emplace_back(env.type, inRun.load());
        },
        openAckRun);
  });
  const std::vector<std::string_view> sent = {kMsgJobCancel, kMsgJobAck,   kMsgJobAck,
                                              kMsgJobSubmit, kMsgJobAck,   kMsgWSResume,
                                              kMsgJobAck,    kMsgJobCancel};
  for (std::string_view type : sent) {
    WorkerLine::Item it = item(type, 100);
    ASSERT_TRUE(line.offer(it));
  }
  EXPECT_EQ(line.size(), sent.size());
  {
    std::lock_guard<std::mutex> g(mu);
    gateOpen = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::eventually([&] { return line.size() == 0 && !inRun; }));
  EXPECT_EQ(line.bytes(), 0u);
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(handled.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(handled[i].first, sent[i]) << i;
      EXPECT_EQ(handled[i].second, sent[i] == kMsgJobAck) << i;
    }
  }
  EXPECT_EQ(runs.load(), 3);

  // What waits when the line stops is dropped; the worker ends.
  {
    std::lock_guard<std::mutex> g(mu);
    gateOpen = false;
  }
  for (int i = 0; i < 3; ++i) {
    WorkerLine::Item it = item(kMsgJobCancel, 100);
    ASSERT_TRUE(line.offer(it));
  }
  ASSERT_TRUE(testing::eventually([&] { return entered.load() == sent.size() + 1; }));
  EXPECT_EQ(line.size(), 3u);
  line.stop();
  {
    std::lock_guard<std::mutex> g(mu);
    gateOpen = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(handled.size(), sent.size() + 1) << "only the one being handled";
  EXPECT_EQ(line.size(), 0u);
  EXPECT_EQ(line.bytes(), 0u);
}

}  // namespace
}  // namespace quillor
