/*
 * Implements the job protocol: the process-wide event numbering, the payload and envelope
 * encoders, and frame decoding. nextSeq is the only way forward for the counter. It advances the
 * counter with compare-and-swap, and before handing out a number above reservedUpTo it goes
 * through cover, so an installed SeqReservation records on disk how far numbers may go. Install
 * and remove swap the reservation under reservationMu, the same lock held around every reserve
 * call. Failures of reserve are kept for numberingProblem. The encoders write compact objects with
 * keys in a fixed order. Decoding parses only an envelope's top level and cuts the payload's text
 * out of the received string.
 */
#include "bridge/jobs/job_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/text_format.h"
#include "base/uuid.h"

namespace quillor {

// Starts at 0 with the process. It moves only through the compare-and-swap loops in nextSeq and
// raiseSeq, or when a test stores 0.
std::atomic<int64_t> seqCounter{0};

namespace {

std::mutex reservationMu;
std::shared_ptr<SeqReservation> reservation;  // guarded by reservationMu
// Numbers up to this one may be handed out without asking the reservation;
// only raised (and only after the reservation recorded it) under
// reservationMu.
std::atomic<int64_t> reservedUpTo{std::numeric_limits<int64_t>::max()};

// The failure of the last attempt to extend the reservation, until one
// succeeds.
std::mutex problemMu;
std::optional<Error> lastFailure;  // guarded by problemMu

// Called with the failure, or with nullopt after a success, install or removal, so
// numberingProblem reports only the latest outcome.
void noteReserved(std::optional<Error> failure) {
  std::lock_guard<std::mutex> g(problemMu);
  lastFailure = std::move(failure);
}

}  // namespace

namespace {

// Makes the reservation cover `n` (asking it when the last record does not).
Status cover(int64_t n) {
  // reservedUpTo only grows, so a check that held still holds when the
  // counter moves to n.
  if (n <= reservedUpTo.load()) return {};
  std::lock_guard<std::mutex> g(reservationMu);
  if (!reservation || n <= reservedUpTo.load()) return {};
  Result<int64_t> upTo = reservation->reserve(n);
  if (!upTo) {
    Error e = Error::wrapping(upTo.error(),
                              fmt::format("reserve event numbers: {}", upTo.error().message()),
                              &kTransient);
    noteReserved(e);
    return std::unexpected(std::move(e));
  }
  reservedUpTo.store(std::max(n, *upTo));
  noteReserved(std::nullopt);
  return {};
}

Error usedUp() {
  return Error(fmt::format("event numbers used up: none is left above {}", kMaxSeq), &kSeqUsedUp);
}

}  // namespace

// A failed compare_exchange_weak reloads cur, and the loop then checks the ceiling and the
// reservation for the new cur + 1 again. A failed cover returns before the counter moves, so no
// number is taken. The ceiling check comes first, so n never passes kMaxSeq.
Result<int64_t> nextSeq() {
  int64_t cur = seqCounter.load();
  for (;;) {
    if (cur >= kMaxSeq) return std::unexpected(usedUp());
    const int64_t n = cur + 1;
    if (Status st = cover(n); !st) return std::unexpected(st.error());
    if (seqCounter.compare_exchange_weak(cur, n)) {
      // Only the thread whose swap produced kMaxSeq gets here, so the message is logged once.
      if (n == kMaxSeq) {
        QLOG(
            "[job-store] The last event number, {}, is handed out: job messages that need one "
            "are held from now on",
            n);
      }
      return n;
    }
  }
}

// Asks cover for cur + 1 but takes nothing. If another thread takes that number first, a later
// nextSeq may still have to extend the record.
Status seqAvailable() {
  const int64_t cur = seqCounter.load();
  if (cur >= kMaxSeq) return std::unexpected(usedUp());
  return cover(cur + 1);
}

// reservedUpTo is set to the current counter, so the very next number goes through the new
// reservation. With a null `r`, numbering runs without any record.
void installSeqReservation(std::shared_ptr<SeqReservation> r) {
  std::lock_guard<std::mutex> g(reservationMu);
  reservation = std::move(r);
  reservedUpTo.store(reservation ? seqCounter.load() : std::numeric_limits<int64_t>::max());
  noteReserved(std::nullopt);
}

// Comparing pointers leaves a newer reservation in place when an older owner removes itself.
// Because this takes reservationMu, it waits for any running reserve call to finish.
void removeSeqReservation(const SeqReservation* r) {
  std::lock_guard<std::mutex> g(reservationMu);
  if (reservation.get() != r) return;
  reservation.reset();
  reservedUpTo.store(std::numeric_limits<int64_t>::max());
  noteReserved(std::nullopt);
}

// The ceiling is checked first, because once it is reached no reservation can help.
std::optional<Error> numberingProblem() {
  if (seqCounter.load() >= kMaxSeq) return usedUp();
  std::lock_guard<std::mutex> g(problemMu);
  return lastFailure;
}

int64_t currentSeq() { return seqCounter.load(); }

// Stops without writing when the counter is already at or above the target. This includes the case
// where another thread raised it past atLeast between the load and the swap.
void raiseSeq(int64_t atLeast) {
  atLeast = std::min(atLeast, kMaxSeq);
  int64_t cur = seqCounter.load();
  while (cur < atLeast && !seqCounter.compare_exchange_weak(cur, atLeast)) {
  }
}

// Rejecting anything above kMaxResumeSeq leaves at least 2^52 - 1 numbers for nextSeq, whatever a
// phone sends.
bool raiseSeqToSeen(int64_t seen) {
  if (seen > kMaxResumeSeq) return false;
  raiseSeq(seen);
  return true;
}

std::string NewJobID() { return "j-" + newUUID(); }
std::string NewTraceID() { return "t-" + newUUID(); }
std::string NewRequestID() { return "r-" + newUUID(); }

std::string jobTimestamp(std::chrono::system_clock::time_point t) { return formatRFC3339Nano(t); }

std::string jobTimestampNow() { return jobTimestamp(Clock::real().wallNow()); }

// ---- Payload encoding --------------------------------------------------------------

namespace {

// One compact object, whose members `members` writes.
template <class F>
std::string compactObject(F&& members) {
  // Passes the writer to `members` between the opening and closing brace, and returns the text
  // with no line feed.
  std::string out;
  JsonRecordWriter w(out);
  w.open('{');
  members(w);
  w.close();
  return out;
}

}  // namespace

std::string encodePayload(const JobSubmitPayload& p) {
  return compactObject([&](JsonRecordWriter& w) {
    w.str("type", p.type)
        .str("query", p.query)
        .strOmitEmpty("context", p.context)
        .str("conversation_id", p.conversation_id)
        .str("device_id", p.device_id);
  });
}

std::string encodePayload(const JobAcceptedPayload& p) {
  return compactObject(
      [&](JsonRecordWriter& w) { w.str("job_id", p.job_id).str("request_id", p.request_id); });
}

std::string encodePayload(const JobProgressPayload& p) {
  return compactObject([&](JsonRecordWriter& w) {
    w.str("job_id", p.job_id).str("stage", p.stage).strOmitEmpty("detail", p.detail);
    // A percent of 0 is left out, so a reader cannot tell an explicit 0 from an absent one.
    if (p.percent != 0) w.num("percent", p.percent);
  });
}

std::string encodePayload(const JobResultPayload& p) {
  return compactObject([&](JsonRecordWriter& w) {
    w.str("job_id", p.job_id).str("result_text", p.result_text);
    // metadata is embedded as already-encoded JSON, with sorted keys and HTML-safe escaping, and
    // is dropped when empty.
    if (!p.metadata.empty())
      w.raw("metadata",
            toJson(p.metadata, JsonOptions{.sortKeys = true, .htmlSafe = true, .indent = {}}));
  });
}

std::string encodePayload(const JobErrorPayload& p) {
  return compactObject([&](JsonRecordWriter& w) {
    w.str("job_id", p.job_id)
        .str("error_code", p.error_code)
        .str("message", p.message)
        .boolean("retryable", p.retryable);
  });
}

std::string encodePayload(const JobAckPayload& p) {
  return compactObject([&](JsonRecordWriter& w) { w.str("job_id", p.job_id); });
}

std::string encodePayload(const JobCancelPayload& p) {
  return compactObject([&](JsonRecordWriter& w) { w.str("job_id", p.job_id); });
}

std::string encodePayload(const WSWelcomePayload& p) {
  return compactObject([&](JsonRecordWriter& w) {
    w.str("bridge_id", p.bridge_id)
        .str("http_fallback_url", p.http_fallback_url)
        .num("server_seq", p.server_seq);
  });
}

std::string encodePayload(const WSResumePayload& p) {
  return compactObject([&](JsonRecordWriter& w) { w.num("last_event_seq", p.last_event_seq); });
}

// ---- Payload decoding --------------------------------------------------------------

namespace {

template <class F>
Status decodeWith(const boost::json::value& v, const JsonTextStrings* inText, F&& fields) {
  // With `inText`, the decoder reads the members that the parse left in the text from there. A
  // decoder that is not ok at the start returns its status before any field is read.
  JsonDecoder d = inText != nullptr ? JsonDecoder(v, *inText) : JsonDecoder(v);
  if (!d.ok()) return d.status();
  fields(d);
  return d.status();
}

}  // namespace

Status decodePayload(const boost::json::value& v, JobSubmitPayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) {
    d.field("type", p.type)
        .field("query", p.query)
        .field("context", p.context)
        .field("conversation_id", p.conversation_id)
        .field("device_id", p.device_id);
  });
}

