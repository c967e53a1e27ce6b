#include "bridge/link/pairing_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/file_util.h"
#include "base/json.h"
#include "base/json_line_writer.h"
#include "base/log.h"
#include "common/config_lock.h"
#include "common/pairing_token.h"
#include "common/paths.h"

namespace quillor {

namespace json = boost::json;

namespace {

// The desktop app's file is a few kilobytes; anything near this is not it.
constexpr size_t kMaxConfigBytes = 16 << 20;

// The file holds the phones' shared secrets: only its owner may read it.
constexpr mode_t kConfigMode = 0600;

void decodePhone(JsonDecoder& d, PairedPhone& p) {
  d.field("device_id", p.DeviceId)
      .field("display_name", p.DisplayName)
      .field("public_key", p.PublicKey)
      .field("x25519_public_key", p.X25519PublicKey)
      .field("shared_secret", p.SharedSecret)
      .field("addresses", p.Addresses)
      .field("port", p.Port)
      .field("paired_at", p.PairedAt)
      .field("last_seen", p.LastSeen)
      .field("is_active", p.IsActive);
}

void decodeLLMKey(JsonDecoder& d, llmAPIKeyJSON& k) {
  d.field("provider", k.Provider).field("api_key", k.APIKey);
}

// Active phones first, then the most recently seen. ISO 8601 times of one
// format order as text, and an empty text is the smallest, so phones never
// seen come last.
bool phoneBefore(const PairedPhone& a, const PairedPhone& b) {
  if (a.IsActive != b.IsActive) return a.IsActive;
  return a.LastSeen > b.LastSeen;
}

// The host part of a phone URL: "http://192.168.1.20:8435" -> "192.168.1.20".
// Only the "http://" scheme is stripped; a ":" in first place is kept.
std::string hostOfURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  const size_t colon = url.rfind(':');
  if (colon != std::string_view::npos && colon > 0) url = url.substr(0, colon);
  return std::string(url);
}

// The file to replace: a config.json that is a symlink (into a dotfiles
// folder, say) keeps its link, and the file it points at gets the new text.
std::string writeTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// Puts `host` in front of the first phone's "addresses", unless that list
// already names it or there is no such list.
void addHostToFirstPhone(json::object& root, const std::string& host) {
  json::value* phones = root.if_contains("paired_phones");
  if (phones == nullptr || !phones->is_array() || phones->get_array().empty()) return;
  json::value& first = phones->get_array().front();
  if (!first.is_object()) return;
  json::value* addrs = first.get_object().if_contains("addresses");
  if (addrs == nullptr || !addrs->is_array()) return;
  json::array& list = addrs->get_array();
  for (const json::value& a : list) {
    if (a.is_string() && a.get_string() == host) return;
  }
  list.insert(list.begin(), json::value(json::string_view(host)));
}

}  // namespace

std::string PairedPhone::AuthHeader(std::string_view macDeviceId) const {
  return pairAuthHeader(macDeviceId, AuthToken);
}

const PairedPhone* PairingConfig::ActivePhone() const {
  for (const PairedPhone& p : PairedPhones) {
    if (p.IsActive) return &p;
  }
  return PairedPhones.empty() ? nullptr : &PairedPhones.front();
}

Result<configJSON> decodeConfigJSON(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  configJSON c;
  JsonDecoder d(*parsed);
  d.field("quillor_url", c.QuillorURL)
      .field("api_key", c.APIKey)
      .field("device_id", c.DeviceId)
      .records("paired_phones", c.PairedPhones, decodePhone)
      .field("playwright_enabled", c.PlaywrightEnabled)
      .field("mac_shell_enabled", c.MacShellEnabled)
      .field("docker_mcp_enabled", c.DockerMCPEnabled)
      .field("docker_services_enabled", c.DockerServicesEnabled)
      .field("docker_compose_path", c.DockerComposePath)
      .field("code_cli_preference", c.CodeCliPreference)
      .field("agent_backend", c.AgentBackend)
      .field("agent_backend_priority", c.AgentBackendPriority)
      .field("claude_cli_path", c.ClaudeCLIPath)
      .field("claude_model", c.ClaudeModel)
      .field("claude_model_chat", c.ClaudeModelChat)
      .field("claude_model_build", c.ClaudeModelBuild)
      .field("lmstudio_model", c.LMStudioModel)
      .field("lmstudio_chat_model", c.LMStudioChatModel)
      .field("lmstudio_base_url", c.LMStudioBaseURL)
      .field("openai_model", c.OpenAIModel)
      .field("openai_base_url", c.OpenAIBaseURL)
      .field("bridge_api_port", c.BridgeAPIPort)
      .records("llm_api_keys", c.LLMAPIKeys, decodeLLMKey);
  if (!d.ok()) return fail(d.error());
  return c;
}

