/*
 * Writes the job protocol's trace log. Each Log method builds a traceEntry for one stage with its
 * own details, and log() stamps it, encodes it as one JSON line and appends it to jobs.log through
 * a RotatingFile. The entry is encoded before the mutex is taken, so the lock only guards making
 * room in the file and appending to it. Write failures are only logged, and callers never learn of
 * them.
 */
#include "bridge/jobs/job_logger.h"

#include <utility>

#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/jobs/job_protocol.h"
#include "common/paths.h"

namespace quillor {
namespace json = boost::json;

namespace {

// Optional fields (request_id, job_id, details) are left out when empty. Detail keys are sorted at
// every depth, so the same details always encode to the same text. The trailing newline keeps one
// entry per line.
std::string encodeEntry(const traceEntry& e) {
  json::object o;
  o["ts"] = e.ts;
  o["trace_id"] = e.trace_id;
  if (!e.request_id.empty()) o["request_id"] = e.request_id;
  if (!e.job_id.empty()) o["job_id"] = e.job_id;
  o["stage"] = e.stage;
  if (!e.details.empty()) {
    json::value details = e.details;
    sortKeysDeep(details);
    o["details"] = std::move(details);
  }
  JsonOptions opts;
  opts.logSafe = true;
  std::string line = toJson(o, opts);
  line.push_back('\n');
  return line;
}

// An empty job id is still stored here; encodeEntry then leaves it out of the line.
traceEntry entry(std::string_view stage, std::string_view traceID, std::string_view jobID) {
  traceEntry e;
  e.stage = std::string(stage);
  e.trace_id = std::string(traceID);
  e.job_id = std::string(jobID);
  return e;
}

}  // namespace

// The folder is created with mode 0755 first. An error from that step or from opening jobs.log is
// returned as it is, and no logger is made.
Result<std::shared_ptr<JobLogger>> NewJobLoggerIn(const std::string& dir, Clock& clock) {
  if (auto s = ensureDir(dir, 0755); !s) return std::unexpected(s.error());
  auto file = RotatingFile::open(dir + "/jobs.log");
  if (!file) return std::unexpected(file.error());
  return std::make_shared<JobLogger>(std::move(*file), clock);
}

Result<std::shared_ptr<JobLogger>> NewJobLogger(Clock& clock) {
  auto home = homeDir();
  if (!home) return fail("home dir: $HOME is not defined");
  return NewJobLoggerIn(logDir(*home), clock);
}

JobLogger::JobLogger(std::unique_ptr<RotatingFile> file, Clock& clock)
    : clock_(clock), file_(std::move(file)) {}

void JobLogger::log(traceEntry e) {
  // A timestamp the caller set is kept; only an empty one is filled from the clock's wall time.
  if (e.ts.empty()) e.ts = jobTimestamp(clock_.wallNow());
  const std::string line = encodeEntry(e);

  std::lock_guard lock(mu_);
  // A failed makeRoom is logged, and the append is still tried.
  if (auto s = file_->makeRoom(line.size()); !s) QLOG("[job-logger] reopen error: {}", s.error());
  if (auto s = file_->append(line); !s) QLOG("[job-logger] write error: {}", s.error());
}

void JobLogger::LogSubmit(std::string_view traceID, std::string_view requestID,
                          std::string_view jobType, std::string_view query) {
  traceEntry e = entry("submit", traceID, "");
  e.request_id = std::string(requestID);
  e.details["type"] = jobType;
  // The free text is cut with excerpt: the query and progress detail to 200, and an error message
  // to 500.
  e.details["query"] = excerpt(query, 200);
  log(std::move(e));
}

void JobLogger::LogAccepted(std::string_view traceID, std::string_view requestID,
                            std::string_view jobID) {
  traceEntry e = entry("accepted", traceID, jobID);
  e.request_id = std::string(requestID);
  log(std::move(e));
}

void JobLogger::LogProgress(std::string_view traceID, std::string_view jobID, std::string_view step,
                            std::string_view detail) {
  traceEntry e = entry("progress", traceID, jobID);
  e.details["step"] = step;
  e.details["detail"] = excerpt(detail, 200);
  log(std::move(e));
}

void JobLogger::LogError(std::string_view traceID, std::string_view jobID,
                         std::string_view errorCode, std::string_view message) {
  traceEntry e = entry("error", traceID, jobID);
  e.details["error_code"] = errorCode;
  e.details["message"] = excerpt(message, 500);
  log(std::move(e));
}

void JobLogger::LogClientAck(std::string_view traceID, std::string_view jobID) {
  log(entry("client_ack", traceID, jobID));
}

void JobLogger::LogDelivered(std::string_view traceID, std::string_view jobID) {
  log(entry("delivered", traceID, jobID));
}

void JobLogger::LogResultPersisted(std::string_view traceID, std::string_view jobID) {
  log(entry("result_persisted", traceID, jobID));
}

void JobLogger::LogResearchStart(std::string_view traceID, std::string_view jobID) {
  traceEntry e = entry("research_start", traceID, jobID);
  e.details["backend"] = "multi-backend";
  log(std::move(e));
}

void JobLogger::LogResearchEnd(std::string_view traceID, std::string_view jobID,
                               std::string_view backend, int64_t durationMs) {
  traceEntry e = entry("research_end", traceID, jobID);
  e.details["backend"] = backend;
  e.details["duration_ms"] = durationMs;
  log(std::move(e));
}

void JobLogger::LogDeliveryAttempt(std::string_view traceID, std::string_view jobID, int64_t seq) {
  traceEntry e = entry("delivery_attempt", traceID, jobID);
  e.details["channel"] = "ws";
  e.details["seq"] = seq;
  log(std::move(e));
}

void JobLogger::LogWSEvent(std::string_view traceID, std::string_view direction,
                           std::string_view msgType) {
  // startJobProtocol sends every WebSocket trace here, so these entries carry a trace id but never
  // a job id.
  traceEntry e = entry("ws_event", traceID, "");
  e.details["direction"] = direction;
  e.details["msg_type"] = msgType;
  log(std::move(e));
}

}  // namespace quillor
