// The job routes (jobs/submit, jobs/query, jobs/get, jobs/ack), the HTTP
// fallback of the job protocol on the same store, trace log and executor as
// the WebSocket path, and the sampling routes (sampling/pending,
// sampling/respond) that carry the daemon's sampling requests to a stdio
// proxy and its AI client's answers back.
//
// Every handler answers inside the reply envelope and never fails. A job id
// from a caller only ever names a file inside the job store. A submit with a
// request id that a stored job carries returns that job: the look-up and the
// creation are one step under the store's lock.
//
// jobs/submit and jobs/ack write job files and run on the handler pool; the
// job reads and queries and the sampling routes run on the loop (a job read
// waits at most on the store's lock and the job file, and the loop puts a
// thread in place of one that waits there), the long poll as a wait that
// holds no thread.
//
// Thread-safe: handlers run concurrently; they share the server's job store
// (its own lock) and the bridge's sampling relays (the bridge's and the
// queue's locks).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "bridge/api/api_server.h"
#include "bridge/api/api_types.h"

namespace quillor {

/// jobs/query's limit when none (or one below 1) is given.
inline constexpr int kDefaultJobQueryLimit = 50;
/// How long sampling/pending waits for a relay.
inline constexpr std::chrono::seconds kSamplingPollWait{30};

Result<APIResponse> handleJobSubmit(APIServer& s, const Context::Ptr& ctx, std::string_view params);
Result<APIResponse> handleJobQuery(APIServer& s, const Context::Ptr& ctx, std::string_view params);
Result<APIResponse> handleJobGet(APIServer& s, const Context::Ptr& ctx, std::string_view params);
Result<APIResponse> handleJobAck(APIServer& s, const Context::Ptr& ctx, std::string_view params);

/// sampling/pending: waits on the loop, up to kSamplingPollWait on the
/// server's clock, for a queued relay; holds no thread while it waits.
void handleSamplingPending(APIServer& s, const Context::Ptr& ctx, std::string_view params,
                           RouteReply reply);
/// The same with another wait, answered on the calling thread (tests).
Result<APIResponse> samplingPendingFor(APIServer& s, const Context::Ptr& ctx,
                                       Context::Duration wait);
Result<APIResponse> handleSamplingRespond(APIServer& s, const Context::Ptr& ctx,
                                          std::string_view params);

}  // namespace quillor
