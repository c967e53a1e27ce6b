// JobLogger: the job trace log, one JSON line per step of every job and per
// job-protocol message, in ~/Library/Logs/QUILLOR/jobs.log.
//
// Each line is a traceEntry written compact with its keys in the order ts,
// trace_id (always), request_id and job_id (left out when empty), stage,
// details (left out when empty; keys in byte order). Texts that may be long
// are cut to a byte limit plus "..." without splitting a UTF-8 sequence.
//
// Before a line would take the file past 10 MiB the file is rotated:
// jobs.log.1 .. jobs.log.4 move up by one (the oldest is dropped) and
// jobs.log becomes jobs.log.1. The size is counted in memory (the file's size
// at opening plus every byte written since).
//
// No operation reports a failure to its caller: failures are lines in the
// bridge log tagged "[job-logger]". Thread-safe: one mutex serialises
// rotation and writing, so lines never interleave; encoding runs outside it.
// The Clock must outlive the logger.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/rotating_file.h"

namespace quillor {

/// One line of the trace log.
struct traceEntry {
  /// Filled with the current time when empty.
  std::string ts;
  std::string trace_id;
  std::string request_id;
  std::string job_id;
  std::string stage;
  boost::json::object details;
};

class JobLogger;

/// The trace log in <home>/Library/Logs/QUILLOR (created with mode 0755):
/// failures "home dir: ...", "mkdir %s: ...", "open %s: ...".
Result<std::shared_ptr<JobLogger>> NewJobLogger(Clock& clock = Clock::real());
/// The same in folder `dir` (created when missing).
Result<std::shared_ptr<JobLogger>> NewJobLoggerIn(const std::string& dir,
                                                  Clock& clock = Clock::real());

class JobLogger {
 public:
  /// Rotation happens before a line would take the file past this size.
  static constexpr int64_t kMaxBytes = kLogRotateBytes;

  /// Use NewJobLogger.
  JobLogger(std::unique_ptr<RotatingFile> file, Clock& clock);
  JobLogger(const JobLogger&) = delete;
  JobLogger& operator=(const JobLogger&) = delete;

  const std::string& path() const { return file_->path(); }

  /// Writes one entry (ts filled when empty).
  void log(traceEntry e);

  /// "submit": details type and the query cut to 200 bytes.
  void LogSubmit(std::string_view traceID, std::string_view requestID, std::string_view jobType,
                 std::string_view query);
  /// "accepted".
  void LogAccepted(std::string_view traceID, std::string_view requestID, std::string_view jobID);
  /// "progress": details step and the detail cut to 200 bytes.
  void LogProgress(std::string_view traceID, std::string_view jobID, std::string_view step,
                   std::string_view detail);
  /// "error": details error_code and the message cut to 500 bytes.
  void LogError(std::string_view traceID, std::string_view jobID, std::string_view errorCode,
                std::string_view message);
  /// "client_ack".
  void LogClientAck(std::string_view traceID, std::string_view jobID);
  /// "delivered".
  void LogDelivered(std::string_view traceID, std::string_view jobID);
  /// "result_persisted".
  void LogResultPersisted(std::string_view traceID, std::string_view jobID);
  /// "research_start": details backend "multi-backend".
  void LogResearchStart(std::string_view traceID, std::string_view jobID);
  /// "research_end": details backend (the research's outcome as its caller
  /// names it) and duration_ms.
  void LogResearchEnd(std::string_view traceID, std::string_view jobID, std::string_view backend,
                      int64_t durationMs);
  /// "delivery_attempt": details channel "ws" and the seq taken for it.
  void LogDeliveryAttempt(std::string_view traceID, std::string_view jobID, int64_t seq);
  /// "ws_event": details direction ("in"/"out") and msg_type.
  void LogWSEvent(std::string_view traceID, std::string_view direction, std::string_view msgType);

 private:
  Clock& clock_;
  std::mutex mu_;
  const std::unique_ptr<RotatingFile> file_;  // guarded by mu_
};

}  // namespace quillor
