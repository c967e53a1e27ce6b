#include "bridge/jobs/job_link_startup.h"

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
  if (!store || !logger) return {};

  auto ws = std::make_shared<WSClient>(*b);
  if (auto [name, value] = b->authHeaderForPhone(); !value.empty()) ws->UpdateAuth(value);
  ws->trace = [logger](std::string_view traceID, std::string_view direction,
                       std::string_view type) { logger->LogWSEvent(traceID, direction, type); };
  b->wsConnected = [w = ws.get()] { return w->IsConnected(); };
  b->jobChannelProblem = [w = ws.get()] { return w->channelProblem().value_or(""); };
  // A resume learns from these which connection the phone's number vouches for.
  ws->recordStart = [store](int64_t first) { return store->NoteLinkStart(first); };

  auto exec = std::make_shared<JobExecutor>(*b, store, logger, std::move(engines));
  exec->send = [w = ws.get()](JobEnvelope env) { return w->Send(std::move(env)); };
  exec->cannotNumber = [w = ws.get()](const Error& why) { w->cannotNumber(why); };
  ws->onMessage = [e = exec.get()](JobEnvelope&& env) { e->HandleMessage(std::move(env)); };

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
