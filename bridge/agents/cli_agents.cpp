#include "bridge/agents/cli_agents.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text_format.h"
#include "bridge/agents/agent_config.h"
#include "bridge/agents/backend_factory.h"
#include "bridge/agents/phone_calls.h"
#include "bridge/agents/replies.h"
#include "common/paths.h"

namespace quillor {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kServerName = "quillor";

std::string ownEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Appends NAME=value when the value is not empty.
void addEnv(std::vector<std::string>& env, std::string_view name, const std::string& value) {
  if (!value.empty()) env.push_back(fmt::format("{}={}", name, value));
}

// One-shot input: the system text, a blank line and the prompt.
std::string syncInput(const std::string& prompt, const std::string& system) {
  return system.empty() ? prompt : system + "\n\n" + prompt;
}

// A text passed as a tool's argument must not read as one of its options.
std::string asArgument(std::string text) {
  if (!text.empty() && text.front() == '-') text.insert(text.begin(), ' ');
  return text;
}

Result<std::string> homeOrFail() {
  auto home = homeDir();
  if (!home) return fail(Error("$HOME is not defined").wrap("get home dir"));
  return *home;
}

// The phone's task deadline and the stderr cap.
RunOptions runOptions(std::optional<Context::Duration> timeout) {
  RunOptions o;
  o.timeout = timeout;
  o.maxStderrBytes = kMaxCLIStderrBytes;
  return o;
}

void reportTaskFailure(const Context::Ptr& ctx, bridge& b, std::string_view tag,
                       const std::string& taskID, const std::string& message) {
  json::object args;
  args["task_id"] = taskID;
  args["status"] = "failed";
  args["error"] = message;
  auto r = callPhoneTool(ctx, b, "control.task_update", args);
  if (!r) QLOG("{} Failed to report failure: {}", tag, r.error());
}

// What a command-line agent's phone task needs besides its child.
struct TaskShape {
  std::string_view tag;          // "[agent:cli]"
  std::string_view failureName;  // "Claude CLI"
};

// Runs a phone task's child and returns its stdout. A failure is logged and
// reported to the phone, and returned as it came.
Result<std::string> runTaskChild(const Context::Ptr& ctx, bridge& b, const TaskShape& shape,
                                 const std::string& taskID, const ProcessSpec& spec,
                                 Context::Duration timeout) {
  auto res = runProcess(ctx, spec, runOptions(timeout));
  std::optional<Error> err;
  if (!res) {
    err = res.error();
  } else if (auto st = checkExit(*res); !st) {
    QLOG("{} CLI stderr: {}", shape.tag, res->err);
    err = st.error();
  }
  if (!err) return std::move(res->out);
  QLOG("{} CLI failed: {}", shape.tag, *err);
  reportTaskFailure(ctx, b, shape.tag, taskID,
                    fmt::format("{} failed: {}", shape.failureName, *err));
  return fail(*err);
}

// The output decoded as a JSON object with text members; none when it is
// not one (a member of another type counts as not decoding).
std::optional<json::object> decodeAnswer(std::string_view out,
                                         std::initializer_list<std::string_view> members) {
  auto v = parseJson(out);
  if (!v) return std::nullopt;
  JsonDecoder d(*v);
  std::string ignored;
  for (std::string_view m : members) d.field(m, ignored);
  if (!d.ok()) return std::nullopt;
  return d.get() ? *d.get() : json::object();
}

std::string member(const json::object& obj, std::string_view key) {
  std::string s;
  (void)getField(obj, key, s);
  return s;
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Serialises the read-modify-write of the Gemini settings among this
// process's tasks.
std::mutex& geminiSettingsMu() {
  static std::mutex* mu = new std::mutex();  // never destroyed
  return *mu;
}

// Where a write to `path` should go: the target of a symlink, so that a
// settings file kept elsewhere (dotfiles) stays where it is.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::canonical(path, ec);
    if (!ec) return target.string();
  }
  return path;
}