Status decodePayload(const boost::json::value& v, JobAcceptedPayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) {
    d.field("job_id", p.job_id).field("request_id", p.request_id);
  });
}

Status decodePayload(const boost::json::value& v, JobProgressPayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) {
    d.field("job_id", p.job_id)
        .field("stage", p.stage)
        .field("detail", p.detail)
        .field("percent", p.percent);
  });
}

Status decodePayload(const boost::json::value& v, JobResultPayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) {
    d.field("job_id", p.job_id).field("result_text", p.result_text).field("metadata", p.metadata);
  });
}

Status decodePayload(const boost::json::value& v, JobErrorPayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) {
    d.field("job_id", p.job_id)
        .field("error_code", p.error_code)
        .field("message", p.message)
        .field("retryable", p.retryable);
  });
}

Status decodePayload(const boost::json::value& v, JobAckPayload& p, const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) { d.field("job_id", p.job_id); });
}

Status decodePayload(const boost::json::value& v, JobCancelPayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) { d.field("job_id", p.job_id); });
}

Status decodePayload(const boost::json::value& v, WSWelcomePayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText, [&](JsonDecoder& d) {
    d.field("bridge_id", p.bridge_id)
        .field("http_fallback_url", p.http_fallback_url)
        .field("server_seq", p.server_seq);
  });
}

