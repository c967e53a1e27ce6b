#include "bridge/api/api_job_routes.h"

#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/jobs/job_executor.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "bridge/link/sampling_relay.h"

namespace quillor {

namespace json = boost::json;

namespace {

constexpr std::string_view kNotEnabled = "job protocol not enabled";

APIResponse invalidParams() { return APIResponse::failure("invalid_args", "invalid params"); }
APIResponse notEnabled() { return APIResponse::failure("not_supported", std::string(kNotEnabled)); }

json::object jobSummary(const JobRecord& r) {
  json::object o{
      {"job_id", r.job_id}, {"request_id", r.request_id}, {"conversation_id", r.conversation_id},
      {"type", r.type},     {"status", r.status},         {"delivery_state", r.delivery_state}};
  if (!r.result_text.empty()) o["result_text"] = r.result_text;
  if (!r.error_code.empty()) o["error_code"] = r.error_code;
  if (!r.error_message.empty()) o["error_message"] = r.error_message;
  o["created_at"] = r.created_at;
  o["updated_at"] = r.updated_at;
  return o;
}

// A job id read from params, or the reply for a missing one.
std::optional<APIResponse> readJobID(std::string_view params, std::string& jobID) {
  if (!decodeParams(params, [&](JsonDecoder& d) { d.field("job_id", jobID); })) {
    return invalidParams();
  }
  if (jobID.empty()) return APIResponse::failure("invalid_args", "job_id is required");
  return std::nullopt;
}

}  // namespace

Result<APIResponse> handleJobSubmit(APIServer& s, const Context::Ptr&, std::string_view params) {
  JobRecord r;
  if (!decodeParams(params, [&](JsonDecoder& d) {
        d.field("type", r.type)
            .field("query", r.query)
            .field("context", r.context)
            .field("conversation_id", r.conversation_id)
            .field("device_id", r.device_id)
            .field("request_id", r.request_id);
      })) {
    return invalidParams();
  }
  if (r.type.empty() || r.query.empty()) {
    return APIResponse::failure("invalid_args", "type and query are required");
  }
  std::shared_ptr<JobStore> store = s.subsystems.jobStore;
  std::shared_ptr<JobExecutor> executor = s.subsystems.jobExecutor;
  if (!store || !executor) return notEnabled();

  if (r.request_id.empty()) r.request_id = NewRequestID();
  r.trace_id = NewTraceID();
  // The store's failures name its files: the caller (maybe a phone) gets
  // only their cause. Out of descriptors, disk space or event numbers, it
  // may send the job again later.
  auto refuse = [&](const Error& e) {
    QLOG("[api] Job submit failed: {}", e);
    const Error* cause = &e;
    while (cause->cause() != nullptr) cause = cause->cause();
    return APIResponse::failure("internal", "failed to create job: " + cause->message(),
                                e.is(kTransient));
  };
  // The acceptance goes to the caller in this route's reply, not over the
  // phone's link: it is replayed by its own number (see replayKey).
  Result<int64_t> seq = nextSeq();
  if (!seq) return refuse(seq.error());
  markAccepted(r, *seq);

  // The look-up and the creation in one step: two submits of one request id
  // make one job. A stored job that cannot be read counts as absent.
  auto found = store->FindOrCreate(r);
  if (!found) {
    // Made but not known to be on disk: the caller is told it failed, and
    // a submit of the same request id gets the job run.
    if (store->Get(r.job_id)) return refuse(found.error());
    if (Status st = store->Create(r); !st) return refuse(st.error());
  } else if (!found->created) {
    const JobRecord& existing = found->record;
    // One whose creation was reported failed, though the store kept it.
    (void)executor->RunIfNeverRan(existing.job_id);
    return APIResponse::success(RawJson::of(json::object{
        {"job_id", existing.job_id}, {"request_id", r.request_id}, {"status", existing.status}}));
  }

  if (std::shared_ptr<JobLogger> logger = s.subsystems.jobLogger) {
    logger->LogSubmit(r.trace_id, r.request_id, r.type, r.query);
    logger->LogAccepted(r.trace_id, r.request_id, r.job_id);
  }
  executor->startExecute(
      r.job_id, r.trace_id,
      JobSubmitPayload{r.type, r.query, r.context, r.conversation_id, r.device_id});
  return APIResponse::success(RawJson::of(
      json::object{{"status", kJobAccepted}, {"job_id", r.job_id}, {"request_id", r.request_id}}));
}

Result<APIResponse> handleJobQuery(APIServer& s, const Context::Ptr&, std::string_view params) {
  std::string status, conversationID, deliveryState;
  int64_t limit = 0;
  if (!decodeParams(params, [&](JsonDecoder& d) {
        d.field("status", status)
            .field("conversation_id", conversationID)
            .field("delivery_state", deliveryState)
            .field("limit", limit);
      })) {
    return invalidParams();
  }
  std::shared_ptr<JobStore> store = s.subsystems.jobStore;
  if (!store) return notEnabled();
  if (limit < 1) limit = kDefaultJobQueryLimit;
  const int n = limit > INT_MAX ? INT_MAX : static_cast<int>(limit);

  std::vector<JobRecord> jobs;
  if (!conversationID.empty()) {
    jobs = store->ListByConversation(conversationID, deliveryState, n);
  } else if (!status.empty()) {
    jobs = store->ListByStatus(status, n);
  } else if (deliveryState.empty() || deliveryState == kDeliveryPending ||
             deliveryState == kDeliveryDelivered) {
    jobs = store->ListUndelivered();
  }
  json::array rows;
  rows.reserve(jobs.size());
  for (const JobRecord& r : jobs) rows.push_back(jobSummary(r));
  return APIResponse::success(RawJson::of(json::object{{"jobs", std::move(rows)}}));
}

Result<APIResponse> handleJobGet(APIServer& s, const Context::Ptr&, std::string_view params) {
  std::string jobID;
  if (auto bad = readJobID(params, jobID)) return std::move(*bad);
  std::shared_ptr<JobStore> store = s.subsystems.jobStore;
  if (!store) return notEnabled();
  auto r = store->Get(jobID);
  if (!r) return APIResponse::failure("not_supported", "job not found");
  return APIResponse::success(RawJson::encoded(encodeJobRecord(*r, "")));
}

Result<APIResponse> handleJobAck(APIServer& s, const Context::Ptr&, std::string_view params) {
  std::string jobID;
  if (auto bad = readJobID(params, jobID)) return std::move(*bad);
  std::shared_ptr<JobStore> store = s.subsystems.jobStore;
  if (!store) return notEnabled();
  // An id the store does not hold (unknown, malformed, or naming another of
  // its files) is answered as jobs/get answers it: the store's own text
  // would show the caller where the store lives.
  if (!store->Get(jobID)) return APIResponse::failure("not_supported", "job not found");
  if (Status st = store->Update(jobID, markAcked); !st) {
    QLOG("[api] Job {} ack failed: {}", logSafe(jobID), st.error());
    return APIResponse::failure("internal", fmt::format("failed to record ack of job {}", jobID));
  }
  if (std::shared_ptr<JobLogger> logger = s.subsystems.jobLogger) {
    logger->LogClientAck("http", jobID);
    logger->LogDelivered("http", jobID);
  }
  return APIResponse::success(
      RawJson::of(json::object{{"status", kDeliveryAcked}, {"job_id", jobID}}));
}

// ---- Sampling relay ----------------------------------------------------------------

namespace {

// The reply of sampling/pending: the relay, or ok without a result.
APIResponse relayReply(const std::shared_ptr<samplingRelay>& relay) {
  if (!relay) return APIResponse::success();
  QLOG("[api] Sampling relay: delivering request {} to proxy", relay->ID);
  std::string out = R"({"id":)";
  appendJsonString(out, relay->ID);
  out += R"(,"method":)";
  appendJsonString(out, relay->Method);
  out += R"(,"params":)";
  if (relay->Params.empty() || !appendCompactJson(out, relay->Params.text())) out += "null";
  out += '}';
  return APIResponse::success(RawJson::encoded(std::move(out)));
}

void waitForRelay(APIServer& s, const Context::Ptr& ctx, Context::Duration wait, RouteReply reply) {
  s.central().samplingRelayCh.popOrWait(
      s.waitContext(ctx, wait), [reply = std::move(reply)](std::shared_ptr<samplingRelay> relay) {
        reply(relayReply(relay));
      });
}

}  // namespace

void handleSamplingPending(APIServer& s, const Context::Ptr& ctx, std::string_view,
                           RouteReply reply) {
  waitForRelay(s, ctx, kSamplingPollWait, std::move(reply));
}

Result<APIResponse> samplingPendingFor(APIServer& s, const Context::Ptr& ctx,
                                       Context::Duration wait) {
  return s.awaitReply([&s, wait](const Context::Ptr& c, std::string_view,
                                 RouteReply reply) { waitForRelay(s, c, wait, std::move(reply)); },
                      ctx, "");
}

Result<APIResponse> handleSamplingRespond(APIServer& s, const Context::Ptr&,
                                          std::string_view params) {
  if (params.empty()) return invalidParams();
  auto members = rawObjectMembers(params);
  if (!members) return invalidParams();
  std::string id;
  if (RawJson raw = rawMember(*members, "id"); !raw.empty() && !raw.isNull()) {
    auto v = raw.parse();
    if (!v || !v->is_string()) return invalidParams();
    id = std::string(v->get_string());
  }
  if (id.empty()) return APIResponse::failure("invalid_args", "id is required");

  std::shared_ptr<samplingRelay> relay = s.central().heldSamplingRelay(id);
  if (!relay) return APIResponse::failure("not_found", "no pending request with that ID");

  std::string doc = R"({"error":)";
  RawJson error = rawMember(*members, "error");
  if (error.empty() || !appendCompactJson(doc, error.text())) doc += "null";
  doc += R"(,"result":)";
  RawJson result = rawMember(*members, "result");
  if (result.empty() || !appendCompactJson(doc, result.text())) doc += "null";
  doc += '}';
  if (relay->offer(std::move(doc))) {
    QLOG("[api] Sampling relay: delivered response for {}", logSafe(id));
  } else {
    QLOG("[api] Sampling relay: response channel full for {}", logSafe(id));
  }
  return APIResponse::success();
}

}  // namespace quillor
