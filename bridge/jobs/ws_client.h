// WSClient: the job link to the phone, one WebSocket that the bridge dials
// to "/mcp/v1/ws" of the phone's current address.
//
// Run (on one task for the program's life) dials with the pairing
// authorisation, announces the bridge with "ws.welcome", asks for a resume
// with "ws.resume" once it has seen envelopes from the phone, then reads.
// The reading task only reads, and never stops reading: an application
// ping {"ping":...} is answered with {"pong":true} at once (queued without
// waiting for it), and every envelope, stamped as it is read with where it
// stands among the envelopes of its connection (ReadStamp), goes in the
// line of the link's worker (WorkerLine), a thread of its own for the
// client's life that hands the envelopes to onMessage strictly one after
// another in the order they were read, also after their connection has
// dropped: an envelope that was read is handled. What the line cannot hold
// is refused at once and kept nowhere: a job.submit is answered with a
// retryable "job.error" (its job_id empty: no job was made), which the
// phone sends again later; a connection that floods the line with anything
// else is given up. The reading task writes no trace line and logs only a
// frame it cannot parse and the end of its connection (the worker counts
// the refusals); its only wait on a disk is the event-number mark's, once
// in kSeqBlock numbers, when it numbers a refusal. What the worker has not
// handled when Run ends is dropped.
// When the connection fails, however it ended, it backs off (1 s, growing
// by half up to 30 s; back to 1 s after a connection that lasted),
// re-probes the phone's addresses and dials again, until the context ends.
// A phone that refuses the authorisation is at the right address: the link
// tells the bridge, logs the first refused dial only and dials again without
// re-probing.
//
// Send may be called from any thread: it numbers the envelope and queues it
// on the connection in one step, so that the phone gets envelopes in the
// order of their numbers and a number it has seen means that every envelope
// numbered before it on that connection went out before it. Each envelope
// goes out as one whole text frame within a 10 s deadline, waited for
// without any lock held; between connections Send fails at once with "ws:
// not connected" and takes no number. The welcome and the resume are the
// first envelopes of every connection. Once the welcome has its number,
// and before anything goes out, recordStart records that the connection's
// numbers begin at it (a number the phone has seen vouches only for the
// envelopes of its own connection); a connection whose start cannot be
// recorded is given up before it carries anything, like one that failed.
// So is a connection that cannot number its welcome (no start is recorded
// for it), and one on
// which an envelope cannot be numbered (seq.mark cannot be written, or the
// numbers are used up): the job channel is down while it cannot number what
// it sends, and each dial tries again. channelProblem says why it is down.
//
// Guards: sendMu_ over numbering and queueing, then mu_ over the current
// connection and the Authorization value; connected_ and lastEventSeq_ are
// atomic; the worker's line guards itself. Nothing slow runs under
// sendMu_: no write is waited for, and the only file touched is the
// event-number mark, once in kSeqBlock numbers
// (nextSeq takes the counter's reservation lock, which the job store also
// takes under its own lock; the store is never called with sendMu_ held,
// nor the link with the store's lock held: sendMu_ comes before mu_ and
// before the reservation lock, the store's lock before the reservation
// lock). The hooks and seams are set before Run
// starts and never change. The bridge must outlive the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/resume_mark.h"
#include "bridge/jobs/worker_line.h"
#include "bridge/jobs/ws_client_transport.h"

namespace quillor {

class bridge;

/// What the link answers a submission that its worker's line cannot hold
/// now (a retryable "job.error").
inline constexpr std::string_view kLineFullMessage =
    "The bridge is busy with earlier messages: send the job again later";

/// The link's address for a phone base URL: "https://" becomes "wss://",
/// "http://" becomes "ws://", trailing "/" are dropped and "/mcp/v1/ws"
/// appended; "" for "".
std::string wsURLFor(std::string_view targetURL);

class WSClient {
 public:
  using TraceHook = std::function<void(std::string_view traceID, std::string_view direction,
                                       std::string_view type)>;

  /// `b` and `clock` must outlive the client; `lineBound`: what the
  /// worker's line holds (WorkerLine).
  explicit WSClient(bridge& b, Clock& clock = Clock::real(), size_t lineBound = kMaxUnhandledBytes);
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  /// Sets the Authorization value sent with the next dial.
  void UpdateAuth(std::string value);
  /// The connection loop, with the link's worker; returns once `ctx` has
  /// ended and the worker has stopped.
  void Run(const Context::Ptr& ctx);
  /// Numbers `env` (seqCounter, the current time) and writes it as one text
  /// frame; returns the number it went out with. Fails without a number
  /// between connections and when no number can be had, and with the number
  /// taken when the write fails.
  Result<int64_t> Send(JobEnvelope env);
  bool IsConnected() const { return connected_.load(); }
  /// The highest seq received from the phone since the process started.
  int64_t lastEventSeq() const { return lastEventSeq_.load(); }
  /// Envelopes read and not yet handled (in line for the worker, or being
  /// handled).
  size_t unhandled() const;
  /// The current address of the link ("" when the phone has none).
  std::string wsURL() const;
  /// Why the job channel cannot carry job messages now, when it cannot:
  /// its event numbers cannot be had (numberingProblem), or its last
  /// connection was given up because its start could not be recorded or its
  /// welcome not numbered (until a connection has been welcomed).
  std::optional<std::string> channelProblem() const;
  /// Job messages cannot be numbered (`why`): the current connection is
  /// given up, and the next dial tries again.
  void cannotNumber(const Error& why);

