// Xvfb: a virtual X display of a test's own, for every test that draws or
// captures the screen.
//
// Start: Xvfb picks a free display number itself (-displayfd) and writes it
// to its stdout once it takes clients; start() waits for that line, bounded
// only by a generous safety limit, so no guess at the machine's speed is
// involved. A missing Xvfb, or one that fails, is an error with the reason
// (Xvfb's last stderr lines); there is no fallback to another platform.
//
// Concurrent starts: the server listens on an abstract socket only (no TCP,
// no socket file in /tmp/.X11-unix and, with -displayfd, no lock file), and
// binding an abstract address is atomic, so servers started at the same time
// in one network namespace each get a number of their own, and a killed
// server leaves nothing behind. Abstract sockets belong to a network
// namespace: clients must run in the server's. Servers in different
// namespaces can get the same number, and then share the file Xvfb compiles
// its keymap into (named after the number); one that loses that race ends
// before it reports a display, and start() tries again.
//
// Stop: the destructor sends SIGTERM and waits for the server (SIGKILL after
// a grace period). The server also gets SIGTERM when the thread that started
// it ends (PR_SET_PDEATHSIG, set by setpriv), so a test that crashes or is
// killed leaves no server behind; start it from the test's main thread (or
// another thread that outlives it). -noreset: the server keeps its state
// when its last client goes (a drawing stays for a capture), and never
// compiles its keymap again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace quillor::testing {

/// Xvfb (or setpriv, which starts it) is not installed.
inline constexpr ErrorKind kXvfbNotInstalled{"Xvfb not installed"};

/// How to start Xvfb.
struct XvfbOptions {
  /// Screen 0 as WIDTHxHEIGHTxDEPTH.
  std::string screen = "1024x768x24";
  /// Safety limit of one start; a loaded machine stays far below it.
  std::chrono::seconds startLimit{120};
};

class Xvfb {
 public:
  /// Starts a server and waits until it takes clients. A missing program
  /// is(kXvfbNotInstalled).
  static Result<std::unique_ptr<Xvfb>> start(const XvfbOptions& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  /// ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return child_->pid(); }
  /// Waits until the server has ended (by itself or by a signal); the
  /// context's error when it ends first.
  Result<ProcessExit> wait(const Context::Ptr& ctx) { return child_->wait(ctx); }

 private:
  Xvfb() = default;
  std::unique_ptr<ChildProcess> child_;
  std::string display_;
};

/// For the main() of a test program whose tests draw: unless gtest is only
/// asked to list the tests (--gtest_list_tests, as test discovery does),
/// starts the program's own display and points DISPLAY at it (XAUTHORITY is
/// dropped; the server asks for none). Null when only listing.
Result<std::unique_ptr<Xvfb>> startProgramDisplay(int argc, char** argv,
                                                  const XvfbOptions& options = {});

}  // namespace quillor::testing