// Keeps a copy of `content` beside `path` as "<path>.bak-<UTC time>" (mode
// 0600: the file may hold keys) and returns the copy's path.
Result<std::string> backUp(const std::string& path, std::string_view content,
                           std::chrono::system_clock::time_point now) {
  const std::string base = fmt::format("{}.bak-{}", path, utcStamp(now));
  std::string name = base;
  struct stat st;
  for (int i = 1; ::lstat(name.c_str(), &st) == 0; ++i) name = fmt::format("{}-{}", base, i);
  if (auto w = writeFileAtomic(name, content, 0600); !w) return fail(w.error());
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

Result<std::string> runSyncChild(const Context::Ptr& ctx, std::string_view name,
                                 const ProcessSpec& spec,
                                 std::optional<Context::Duration> timeout) {
  auto res = runProcess(ctx, spec, runOptions(timeout));
  if (!res) {
    return std::unexpected(
        Error::wrapping(res.error(), fmt::format("{} failed: {}", name, res.error())));
  }
  if (auto st = checkExit(*res); !st) {
    return std::unexpected(Error::wrapping(
        st.error(),
        fmt::format("{} failed (stderr: {}): {}", name, trimSpace(res->err), st.error())));
  }
  return std::move(res->out);
}

Result<std::string> writePrivateTempFile(std::string pathTemplate, int suffixLength,
                                         std::string_view content) {
  // mkstemps creates the file with mode 0600 under a name nobody else has.
  UniqueFd fd(::mkstemps(pathTemplate.data(), suffixLength));
  if (!fd) return failf("open {}: {}", pathTemplate, errnoText(errno));
  Status st = FileOps::real().writeAll(fd.get(), content);
  if (st) st = FileOps::real().close(fd.release());
  if (!st) {
    ::unlink(pathTemplate.c_str());
    return failWrap(st.error(), fmt::format("write {}", pathTemplate));
  }
  return pathTemplate;
}

std::string cutForLog(std::string_view text) {
  if (text.size() <= 100) return std::string(text);
  return std::string(text.substr(0, 100)) + "...";
}

Result<std::string> executablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("readlink /proc/self/exe: {}", errnoText(ec.value()));
  return exe.string();
}

json::object agentServerEntry(const std::string& command, const std::string& url,
                              const std::string& apiKey) {
  json::object env;
  if (!apiKey.empty()) env["QUILLOR_API_KEY"] = apiKey;
  env["QUILLOR_URL"] = url;
  json::object entry;
  entry["args"] = json::array{"--agent-mode"};
  entry["command"] = command;
  entry["env"] = std::move(env);
  return entry;
}

json::object geminiServerEntry(const std::string& command, const std::string& url,
                               const std::string& apiKey) {
  json::object entry = agentServerEntry(command, url, apiKey);
  entry["trust"] = true;
  return entry;
}

std::string encodeSettings(const json::value& doc) {
  JsonOptions opts;
  opts.sortKeys = true;
  opts.indent = "  ";
  return toJson(doc, opts);
}

GeminiSettingsMerge mergeGeminiSettings(std::string_view existing, const json::object& entry) {
  GeminiSettingsMerge out;
  json::object doc;
  auto parsed = parseJson(existing);
  if (parsed && parsed->is_object()) {
    doc = std::move(parsed->get_object());
  } else {
    out.replaced = !trimSpace(existing).empty();
  }
  json::object servers;
  if (auto it = doc.find("mcpServers"); it != doc.end() && it->value().is_object()) {
    servers = std::move(it->value().get_object());
  }
  servers[kServerName] = entry;
  doc["mcpServers"] = std::move(servers);
  out.content = encodeSettings(doc);
  return out;
}

CLIAnswer parseClaudeOutput(std::string_view out) {
  if (auto obj = decodeAnswer(out, {"type", "result"})) return {member(*obj, "result"), true};
  return {std::string(out), false};
}

