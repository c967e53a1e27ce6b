/*
 * Launches Xvfb through setpriv so the server gets SIGTERM when the starting thread ends, and
 * reads the display number it writes on stdout. Starts that end early are retried, and each
 * failure is recorded with the server's last stderr lines. A StderrTail shared with the child's
 * stderr callback keeps those lines under a mutex. stop() ends a server with SIGTERM, then
 * SIGKILL. startProgramDisplay wraps start() for a test main() and exports DISPLAY.
 */
#include "tests/support/xvfb.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

namespace quillor::testing {
namespace {

using namespace std::chrono_literals;

// Starts that end before they report a display (a lost race for the keymap
// file) are tried again this often.
constexpr int kAttempts = 5;
// At most this many stderr lines are kept; older ones are dropped from the front.
constexpr size_t kStderrLines = 20;

// The last lines Xvfb wrote to stderr, for the failure text.
class StderrTail {
 public:
  void add(std::string_view line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
    if (lines_.size() > kStderrLines) lines_.pop_front();
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const std::string& l : lines_) {
      // Empty lines are skipped, so lines "a", "", "b" give "a | b".
      if (l.empty()) continue;
      out += out.empty() ? "" : " | ";
      out += l;
    }
    return out.empty() ? "(no stderr)" : out;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// SIGTERM so that the server cleans up after itself; SIGKILL when it lingers.
void stop(ChildProcess& child) {
  if (!child.kill(SIGTERM)) return;
  if (!child.wait(Context::withTimeout(Context::background(), 30s))) {
    (void)child.kill(SIGKILL);
    child.wait();
  }
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::start(const XvfbOptions& options) {
  const std::vector<std::string> env = envFromCurrent({"PATH"});
  auto xvfb = lookPath("Xvfb", env);
  if (!xvfb) {
    return std::unexpected(
        Error("Xvfb is not installed (apt-get install xvfb)", &kXvfbNotInstalled));
  }
  auto setpriv = lookPath("setpriv", env);
  if (!setpriv) {
    return std::unexpected(
        Error("setpriv is not installed (apt-get install util-linux)", &kXvfbNotInstalled));
  }

  ProcessSpec spec;
  spec.program = *setpriv;
  // -displayfd 1 makes Xvfb choose the display and write its number to stdout; the two -nolisten
  // options leave only the abstract socket.
  spec.args = {"--pdeathsig", "TERM",      "--",   *xvfb,      "-displayfd", "1", "-nolisten",
               "tcp",         "-nolisten", "unix", "-noreset", "-screen",    "0", options.screen};
  spec.env = env;
  // One deadline covers every attempt, so retries share options.startLimit rather than each
  // getting a fresh one.
  const auto deadline = Context::withTimeout(Context::background(), options.startLimit);
  std::string failures;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A fresh tail per attempt, shared with the callback so it stays alive as long as the child's
    // stderr handler.
    auto tail = std::make_shared<StderrTail>();
    ChildOptions childOptions;
    childOptions.onStderrLine = [tail](std::string_view line, bool) { tail->add(line); };
    auto child = ChildProcess::start(Context::background(), spec, childOptions);
    if (!child) return failWrap(child.error(), "start Xvfb");
    auto line = (*child)->readLine(deadline, 64);
    if (line && allDigits(*line)) {
      std::unique_ptr<Xvfb> x(new Xvfb());
      x->child_ = std::move(*child);
      x->display_ = ":" + *line;
      return x;
    }
    stop(**child);
    const ProcessExit exit = (*child)->wait();
    child->reset();  // joins the stderr drain, so the tail is complete
    // No line and an expired deadline means the server hung rather than ended, so it is not
    // retried.
    if (!line && deadline->done()) {
      return failf("Xvfb reported no display within {} s: {}", options.startLimit.count(),
                   tail->text());
    }
    // It ended (or wrote something else): what it said, then another try.
    failures += fmt::format("{}attempt {}: {}: {}", failures.empty() ? "" : "; ", attempt,
                            line ? "unexpected output " + *line : exitText(exit), tail->text());
  }
  return failf("Xvfb did not start: {}", failures);
}

Xvfb::~Xvfb() { stop(*child_); }

Result<std::unique_ptr<Xvfb>> startProgramDisplay(int argc, char** argv,
                                                  const XvfbOptions& options) {
  // Index 0 is the program name; starts_with also matches an argument that carries more after the
  // flag name.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) {
      return std::unique_ptr<Xvfb>();
    }
  }
  auto xvfb = Xvfb::start(options);
  if (!xvfb) return xvfb;
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  ::unsetenv("XAUTHORITY");
  return xvfb;
}

}  // namespace quillor::testing
