/*
 * Checks the job protocol's wire format and its process-wide event counter: how each payload and
 * envelope encodes to compact JSON, how decodeEnvelope and decodeFrame read text back, how IDs and
 * timestamps look, and how nextSeq, raiseSeq, raiseSeqToSeen and an installed SeqReservation hand
 * out numbers. The counter is shared by every test, so the fixture resets it and numbering in each
 * test starts from 1. NewEnvelope and NewEnvelopeRaw take their seq from that same counter, so
 * envelope tests also move it.
 */
#include "bridge/jobs/job_protocol.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "base/text_format.h"
#include "tests/support/log_capture.h"

namespace quillor {
namespace {

class JobProtocolTest : public ::testing::Test {
 protected:
  // seqCounter is global; without this reset the seq values expected below (1, 2, 11 and so on)
  // would depend on which tests ran before.
  void SetUp() override { seqCounter.store(0); }
};

TEST_F(JobProtocolTest, PayloadsKeepKeyOrderAndOmitEmptyMembers) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Keys go in out of order ("z" before "a", nested "y" before "b") so the expected text shows
  // members sorted at every level.
  JobResultPayload withMeta{.job_id = "j-1", .result_text = "r", .metadata = {}};
  withMeta.metadata["z"] = 1;
  withMeta.metadata["a"] = boost::json::object{{"y", 2}, {"b", 3}};
  const Case cases[] = {
      {encodePayload(JobSubmitPayload{"web_search", "q", "", "c", "d"}),
       R"({"type":"web_search","query":"q","conversation_id":"c","device_id":"d"})"},
      {encodePayload(JobSubmitPayload{"chat_message", "q", "sys", "c", "d"}),
       R"({"type":"chat_message","query":"q","context":"sys","conversation_id":"c","device_id":"d"})"},
      {encodePayload(JobAcceptedPayload{"j-1", ""}), R"({"job_id":"j-1","request_id":""})"},
      {encodePayload(JobProgressPayload{"j-1", "searching", "", 0}),
       R"({"job_id":"j-1","stage":"searching"})"},
      {encodePayload(JobProgressPayload{"j-1", "s", "half", 50}),
       R"({"job_id":"j-1","stage":"s","detail":"half","percent":50})"},
      {encodePayload(JobResultPayload{"j-1", "<b>&", {}}),
       R"({"job_id":"j-1","result_text":"\u003cb\u003e\u0026"})"},
      {encodePayload(withMeta),
       R"({"job_id":"j-1","result_text":"r","metadata":{"a":{"b":3,"y":2},"z":1}})"},
      {encodePayload(JobErrorPayload{"j-1", "internal", "boom", true}),
       R"({"job_id":"j-1","error_code":"internal","message":"boom","retryable":true})"},
      {encodePayload(JobAckPayload{"j-1"}), R"({"job_id":"j-1"})"},
      {encodePayload(JobCancelPayload{"j-2"}), R"({"job_id":"j-2"})"},
      {encodePayload(WSWelcomePayload{"bridge-x", "", 0}),
       R"({"bridge_id":"bridge-x","http_fallback_url":"","server_seq":0})"},
      {encodePayload(WSResumePayload{9007199254740993}), R"({"last_event_seq":9007199254740993})"},
  };
  // Each mismatch is reported on its own, so one failing case does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(JobProtocolTest, EnvelopeTakesNumbersAndOmitsEmptyRequestID) {
  // The argument currentSeq() is evaluated before NewEnvelope takes its number, so the payload
  // carries server_seq 0 while the envelope gets seq 1.
  JobEnvelope welcome =
      NewEnvelope(kMsgWSWelcome, "", "", WSWelcomePayload{"b", "", currentSeq()}).value();
  EXPECT_EQ(welcome.seq, 1);
  JobEnvelope acc =
      NewEnvelope(kMsgJobAccepted, "t-1", "r-1", JobAcceptedPayload{"j-1", "r-1"}).value();
  EXPECT_EQ(acc.seq, 2);