Status decodePayload(const boost::json::value& v, WSResumePayload& p,
                     const JsonTextStrings* inText) {
  return decodeWith(v, inText,
                    [&](JsonDecoder& d) { d.field("last_event_seq", p.last_event_seq); });
}

// ---- Envelope ----------------------------------------------------------------------

namespace detail {

// The result has seq 0 and an empty timestamp until numberEnvelope fills them in. The payload is
// marked as already encoded, so encodeEnvelope embeds it without reparsing.
JobEnvelope unnumberedEnvelope(std::string_view type, std::string_view traceID,
                               std::string_view requestID, std::string encodedPayload) {
  JobEnvelope e;
  e.v = 1;
  e.type = std::string(type);
  e.trace_id = std::string(traceID);
  e.request_id = std::string(requestID);
  e.payload = RawJson::encoded(std::move(encodedPayload));
  return e;
}

Result<JobEnvelope> stampEnvelope(std::string_view type, std::string_view traceID,
                                  std::string_view requestID, std::string encodedPayload) {
  JobEnvelope e = unnumberedEnvelope(type, traceID, requestID, std::move(encodedPayload));
  if (Status st = numberEnvelope(e); !st) return std::unexpected(st.error());
  return e;
}

}  // namespace detail

// seq and timestamp are set only after nextSeq succeeds, so a failure leaves `e` as it was.
Status numberEnvelope(JobEnvelope& e) {
  Result<int64_t> seq = nextSeq();
  if (!seq) return std::unexpected(seq.error());
  e.seq = *seq;
  e.timestamp = jobTimestampNow();
  return {};
}

