// The bridge's view of the shared configuration file (config.json), which the
// desktop app owns and writes whole.
//
// loadPairingConfig reads it once at start-up into a PairingConfig that never
// changes afterwards and is read without a lock by every task. The bridge's
// only write to the file is updateConfigURL, which puts back a newly found
// phone URL; write-backs run one at a time and replace the file atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillor {

class FileOps;

/// One element of "paired_phones".
struct PairedPhone {
  std::string DeviceId;
  std::string DisplayName;
  std::string PublicKey;        // carried, not used
  std::string X25519PublicKey;  // carried, not used
  std::string SharedSecret;     // base64 of the 32-byte pairing secret
  std::vector<std::string> Addresses;
  int64_t Port = 0;
  std::string AuthToken;  // derived at load (Mac -> phone), never written anywhere
  std::string PairedAt;   // carried, not used
  std::string LastSeen;
  bool IsActive = false;

  /// "QUILLOR-Pair <macDeviceId>:<AuthToken>".
  std::string AuthHeader(std::string_view macDeviceId) const;
};

struct llmAPIKeyJSON {
  std::string Provider;
  std::string APIKey;
};

/// Every member of config.json the bridge declares, decoded strictly: one
/// member of the wrong JSON type voids the whole file. The agent members are
/// read by the agent configuration.
struct configJSON {
  std::string QuillorURL;
  std::string APIKey;
  std::string DeviceId;
  std::vector<PairedPhone> PairedPhones;
  bool PlaywrightEnabled = false;
  bool MacShellEnabled = false;
  bool DockerMCPEnabled = false;
  bool DockerServicesEnabled = false;
  std::string DockerComposePath;
  std::string CodeCliPreference;
  std::string AgentBackend;
  std::vector<std::string> AgentBackendPriority;
  std::string ClaudeCLIPath;
  std::string ClaudeModel;
  std::string ClaudeModelChat;
  std::string ClaudeModelBuild;
  std::string LMStudioModel;
  std::string LMStudioChatModel;
  std::string LMStudioBaseURL;
  std::string OpenAIModel;
  std::string OpenAIBaseURL;
  int64_t BridgeAPIPort = 0;  // declared, never used
  std::vector<llmAPIKeyJSON> LLMAPIKeys;
};

struct PairingConfig {
  std::string DeviceId;                   // the Mac's device id
  std::vector<PairedPhone> PairedPhones;  // active first, then most recently seen first
  std::string LegacyAPIKey;
  std::string QuillorURL;
  bool PlaywrightEnabled = false;
  bool MacShellEnabled = false;
  bool DockerMCPEnabled = false;
  bool DockerServicesEnabled = false;
  std::string DockerComposePath;
  std::string CodeCliPreference;

  /// The first active phone, else the first phone; none when there is none.
  const PairedPhone* ActivePhone() const;
};

/// Strict decoding of the file's text.
Result<configJSON> decodeConfigJSON(std::string_view text);

/// Reads <home>/Library/Application Support/QUILLOR/config.json (home from
/// $HOME), logging what it finds; none when there is no usable file.
std::optional<PairingConfig> loadPairingConfig();

/// The token of `sender` toward `receiver` for a phone's shared secret.
Result<std::string> deriveAuthToken(std::string_view sharedSecret, std::string_view sender,
                                    std::string_view receiver);

/// Writes `newURL` back into the file as "quillor_url" and puts its host in
/// front of the first paired phone's addresses. Never fails loudly: each
/// failure is one log line. Safe to call from several tasks at once.
void updateConfigURL(const std::string& newURL);
/// updateConfigURL writing through `ops` (tests inject write failures here).
/// A name of its own, so that updateConfigURL stays one function to point at.
void updateConfigURLWith(const std::string& newURL, FileOps& ops);

}  // namespace quillor
