// The job protocol: the envelope every job message travels in, one payload
// record per message kind, the identifiers, the time stamps and the
// process-wide event counter.
//
// An envelope is one compact JSON object per WebSocket text frame:
//   {"v":1,"type":...,"seq":N,"trace_id":...,"request_id":...,
//    "timestamp":...,"payload":{...}}
// with request_id left out when empty. The payload is kept as raw JSON text:
// NewEnvelope encodes it once, DecodePayload decodes it into the record the
// handler expects (unknown keys ignored, a member of the wrong JSON type is
// the decoder's error).
//
// seqCounter numbers the events this process sends and stores. It starts at
// 0 with the process; it only moves through nextSeq (add one, use the new
// value) and raiseSeq (compare-and-swap, never lowers it), and never passes
// kMaxSeq, so it cannot overflow: once kMaxSeq is handed out, nextSeq fails
// (kSeqUsedUp) and no number is ever handed out twice. A SeqReservation,
// when one is installed (the job store installs one), records on disk how
// far numbers may be handed out, so that the next process starts above all
// of them: nextSeq hands out no number the record does not cover, and fails
// (kTransient) when the record cannot be extended. seqAvailable asks the
// same of the next number without taking it. The number a phone says it
// has seen (a resume) raises the counter up to kMaxResumeSeq:
// raiseSeqToSeen. The phone's own numbers (the seq of its envelopes) never
// move it.
//
// Everything here is thread-safe; records are plain values.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_line_writer.h"