  std::string w = encodeEnvelope(welcome);
  // The welcome has no request_id, so that key is absent, while the empty trace_id is still
  // written. Members follow the order v, type, seq, trace_id, timestamp, payload, and the
  // timestamp is taken from the envelope because it comes from the wall clock.
  EXPECT_EQ(w,
            fmt::format(R"({{"v":1,"type":"ws.welcome","seq":1,"trace_id":"","timestamp":"{}",)"
                        R"("payload":{{"bridge_id":"b","http_fallback_url":"","server_seq":0}}}})",
                        welcome.timestamp));
  std::string a = encodeEnvelope(acc);
  EXPECT_NE(a.find(R"("trace_id":"t-1","request_id":"r-1","timestamp":)"), std::string::npos) << a;
  EXPECT_TRUE(parseRFC3339(acc.timestamp).has_value()) << acc.timestamp;
}

TEST_F(JobProtocolTest, RawPayloadThatIsNotJsonTakesNoNumber) {
  auto bad = NewEnvelopeRaw(kMsgJobResult, "t", "", RawJson("{oops"));
  ASSERT_FALSE(bad.has_value());
  // The failure message starts with "marshal payload: " and currentSeq() still reads 0, so the
  // payload is checked before a number is taken and a bad payload uses none up.
  EXPECT_EQ(bad.error().message().rfind("marshal payload: ", 0), 0u) << bad.error().message();
  EXPECT_EQ(currentSeq(), 0);

  auto ok = NewEnvelopeRaw(kMsgJobResult, "t", "", RawJson(R"({ "job_id" : "j" })"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->seq, 1);
  // Raw text is re-encoded compactly: the spaces around the key and the colon are gone in the
  // output.
  EXPECT_NE(encodeEnvelope(*ok).find(R"("payload":{"job_id":"j"})"), std::string::npos);
}

TEST_F(JobProtocolTest, DecodeRoundTripAndBadInput) {
  // Unknown keys are ignored, the payload keeps its text, v is not checked.
  auto e = decodeEnvelope(
      R"({"v":7,"type":"job.submit","seq":42,"trace_id":"t-a","request_id":"r-a",)"
      R"("timestamp":"x","extra":true,"payload":{"type":"web_search","query":"q","zzz":[1],)"
      R"("conversation_id":"c","device_id":"d"}})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->v, 7);
  EXPECT_EQ(e->seq, 42);
  EXPECT_EQ(e->request_id, "r-a");
  JobSubmitPayload sub;
  ASSERT_TRUE(e->DecodePayload(sub).has_value());
  EXPECT_EQ(sub.type, "web_search");
  EXPECT_EQ(sub.query, "q");
  EXPECT_EQ(sub.context, "");
  EXPECT_EQ(sub.conversation_id, "c");

  // A payload member of the wrong JSON type fails with the decoder's text.
  auto wrong = decodeEnvelope(R"({"type":"job.ack","payload":{"job_id":5}})");
  ASSERT_TRUE(wrong.has_value());
  JobAckPayload ack;
  auto st = wrong->DecodePayload(ack);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field job_id of type string");

  // A payload that is not an object, or none at all.
  auto notObj = decodeEnvelope(R"({"type":"ws.resume","payload":"x"})");
  ASSERT_TRUE(notObj.has_value());
  WSResumePayload resume;
  EXPECT_FALSE(notObj->DecodePayload(resume).has_value());
  auto none = decodeEnvelope(R"({"type":"ws.resume"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->DecodePayload(resume).has_value());
  // Unlike a missing payload, an explicit null decodes without error.
  auto nullPayload = decodeEnvelope(R"({"type":"ws.resume","payload":null})");
  ASSERT_TRUE(nullPayload.has_value());
  EXPECT_TRUE(nullPayload->DecodePayload(resume).has_value());

  // Envelopes that cannot be read at all.
  for (const char* text : {"", "[]", "{", R"({"seq":"1"})", R"({"type":3})", R"({"seq":1.5})"}) {
    // Rejected as well are a string seq, a numeric type and a fractional seq, besides empty text,
    // an array and a truncated object.
    EXPECT_FALSE(decodeEnvelope(text).has_value()) << text;
  }

  // Every payload survives its own encoding.
  JobErrorPayload err{"j", "stale", "m", true};
  // Encodes and then decodes, so the error payload's members, including the bool retryable, must
  // survive the round trip.
  auto back = decodeEnvelope(encodeEnvelope(NewEnvelope(kMsgJobError, "t", "", err).value()));
  ASSERT_TRUE(back.has_value());
  JobErrorPayload got;
  ASSERT_TRUE(back->DecodePayload(got).has_value());
  EXPECT_EQ(got.error_code, "stale");
  EXPECT_TRUE(got.retryable);
}

TEST_F(JobProtocolTest, AFrameIsParsedOnceAndItsPayloadKeepsTheFramesMemory) {
  // A photo as base64 in a job submission: the payload is cut out of the
  // frame in place, and the query is copied once, from there.
  const std::string photo(3 << 20, 'A');
  std::string frame = R"({"v":1,"type":"job.submit","seq":3,"trace_id":"t","payload":)" +
                      encodePayload(JobSubmitPayload{"image_analysis", photo, "what", "c", "d"}) +
                      "}";
  // 3 << 20 is 3,145,728 bytes, far beyond any small-string buffer, so moving the string hands its
  // heap buffer to decodeFrame and this pointer can be compared with the payload's text.
  const char* memory = frame.data();
  ReceivedFrame got = decodeFrame(std::move(frame));
  ASSERT_FALSE(got.ping);
  ASSERT_TRUE(got.envelope) << got.envelope.error().message();
  EXPECT_EQ(got.envelope->type, "job.submit");
  EXPECT_EQ(got.envelope->seq, 3);
  // Equal pointers show the payload text is a view into the moved frame and not a copy, so the
  // envelope holds the frame's memory for it.
  EXPECT_EQ(got.envelope->payload.text().data(), memory);
  EXPECT_TRUE(got.envelope->payload.text().starts_with(R"({"type":"image_analysis")"));
  JobSubmitPayload sub;
  ASSERT_TRUE(got.envelope->DecodePayload(sub));
  EXPECT_EQ(sub.query, photo);
  EXPECT_EQ(sub.context, "what");

  // Frames that are no envelope: a ping, whatever else it holds, and text
  // that is not an object; a repeated payload member (in any case) gives
  // the last one, as the decoder reads members.
  EXPECT_TRUE(decodeFrame(R"({"ping":0})").ping);
  // A "ping" key alone makes the frame a ping, even when other members, such as a non-string type,
  // would keep it from being an envelope.
  EXPECT_TRUE(decodeFrame(R"({"type":5,"ping":{"x":[1]}})").ping);
  // "Ping" with a capital is not a ping, and with type 5 it is no envelope either; neither is an
  // array, a truncated object or a bare string.
  const std::string notEnvelopes[] = {R"({"Ping":0,"type":5})", "[]", "{", R"("ping")"};
  for (const std::string& text : notEnvelopes) {
    ReceivedFrame f = decodeFrame(text);
    EXPECT_FALSE(f.ping) << text;
    EXPECT_FALSE(f.envelope) << text;
  }
  auto twice =
      decodeEnvelope(R"({"type":"job.ack","payload":{"job_id":"a"},"PAYLOAD": {"job_id":"b"} })");
  ASSERT_TRUE(twice);
  // Envelope members match regardless of case, so "PAYLOAD" counts as the payload and, coming
  // last, wins; the ping check above is exact about case.
  EXPECT_EQ(twice->payload.text(), R"({"job_id":"b"})");
}

TEST_F(JobProtocolTest, IdentifiersHaveTheirPrefixAndUUIDShape) {
  // Each ID is a one-letter prefix and a version-4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  RE2 shape("[jtr]-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const std::string& id : {NewJobID(), NewTraceID(), NewRequestID()}) {
    EXPECT_TRUE(RE2::FullMatch(id, shape)) << id;
  }
  EXPECT_EQ(NewJobID()[0], 'j');
  EXPECT_EQ(NewTraceID()[0], 't');
  EXPECT_EQ(NewRequestID()[0], 'r');
  EXPECT_NE(NewJobID(), NewJobID());
}

TEST_F(JobProtocolTest, TimestampDropsTrailingZeros) {
  using namespace std::chrono;
  sys_days day = year{2025} / March / 1;
  auto base = day + hours{9} + minutes{15} + seconds{2};
  // 250 ms prints as .25 rather than .250, and a whole second prints no fraction at all.
  EXPECT_EQ(jobTimestamp(base + milliseconds{250}), "2025-03-01T09:15:02.25Z");
  EXPECT_EQ(jobTimestamp(base), "2025-03-01T09:15:02Z");
  EXPECT_EQ(jobTimestamp(time_point_cast<system_clock::duration>(base + nanoseconds{1})),
            "2025-03-01T09:15:02.000000001Z");
}

TEST_F(JobProtocolTest, CounterRaisesButNeverLowersUnderContention) {
  raiseSeq(100);
  EXPECT_EQ(currentSeq(), 100);
  // A lower raise is a no-op, not a reset.
  raiseSeq(50);
  EXPECT_EQ(currentSeq(), 100);

  // Concurrent takers and raisers: every number taken is unique, and the
  // counter ends at least at the highest raise.
  std::vector<std::vector<int64_t>> taken(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) taken[t].push_back(nextSeq().value());
    });
  }
  // The raiser lifts the counter in steps of 3, from 100 up to 100 + 1999 × 3 = 6097, while four
  // threads take 2000 numbers each, 8000 in all.
  threads.emplace_back([] {
    for (int64_t i = 0; i < 2000; ++i) raiseSeq(100 + i * 3);
  });
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // After sorting, no two neighbours are equal, so no number was handed out twice.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GE(currentSeq(), 100 + 1999 * 3);
  // The counter is never behind a number already taken.
  EXPECT_GE(currentSeq(), all.back());
}

