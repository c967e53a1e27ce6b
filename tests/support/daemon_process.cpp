/*
 * Builds the spec that launches the daemon and owns its child process. start() spawns the child
 * with a callback that appends each standard-error line to stderr_ under mu_. log() and
 * waitLogged() read that buffer while the reader may still be appending. The destructor stops the
 * child.
 */
#include "tests/support/daemon_process.h"

#include <chrono>
#include <csignal>

#include "base/context.h"
#include "tests/support/eventually.h"

namespace quillor::testing {

ProcessSpec daemonSpec(const std::string& program, int apiPort, const std::string& home,
                       const std::string& phoneUrl) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = {"--api-port", std::to_string(apiPort)};
  // The environment is cut to PATH, and then HOME and QUILLOR_URL are added. The only arguments
  // are the API port flag and its value.
  spec.env = envFromCurrent({"PATH"});
  spec.env.push_back("HOME=" + home);
  spec.env.push_back("QUILLOR_URL=" + phoneUrl);
  return spec;
}

Result<std::unique_ptr<DaemonProcess>> DaemonProcess::start(const ProcessSpec& spec) {
  // new is used because the constructor is private, which rules out make_unique.
  std::unique_ptr<DaemonProcess> d(new DaemonProcess());
  ChildOptions opts;
  // The second argument of the callback is ignored.
  opts.onStderrLine = [p = d.get()](std::string_view line, bool) {
    std::lock_guard<std::mutex> g(p->mu_);
    p->stderr_.append(line).append("\n");
  };
  auto child = ChildProcess::start(Context::background(), spec, opts);
  if (!child) return std::unexpected(child.error());
  d->child_ = std::move(*child);
  d->child_->closeStdin();
  return d;
}

DaemonProcess::~DaemonProcess() {
  (void)child_->kill(SIGTERM);
  // The wait is bounded by a 10 s context, and SIGKILL with an unbounded wait follows only when
  // that wait fails.
  if (!child_->wait(Context::withTimeout(Context::background(), std::chrono::seconds(10)))) {
    (void)child_->kill(SIGKILL);
    child_->wait();
  }
}

bool DaemonProcess::waitLogged(std::string_view needle, std::chrono::milliseconds limit) const {
  // Polls logged(), which copies the whole log under mu_ on every look.
  return eventually([&] { return logged(needle); }, limit);
}

std::string DaemonProcess::log() const {
  std::lock_guard<std::mutex> g(mu_);
  return stderr_;
}

}  // namespace quillor::testing