namespace quillor {

// ---- Message kinds -------------------------------------------------------------

inline constexpr std::string_view kMsgJobSubmit = "job.submit";
inline constexpr std::string_view kMsgJobAck = "job.ack";
inline constexpr std::string_view kMsgJobCancel = "job.cancel";
inline constexpr std::string_view kMsgJobAccepted = "job.accepted";
inline constexpr std::string_view kMsgJobProgress = "job.progress";
inline constexpr std::string_view kMsgJobResult = "job.result";
inline constexpr std::string_view kMsgJobError = "job.error";
inline constexpr std::string_view kMsgWSWelcome = "ws.welcome";
inline constexpr std::string_view kMsgWSResume = "ws.resume";

// ---- Sequence counter ------------------------------------------------------------

/// The process-wide event counter. Use nextSeq/raiseSeq/currentSeq; tests may
/// store 0 to start afresh.
extern std::atomic<int64_t> seqCounter;

/// The highest number the counter hands out: 2^53 - 1, so that every number
/// stays exact for a phone that reads JSON numbers as doubles, and adding one
/// never overflows. At a million numbers a second it lasts 285 years.
inline constexpr int64_t kMaxSeq = (int64_t{1} << 53) - 1;

/// The highest number a phone's resume may raise the counter to: 2^52, so
/// that 2^52 numbers are left whatever a phone sends.
inline constexpr int64_t kMaxResumeSeq = int64_t{1} << 52;

/// The highest number a bridge may have recorded (in seq.mark, a job file or
/// resume.mark): 3 * 2^51, halfway from kMaxResumeSeq to kMaxSeq. To pass
/// it, a bridge would hand out 2^51 numbers after a resume took it to the
/// highest it may (71 years at a million a second); a file that holds a
/// number above it was not written so by a bridge.
inline constexpr int64_t kMaxRecordedSeq = 3 * (int64_t{1} << 51);

/// The failure of nextSeq once kMaxSeq has been handed out.
inline constexpr ErrorKind kSeqUsedUp{"event numbers used up"};

/// Adds one to seqCounter and returns the new value. With a reservation
/// installed, a number above the one it last recorded is recorded first;
/// when that fails, nothing changes and the failure ("reserve event
/// numbers: ...", of kind kTransient) is returned. After kMaxSeq it fails
/// with kSeqUsedUp; handing out kMaxSeq itself is logged.
Result<int64_t> nextSeq();
/// Whether nextSeq can hand out a number now, without taking one: fails as
/// nextSeq would (the ceiling, or a reservation that cannot be extended,
/// which it asks to cover the next number).
Status seqAvailable();
/// The counter's current value.
int64_t currentSeq();
/// Why no event number can be had now, if that is so: the ceiling was
/// reached, or the last attempt to extend the reservation failed (and none
/// has succeeded since). Asks nothing of the reservation: a failure stands
/// until the next attempt to hand out a number.
std::optional<Error> numberingProblem();
/// Raises the counter to `atLeast` (at most kMaxSeq) when that is higher;
/// never lowers it.
void raiseSeq(int64_t atLeast);
/// Raises the counter to `seen`, the highest number a phone says it has seen,
/// so that every number handed out afterwards lies above it. A `seen` above
/// kMaxResumeSeq leaves the counter as it is and returns false.
bool raiseSeqToSeen(int64_t seen);

/// Keeps a lasting record of how far numbers may be handed out. The phone
/// sees numbers that no job file holds (every welcome, every envelope sent
/// after the event it reports), so a restart must start above every number
/// handed out, not only above the stored ones.
class SeqReservation {
 public:
  virtual ~SeqReservation() = default;
  /// Records that numbers up to at least `seq` may be handed out and returns
  /// the highest number so recorded, or the failure to record it. nextSeq
  /// calls it before handing out `seq`, one call at a time.
  virtual Result<int64_t> reserve(int64_t seq) = 0;
};

/// Makes nextSeq call `r` before it hands out a number above the counter's
/// current value or above the last reservation. Replaces any earlier one.
void installSeqReservation(std::shared_ptr<SeqReservation> r);
/// Removes `r` when it is the one installed; returns once no call of it is
/// running.
void removeSeqReservation(const SeqReservation* r);

// ---- Identifiers and time stamps ------------------------------------------------

/// "j-" + a lower-case version-4 UUID.
std::string NewJobID();
/// "t-" + a lower-case version-4 UUID.
std::string NewTraceID();
/// "r-" + a lower-case version-4 UUID.
std::string NewRequestID();

/// The subsystem's time stamp: UTC RFC 3339 with up to nine fraction digits,
/// trailing zeros dropped ("2025-03-01T09:15:02.25Z").
std::string jobTimestamp(std::chrono::system_clock::time_point t);
/// jobTimestamp of the real clock's current time.
std::string jobTimestampNow();

// ---- Payloads ------------------------------------------------------------------

/// "job.submit", from the phone.
struct JobSubmitPayload {
  std::string type;
  std::string query;
  /// Left out when empty.
  std::string context;
  std::string conversation_id;
  std::string device_id;
};

/// "job.accepted": request_id is written even when empty.
struct JobAcceptedPayload {
  std::string job_id;
  std::string request_id;
};

/// "job.progress".
struct JobProgressPayload {
  std::string job_id;
  std::string stage;
  /// Left out when empty.
  std::string detail;
  /// Left out when 0.
  int64_t percent = 0;
};

/// "job.result".
struct JobResultPayload {
  std::string job_id;
  std::string result_text;
  /// Left out when empty; written with its keys in byte order.
  boost::json::object metadata;
};

/// "job.error".
struct JobErrorPayload {
  std::string job_id;
  std::string error_code;
  std::string message;
  bool retryable = false;
};

/// "job.ack", from the phone.
struct JobAckPayload {
  std::string job_id;
};

/// "job.cancel", from the phone.
struct JobCancelPayload {
  std::string job_id;
};

/// "ws.welcome", the first message of every connection.
struct WSWelcomePayload {
  std::string bridge_id;
  std::string http_fallback_url;
  int64_t server_seq = 0;
};

/// "ws.resume", both ways.
struct WSResumePayload {
  int64_t last_event_seq = 0;
};

/// Each payload as compact JSON, keys in record order.
std::string encodePayload(const JobSubmitPayload& p);
std::string encodePayload(const JobAcceptedPayload& p);
std::string encodePayload(const JobProgressPayload& p);
std::string encodePayload(const JobResultPayload& p);
std::string encodePayload(const JobErrorPayload& p);
std::string encodePayload(const JobAckPayload& p);
std::string encodePayload(const JobCancelPayload& p);
std::string encodePayload(const WSWelcomePayload& p);
std::string encodePayload(const WSResumePayload& p);

/// Decodes each payload from its JSON value; unknown keys are ignored.
/// `inText`, when given, holds the members that parseJson left in the text
/// (JsonParseOptions::leftInText), which are read from there.
Status decodePayload(const boost::json::value& v, JobSubmitPayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, JobAcceptedPayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, JobProgressPayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, JobResultPayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, JobErrorPayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, JobAckPayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, JobCancelPayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, WSWelcomePayload& p,
                     const JsonTextStrings* inText = nullptr);
Status decodePayload(const boost::json::value& v, WSResumePayload& p,
                     const JsonTextStrings* inText = nullptr);

// ---- Envelope ------------------------------------------------------------------

struct JobEnvelope {
  int64_t v = 1;
  std::string type;
  int64_t seq = 0;
  /// Always written, also when empty.
  std::string trace_id;
  /// Left out when empty.
  std::string request_id;
  std::string timestamp;
  /// The payload's JSON text, embedded as it is; absent decodes as an error.
  RawJson payload;