CLIAnswer parseGeminiOutput(std::string_view out) {
  if (auto obj = decodeAnswer(out, {"response", "result"})) {
    std::string text = member(*obj, "response");
    if (text.empty()) text = member(*obj, "result");
    return {std::move(text), true};
  }
  return {std::string(trimSpace(out)), false};
}

// ---------------------------------------------------------------------------
// CLIAgent

CLIAgent::CLIAgent(bridge& b, std::string cliPath, std::string model, std::string chatModel,
                   std::string buildModel)
    : b(b),
      cliPath(std::move(cliPath)),
      model(std::move(model)),
      chatModel(std::move(chatModel)),
      buildModel(std::move(buildModel)) {}

std::string CLIAgent::modelFor(Use use) const {
  const std::string& specific = use == Use::kTask ? buildModel : chatModel;
  return specific.empty() ? model : specific;
}

Result<std::string> CLIAgent::writeMCPConfig() const {
  auto home = homeOrFail();
  if (!home) return fail(home.error());
  const std::string dir = *home + "/.config/quillor";
  if (auto st = ensureDir(dir, 0755); !st) return failWrap(st.error(), "create config dir");
  auto exe = executablePath();
  if (!exe) return failWrap(exe.error(), "get executable path");

  json::object servers;
  servers[kServerName] = agentServerEntry(*exe, b.targetURL(), b.apiKey);
  json::object doc;
  doc["mcpServers"] = std::move(servers);
  const std::string content = encodeSettings(doc);

  auto path = writePrivateTempFile(dir + "/agent_mcp_config-XXXXXX.json", 5, content);
  if (!path) return failWrap(path.error(), "write config");
  QLOG("[agent:cli] Wrote MCP config to {}", *path);
  return *path;
}

void CLIAgent::reportFailure(const Context::Ptr& ctx, const std::string& taskID,
                             const std::string& message) const {
  reportTaskFailure(ctx, b, "[agent:cli]", taskID, message);
}

Status CLIAgent::HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                               const std::string& text) {
  QLOG("[agent:cli] Handling task {}: {}", taskID, cutForLog(text));
  auto configPath = writeMCPConfig();
  if (!configPath) {
    QLOG("[agent:cli] Failed to write MCP config: {}", configPath.error());
    return fail(configPath.error());
  }
  // The configuration holds the phone's key: it lives only as long as the task.
  struct RemoveFile {
    std::string path;
    ~RemoveFile() { ::unlink(path.c_str()); }
  } removeConfig{*configPath};

  const std::string prompt = fmt::format(
      "The phone user just sent this request (task_id={}):\n\n{}\n\nPlease handle this request "
      "using the available QUILLOR tools. Start by acknowledging what they want, then use tools "
      "to build/deploy it. Send progress updates via control_task_progress and your final "
      "response via control_chat_reply with task_id={}.",
      taskID, text, taskID);

  ProcessSpec spec;
  spec.program = cliPath;
  spec.args = {"-p",   "--mcp-config",   *configPath,      "--output-format",
               "json", "--allowedTools", "mcp__quillor__*"};
  const std::string m = modelFor(Use::kTask);
  if (!m.empty()) {
    spec.args.push_back("--model");
    spec.args.push_back(m);
  }
  spec.env = safeEnv();
  spec.env.push_back("QUILLOR_URL=" + b.targetURL());
  addEnv(spec.env, "QUILLOR_API_KEY", b.apiKey);
  addEnv(spec.env, "ANTHROPIC_API_KEY", ownEnv("ANTHROPIC_API_KEY"));
  spec.stdinText = prompt;

  if (m.empty()) {
    QLOG("[agent:cli] Spawning: {} -p --mcp-config {}", cliPath, *configPath);
  } else {
    QLOG("[agent:cli] Spawning: {} -p --mcp-config {} --model {}", cliPath, *configPath, m);
  }
  auto out = runTaskChild(ctx, b, {"[agent:cli]", "Claude CLI"}, taskID, spec, timeouts.task);
  if (!out) return fail(out.error());

  CLIAnswer answer = parseClaudeOutput(*out);
  if (!answer.text.empty()) sendChatReply(ctx, b, taskID, answer.text);
  if (answer.decoded) {
    QLOG("[agent:cli] Task {} completed", taskID);
  } else {
    QLOG("[agent:cli] Task {} completed (plain text response)", taskID);
  }
  return {};
}