// The counter hands out its last number once; then numbering fails, as it
// does when no reservation can be made, and no number comes twice, also
// when many take numbers at once. One line tells of the end.
TEST_F(JobProtocolTest, AtTheCeilingNumberingFailsAndNeverRepeats) {
  constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  raiseSeq(kInt64Max - 2);
  // Raising to int64 max minus 2 stops at kMaxSeq, and nextSeq then fails at once, so a ceiling
  // reached by a raise already counts as used.
  EXPECT_EQ(currentSeq(), kMaxSeq);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(nextSeq().has_value());
  // NewEnvelope fails too, since it needs a number.
  EXPECT_FALSE(NewEnvelope(kMsgJobAck, "", "", JobAckPayload{"j-1"}).has_value());

  testing::LogCapture logs;
  // Starting two below the ceiling, exactly two numbers come out, the last being kMaxSeq; after
  // that every call fails and the counter stays at kMaxSeq.
  seqCounter.store(kMaxSeq - 2);
  EXPECT_EQ(nextSeq().value(), kMaxSeq - 1);
  EXPECT_EQ(nextSeq().value(), kMaxSeq);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(nextSeq().has_value());
  EXPECT_EQ(currentSeq(), kMaxSeq);

  // 1000 numbers remain, kMaxSeq - 999 through kMaxSeq. Four threads asking for up to 8000 must
  // split exactly those, and each stops at its first failure.
  seqCounter.store(kMaxSeq - 1000);
  std::vector<std::vector<int64_t>> taken(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Result<int64_t> n = nextSeq();
        if (!n) break;
        taken[t].push_back(*n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), kMaxSeq - 999);
  EXPECT_EQ(all.back(), kMaxSeq);
  // Two lines, one for each run up to the ceiling since capture began, however many calls failed
  // after it.
  EXPECT_EQ(logs.count("[job-store] The last event number"), 2) << logs.text();
}

