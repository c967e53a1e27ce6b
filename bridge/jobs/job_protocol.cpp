#include "bridge/jobs/job_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/file_util.h"
#include "base/text_format.h"
#include "base/uuid.h"

namespace quillor {

std::atomic<int64_t> seqCounter{0};

namespace {

std::mutex reservationMu;
std::shared_ptr<SeqReservation> reservation;  // guarded by reservationMu
// Numbers up to this one may be handed out without asking the reservation;
// only raised (and only after the reservation recorded it) under
// reservationMu.
std::atomic<int64_t> reservedUpTo{std::numeric_limits<int64_t>::max()};

}  // namespace

Result<int64_t> nextSeq() {
  int64_t cur = seqCounter.load();
  for (;;) {
    if (cur >= kMaxSeq) return kMaxSeq;
    const int64_t n = cur + 1;
    // A number goes out only once a reservation covers it; reservedUpTo only
    // grows, so a check that held still holds when the counter moves to n.
    if (n > reservedUpTo.load()) {
      std::lock_guard<std::mutex> g(reservationMu);
      if (reservation && n > reservedUpTo.load()) {
        Result<int64_t> upTo = reservation->reserve(n);
        if (!upTo) {
          return std::unexpected(Error::wrapping(
              upTo.error(), fmt::format("reserve event numbers: {}", upTo.error().message()),
              &kTransient));
        }
        reservedUpTo.store(std::max(n, *upTo));
      }
    }
    if (seqCounter.compare_exchange_weak(cur, n)) return n;
  }
}

void installSeqReservation(std::shared_ptr<SeqReservation> r) {
  std::lock_guard<std::mutex> g(reservationMu);
  reservation = std::move(r);
  reservedUpTo.store(reservation ? seqCounter.load() : std::numeric_limits<int64_t>::max());
}

void removeSeqReservation(const SeqReservation* r) {
  std::lock_guard<std::mutex> g(reservationMu);
  if (reservation.get() != r) return;
  reservation.reset();
  reservedUpTo.store(std::numeric_limits<int64_t>::max());
}

int64_t currentSeq() { return seqCounter.load(); }

void raiseSeq(int64_t atLeast) {
  atLeast = std::min(atLeast, kMaxSeq);
  int64_t cur = seqCounter.load();
  while (cur < atLeast && !seqCounter.compare_exchange_weak(cur, atLeast)) {
  }
}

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

// Writes the members of one flat object: key(...) appends `"key":` with the
// separating comma.
class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }

  ObjectWriter& str(std::string_view key, std::string_view value) {
    this->key(key);
    appendJsonString(out_, value);
    return *this;
  }
  ObjectWriter& strOmitEmpty(std::string_view key, std::string_view value) {
    return value.empty() ? *this : str(key, value);
  }
  ObjectWriter& num(std::string_view key, int64_t value) {
    this->key(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  ObjectWriter& boolean(std::string_view key, bool value) {
    this->key(key);
    out_.append(value ? "true" : "false");
    return *this;
  }
  ObjectWriter& raw(std::string_view key, std::string_view json) {
    this->key(key);
    out_.append(json);
    return *this;
  }
  std::string done() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key(std::string_view k) {
    if (out_.size() > 1) out_.push_back(',');
    appendJsonString(out_, k);
    out_.push_back(':');
  }
  std::string out_;
};

}  // namespace

std::string encodePayload(const JobSubmitPayload& p) {
  return ObjectWriter()
      .str("type", p.type)
      .str("query", p.query)
      .strOmitEmpty("context", p.context)
      .str("conversation_id", p.conversation_id)
      .str("device_id", p.device_id)
      .done();
}

std::string encodePayload(const JobAcceptedPayload& p) {
  return ObjectWriter().str("job_id", p.job_id).str("request_id", p.request_id).done();
}

std::string encodePayload(const JobProgressPayload& p) {
  ObjectWriter w;
  w.str("job_id", p.job_id).str("stage", p.stage).strOmitEmpty("detail", p.detail);
  if (p.percent != 0) w.num("percent", p.percent);
  return w.done();
}

std::string encodePayload(const JobResultPayload& p) {
  ObjectWriter w;
  w.str("job_id", p.job_id).str("result_text", p.result_text);
  if (!p.metadata.empty())
    w.raw("metadata",
          toJson(p.metadata, JsonOptions{.sortKeys = true, .htmlSafe = true, .indent = {}}));
  return w.done();
}

std::string encodePayload(const JobErrorPayload& p) {
  return ObjectWriter()
      .str("job_id", p.job_id)
      .str("error_code", p.error_code)
      .str("message", p.message)
      .boolean("retryable", p.retryable)
      .done();
}

std::string encodePayload(const JobAckPayload& p) {
  return ObjectWriter().str("job_id", p.job_id).done();
}