Result<std::string> deriveAuthToken(std::string_view sharedSecret, std::string_view sender,
                                    std::string_view receiver) {
  auto token = derivePairToken(sharedSecret, sender, receiver);
  if (!token) return fail(std::move(token.error()));
  return std::move(*token);
}

std::optional<PairingConfig> loadPairingConfig() {
  const std::optional<std::string> home = homeDir();
  if (!home) {
    QLOG("[link] Cannot determine home dir for pairing config: $HOME is not defined");
    return std::nullopt;
  }
  const std::string path = configPath(*home);
  auto text = readFile(path, kMaxConfigBytes);
  if (!text) {
    if (text.error().is(kNotFound)) {
      QLOG("[link] No pairing config at {}", path);
    } else {
      QLOG("[link] Cannot read pairing config: {}", text.error());
    }
    return std::nullopt;
  }
  auto raw = decodeConfigJSON(*text);
  if (!raw) {
    QLOG("[link] Cannot parse pairing config: {}", raw.error());
    return std::nullopt;
  }

  PairingConfig cfg;
  cfg.DeviceId = raw->DeviceId;
  cfg.LegacyAPIKey = raw->APIKey;
  cfg.QuillorURL = raw->QuillorURL;
  cfg.PlaywrightEnabled = raw->PlaywrightEnabled;
  cfg.MacShellEnabled = raw->MacShellEnabled;
  cfg.DockerMCPEnabled = raw->DockerMCPEnabled;
  cfg.DockerServicesEnabled = raw->DockerServicesEnabled;
  cfg.DockerComposePath = raw->DockerComposePath;
  cfg.CodeCliPreference = raw->CodeCliPreference;

  cfg.PairedPhones = std::move(raw->PairedPhones);
  for (PairedPhone& p : cfg.PairedPhones) {
    if (p.SharedSecret.empty() || cfg.DeviceId.empty() || p.DeviceId.empty()) continue;
    auto token = deriveAuthToken(p.SharedSecret, cfg.DeviceId, p.DeviceId);
    if (token) {
      p.AuthToken = std::move(*token);
    } else {
      QLOG("[link] Failed to derive auth token for {}: {}", p.DisplayName, token.error());
    }
  }
  std::stable_sort(cfg.PairedPhones.begin(), cfg.PairedPhones.end(), phoneBefore);

  QLOG("[link] Loaded pairing config: {} paired phones, legacy_key={}", cfg.PairedPhones.size(),
       cfg.LegacyAPIKey.empty() ? "no" : "yes");
  return cfg;
}

void updateConfigURL(const std::string& newURL) { updateConfigURLWith(newURL, FileOps::real()); }

void updateConfigURLWith(const std::string& newURL, FileOps& ops) {
  // One read-modify-write at a time, so that two write-backs started close
  // together (a failover and a probe) never lose each other's address.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);

  const std::optional<std::string> home = homeDir();
  if (!home) return;
  const std::string path = configPath(*home);
  // The desktop app's saves take the same lock and re-read the file, so that
  // neither writer undoes the other's newer change.
  ConfigFileLock fileLock(configLockPath(*home));
  auto text = readFile(path, kMaxConfigBytes);
  if (!text) {
    QLOG("[link] Cannot read config for URL update: {}", text.error());
    return;
  }
  auto parsed = parseJson(*text);
  if (!parsed) {
    QLOG("[link] Cannot parse config for URL update: {}", parsed.error());
    return;
  }
  if (!parsed->is_object()) {
    QLOG("[link] Cannot parse config for URL update: config is a JSON {}, not an object",
         jsonKindName(*parsed));
    return;
  }
  json::object& root = parsed->get_object();

  std::string oldURL;
  if (const json::value* cur = root.if_contains("quillor_url"); cur && cur->is_string()) {
    oldURL = std::string(cur->get_string());
    if (oldURL == newURL) return;
  }
  root["quillor_url"] = json::string_view(newURL);
  addHostToFirstPhone(root, hostOfURL(newURL));

  // Numbers are written back as they were read, byte for byte.
  JsonNumberTexts numbers;
  collectNumberTexts(*parsed, *text, numbers);
  const std::string out = toJson(
      *parsed,
      JsonOptions{.sortKeys = true, .htmlSafe = true, .indent = "  ", .numberTexts = &numbers});
  if (auto st = writeFileAtomic(writeTarget(path), out, kConfigMode, ops); !st) {
    QLOG("[link] Cannot write config for URL update: {}", st.error());
    return;
  }
  QLOG("[link] Updated config quillor_url: {} -> {}", oldURL, newURL);
}

}  // namespace quillor