Result<std::string> CLIAgent::HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                         const std::string& system) {
  ProcessSpec spec;
  spec.program = cliPath;
  spec.args = {"-p", "--output-format", "json"};
  const std::string m = modelFor(Use::kSync);
  if (!m.empty()) {
    spec.args.push_back("--model");
    spec.args.push_back(m);
  }
  spec.env = safeEnv();
  addEnv(spec.env, "ANTHROPIC_API_KEY", ownEnv("ANTHROPIC_API_KEY"));
  spec.stdinText = syncInput(prompt, system);
  // The caller's deadline bounds the call; a caller without one gets ours,
  // so that a hung tool cannot hold it forever.
  std::optional<Context::Duration> timeout;
  if (!ctx->deadline()) timeout = timeouts.syncFallback;
  auto out = runSyncChild(ctx, "CLI", spec, timeout);
  if (!out) return fail(out.error());
  CLIAnswer answer = parseClaudeOutput(*out);
  return answer.decoded ? answer.text : std::string(trimSpace(answer.text));
}

// ---------------------------------------------------------------------------
// CodexAgent

CodexAgent::CodexAgent(bridge& b, std::string cliPath, std::string openAIKey)
    : b(b), cliPath(std::move(cliPath)), openAIKey(std::move(openAIKey)) {}

void CodexAgent::reportFailure(const Context::Ptr& ctx, const std::string& taskID,
                               const std::string& message) const {
  reportTaskFailure(ctx, b, "[agent:codex]", taskID, message);
}

Status CodexAgent::HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                                 const std::string& text) {
  QLOG("[agent:codex] Handling task {}: {}", taskID, cutForLog(text));
  const std::string prompt = fmt::format(
      "The user sent this request (task_id={}):\n\n{}\n\nHandle this request. Provide a clear, "
      "complete response.",
      taskID, text);
  ProcessSpec spec;
  spec.program = cliPath;
  // What "--full-auto" meant before the client dropped it: commands run in a
  // sandbox that may write the working folder, never asking (exec mode
  // cannot ask).
  spec.args = {"exec", "--sandbox", "workspace-write", "--skip-git-repo-check", prompt};
  spec.env = safeEnv();
  addEnv(spec.env, "OPENAI_API_KEY", openAIKey);

  QLOG("[agent:codex] Spawning: {} exec --sandbox workspace-write --skip-git-repo-check ...",
       cliPath);
  auto out = runTaskChild(ctx, b, {"[agent:codex]", "Codex CLI"}, taskID, spec, timeouts.task);
  if (!out) return fail(out.error());
  const std::string answer(trimSpace(*out));
  if (!answer.empty()) sendChatReply(ctx, b, taskID, answer);
  QLOG("[agent:codex] Task {} completed", taskID);
  return {};
}

Result<std::string> CodexAgent::HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                           const std::string& system) {
  ProcessSpec spec;
  spec.program = cliPath;
  spec.args = {"exec", "--skip-git-repo-check", asArgument(syncInput(prompt, system))};
  spec.env = safeEnv();
  addEnv(spec.env, "OPENAI_API_KEY", openAIKey);
  auto out = runSyncChild(ctx, "codex", spec, timeouts.sync);
  if (!out) return fail(out.error());
  return std::string(trimSpace(*out));
}

// ---------------------------------------------------------------------------
// GeminiAgent

GeminiAgent::GeminiAgent(bridge& b, std::string cliPath, std::string geminiKey)
    : b(b), cliPath(std::move(cliPath)), geminiKey(std::move(geminiKey)) {}

