// WSConnection: one client WebSocket connection (ws:// or wss://) over
// Boost.Beast, for the job link to the phone.
//
// The connection owns an io_context and the one thread that runs it; every
// operation on the stream happens on that thread, so reads, writes, the
// stream's own control frames and closing never touch the stream at the same
// time. Callers on any thread block on their operation's completion:
//   - read: one whole message (text or binary), until it arrives, the
//     connection fails, or the caller's Context ends (which closes the
//     connection). The message is read straight into the string returned,
//     allocated once at its size when it comes in one frame (or into the
//     memory of a spent message the caller gave back, reuse), and the
//     connection keeps no buffer of it;
//   - write: one whole text message. Writes from several threads are queued
//     and go out one after another, each frame whole, in the order their
//     queueWrite calls returned. A write that does not finish within its
//     deadline closes the connection (a half-written frame leaves nothing
//     usable behind) and fails. queueWrite queues a message and returns at
//     once; waiting for it is a step of its own, so that a caller can queue
//     under a lock of its own and wait without it.
// A message above the read limit makes the read fail and ends the connection,
// and so does a peer that sends nothing, not even the answer to a ping, for
// the idle timeout.
// Thread-safe; the destructor closes the connection and joins its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quillor {

/// The phone refused the handshake's authorisation (HTTP 401 or 403): the
/// kind of such a dial failure.
inline constexpr ErrorKind kWSAuthRefused{"authorisation refused"};
/// The peer sent nothing, not even the answer to a ping, for the idle
/// timeout: the kind of such a read failure.
inline constexpr ErrorKind kWSPeerSilent{"peer silent"};

struct WSDialOptions {
  /// Value of the "Authorization" request header; empty sends none.
  std::string authorization;
  /// Largest incoming message. A job submission carries a whole image as
  /// base64, so the bound must fit the largest picture the phone sends.
  size_t readLimit = 16 * 1024 * 1024;
  /// wss only: a PEM file of trusted certificates instead of the system's.
  std::string caFile;
  /// A peer that sends nothing for this long is given up: the connection
  /// sends a WebSocket ping when half of it has passed, which any peer that
  /// runs answers, and fails when nothing has come by its end (a phone that
  /// froze, or whose network went away without a word, keeps its TCP
  /// connection open for hours).
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(20);
};

class WSConnection {
 public:
  /// Dials `url` (ws:// or wss://) and completes the WebSocket handshake.
  /// The dial ends early when `ctx` ends. Failures: the URL's parse error,
  /// or the first failing step ("dial tcp <addr>: ...", "tls handshake:
  /// ...", "bad handshake (HTTP 403)", ...); a 401 or 403 answer to the
  /// handshake is of kind kWSAuthRefused.
  static Result<std::unique_ptr<WSConnection>> dial(const Context::Ptr& ctx, const std::string& url,
                                                    const WSDialOptions& opts);

  virtual ~WSConnection() = default;
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  /// Reads one message. Called by one thread at a time.
  virtual Result<std::string> read(const Context::Ptr& ctx) = 0;
  /// A queued message on its way out.
  class PendingWrite {
   public:
    virtual ~PendingWrite() = default;
    /// Waits until the message is written or has failed. When `timeout`
    /// passes first, the connection is closed and the write fails.
    virtual Status wait(std::chrono::steady_clock::duration timeout) = 0;
  };
  /// Queues `text` as one text message behind every message queued before
  /// and returns without waiting.
  virtual std::unique_ptr<PendingWrite> queueWrite(std::string text) = 0;
  /// Writes `text` as one text message within `timeout`.
  Status write(std::string text, std::chrono::steady_clock::duration timeout) {
    return queueWrite(std::move(text))->wait(timeout);
  }
  /// Takes back the text of a message the caller is done with, so that a
  /// later large message can be read into its memory, already in place,
  /// instead of fresh memory. The connection keeps at most one such text,
  /// while it lasts. Default: dropped.
  virtual void reuse(std::string text) { (void)text; }
  /// Closes the connection; pending reads and writes fail. Idempotent.
  virtual void close() = 0;

 protected:
  WSConnection() = default;
};

}  // namespace quillor