std::string encodePayload(const JobCancelPayload& p) {
  return ObjectWriter().str("job_id", p.job_id).done();
}

std::string encodePayload(const WSWelcomePayload& p) {
  return ObjectWriter()
      .str("bridge_id", p.bridge_id)
      .str("http_fallback_url", p.http_fallback_url)
      .num("server_seq", p.server_seq)
      .done();
}

std::string encodePayload(const WSResumePayload& p) {
  return ObjectWriter().num("last_event_seq", p.last_event_seq).done();
}

// ---- Payload decoding --------------------------------------------------------------

namespace {

template <class F>
Status decodeWith(const boost::json::value& v, F&& fields) {
  JsonDecoder d(v);
  if (!d.ok()) return d.status();
  fields(d);
  return d.status();
}

}  // namespace

Status decodePayload(const boost::json::value& v, JobSubmitPayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) {
    d.field("type", p.type)
        .field("query", p.query)
        .field("context", p.context)
        .field("conversation_id", p.conversation_id)
        .field("device_id", p.device_id);
  });
}

Status decodePayload(const boost::json::value& v, JobAcceptedPayload& p) {
  return decodeWith(
      v, [&](JsonDecoder& d) { d.field("job_id", p.job_id).field("request_id", p.request_id); });
}

Status decodePayload(const boost::json::value& v, JobProgressPayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) {
    d.field("job_id", p.job_id)
        .field("stage", p.stage)
        .field("detail", p.detail)
        .field("percent", p.percent);
  });
}

Status decodePayload(const boost::json::value& v, JobResultPayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) {
    d.field("job_id", p.job_id).field("result_text", p.result_text).field("metadata", p.metadata);
  });
}

Status decodePayload(const boost::json::value& v, JobErrorPayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) {
    d.field("job_id", p.job_id)
        .field("error_code", p.error_code)
        .field("message", p.message)
        .field("retryable", p.retryable);
  });
}

Status decodePayload(const boost::json::value& v, JobAckPayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) { d.field("job_id", p.job_id); });
}

Status decodePayload(const boost::json::value& v, JobCancelPayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) { d.field("job_id", p.job_id); });
}

Status decodePayload(const boost::json::value& v, WSWelcomePayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) {
    d.field("bridge_id", p.bridge_id)
        .field("http_fallback_url", p.http_fallback_url)
        .field("server_seq", p.server_seq);
  });
}

Status decodePayload(const boost::json::value& v, WSResumePayload& p) {
  return decodeWith(v, [&](JsonDecoder& d) { d.field("last_event_seq", p.last_event_seq); });
}

// ---- Envelope ----------------------------------------------------------------------

namespace detail {

Result<JobEnvelope> stampEnvelope(std::string_view type, std::string_view traceID,
                                  std::string_view requestID, std::string encodedPayload) {
  Result<int64_t> seq = nextSeq();
  if (!seq) return std::unexpected(seq.error());
  JobEnvelope e;
  e.v = 1;
  e.type = std::string(type);
  e.seq = *seq;
  e.trace_id = std::string(traceID);
  e.request_id = std::string(requestID);
  e.timestamp = jobTimestampNow();
  e.payload = RawJson::encoded(std::move(encodedPayload));
  return e;
}

}  // namespace detail

Result<JobEnvelope> NewEnvelopeRaw(std::string_view type, std::string_view traceID,
                                   std::string_view requestID, const RawJson& payload) {
  std::string compact;
  if (auto s = appendCompactJson(compact, payload.text()); !s) {
    return failWrap(s.error(), "marshal payload");
  }
  return detail::stampEnvelope(type, traceID, requestID, std::move(compact));
}

std::string encodeEnvelope(const JobEnvelope& e) {
  ObjectWriter w;
  w.num("v", e.v).str("type", e.type).num("seq", e.seq).str("trace_id", e.trace_id);
  w.strOmitEmpty("request_id", e.request_id).str("timestamp", e.timestamp);
  if (e.payload.isEncoded()) {
    w.raw("payload", e.payload.text());
  } else {
    std::string compact;
    // A payload that is not JSON (only a hand-built envelope can hold one)
    // is written as null rather than breaking the frame.
    if (!appendCompactJson(compact, e.payload.text())) compact = "null";
    w.raw("payload", compact);
  }
  return w.done();
}

Result<JobEnvelope> decodeEnvelope(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto members = rawObjectMembers(text, *parsed);
  if (!members) return std::unexpected(members.error());
  JobEnvelope e;
  e.v = 0;
  JsonDecoder d(*parsed);
  d.field("v", e.v)
      .field("type", e.type)
      .field("seq", e.seq)
      .field("trace_id", e.trace_id)
      .field("request_id", e.request_id)
      .field("timestamp", e.timestamp);
  if (!d.ok()) return std::unexpected(d.error());
  e.payload = takeRawMember(*members, "payload");
  return e;
}

}  // namespace quillor