// Records how far numbers were reserved, like the job store's mark, or
// fails to, like a full disk.
class Reserve : public SeqReservation {
 public:
  // When set, reserve fails as a full disk would, with a plain error.
  std::atomic<bool> full{false};
  // Counts reserve calls so the test can tell when the counter asked for a new record.
  std::atomic<int> calls{0};
  // Answers a request for seq with seq + 99, the highest number now covered; for seq 11 that is
  // 110.
  Result<int64_t> reserve(int64_t seq) override {
    ++calls;
    if (full) return std::unexpected(Error("no space left on device"));
    return seq + 99;
  }
};

TEST_F(JobProtocolTest, NoNumberGoesOutThatTheReservationDoesNotCover) {
  auto reservation = std::make_shared<Reserve>();
  seqCounter.store(10);
  installSeqReservation(reservation);
  EXPECT_EQ(nextSeq().value(), 11);  // reserves up to 110
  // From here on reserve fails, yet numbers 12 through 110 are already covered and still come out.
  reservation->full = true;
  while (currentSeq() < 110) ASSERT_TRUE(nextSeq().has_value());
  EXPECT_EQ(reservation->calls.load(), 1) << "numbers already covered need no new record";
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> n = nextSeq();
    ASSERT_FALSE(n.has_value());
    // The failure is marked kTransient, and the reservation's text is prefixed with "reserve event
    // numbers: ".
    EXPECT_TRUE(n.error().is(kTransient));
    EXPECT_EQ(n.error().message(), "reserve event numbers: no space left on device");
    EXPECT_FALSE(NewEnvelope(kMsgJobAck, "", "", JobAckPayload{"j-1"}).has_value());
  }
  EXPECT_EQ(currentSeq(), 110) << "the counter waits for the record";
  reservation->full = false;
  // Once reserve works again, the counter resumes at 111 and records a new cover up to 210.
  EXPECT_EQ(nextSeq().value(), 111);

  // A resume past the record: the next number is recorded first.
  EXPECT_TRUE(raiseSeqToSeen(5000));
  reservation->full = true;
  EXPECT_FALSE(nextSeq().has_value());
  reservation->full = false;
  EXPECT_EQ(nextSeq().value(), 5001);
  // Takes the reservation out again so that later tests number without it.
  removeSeqReservation(reservation.get());
}

