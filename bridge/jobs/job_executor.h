// JobExecutor: turns the phone's job messages into work and reports back.
//
// HandleMessage runs on the link's read task, one envelope at a time:
// "job.submit" stores a job (a repeated request id answers with the stored
// job instead), accepts it and starts its run on a task of its own;
// "job.ack" marks the job acknowledged; "job.cancel" marks it cancelled and
// stops its run; "ws.resume" raises the event counter and resends, in seq
// order, the stored acceptances, results and errors the phone has not seen.
//
// A run (execute) waits for the single execution slot (at most slotWait),
// then runs its kind under a deadline (appBuildDeadline for "app_build",
// jobDeadline for the rest), reporting progress, then the result or the
// error, over the link. A result that cannot go over the link reaches the
// phone's chat through the chat-reply fallback. A fault that escapes a run
// (an exception) fails the job as not retryable. The retry loop reruns
// recent failed jobs every retryInterval.
//
// The kinds reach the bridge's engines through JobEngines (research, image
// analysis, the app builder, the knowledge tools of external servers); chat
// goes through the bridge's task router and agent backend. An engine that is
// not set fails its jobs with a clear error.
//
// Thread-safety: every public method may be called from any thread. runsMu_
// guards the table of live runs; the slot has its own lock; the store, the
// trace log and the link guard themselves. The bridge, the store, the logger
// and the clock must outlive the executor; the destructor waits for the
// tasks it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/agents/capability.h"
#include "bridge/base/clock.h"
#include "bridge/base/context.h"
#include "bridge/base/error.h"
#include "bridge/jobs/job_protocol.h"

namespace quillor {

class bridge;
class JobStore;
class JobLogger;
struct JobRecord;

/// The engines behind the job kinds, filled in by start-up.
struct JobEngines {
  /// Progress of the app builder: stage, step, detail.
  using BuildProgress = std::function<void(const std::string& stage, const std::string& step,
                                           const std::string& detail)>;

  /// A whole research report: (query, context text, task id).
  std::function<Result<std::string>(const Context::Ptr&, const std::string& query,
                                    const std::string& context, const std::string& taskID)>
      research;
  /// An image description: (task id, image as base64, MIME type, prompt).
  std::function<Result<std::string>(const Context::Ptr&, const std::string& taskID,
                                    const std::string& imageBase64, const std::string& mimeType,
                                    const std::string& prompt)>
      analyzeImage;
  /// A micro-app build: (app name, request text, progress) -> summary.
  std::function<Result<std::string>(const Context::Ptr&, const std::string& appName,
                                    const std::string& request, const BuildProgress& progress)>
      buildApp;
  /// The external tools of a capability category, in the index's order.
  std::function<std::vector<CapabilityEntry>(std::string_view category)> toolsForCapability;
  /// Calls an external tool by its namespaced name with a JSON parameters
  /// object; none when no server has that name, else its result or failure.
  std::function<std::optional<Result<std::string>>(const Context::Ptr&, const std::string& name,
                                                   const std::string& params)>
      callTool;
};

/// The slot that lets one run at a time work. A run that took it gives it
/// back through its SlotHold; one that gave up waiting holds nothing.
class ExecSlot {
 public:
  class Hold {
   public:
    Hold() = default;
    explicit Hold(ExecSlot* s) : slot_(s) {}
    Hold(Hold&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    explicit operator bool() const { return slot_ != nullptr; }
    void release();

   private:
    ExecSlot* slot_ = nullptr;
  };

  /// Takes the slot when free.
  Hold tryAcquire();
  /// Waits for the slot up to `timeout`, or until `ctx` ends.
  Hold acquire(const Context::Ptr& ctx, Context::Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;  // guarded by mu_
};

class JobExecutor {
 public:
  JobExecutor(bridge& b, std::shared_ptr<JobStore> store, std::shared_ptr<JobLogger> logger,
              JobEngines engines, Clock& clock = Clock::real());
  ~JobExecutor();
  JobExecutor(const JobExecutor&) = delete;
  JobExecutor& operator=(const JobExecutor&) = delete;