Result<std::string> GeminiAgent::writeMCPConfig() const {
  auto home = homeOrFail();
  if (!home) return fail(home.error());
  const std::string dir = *home + "/.gemini";
  if (auto st = ensureDir(dir, 0755); !st) return failWrap(st.error(), "create config dir");
  auto exe = executablePath();
  if (!exe) return failWrap(exe.error(), "get executable path");
  const json::object entry = geminiServerEntry(*exe, b.targetURL(), b.apiKey);
  const std::string path = dir + "/settings.json";

  std::lock_guard<std::mutex> lock(geminiSettingsMu());
  const std::string target = writeTarget(path);
  std::string existing;
  if (auto r = readFile(target, kMaxGeminiSettingsBytes)) {
    existing = std::move(*r);
  } else if (!r.error().is(kNotFound)) {
    // Never replace a file we could not read: it is the user's.
    return failWrap(r.error(), "read settings");
  }
  GeminiSettingsMerge merged = mergeGeminiSettings(existing, entry);
  if (merged.replaced) {
    auto copy = backUp(target, existing, b.clock.wallNow());
    if (!copy) return failWrap(copy.error(), "back up settings");
    QLOG("[agent:gemini] Settings were not a JSON object; kept a copy at {}", *copy);
  }
  // Written with mode 0600 from the start: the entry holds the phone's key.
  if (auto st = writeFileAtomic(target, merged.content, 0600); !st) {
    return failWrap(st.error(), "write settings");
  }
  QLOG("[agent:gemini] Wrote MCP settings to {}", path);
  return path;
}

void GeminiAgent::reportFailure(const Context::Ptr& ctx, const std::string& taskID,
                                const std::string& message) const {
  reportTaskFailure(ctx, b, "[agent:gemini]", taskID, message);
}

Status GeminiAgent::HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                                  const std::string& text) {
  QLOG("[agent:gemini] Handling task {}: {}", taskID, cutForLog(text));
  auto settingsPath = writeMCPConfig();
  if (!settingsPath) {
    QLOG("[agent:gemini] Failed to write MCP config: {}", settingsPath.error());
    return fail(settingsPath.error());
  }
  const std::string prompt = fmt::format(
      "The phone user just sent this request (task_id={}):\n\n{}\n\nPlease handle this request "
      "using the available QUILLOR tools. Start by acknowledging what they want, then use tools "
      "to accomplish it. Send progress updates via control_task_progress and your final "
      "response via control_chat_reply with task_id={}.",
      taskID, text, taskID);

  ProcessSpec spec;
  spec.program = cliPath;
  // Run headless, the client refuses to start in a folder the user has not
  // trusted in its interactive mode.
  spec.args = {"-p", prompt, "--output-format", "json", "--yolo", "--skip-trust"};
  spec.env = safeEnv();
  spec.env.push_back("QUILLOR_URL=" + b.targetURL());
  addEnv(spec.env, "QUILLOR_API_KEY", b.apiKey);
  addEnv(spec.env, "GEMINI_API_KEY", geminiKey);
  addEnv(spec.env, "GOOGLE_API_KEY", ownEnv("GOOGLE_API_KEY"));

  QLOG("[agent:gemini] Spawning: {} -p ... --output-format json --yolo --skip-trust (mcp={})",
       cliPath, *settingsPath);
  auto out = runTaskChild(ctx, b, {"[agent:gemini]", "Gemini CLI"}, taskID, spec, timeouts.task);
  if (!out) return fail(out.error());

  CLIAnswer answer = parseGeminiOutput(*out);
  if (!answer.text.empty()) sendChatReply(ctx, b, taskID, answer.text);
  if (answer.decoded) {
    QLOG("[agent:gemini] Task {} completed", taskID);
  } else {
    QLOG("[agent:gemini] Task {} completed (plain text response)", taskID);
  }
  return {};
}