TEST_F(JobProtocolTest, AResumeRaisesTheCounterUpToTheCeiling) {
  EXPECT_EQ(kMaxResumeSeq, 4503599627370496);  // 2^52
  seqCounter.store(10);
  // Cases run in order against one counter, so each counterAfter builds on the case before.
  struct Case {
    int64_t seen;
    bool taken;
    int64_t counterAfter;
  } cases[] = {
      {5, true, 10},  // below the counter: nothing to do
      {-5, true, 10},
      {5000, true, 5000},  // above every number handed out: taken all the same
      {kMaxResumeSeq, true, kMaxResumeSeq},
      {kMaxResumeSeq + 1, false, kMaxResumeSeq},
      {kMaxSeq, false, kMaxResumeSeq},
      {9223372036854775805, false, kMaxResumeSeq},
      {std::numeric_limits<int64_t>::max(), false, kMaxResumeSeq},
  };
  for (const Case& c : cases) {
    // Values at or below the counter, negatives included, are accepted and change nothing; values
    // above kMaxResumeSeq are refused and leave the counter where it was.
    EXPECT_EQ(raiseSeqToSeen(c.seen), c.taken) << c.seen;
    EXPECT_EQ(currentSeq(), c.counterAfter) << c.seen;
  }
  // After the cases the counter stands at kMaxResumeSeq, so the next number is kMaxResumeSeq + 1:
  // the resume ceiling bounds raiseSeqToSeen, not nextSeq.
  EXPECT_EQ(nextSeq().value(), kMaxResumeSeq + 1);
}

}  // namespace
}  // namespace quillor
