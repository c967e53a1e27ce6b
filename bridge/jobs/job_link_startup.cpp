#include "bridge/jobs/job_link_startup.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/log.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_store.h"
#include "bridge/jobs/ws_client.h"
#include "bridge/link/bridge.h"

namespace quillor {

JobProtocol startJobProtocol(const std::shared_ptr<bridge>& b, const Context::Ptr& root,
                             const JobStorage& storage, Engines engines) {
  const std::shared_ptr<JobStore>& store = storage.store;
  const std::shared_ptr<JobLogger>& logger = storage.logger;
  if (!store || !logger) {
    // No job channel: the status says why, when it is the store's fault.
    if (!storage.storeProblem.empty()) {
      b->jobChannelProblem = [problem = storage.storeProblem] { return problem; };
    }
    return {};
  }

  auto ws = std::make_shared<WSClient>(*b);
  if (auto [name, value] = b->authHeaderForPhone(); !value.empty()) ws->UpdateAuth(value);
  ws->trace = [logger](std::string_view traceID, std::string_view direction,
                       std::string_view type) { logger->LogWSEvent(traceID, direction, type); };
  // The bridge outlives the link: it asks only while the link is there.
  const std::weak_ptr<WSClient> link = ws;
  b->wsConnected = [link] {
    const auto w = link.lock();
    return w && w->IsConnected();
  };
  // A store that takes no change (its journal's sync failed) first, then
  // the link's own reasons.
  b->jobChannelProblem = [link, s = std::weak_ptr<JobStore>(store)] {
    if (const auto live = s.lock()) {
      if (std::optional<std::string> p = live->problem()) return *p;
    }
    const auto w = link.lock();
    return w ? w->channelProblem().value_or("") : std::string();
  };
  // A resume learns from these which connection the phone's number vouches for.
  ws->recordStart = [store](int64_t first) { return store->NoteLinkStart(first); };

  auto exec = std::make_shared<JobExecutor>(*b, store, logger, std::move(engines));
  // At the end of the process the link's task and the retry loop let go of
  // what they hold while jobs may still be sending: the executor keeps the
  // link it sends on, and the link hands envelopes only to an executor that
  // is still there.
  exec->send = [ws](JobEnvelope env) { return ws->Send(std::move(env)); };
  exec->cannotNumber = [ws](const Error& why) { ws->cannotNumber(why); };
  // A burst of acks goes to disk in one sync; nothing is sent for an ack.
  ws->openAckRun = [store]() -> std::shared_ptr<void> {
    return std::make_shared<JobStore::Batch>(*store);
  };
  ws->onMessage = [e = std::weak_ptr<JobExecutor>(exec)](JobEnvelope&& env, const ReadStamp& read) {
    if (const auto live = e.lock()) live->HandleMessage(std::move(env), read);
  };

  // Detached: the tasks end with the root context or with the process.
  std::thread([b, ws, root] { ws->Run(root); }).detach();
  if (envOrEmpty("QUILLOR_JOB_PROTOCOL") == "1") {
    b->useJobProtocol = true;
    QLOG("[link] Job protocol ENABLED (outbox polling suppressed while WS connected)");
  }
  QLOG("[link] Job protocol initialized (store + WS client + executor)");
  std::thread([b, exec, root] { exec->retryLoop(root); }).detach();
  return {ws, exec};
}

}  // namespace quillor
