// quillor-bridge: entry point and run modes.
//
// For now the program settles its mode and holds the singleton lock: a
// daemon (with an API port) runs until SIGINT or SIGTERM; a stdio server
// (no port, lock free) reads and discards standard input until it ends.
// An instance refused the lock exits with status 1.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "bridge/base/context.h"
#include "bridge/base/log.h"
#include "bridge/link/singleton.h"

namespace quillor {
namespace {

// The port of the daemon's local API that a proxy talks to when it has none.
constexpr int64_t kDefaultProxyPort = 8436;

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// SignalWatcher: a thread that waits with sigwait for the first of `signals`,
// logs it and cancels the root context. The signals must already be blocked
// in every thread. Later signals stay pending and have no effect.
class SignalWatcher {
 public:
  SignalWatcher(Context::Ptr root, const sigset_t& signals) : signals_(signals) {
    thread_ = std::thread([this, root = std::move(root)] {
      int sig = 0;
      if (::sigwait(&signals_, &sig) != 0 || stopping_.load()) return;
      QLOG("[link] Received signal {}, shutting down", signalName(sig));
      root->cancel();
    });
  }

  // Wakes the thread if it still waits (with a signal aimed at it alone) and
  // joins it.
  ~SignalWatcher() {
    stopping_.store(true);
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  sigset_t signals_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads and discards standard input until it ends, or until a line arrives
// after the root context was cancelled.
void drainStdin(const Context::Ptr& root) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      QLOG("[link] stdin scanner error: read stdin: {}", std::generic_category().message(errno));
      break;
    }
    if (n == 0) break;
    if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr && root->done()) {
      QLOG("[link] Context cancelled, exiting read loop");
      return;
    }
  }
  QLOG("[link] stdin closed, exiting");
}

int run(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by the signal watcher alone: block them
  // before any thread exists so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const int64_t port = parseAPIPort(argc, argv);
  setupLogFile();
  std::optional<ReleaseFunc> release = acquirePIDFile(port > 0);
  if (!release) {
    // A daemon that could not take the lock over has already said so.
    if (port <= 0) {
      QLOG("[link] Stdio proxy mode (daemon on port {}) is not available yet — exiting",
           kDefaultProxyPort);
    }
    return 1;
  }

  auto root = Context::withCancel(Context::background());
  {
    SignalWatcher watcher(root, stopSignals);
    if (port > 0) {
      QLOG("[link] Running as daemon (api-port={}) until SIGINT or SIGTERM", port);
      root->wait();
      QLOG("[link] Context cancelled, shutting down");
    } else {
      QLOG("[link] Running as stdio server (MCP not served yet), reading stdin until it closes");
      drainStdin(root);
    }
  }
  root->cancel();
  (*release)();
  return 0;
}

}  // namespace
}  // namespace quillor

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return quillor::run(argc, argv);
}