  /// Decodes `payload` into `out` (one of the payload records). Fails with
  /// the JSON decoder's error; unknown keys are ignored. A long string (a
  /// photo as base64) is copied once, from the payload's text into `out`.
  template <class P>
  Status DecodePayload(P& out) const {
    JsonTextStrings inText;
    auto v = parseJson(payload.text(), JsonParseOptions{.leftInText = &inText});
    if (!v) return std::unexpected(v.error());
    return decodePayload(*v, out, &inText);
  }
};

/// A new envelope of `type` with `payload` (a payload record): the payload is
/// encoded, the envelope takes the next number of seqCounter, the current
/// time and version 1. Fails as nextSeq does when no number can be had.
template <class P>
Result<JobEnvelope> NewEnvelope(std::string_view type, std::string_view traceID,
                                std::string_view requestID, const P& payload);

/// The same envelope without its number and time yet (seq 0): what is
/// handed to the link, which numbers each envelope as it queues it
/// (numberEnvelope), so that the phone gets them in the order of their
/// numbers.
template <class P>
JobEnvelope UnnumberedEnvelope(std::string_view type, std::string_view traceID,
                               std::string_view requestID, const P& payload);

/// Gives `e` the next number of seqCounter and the current time; fails as
/// nextSeq does, leaving `e` as it was.
Status numberEnvelope(JobEnvelope& e);

/// The same with a payload given as JSON text. Fails with "marshal payload:
/// ..." when `payload` is not one JSON text; nothing else happens then (no
/// number is taken).
Result<JobEnvelope> NewEnvelopeRaw(std::string_view type, std::string_view traceID,
                                   std::string_view requestID, const RawJson& payload);

/// The envelope as one compact JSON text (no line feed).
std::string encodeEnvelope(const JobEnvelope& e);

/// Decodes one received frame. Fails when the text is not a JSON object or a
/// member has the wrong JSON type; `v` is read but never checked, unknown
/// keys are ignored, and the payload keeps its text as received. Only the
/// envelope's own members are parsed into a DOM, and the payload's text is
/// cut out of `text` in place: a frame of many megabytes moved in is never
/// copied.
Result<JobEnvelope> decodeEnvelope(std::string text);

/// What one received frame holds: an application ping (a JSON object with a
/// member "ping"), or else an envelope or the reason it is none. The frame
/// is parsed once.
struct ReceivedFrame {
  bool ping = false;
  Result<JobEnvelope> envelope;
};
ReceivedFrame decodeFrame(std::string text);

// ---- Implementation of the template --------------------------------------------

namespace detail {
JobEnvelope unnumberedEnvelope(std::string_view type, std::string_view traceID,
                               std::string_view requestID, std::string encodedPayload);
Result<JobEnvelope> stampEnvelope(std::string_view type, std::string_view traceID,
                                  std::string_view requestID, std::string encodedPayload);
}  // namespace detail

template <class P>
Result<JobEnvelope> NewEnvelope(std::string_view type, std::string_view traceID,
                                std::string_view requestID, const P& payload) {
  return detail::stampEnvelope(type, traceID, requestID, encodePayload(payload));
}

template <class P>
JobEnvelope UnnumberedEnvelope(std::string_view type, std::string_view traceID,
                               std::string_view requestID, const P& payload) {
  return detail::unnumberedEnvelope(type, traceID, requestID, encodePayload(payload));
}

}  // namespace quillor