  /// Handles one envelope from the phone, on the caller's task.
  void HandleMessage(const JobEnvelope& env);
  /// Runs one stored job to its end and reports it (blocks).
  void execute(const std::string& jobID, const std::string& traceID, const JobSubmitPayload& sub);
  /// Starts execute on a task of its own.
  void startExecute(std::string jobID, std::string traceID, JobSubmitPayload sub);
  /// Runs a listed job again on a task of its own; sends no "job.accepted".
  void RetryJob(const JobRecord& r);
  /// The retry loop: every retryInterval on the clock, until `ctx` ends.
  void retryLoop(const Context::Ptr& ctx);
  /// One pass of the retry loop.
  void retryPass();
  /// Waits until every task this executor started has ended (for tests).
  void waitIdle();

  // ---- Seams and tuning (set before the first message) -------------------------

  /// Writes one envelope to the phone; fails between connections.
  std::function<Status(const JobEnvelope&)> send;
  /// Delivers a result to the phone's chat when the link cannot; runs on a
  /// task of its own. Default: sendChatReply with a fresh context.
  std::function<void(const std::string& taskID, const std::string& text)> chatReply;
  Context::Duration slotWait = std::chrono::seconds(300);
  Context::Duration jobDeadline = std::chrono::seconds(600);
  Context::Duration appBuildDeadline = std::chrono::seconds(900);
  Clock::Duration retryInterval = std::chrono::minutes(10);

 private:
  using Progress = std::function<void(const std::string& stage, const std::string& detail)>;

  void handleSubmit(const JobEnvelope& env);
  void handleAck(const JobEnvelope& env);
  void handleCancel(const JobEnvelope& env);
  void handleResume(const JobEnvelope& env);

  void runGuarded(const std::string& jobID, const std::string& traceID,
                  const JobSubmitPayload& sub);
  void panicked(const std::string& jobID, const std::string& traceID, const std::string& fault);
  Result<std::string> runKind(const Context::Ptr& ctx, const std::string& jobID,
                              const std::string& traceID, const Progress& progress,
                              const JobSubmitPayload& sub);
  Result<std::string> executeResearch(const Context::Ptr& ctx, const std::string& jobID,
                                      const std::string& traceID, const Progress& progress,
                                      const JobSubmitPayload& sub);
  Result<std::string> executeKnowledge(const Context::Ptr& ctx, const std::string& jobID,
                                       const std::string& traceID, const Progress& progress,
                                       const JobSubmitPayload& sub);
  Result<std::string> executeChatMessage(const Context::Ptr& ctx, const std::string& jobID,
                                         const std::string& traceID, const Progress& progress,
                                         const JobSubmitPayload& sub);
  Result<std::string> executeImageAnalysis(const Context::Ptr& ctx, const std::string& jobID,
                                           const Progress& progress, const JobSubmitPayload& sub);
  Result<std::string> executeAppBuild(const Context::Ptr& ctx, const Progress& progress,
                                      const JobSubmitPayload& sub);

  void failJob(const std::string& traceID, const std::string& jobID, const std::string& message);
  void sendAccepted(const std::string& traceID, const std::string& requestID,
                    const std::string& jobID);
  void sendProgress(const std::string& traceID, const std::string& jobID, const std::string& stage,
                    const std::string& detail);
  void sendResult(const std::string& traceID, const std::string& jobID, const std::string& text);
  void sendError(const std::string& traceID, const std::string& jobID, const std::string& code,
                 const std::string& message, bool retryable);
  /// Runs `fn` on a task of its own, counted for waitIdle and the destructor.
  void startTask(std::function<void()> fn);

  /// A live run: its cancellation, and whether the phone cancelled it.
  struct Run {
    Context::Ptr ctx;
    bool cancelled = false;
  };
  std::shared_ptr<Run> registerRun(const std::string& jobID);
  void unregisterRun(const std::string& jobID, const std::shared_ptr<Run>& run);

  bridge& b_;
  std::shared_ptr<JobStore> store_;
  std::shared_ptr<JobLogger> logger_;
  JobEngines engines_;
  Clock& clock_;
  ExecSlot slot_;

  std::mutex runsMu_;
  std::multimap<std::string, std::shared_ptr<Run>> runs_;  // guarded by runsMu_

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // guarded by tasksMu_
};

/// Whether a failed job may run again: not after a fault escaped its run.
bool retryableFailure(const JobRecord& r);

}  // namespace quillor
