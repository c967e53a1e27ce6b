/*
 * Builds the agent configuration in layers. loadAgentConfig starts from the decoded shared
 * configuration file, lets non-empty environment variables replace its values, fills fields that
 * are still empty with defaults, and reads "--agent-mode" from the arguments last. Command-line
 * tool paths come from ordered candidate lists (a home folder path, nvm node versions sorted
 * newest first, system folders, last folders); firstAvailable picks the first one that
 * isExecutableAvailable accepts. parseBackendPriority turns a primary name and a comma list into a
 * deduplicated list of known ids. Nothing here keeps state between calls.
 */
#include "bridge/agents/agent_config.h"

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text_format.h"
#include "common/paths.h"

namespace quillor {

namespace {

/// The configuration file is small; anything larger is not ours.
constexpr size_t kMaxSharedConfigBytes = 16 << 20;

/// Sets `field` to the value of `name` when that is set and not empty.
void applyEnv(std::string& field, const char* name) {
  // A variable that is set but empty (as in "QUILLOR_MODEL=") leaves the value from the file in
  // place.
  std::string v = envOrEmpty(name);
  if (!v.empty()) field = std::move(v);
}

void applyEnvWithFallback(std::string& field, const char* primary, const char* fallback) {
  // How the two names are combined is up to envWithFallback; an empty result leaves the field
  // unchanged.
  std::string v = envWithFallback(primary, fallback);
  if (!v.empty()) field = std::move(v);
}

void setDefault(std::string& field, std::string_view value) {
  // Only fills a field that is still empty, so values from the file or the environment always win
  // over defaults.
  if (field.empty()) field = std::string(value);
}

/// The provider-key fields of the file, first non-empty key per field.
void applyProviderKeys(const std::vector<llmAPIKeyJSON>& keys, AgentConfig& cfg) {
  for (const llmAPIKeyJSON& k : keys) {
    if (k.APIKey.empty()) continue;
    std::string* field = nullptr;
    if (k.Provider == "claude" || k.Provider == "anthropic") {
      field = &cfg.AnthropicKey;
    } else if (k.Provider == "gemini" || k.Provider == "google") {
      field = &cfg.GeminiKey;
    } else if (k.Provider == "openai") {
      field = &cfg.OpenAIKey;
    } else if (k.Provider == "lmstudio") {
      field = &cfg.LMStudioKey;
    }
    // The empty check makes the first non-empty key win. For claude:"", anthropic:"k1",
    // claude:"k2", AnthropicKey becomes "k1". Unknown providers leave field null and are skipped.
    if (field != nullptr && field->empty()) *field = k.APIKey;
  }
}

/// The entries of folder `dir` (without "." and ".."); none when it cannot be
/// listed.
std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable folder gives none, which nodeVersionCandidates turns into no
  // candidates.
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

/// "<home>/.nvm/versions/node/<version>/bin/<tool>" for every installed
/// node version, newest first.
std::vector<std::string> nodeVersionCandidates(const std::string& home, std::string_view tool) {
  const std::string root = home + "/.nvm/versions/node";
  std::vector<std::string> out;
  auto names = listDir(root);
  if (!names) return out;
  // Sorting newest first makes the most recent installed node version take precedence in
  // firstAvailable.
  for (const std::string& v : sortNodeVersionsNewestFirst(std::move(*names))) {
    out.push_back(root + "/" + v + "/bin/" + std::string(tool));
  }
  return out;
}

void addDirs(std::vector<std::string>& out, const std::vector<std::string>& dirs,
             std::string_view tool) {
  for (const std::string& d : dirs) out.push_back(d + "/" + std::string(tool));
}

// Candidate order is precedence; "" means nothing was found.
std::string firstAvailable(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    if (isExecutableAvailable(c)) return c;
  }
  return {};
}

/// A node version folder name as numeric components ("v22.1.0" -> 22, 1, 0),
/// each kept as its digits without leading zeros; none when the name is not
/// a version.
std::optional<std::vector<std::string>> versionParts(std::string_view name) {
  // Strips only one leading "v" or "V", so a name that is just "v" becomes empty and is not a
  // version.
  if (!name.empty() && (name.front() == 'v' || name.front() == 'V')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = name.find('.', start);
    std::string_view part =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty components reject names like "22..1" and "22.".
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

/// Compares two numbers written as digits without leading zeros.
int compareDigits(const std::string& a, const std::string& b) {
  // With no leading zeros, the shorter string is the smaller number: "9" against "22" gives -1
  // before any digit is compared.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

ToolLocations defaultToolLocations() {
  ToolLocations t;
  t.home = homeDir();
#ifdef __linux__
  // Off the Mac a tool may be wherever the PATH we were started with says;
  // the app's Settings searches that PATH too, so both find the same tools.
  std::vector<std::string> dirs;
  // On Linux, PATH is split on ':' and only absolute entries are kept. For "/opt/x:bin::/usr/bin"
  // this gives "/opt/x", "/usr/bin", and then the default "/usr/bin" is appended after them.
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    // substr(0, npos) takes the whole last entry, and the empty rest then ends the loop.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  dirs.insert(dirs.end(), t.lastDirs.begin(), t.lastDirs.end());
  t.lastDirs = std::move(dirs);
#endif
  return t;
}

configJSON loadSharedConfig() {
  const std::optional<std::string> home = homeDir();
  if (!home) return {};
  // readFile gets the 16 MiB cap; any failure it reports gives an empty record with no log line.
  auto text = readFile(configPath(*home), kMaxSharedConfigBytes);
  if (!text) return {};
  auto decoded = decodeConfigJSON(*text);
  if (!decoded) {
    // Only a file that reads but does not decode is logged.
    QLOG("[agent] Cannot parse shared config: {}", decoded.error());
    return {};
  }
  return std::move(*decoded);
}

AgentConfig loadAgentConfig(const std::vector<std::string>& args, const ToolLocations& tools) {
  const configJSON file = loadSharedConfig();
  AgentConfig cfg;

  // The file first, as written.
  cfg.Backend = file.AgentBackend;
  // The file's list is copied as written, without checking it against the known ids.
  if (!file.AgentBackendPriority.empty()) cfg.BackendPriority = file.AgentBackendPriority;
  cfg.Model = file.ClaudeModel;
  cfg.ChatModel = file.ClaudeModelChat;
  cfg.BuildModel = file.ClaudeModelBuild;
  cfg.ClaudeCLIPath = file.ClaudeCLIPath;
  cfg.LMStudioBaseURL = file.LMStudioBaseURL;
  cfg.LMStudioModel = file.LMStudioModel;
  cfg.LMStudioChatModel = file.LMStudioChatModel;
  cfg.OpenAIModel = file.OpenAIModel;
  cfg.OpenAIBaseURL = file.OpenAIBaseURL;
  applyProviderKeys(file.LLMAPIKeys, cfg);

  // Then the environment: a variable set to a non-empty value replaces the
  // file's value.
  if (std::string agent = envWithFallback("QUILLOR_AGENT", "TOLVA_AGENT"); !agent.empty()) {
    cfg.Backend = normalizeBackendName(agent);
  }
  applyEnv(cfg.AnthropicKey, "ANTHROPIC_API_KEY");
  applyEnvWithFallback(cfg.Model, "QUILLOR_MODEL", "TOLVA_MODEL");
  applyEnv(cfg.ChatModel, "QUILLOR_MODEL_CHAT");
  applyEnv(cfg.BuildModel, "QUILLOR_MODEL_BUILD");
  applyEnvWithFallback(cfg.ClaudeCLIPath, "QUILLOR_CLAUDE_CLI", "TOLVA_CLAUDE_CLI");
  applyEnv(cfg.LMStudioBaseURL, "QUILLOR_LMSTUDIO_URL");
  applyEnv(cfg.LMStudioModel, "QUILLOR_LMSTUDIO_MODEL");
  applyEnv(cfg.LMStudioChatModel, "QUILLOR_LMSTUDIO_CHAT_MODEL");
  applyEnv(cfg.LMStudioKey, "QUILLOR_LMSTUDIO_KEY");
  applyEnv(cfg.OpenAIKey, "OPENAI_API_KEY");
  applyEnv(cfg.GeminiKey, "GEMINI_API_KEY");
  // GOOGLE_API_KEY is read only when neither the file nor GEMINI_API_KEY supplied a key, so a key
  // from the file beats it.
  if (cfg.GeminiKey.empty()) applyEnv(cfg.GeminiKey, "GOOGLE_API_KEY");
  applyEnv(cfg.OpenAIModel, "QUILLOR_OPENAI_MODEL");
  applyEnv(cfg.OpenAIBaseURL, "QUILLOR_OPENAI_URL");
  if (std::string list = envWithFallback("QUILLOR_AGENT_PRIORITY", "TOLVA_AGENT_PRIORITY");
      !list.empty()) {
    // The list is parsed against the Backend value chosen so far, and it replaces the file's list
    // entirely.
    cfg.BackendPriority = parseBackendPriority(list, cfg.Backend);
  }

  // Then the defaults.
  setDefault(cfg.Model, kDefaultClaudeModel);
  // The Claude path is searched for only when neither the file nor the environment named one; the
  // Codex and Gemini paths are always detected and cannot be overridden here.
  if (cfg.ClaudeCLIPath.empty()) cfg.ClaudeCLIPath = defaultClaudeCLIPath(tools);
  cfg.CodexCLIPath = detectCodexCLI(tools);
  cfg.GeminiCLIPath = detectGeminiCLI(tools);
  setDefault(cfg.LMStudioBaseURL, kDefaultLMStudioBaseURL);
  cfg.LMStudioBaseURL = cleanLMStudioBaseURL(std::move(cfg.LMStudioBaseURL));
  setDefault(cfg.LMStudioModel, kDefaultLMStudioModel);
  // This must follow the LMStudioModel default, so the chat model falls back to "default" rather
  // than "".
  setDefault(cfg.LMStudioChatModel, cfg.LMStudioModel);
  setDefault(cfg.OpenAIModel, kDefaultOpenAIModel);
  setDefault(cfg.OpenAIBaseURL, kDefaultOpenAIBaseURL);
  if (cfg.BackendPriority.empty()) cfg.BackendPriority = parseBackendPriority("", cfg.Backend);

  // Last the command line.
  cfg.AgentMode = std::find(args.begin(), args.end(), "--agent-mode") != args.end();
  return cfg;
}

std::string normalizeBackendName(std::string_view name) {
  // " ChatGPT " becomes "openai"; unknown names come back only trimmed and lower-cased.
  std::string n = asciiLower(trimSpace(name));
  if (n == "chatgpt") return "openai";
  if (n == "anthropic") return "api";
  if (n == "ollama") return "lmstudio";
  return n;
}

bool isBackendId(std::string_view id) {
  return std::find(kBackendIds.begin(), kBackendIds.end(), id) != kBackendIds.end();
}

std::vector<std::string> parseBackendPriority(std::string_view list, std::string_view primary) {
  std::vector<std::string> out;
  out.reserve(kBackendIds.size());
  // std::less<> lets the set be searched without building a key of the same type.
  std::set<std::string, std::less<>> taken;
  auto add = [&](const std::string& id) {
    // Unknown names and repeats are dropped, and the first occurrence keeps its place.
    if (!isBackendId(id) || taken.contains(id)) return;
    taken.insert(id);
    out.push_back(id);
  };
  add(normalizeBackendName(primary));
  size_t start = 0;
  // The "<=" makes the last segment run even when it has no trailing comma. For "codex, api" the
  // segments are "codex" and " api", and " api" is trimmed to "api". An empty list yields a single
  // empty name, which is dropped.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    add(normalizeBackendName(list.substr(start, end - start)));
    start = end + 1;
  }
  // Padding with the defaults puts each of the seven ids in the result exactly once.
  for (std::string_view id : kBackendIds) add(std::string(id));
  return out;
}

std::string cleanLMStudioBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  constexpr std::string_view kV1 = "/v1";
  if (url.size() >= kV1.size() && url.compare(url.size() - kV1.size(), kV1.size(), kV1) == 0) {
    url.resize(url.size() - kV1.size());
  }
  return url;
}

bool isExecutableAvailable(const std::string& pathOrName) {
  // A name containing "/" is checked as a path; a bare name is looked up with lookPath.
  if (pathOrName.empty()) return false;
  // A file that exists but may not be run is not available: starting it
  // would only fail later, in the middle of a task.
  if (pathOrName.find('/') != std::string::npos) return isExecutable(pathOrName);
  return lookPath(pathOrName, {}).has_value();
}

std::string detectCodexCLI(const ToolLocations& tools) {
  if (!tools.home) return {};
  std::vector<std::string> candidates = {*tools.home + "/.local/bin/codex"};
  addDirs(candidates, tools.systemDirs, "codex");
  addDirs(candidates, tools.lastDirs, "codex");
  return firstAvailable(candidates);
}

std::string detectGeminiCLI(const ToolLocations& tools) {
  if (!tools.home) return {};
  // For Gemini, the nvm versions come first and <home>/.local/bin only after the system folders,
  // which is the reverse of the Codex order.
  std::vector<std::string> candidates = nodeVersionCandidates(*tools.home, "gemini");
  addDirs(candidates, tools.systemDirs, "gemini");
  candidates.push_back(*tools.home + "/.local/bin/gemini");
  addDirs(candidates, tools.lastDirs, "gemini");
  return firstAvailable(candidates);
}

std::string defaultClaudeCLIPath(const ToolLocations& tools) {
  // Without a home folder, the bare name is returned without being searched for.
  if (!tools.home) return "claude";
  const std::string preferred = *tools.home + "/.local/bin/claude";
  std::vector<std::string> candidates = {preferred};
  for (std::string& c : nodeVersionCandidates(*tools.home, "claude")) {
    candidates.push_back(std::move(c));
  }
  addDirs(candidates, tools.systemDirs, "claude");
  addDirs(candidates, tools.lastDirs, "claude");
  std::string found = firstAvailable(candidates);
  // When nothing is found, the preferred path is still returned, even though it is not available.
  return found.empty() ? preferred : found;
}

std::vector<std::string> sortNodeVersionsNewestFirst(std::vector<std::string> names) {
  struct Keyed {
    std::optional<std::vector<std::string>> version;
    std::string name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (std::string& n : names) keyed.push_back({versionParts(n), std::move(n)});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Names that parse as versions sort before names that do not.
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    if (a.version) {
      const auto& x = *a.version;
      const auto& y = *b.version;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        // The first component that differs decides, with the larger number first: "22.1.0" before
        // "9.11.2".
        if (int c = compareDigits(x[i], y[i]); c != 0) return c > 0;
      }
      // On a shared prefix the longer version comes first, so "22.1.0" comes before "22.1".
      if (x.size() != y.size()) return x.size() > y.size();
    }
    // Ties, such as "v22" and "22", and all non-version names fall back to descending byte order.
    return a.name > b.name;
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.name));
  return out;
}

std::vector<std::string> safeEnv() {
  // Only these five names are requested, in this order.
  return envFromCurrent({"PATH", "HOME", "TMPDIR", "USER", "LANG"});
}

}  // namespace quillor
