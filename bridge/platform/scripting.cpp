#include "bridge/platform/scripting.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/process.h"

namespace quillor {
namespace {

std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const std::string& kv : env) {
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 &&
        kv[name.size()] == '=') {
      found = kv.substr(name.size() + 1);  // the last entry wins, as for the child
    }
  }
  return found;
}

// The run's failure with stderr appended; its cause keeps the deadline or
// cancellation kind.
Status exitStatus(const ProcessResult& res) {
  auto st = checkExit(res);
  if (st) return {};
  return std::unexpected(Error::wrapping(st.error(), failureText(res)));
}

}  // namespace

SystemScripting::SystemScripting(std::vector<std::string> env) : env_(std::move(env)) {}

Result<std::vector<std::string>> SystemScripting::clipboardCommand() const {
  auto found = [this](const char* name) { return lookPath(name, env_).has_value(); };
  if (found("pbcopy")) return std::vector<std::string>{"pbcopy"};
  const bool wayland = !envValue(env_, "WAYLAND_DISPLAY").value_or("").empty();
  const std::vector<std::string> wl = {"wl-copy"};
  const std::vector<std::string> x = {"xclip", "-selection", "clipboard"};
  for (const auto& cmd : wayland ? std::vector{wl, x} : std::vector{x, wl}) {
    if (found(cmd.front().c_str())) return cmd;
  }
  return fail(std::string(kNoClipboardMessage));
}

Status SystemScripting::copyToClipboard(const Context::Ptr& ctx, const std::string& text) {
  auto cmd = clipboardCommand();
  if (!cmd) return fail(cmd.error());
  ProcessSpec spec;
  spec.program = cmd->front();
  spec.args.assign(cmd->begin() + 1, cmd->end());
  spec.env = env_;
  spec.stdinText = text;
  RunOptions opts;
  if (spec.program != "pbcopy") {
    // wl-copy and xclip leave a process behind that serves the selection
    // until another program takes it: it must survive the run, and its
    // inherited pipes must not hold the call.
    opts.killGroupOnExit = false;
    opts.pipeGrace = std::chrono::milliseconds(200);
  }
  auto res = runProcess(ctx, spec, opts);
  if (!res) return fail(res.error());
  return exitStatus(*res);
}

Status SystemScripting::runAppleScript(const Context::Ptr& ctx, const std::string& script,
                                       std::string& output) {
  output.clear();
  if (!lookPath("osascript", env_)) return fail(std::string(kNoAppleScriptMessage));
  ProcessSpec spec;
  spec.program = "osascript";
  spec.args = {"-e", script};
  spec.env = env_;
  auto res = runProcess(ctx, spec);
  if (!res) return fail(res.error());
  output = res->out + res->err;
  return exitStatus(*res);
}

std::shared_ptr<DesktopScripting> systemScripting() {
  return std::make_shared<SystemScripting>(currentEnvironment());
}

}  // namespace quillor