  // ---- Hooks and seams (set before Run starts) ---------------------------------

  /// Every envelope with a type, on the link's worker, with where it stood
  /// on its connection when it was read; the hook may keep or free what it
  /// is given (the payload may be a photo of many megabytes).
  std::function<void(JobEnvelope&&, const ReadStamp&)> onMessage;
  /// Opens a scope that the worker holds over a run of acknowledgements it
  /// hands on one after another, and lets go before any other envelope and
  /// once nothing more waits: a burst of acks then costs the store one sync.
  /// Called and let go on the worker. Default: none.
  std::function<std::shared_ptr<void>()> openAckRun;
  std::function<void()> onConnected;
  std::function<void()> onDisconnected;
  /// One trace line per envelope received ("in", written by the worker as
  /// it hands the envelope on, not by the reading task) and sent
  /// ("out"); none for a submission the worker's line refused, nor for the
  /// refusal (the worker counts those in the bridge log).
  TraceHook trace;
  /// Records that a connection begins: every envelope of an earlier one is
  /// numbered below `first`, every one of this one `first` or above (its
  /// welcome is numbered `first`). Called on the link's task once the
  /// welcome has its number, before it goes out; a failure gives the
  /// connection up. Default: none.
  std::function<Status(int64_t first)> recordStart;
  /// Re-probes the phone's addresses; default: the bridge's probeAndSelectURL.
  std::function<void(const Context::Ptr&)> reprobe;
  /// Dial options besides the Authorization value (read limit, CA file).
  WSDialOptions dialOptions;
  /// Dials a connection; default: WSConnection::dial.
  std::function<Result<std::shared_ptr<WSConnection>>(const Context::Ptr&, const std::string& url,
                                                      const WSDialOptions&)>
      dial;
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);

 private:
  /// One connection: dial, welcome, resume, read until it fails. Always
  /// returns an error. `quiet`: the dial itself is not logged.
  Error connectOnce(const Context::Ptr& ctx, const std::string& url, bool quiet, bool worker);
  /// Dials again and again; `worker`: the link's worker runs.
  void runLoop(const Context::Ptr& ctx, bool worker);
  /// Makes `conn` the current connection and queues the welcome (and the
  /// resume when `seen` > 0) as its first frames. Fails when the welcome
  /// cannot be numbered: the connection is then given up.
  Status start(const std::shared_ptr<WSConnection>& conn, int64_t seen);
  /// The connection was given up for `why`, a failure of this side.
  void noteGivenUp(const Error& why);
  /// Reads until the connection fails; the envelopes go to the worker, or
  /// to onMessage at once without one.
  Error readLoop(const Context::Ptr& ctx, WSConnection& conn, bool worker);
  void dispatch(JobEnvelope&& env, const ReadStamp& read);
  /// What the worker's line refused, read on `conn`: a submission is
  /// answered; anything else fails, and the connection is given up.
  Status refuse(WSConnection& conn, const JobEnvelope& env, size_t bytes);
  /// Numbers `env` and queues it on `conn`; sendMu_ held.
  Result<std::unique_ptr<WSConnection::PendingWrite>> queueLocked(WSConnection& conn,
                                                                  JobEnvelope& env);
  /// Waits for a queued envelope: its trace line on success.
  Status finishSend(WSConnection::PendingWrite& pending, const JobEnvelope& env);

  bridge& b_;
  Clock& clock_;

  std::mutex sendMu_;  // before mu_
  mutable std::mutex mu_;
  std::shared_ptr<WSConnection> conn_;  // guarded by mu_
  std::string authHeader_;              // guarded by mu_
  std::optional<std::string> givenUp_;  // guarded by mu_

  std::atomic<bool> connected_{false};
  std::atomic<int64_t> lastEventSeq_{0};
  // The current connection's first number and the highest number queued on
  // it; written with sendMu_ held, read by the reading task.
  std::atomic<int64_t> connFirst_{kNotSentKey};
  std::atomic<int64_t> highestQueued_{0};

  WorkerLine line_;
};

}  // namespace quillor