Result<std::string> GeminiAgent::HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                            const std::string& system) {
  ProcessSpec spec;
  spec.program = cliPath;
  spec.args = {"-p", asArgument(syncInput(prompt, system)), "--output-format", "json",
               "--skip-trust"};
  spec.env = safeEnv();
  addEnv(spec.env, "GEMINI_API_KEY", geminiKey);
  addEnv(spec.env, "GOOGLE_API_KEY", ownEnv("GOOGLE_API_KEY"));
  auto out = runSyncChild(ctx, "gemini", spec, timeouts.sync);
  if (!out) return fail(out.error());
  return parseGeminiOutput(*out).text;
}

// ---------------------------------------------------------------------------
// AppleScriptAgent

AppleScriptAgent::AppleScriptAgent(bridge& b, std::shared_ptr<DesktopScripting> scripting)
    : b(b), scripting(std::move(scripting)) {}

std::string AppleScriptAgent::promptFor(const std::string& taskID, const std::string& text) {
  std::string prompt = fmt::format(
      "The phone user sent this request (task_id={}): {} -- Handle it using QUILLOR tools. "
      "Reply via control_chat_reply with task_id={}.",
      taskID, text, taskID);
  for (char& c : prompt) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return prompt;
}

std::string AppleScriptAgent::pasteScript() {
  return "tell application \"Claude\" to activate\n"
         "delay 1\n"
         "tell application \"System Events\"\n"
         "\ttell process \"Claude\"\n"
         "\t\tset frontmost to true\n"
         "\t\tkeystroke \"v\" using command down\n"
         "\t\tdelay 0.3\n"
         "\t\tkeystroke return\n"
         "\tend tell\n"
         "end tell";
}

Status AppleScriptAgent::HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                                       const std::string& text) {
  QLOG("[agent:applescript] Handling task {}: {}", taskID, cutForLog(text));
  Context::Ptr run = Context::withTimeout(ctx, timeouts.appleScript);
  if (auto st = scripting->copyToClipboard(run, promptFor(taskID, text)); !st) {
    return failWrap(st.error(), "pbcopy failed");
  }
  std::string output;
  if (auto st = scripting->runAppleScript(run, pasteScript(), output); !st) {
    QLOG("[agent:applescript] Failed: {} (output: {})", st.error(), output);
    return failWrap(st.error(), "AppleScript failed");
  }
  QLOG("[agent:applescript] Sent prompt to Claude Desktop for task {}", taskID);
  return {};
}

Result<std::string> AppleScriptAgent::HandleSync(const Context::Ptr&, const std::string&,
                                                 const std::string&) {
  return fail("sync calls not supported for AppleScript backend");
}

// ---------------------------------------------------------------------------
// Registration

void registerCliBackends(std::shared_ptr<DesktopScripting> scripting) {
  registerBackendBuilder("claude-cli", [](bridge& b, const AgentConfig& cfg) {
    return Result<std::shared_ptr<AgentBackend>>(
        std::make_shared<CLIAgent>(b, cfg.ClaudeCLIPath, cfg.Model, cfg.ChatModel, cfg.BuildModel));
  });
  registerBackendBuilder("codex", [](bridge& b, const AgentConfig& cfg) {
    return Result<std::shared_ptr<AgentBackend>>(
        std::make_shared<CodexAgent>(b, cfg.CodexCLIPath, cfg.OpenAIKey));
  });
  registerBackendBuilder("gemini-cli", [](bridge& b, const AgentConfig& cfg) {
    return Result<std::shared_ptr<AgentBackend>>(
        std::make_shared<GeminiAgent>(b, cfg.GeminiCLIPath, cfg.GeminiKey));
  });
  registerBackendBuilder("applescript", [scripting](bridge& b, const AgentConfig&) {
    return Result<std::shared_ptr<AgentBackend>>(std::make_shared<AppleScriptAgent>(b, scripting));
  });
}

}  // namespace quillor
