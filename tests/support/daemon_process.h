// DaemonProcess: a quillor-bridge daemon as the child of a test. It is
// started from a ProcessSpec with its standard input closed (so it runs on
// as a daemon) and its standard error collected line by line, on a thread
// of its own: a line may come in after what the test saw of the daemon
// (its API answering), so tests wait for it. The destructor ends it:
// SIGTERM, then SIGKILL when it has not ended within 10 s. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace quillor::testing {

/// What a daemon gets to come up (its API answering). It takes about a
/// second on an idle machine; the limit only keeps one that never comes up
/// from hanging the test.
inline constexpr std::chrono::seconds kDaemonStartLimit{120};

/// What starts the daemon at `program` with its API on `apiPort`, its home
/// at `home` and its phone at `phoneUrl`, and nothing else from the
/// environment but PATH. Tests add to its env what else they need.
ProcessSpec daemonSpec(const std::string& program, int apiPort, const std::string& home,
                       const std::string& phoneUrl);

class DaemonProcess {
 public:
  static Result<std::unique_ptr<DaemonProcess>> start(const ProcessSpec& spec);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return child_->pid(); }
  /// Everything it has written to standard error so far.
  std::string log() const;
  bool logged(std::string_view needle) const { return log().find(needle) != std::string::npos; }
  /// Waits until it has logged `needle`; false when it has not after the
  /// (generous) `limit`.
  bool waitLogged(std::string_view needle,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  DaemonProcess() = default;

  // Declared first: the child's reader may call into them until it is gone.
  mutable std::mutex mu_;
  std::string stderr_;  // guarded by mu_
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace quillor::testing