Result<JobEnvelope> NewEnvelopeRaw(std::string_view type, std::string_view traceID,
                                   std::string_view requestID, const RawJson& payload) {
  // Compacting comes first, so text that is not one JSON value fails before an event number is
  // taken.
  std::string compact;
  if (auto s = appendCompactJson(compact, payload.text()); !s) {
    return failWrap(s.error(), "marshal payload");
  }
  return detail::stampEnvelope(type, traceID, requestID, std::move(compact));
}

std::string encodeEnvelope(const JobEnvelope& e) {
  std::string compact;
  // A payload that is not JSON (only a hand-built envelope can hold one) is
  // written as null rather than breaking the frame.
  if (!e.payload.isEncoded() && !appendCompactJson(compact, e.payload.text())) compact = "null";
  return compactObject([&](JsonRecordWriter& w) {
    // Key order is v, type, seq, trace_id, then request_id (dropped when empty), timestamp and
    // payload.
    w.num("v", e.v).str("type", e.type).num("seq", e.seq).str("trace_id", e.trace_id);
    w.strOmitEmpty("request_id", e.request_id).str("timestamp", e.timestamp);
    w.raw("payload", e.payload.isEncoded() ? e.payload.text() : compact);
  });
}

namespace {

// The envelope in `text`, whose top level `parsed` holds (parsed with
// topLevelOnly): the payload's text is cut out of `text` in place.
Result<JobEnvelope> envelopeOf(std::string&& text, const boost::json::value& parsed) {
  // A null top level passes this check; any other non-object is rejected.
  if (!parsed.is_null() && !parsed.is_object()) {
    return std::unexpected(JsonDecoder::typeError(parsed, "", "object").error());
  }
  JobEnvelope e;
  // Starts v at 0 instead of the struct's default of 1, so an envelope without "v" decodes as 0.
  e.v = 0;
  JsonDecoder d(parsed);
  d.field("v", e.v)
      .field("type", e.type)
      .field("seq", e.seq)
      .field("trace_id", e.trace_id)
      .field("request_id", e.request_id)
      .field("timestamp", e.timestamp);
  if (!d.ok()) return std::unexpected(d.error());
  // The last member named "payload" (in any case), as the decoder reads
  // members.
  std::optional<RawMemberSpan> payload;
  // Scans the raw members of the text, because the parse kept only the top level and did not keep
  // the payload's text.
  for (RawMemberSpan& m : scanRawObjectMembers(text)) {
    if (equalsIgnoreCase(m.key, "payload")) payload = std::move(m);
  }
  if (payload) {
    // Cuts the string down to the payload's byte range in place: the tail is dropped first, then
    // the head. No second buffer is allocated. Without a payload member, e.payload keeps its
    // default.
    text.resize(payload->valueEnd);
    text.erase(0, payload->valueBegin);
    // A small payload of a large frame does not keep the frame's memory.
    if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
    e.payload = RawJson(std::move(text));
  }
  return e;
}

}  // namespace

Result<JobEnvelope> decodeEnvelope(std::string text) {
  auto parsed = parseJson(text, JsonParseOptions{.topLevelOnly = true});
  if (!parsed) return std::unexpected(parsed.error());
  return envelopeOf(std::move(text), *parsed);
}

ReceivedFrame decodeFrame(std::string text) {
  auto parsed = parseJson(text, JsonParseOptions{.topLevelOnly = true});
  if (!parsed) return ReceivedFrame{false, std::unexpected(parsed.error())};
  // A ping is detected before the envelope fields are decoded, so a ping frame is never rejected
  // for lacking them. It yields an empty envelope.
  if (parsed->is_object() && parsed->as_object().contains("ping")) {
    return ReceivedFrame{true, JobEnvelope{}};
  }
  return ReceivedFrame{false, envelopeOf(std::move(text), *parsed)};
}

}  // namespace quillor
