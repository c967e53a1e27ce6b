/*
 * Tests for loading, strict decoding, phone ordering, token derivation and the URL write-back of
 * the pairing config. The PairingConfigTest fixture points $HOME at a fresh temporary folder, so
 * configPath resolves inside it, and it captures the log. Each test writes config.json, calls
 * loadPairingConfig, decodeConfigJSON or updateConfigURL, and then checks the result, the exact
 * file bytes and every log line. FailingOps reaches the atomic write through updateConfigURLWith
 * to fail one step at a time. The last test runs writers and a reader on threads together.
 */
#include "bridge/link/pairing_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "common/crypto.h"
#include "common/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::LogCapture;

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// ---- helpers ------------------------------------------------------------------

// A test with $HOME pointed at a fresh folder (restored afterwards) and the
// log captured.
class PairingConfigTest : public ::testing::Test {
 protected:
  // $HOME is saved before it is overridden so the destructor can put it back; path_ is built from
  // the temporary folder, the same path loadPairingConfig derives from $HOME.
  PairingConfigTest() {
    // getenv gives null when HOME is unset; savedHome_ then stays empty and the destructor unsets
    // HOME instead of setting it.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    path_ = configPath(home_.path());
  }
  // Restores the environment exactly, set or unset, so later tests in the process see the original
  // $HOME.
  ~PairingConfigTest() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // The support folder is created first because a fresh home has none. Tests pass 0644 to show
  // that a write-back resets the mode to 0600.
  void writeConfig(const std::string& text, int mode = 0600) {
    // An ASSERT in a void helper only leaves the helper; the calling test goes on and fails at its
    // own checks.
    ASSERT_TRUE(ensureDir(supportDir(home_.path()), 0700));
    testing::writeFile(path_, text, mode);
  }
  std::string readConfig() const { return testing::readFile(path_); }
  // A parse failure is recorded together with the raw file text, and a JSON null is returned
  // instead of dereferencing an empty result.
  json::value readConfigJson() const {
    auto v = parseJson(readConfig());
    EXPECT_TRUE(v) << readConfig();
    return v ? *v : json::value();
  }
  // Names in the config folder other than config.json (leftover temporaries).
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    // Lists the folder that holds config.json, to catch temporary files an atomic write might
    // leave behind.
    for (const auto& e : std::filesystem::directory_iterator(supportDir(home_.path()))) {
      // The writers' lock file stays beside the config by design.
      const std::string name = e.path().filename().string();
      // Both the config itself and the writers' lock file are expected there, so neither counts as
      // stray.
      if (name != "config.json" && name != "config.json.lock") out.push_back(name);
    }
    return out;
  }

  TempDir home_;
  std::string path_;
  LogCapture log_;

 private:
  std::optional<std::string> savedHome_;
};

// A 32-byte pairing secret in standard base64 (one "=" of padding).
std::string secretB64() {
  // 32 bytes are ten full three-byte groups plus two bytes, so the base64 text is 44 characters
  // with exactly one "=" of padding.
  std::string raw;
  for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(i * 7 + 1));
  return base64Encode(raw, Base64::Std);
}

// The token as a phone computes it, from the primitives.
std::string expectedToken(const std::string& secretB64, const std::string& sender,
                          const std::string& receiver) {
  // Recomputes the token independently: HMAC-SHA256 keyed by the decoded secret over
  // "QUILLOR-PAIR:<sender>:<receiver>", in unpadded URL-safe base64. If decoding fails, the
  // failure is recorded and an empty key keeps the helper running.
  auto secret = base64Decode(secretB64, Base64::Std);
  EXPECT_TRUE(secret);
  return base64Encode(hmacSha256(secret.value_or(""), "QUILLOR-PAIR:" + sender + ":" + receiver),
                      Base64::RawUrl);
}

// Display names in loaded order, for comparing the sort result with a list of names.
std::vector<std::string> phoneNames(const PairingConfig& cfg) {
  std::vector<std::string> out;
  for (const PairedPhone& p : cfg.PairedPhones) out.push_back(p.DisplayName);
  return out;
}

// as_array and as_string throw on other kinds, so a malformed list fails the test loudly.
std::vector<std::string> stringsOf(const json::value& v) {
  std::vector<std::string> out;
  for (const json::value& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

// ---- decoding and loading -----------------------------------------------------

TEST_F(PairingConfigTest, LoadsEveryPairingMemberOfAFullFile) {
  // The secret is spliced into the raw JSON text by closing the raw string and concatenating.
  const std::string secret = secretB64();
  writeConfig(R"({
    "quillor_url": "http://192.168.1.20:8435",
    "api_key": "legacy-key",
    "device_id": "MAC-1",
    "paired_phones": [{
      "device_id": "PHONE-1", "display_name": "Pixel", "public_key": "pk",
      "x25519_public_key": "xk", "shared_secret": ")" +
              secret + R"(", "addresses": ["192.168.1.20", "pixel.local"],
      "port": 8435, "paired_at": "2025-01-01T00:00:00Z", "last_seen": "2025-06-01T10:00:00Z",
      "is_active": true
    }],
    "playwright_enabled": true, "mac_shell_enabled": true,
    "docker_mcp_enabled": true, "docker_services_enabled": true,
    "docker_compose_path": "/opt/compose.yml", "code_cli_preference": "both",
    "agent_backend": "claude-code", "agent_backend_priority": ["claude-code", "openai"],
    "claude_cli_path": "/usr/bin/claude", "claude_model": "m", "claude_model_chat": "mc",
    "claude_model_build": "mb", "lmstudio_model": "lm", "lmstudio_chat_model": "lmc",
    "lmstudio_base_url": "http://127.0.0.1:1234", "openai_model": "gpt",
    "openai_base_url": "https://api.example", "bridge_api_port": 8436,
    "llm_api_keys": [{"provider": "openai", "api_key": "sk-1"}, null]
  })");

  // Every pairing member is checked below, and then the agent members through decodeConfigJSON on
  // the same text.
  auto cfg = loadPairingConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DeviceId, "MAC-1");
  EXPECT_EQ(cfg->LegacyAPIKey, "legacy-key");
  EXPECT_EQ(cfg->QuillorURL, "http://192.168.1.20:8435");
  EXPECT_TRUE(cfg->PlaywrightEnabled);
  EXPECT_TRUE(cfg->MacShellEnabled);
  EXPECT_TRUE(cfg->DockerMCPEnabled);
  EXPECT_TRUE(cfg->DockerServicesEnabled);
  EXPECT_EQ(cfg->DockerComposePath, "/opt/compose.yml");
  EXPECT_EQ(cfg->CodeCliPreference, "both");
  ASSERT_EQ(cfg->PairedPhones.size(), 1u);
  const PairedPhone& p = cfg->PairedPhones[0];
  EXPECT_EQ(p.DeviceId, "PHONE-1");
  EXPECT_EQ(p.DisplayName, "Pixel");
  EXPECT_EQ(p.PublicKey, "pk");
  EXPECT_EQ(p.X25519PublicKey, "xk");
  EXPECT_EQ(p.SharedSecret, secret);
  EXPECT_THAT(p.Addresses, ElementsAre("192.168.1.20", "pixel.local"));
  EXPECT_EQ(p.Port, 8435);
  EXPECT_EQ(p.PairedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(p.LastSeen, "2025-06-01T10:00:00Z");
  EXPECT_TRUE(p.IsActive);
  // The token runs Mac to phone: sender is the file's device_id, receiver is the phone's.
  EXPECT_EQ(p.AuthToken, expectedToken(secret, "MAC-1", "PHONE-1"));
  // A successful load logs only the summary line; legacy_key=yes because "api_key" is non-empty.
  EXPECT_THAT(log_.messages(),
              ElementsAre("[link] Loaded pairing config: 1 paired phones, legacy_key=yes"));

  // The agent members of the same text.
  auto raw = decodeConfigJSON(readConfig());
  // The error message is printed when decoding unexpectedly fails.
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->AgentBackend, "claude-code");
  EXPECT_THAT(raw->AgentBackendPriority, ElementsAre("claude-code", "openai"));
  EXPECT_EQ(raw->ClaudeCLIPath, "/usr/bin/claude");
  EXPECT_EQ(raw->ClaudeModel, "m");
  EXPECT_EQ(raw->ClaudeModelChat, "mc");
  EXPECT_EQ(raw->ClaudeModelBuild, "mb");
  EXPECT_EQ(raw->LMStudioModel, "lm");
  EXPECT_EQ(raw->LMStudioChatModel, "lmc");
  EXPECT_EQ(raw->LMStudioBaseURL, "http://127.0.0.1:1234");
  EXPECT_EQ(raw->OpenAIModel, "gpt");
  EXPECT_EQ(raw->OpenAIBaseURL, "https://api.example");
  EXPECT_EQ(raw->BridgeAPIPort, 8436);
  // The null element of "llm_api_keys" decodes as an empty record, so the list keeps both entries.
  ASSERT_EQ(raw->LLMAPIKeys.size(), 2u);
  EXPECT_EQ(raw->LLMAPIKeys[0].Provider, "openai");
  EXPECT_EQ(raw->LLMAPIKeys[0].APIKey, "sk-1");
  EXPECT_EQ(raw->LLMAPIKeys[1].Provider, "");
}

// One member of the wrong JSON type anywhere voids the whole file; null and
// unknown members do not.
TEST_F(PairingConfigTest, DecodingIsStrictAboutTypes) {
  // phones holds the expected phone count of a load that succeeds; when it is none, the load must
  // fail.
  struct Case {
    std::string name;
    std::string text;
    std::optional<size_t> phones;  // none: no configuration
  };
  // Integral values written with a fraction or an exponent count as the wrong type, and keys
  // differing only in letter case are checked too; null members and unknown members are accepted.
  const Case cases[] = {
      {"port as text", R"({"paired_phones":[{"device_id":"p","port":"8435"}]})", {}},
      {"port with a fraction", R"({"paired_phones":[{"port":8435.5}]})", {}},
      {"port with an exponent", R"({"paired_phones":[{"port":8435e0}]})", {}},
      {"port integral but written 8435.0", R"({"paired_phones":[{"port":8435.0}]})", {}},
      {"bridge_api_port as text", R"({"bridge_api_port":"x"})", {}},
      {"bridge_api_port as 8436.5", R"({"bridge_api_port":8436.5})", {}},
      {"boolean as text", R"({"playwright_enabled":"true"})", {}},
      {"text as number", R"({"device_id":42})", {}},
      {"addresses as text", R"({"paired_phones":[{"addresses":"10.0.0.1"}]})", {}},
      {"address as number", R"({"paired_phones":[{"addresses":[10]}]})", {}},
      {"phone as text", R"({"paired_phones":["phone"]})", {}},
      {"paired_phones as object", R"({"paired_phones":{}})", {}},
      {"llm key provider as number", R"({"llm_api_keys":[{"provider":1,"api_key":"k"}]})", {}},
      {"llm key as text", R"({"llm_api_keys":["sk-1"]})", {}},
      {"priority of numbers", R"({"agent_backend_priority":[1]})", {}},
      {"wrong type in another letter case", R"({"Device_ID":42})", {}},
      {"invalid JSON", R"({"device_id":)", {}},
      {"a JSON array", R"([])", {}},
      {"trailing text", R"({} {})", {}},
      {"unknown members and null phones",
       R"({"config_version":3,"log_level":"debug","extra":{"a":[1]},"paired_phones":null})", 0},
      {"null members", R"({"device_id":null,"port":null,"bridge_api_port":null,
          "llm_api_keys":null,"playwright_enabled":null,"paired_phones":[null,{"port":null}]})",
       2},
      {"empty object", "{}", 0},
  };
  // Each case overwrites the same file, and the log is cleared so only that case's lines are
  // counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.text);
    log_.clear();
    auto cfg = loadPairingConfig();
    auto msgs = log_.messages();
    // Every case logs exactly one line: the parse failure or the loaded summary.
    ASSERT_EQ(msgs.size(), 1u);
    if (c.phones) {
      ASSERT_TRUE(cfg);
      EXPECT_EQ(cfg->PairedPhones.size(), *c.phones);
      EXPECT_EQ(msgs[0], "[link] Loaded pairing config: " + std::to_string(*c.phones) +
                             " paired phones, legacy_key=no");
    } else {
      EXPECT_FALSE(cfg);
      EXPECT_THAT(msgs[0], StartsWith("[link] Cannot parse pairing config: "));
      // Decoding the text directly shows that the failure comes from decoding and not from reading
      // the file.
      EXPECT_FALSE(decodeConfigJSON(c.text));
    }
  }
}

// A type error carries the kJsonType kind and names the offending member in its message.
TEST_F(PairingConfigTest, ParseFailureNamesTheMember) {
  auto raw = decodeConfigJSON(R"({"paired_phones":[{"port":"8435"}]})");
  ASSERT_FALSE(raw);
  EXPECT_THAT(raw.error().message(), HasSubstr("port"));
  EXPECT_TRUE(raw.error().is(kJsonType));
}

// A fresh home has no file, which is logged as "No pairing config" with the path.
TEST_F(PairingConfigTest, NoHomeNoFileOrAnUnreadableFileGiveNone) {
  // No file.
  EXPECT_FALSE(loadPairingConfig());
  EXPECT_THAT(log_.messages(), ElementsAre("[link] No pairing config at " + path_));

  // A folder where the file should be cannot be read (root reads any file).
  ASSERT_TRUE(ensureDir(path_, 0700));
  // A folder at the file's path fails with an error other than not-found, so the other message is
  // used, and it includes the path.
  log_.clear();
  EXPECT_FALSE(loadPairingConfig());
  auto msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], StartsWith("[link] Cannot read pairing config: "));
  EXPECT_THAT(msgs[0], HasSubstr(path_));

  // No home folder.
  const char* saved = std::getenv("HOME");
  // The fixture set HOME, so it can be copied here and restored afterwards.
  ASSERT_NE(saved, nullptr);
  const std::string home = saved;
  ::unsetenv("HOME");
  log_.clear();
  // HOME is set again right after the call, before any assertion could end the test with it unset.
  EXPECT_FALSE(loadPairingConfig());
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_THAT(log_.messages(),
              ElementsAre("[link] Cannot determine home dir for pairing config: $HOME is not "
                          "defined"));
}

// ---- phone order and the active phone -----------------------------------------

TEST_F(PairingConfigTest, PhonesSortActiveFirstThenMostRecentlySeen) {
  // An empty lastSeen leaves "last_seen" out, so the loaded LastSeen is empty, the smallest text.
  struct Phone {
    std::string name;
    bool active;
    std::string lastSeen;  // "" leaves the member out
  };
  struct Case {
    std::string name;
    std::vector<Phone> file;  // in file order
    std::vector<std::string> want;
    std::string active;  // ActivePhone's name
  };
  // In "several active", C and A both sort before B because they are active, and C comes before A
  // because its last_seen text is larger; B's later time does not matter.
  const Case cases[] = {
      {"B seen later wins",
       {{"A", false, "2025-05-01"}, {"B", false, "2025-06-01"}},
       {"B", "A"},
       "B"},
      {"active A wins over later B",
       {{"A", true, "2025-05-01"}, {"B", false, "2025-06-01"}},
       {"A", "B"},
       "A"},
      {"never seen sorts last",
       {{"X", false, ""}, {"Y", false, "2025-01-01"}, {"Z", false, "2024-12-31"}},
       {"Y", "Z", "X"},
       "Y"},
      {"active never seen still before inactive",
       {{"Old", false, "2025-06-01"}, {"New", true, ""}},
       {"New", "Old"},
       "New"},
      {"several active: most recent of them",
       {{"A", true, "2025-01-01"}, {"B", false, "2025-09-01"}, {"C", true, "2025-03-01"}},
       {"C", "A", "B"},
       "C"},
      {"byte-wise comparison of the texts",
       {{"T", false, "2025-06-01T09:00:00Z"}, {"U", false, "2025-06-01T10:00:00Z"}},
       {"U", "T"},
       "U"},
  };
  // Each case builds its file from the Phone list and checks the sorted names and ActivePhone's
  // pick.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::array phones;
    for (const Phone& p : c.file) {
      json::object o{{"display_name", p.name}, {"is_active", p.active}};
      // Members are added only when present, to test an absent last_seen, not an empty one.
      if (!p.lastSeen.empty()) o["last_seen"] = p.lastSeen;
      phones.push_back(std::move(o));
    }
    writeConfig(toJson(json::object{{"paired_phones", phones}}));
    auto cfg = loadPairingConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(phoneNames(*cfg), c.want);
    // After sorting, any active phone comes first, so ActivePhone returns the first element in
    // every case.
    ASSERT_NE(cfg->ActivePhone(), nullptr);
    EXPECT_EQ(cfg->ActivePhone()->DisplayName, c.active);
  }
}

// Works on a hand-built config with no sorting: an empty list gives null, no active phone gives
// the first, and two active phones give the earlier one, compared by address.
TEST(PairingConfig, ActivePhoneIsTheFirstActiveElseTheFirst) {
  PairingConfig cfg;
  EXPECT_EQ(cfg.ActivePhone(), nullptr);
  cfg.PairedPhones.resize(3);
  cfg.PairedPhones[0].DisplayName = "first";
  cfg.PairedPhones[1].DisplayName = "second";
  cfg.PairedPhones[2].DisplayName = "third";
  EXPECT_EQ(cfg.ActivePhone(), &cfg.PairedPhones[0]);
  cfg.PairedPhones[1].IsActive = true;
  cfg.PairedPhones[2].IsActive = true;
  EXPECT_EQ(cfg.ActivePhone(), &cfg.PairedPhones[1]);
}

// ---- tokens -------------------------------------------------------------------

TEST_F(PairingConfigTest, TokensAreDerivedOnlyWhenAllThreeInputsArePresent) {
  const std::string secret = secretB64();
  // The padded secret must end in "=" so that the unpadded variant really differs from it.
  ASSERT_EQ(secret.back(), '=');
  std::string unpadded = secret;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Both spellings of the secret must yield this one token, so the decoder accepts missing
  // padding.
  const std::string want = expectedToken(secret, "MAC-1", "P");

  // An empty macId or phoneId leaves that "device_id" out of the file; an empty token means none
  // is derived.
  struct Case {
    std::string name;
    std::string macId;  // "" leaves "device_id" out
    std::string phoneId;
    std::optional<std::string> secret;  // none leaves "shared_secret" out
    std::string token;
    std::string log;  // the line before "Loaded ...", if any
  };
  // Only the secret that is not base64 logs a failure line; the other missing inputs skip the
  // phone silently.
  const Case cases[] = {
      {"all present", "MAC-1", "P", secret, want, ""},
      {"secret without padding", "MAC-1", "P", unpadded, want, ""},
      {"no shared_secret", "MAC-1", "P", std::nullopt, "", ""},
      {"empty shared_secret", "MAC-1", "P", "", "", ""},
      {"no Mac device_id", "", "P", secret, "", ""},
      {"no phone device_id", "MAC-1", "", secret, "", ""},
      {"secret that is not base64", "MAC-1", "P", "not base64!!", "",
       "[link] Failed to derive auth token for Phone: decode shared secret: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object phone{{"display_name", "Phone"}};
    // Members are left out of the JSON rather than set empty.
    if (!c.phoneId.empty()) phone["device_id"] = c.phoneId;
    if (c.secret) phone["shared_secret"] = *c.secret;
    json::object root{{"paired_phones", json::array{phone}}};
    if (!c.macId.empty()) root["device_id"] = c.macId;
    writeConfig(toJson(root));
    log_.clear();
    auto cfg = loadPairingConfig();
    ASSERT_TRUE(cfg);
    // Phones whose token cannot be derived are kept, with an empty AuthToken.
    ASSERT_EQ(cfg->PairedPhones.size(), 1u) << "a phone without a token stays in the list";
    EXPECT_EQ(cfg->PairedPhones[0].AuthToken, c.token);
    auto msgs = log_.messages();
    // One summary line normally; two when a derivation failure is logged before it.
    ASSERT_EQ(msgs.size(), c.log.empty() ? 1u : 2u);
    if (!c.log.empty()) {
      EXPECT_THAT(msgs[0], StartsWith(c.log));
    }
  }
}

// Swapping sender and receiver changes the signed text, so the two directions give different
// tokens.
TEST(DeriveAuthToken, FormAndDirection) {
  const std::string secret = secretB64();
  auto macToPhone = deriveAuthToken(secret, "MAC-1", "PHONE-1");
  auto phoneToMac = deriveAuthToken(secret, "PHONE-1", "MAC-1");
  ASSERT_TRUE(macToPhone);
  ASSERT_TRUE(phoneToMac);
  EXPECT_EQ(*macToPhone, expectedToken(secret, "MAC-1", "PHONE-1"));
  EXPECT_EQ(*phoneToMac, expectedToken(secret, "PHONE-1", "MAC-1"));
  EXPECT_NE(*macToPhone, *phoneToMac);
  for (const std::string& t : {*macToPhone, *phoneToMac}) {
    // A 32-byte digest in unpadded base64 is 43 characters (32 × 4 / 3 rounded up), using only the
    // URL-safe alphabet, with no "+", "/" or "=".
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789-_"),
              std::string::npos)
        << t;
  }

  // A secret that cannot be decoded fails with an error prefixed "decode shared secret: ".
  auto bad = deriveAuthToken("%%%", "MAC-1", "PHONE-1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("decode shared secret: "));
}

// The header is the scheme word, the Mac id the caller passes, a colon and the stored token; the
// phone's own id is not part of it.
TEST(PairedPhone, AuthHeaderCarriesTheMacIdAndTheToken) {
  PairedPhone p;
  p.DeviceId = "PHONE-1";
  p.AuthToken = "tok-_123";
  EXPECT_EQ(p.AuthHeader("MAC-1"), "QUILLOR-Pair MAC-1:tok-_123");
}

// ---- updateConfigURL ----------------------------------------------------------

// A config with one phone at 192.168.1.20 and members the bridge does not know.
const char* const kAppConfig = R"({
  "config_version": 3,
  "log_level": "debug",
  "quillor_url": "http://192.168.1.20:8435",
  "device_id": "MAC-1",
  "window": {"x": 10, "y": -2, "ratio": 0.75, "tags": ["a", {"deep": [true, null]}]},
  "big": 12345678901234567890,
  "paired_phones": [
    {"device_id": "P1", "addresses": ["192.168.1.20"], "port": 8435, "is_active": false},
    {"device_id": "P2", "addresses": ["10.9.9.9"], "port": 8435, "is_active": true}
  ]
})";

// `v` without its "quillor_url", for comparing everything else.
json::value withoutURL(json::value v) {
  // Takes the value by copy, so erasing here leaves the caller's value untouched.
  v.as_object().erase("quillor_url");
  return v;
}

TEST_F(PairingConfigTest, UpdatePutsANewHostInFrontAndKeepsEverythingElse) {
  // Written 0644 so the check below shows the write-back resets the mode to 0600.
  writeConfig(kAppConfig, 0644);
  const json::value before = *parseJson(kAppConfig);

  updateConfigURL("http://10.0.0.7:8435");
  EXPECT_THAT(log_.messages(),
              ElementsAre("[link] Updated config quillor_url: http://192.168.1.20:8435 -> "
                          "http://10.0.0.7:8435"));
  json::value after = readConfigJson();
  EXPECT_EQ(after.at("quillor_url").as_string(), "http://10.0.0.7:8435");
  EXPECT_THAT(stringsOf(after.at("paired_phones").at(0).at("addresses")),
              ElementsAre("10.0.0.7", "192.168.1.20"));
  // Only the first phone's list changes, whichever phone is active.
  json::value expected = withoutURL(before);
  // Only the first phone's list changes, although the second phone is the active one; every other
  // member, unknown ones included, must compare equal.
  expected.at("paired_phones").at(0).at("addresses") = json::array{"10.0.0.7", "192.168.1.20"};
  EXPECT_EQ(withoutURL(after), expected) << readConfig();

  // The file holds shared secrets: it is written back readable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The atomic write leaves no temporary file beside the config.
  EXPECT_TRUE(strayFiles().empty());

  // Same host, other port: only the URL changes.
  log_.clear();
  // The host is already first in the list, so only "quillor_url" changes.
  updateConfigURL("http://10.0.0.7:9000");
  EXPECT_THAT(log_.messages(),
              ElementsAre("[link] Updated config quillor_url: http://10.0.0.7:8435 -> "
                          "http://10.0.0.7:9000"));
  json::value third = readConfigJson();
  EXPECT_EQ(third.at("quillor_url").as_string(), "http://10.0.0.7:9000");
  EXPECT_EQ(withoutURL(third), withoutURL(after));
}

// An unchanged URL returns before anything is written.
TEST_F(PairingConfigTest, UpdateWithTheSameURLWritesNothing) {
  writeConfig(kAppConfig, 0644);
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);

  updateConfigURL("http://192.168.1.20:8435");

  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // An atomic replace would give a new inode, so an unchanged inode, mtime and mode together show
  // the file was not rewritten; there is no log line either.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(readConfig(), kAppConfig);
  EXPECT_TRUE(log_.messages().empty());
}

// Numbers that are not changed keep their text byte for byte: a double is
// not read back one unit in the last place off, nor rewritten in another form.
TEST_F(PairingConfigTest, UpdateEncodingIsSortedIndentedAndHtmlSafe) {
  writeConfig(R"({"z":1,"quillor_url":"old","b":{"y":true,"c":[],"a":{"r":0.9303381542885225}},)"
              R"("n":8435,"f":0.5,"one":1.0,"e":1e21,"tiny":1e-7,"s":"<a&b>","u":"\u2028",)"
              R"("big":-9223372036854775808})");
  // The new URL contains "<", ">" and "&" to show that the escaping applies to written values too.
  updateConfigURL("http://h:1/?a=<b>&c");
  EXPECT_EQ(readConfig(), R"({
  "b": {
    "a": {
      "r": 0.9303381542885225
    },
    "c": [],
    "y": true
  },
  "big": -9223372036854775808,
  "e": 1e21,
  "f": 0.5,
  "n": 8435,
  "one": 1.0,
  "quillor_url": "http://h:1/?a=\u003cb\u003e\u0026c",
  "s": "\u003ca\u0026b\u003e",
  "tiny": 1e-7,
  "u": "\u2028",
  "z": 1
})");
}

TEST_F(PairingConfigTest, UpdateDerivesTheHostFromTheURL) {
  struct Case {
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"http://10.0.0.7:8435", "10.0.0.7"},
      {"http://phone.local", "phone.local"},
      {"http://[fe80::1]:8435", "[fe80::1]"},
      {"https://10.0.0.8:8435", "https://10.0.0.8"},  // only http:// is stripped
      {"http://:8435", ":8435"},                      // a leading ":" is kept
      {"10.0.0.9:80", "10.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Rewritten for each case so the list starts as one address again.
    writeConfig(R"({"paired_phones":[{"addresses":["192.168.1.20"]}]})");
    updateConfigURL(c.url);
    json::value v = readConfigJson();
    EXPECT_EQ(v.at("quillor_url").as_string(), c.url);
    EXPECT_THAT(stringsOf(v.at("paired_phones").at(0).at("addresses")),
                ElementsAre(c.host, "192.168.1.20"));
  }
}

// In every case the URL is still written, but "paired_phones" must equal its original JSON
// exactly.
TEST_F(PairingConfigTest, UpdateLeavesThePhonesAloneWhenThereIsNoListToExtend) {
  struct Case {
    std::string name;
    std::string phones;  // the "paired_phones" member's JSON
  };
  const Case cases[] = {
      {"host already listed, not moved", R"([{"addresses":["a", "10.0.0.7"]}])"},
      {"no addresses", R"([{"device_id":"P1"}, {"addresses":["b"]}])"},
      {"addresses not an array", R"([{"addresses":"x"}])"},
      {"first phone not an object", R"(["p", {"addresses":["b"]}])"},
      {"empty list", R"([])"},
      {"null", R"(null)"},
      {"an object", R"({"addresses":["a"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The current URL differs from the new one, so none of these cases returns early.
    writeConfig(R"({"quillor_url":"http://a:1","paired_phones":)" + c.phones + "}");
    updateConfigURL("http://10.0.0.7:8435");
    json::value v = readConfigJson();
    EXPECT_EQ(v.at("quillor_url").as_string(), "http://10.0.0.7:8435");
    EXPECT_EQ(v.at("paired_phones"), *parseJson(c.phones));
  }

  // No "paired_phones" and no "quillor_url" at all: the URL is added.
  writeConfig(R"({"device_id":"MAC-1"})");
  log_.clear();
  // Without a "quillor_url" the old URL is empty, which is why the log line has two spaces before
  // the arrow.
  updateConfigURL("http://10.0.0.7:8435");
  EXPECT_EQ(readConfigJson(),
            *parseJson(R"({"device_id":"MAC-1","quillor_url":"http://10.0.0.7:8435"})"));
  EXPECT_THAT(log_.messages(),
              ElementsAre("[link] Updated config quillor_url:  -> http://10.0.0.7:8435"));
}

// With no file the read fails, and access shows that no file was created.
TEST_F(PairingConfigTest, UpdateFailuresLogOneLineAndLeaveTheFileAlone) {
  // No file: nothing is created.
  updateConfigURL("http://10.0.0.7:8435");
  auto msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], StartsWith("[link] Cannot read config for URL update: "));
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);

  struct Case {
    std::string text;
    std::string log;
  };
  // Invalid JSON, an array and a JSON null are all rejected before any write, with the same log
  // prefix.
  const Case cases[] = {
      {R"({"quillor_url":)", "[link] Cannot parse config for URL update: "},
      {R"(["not", "an object"])", "[link] Cannot parse config for URL update: "},
      {"null", "[link] Cannot parse config for URL update: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeConfig(c.text);
    log_.clear();
    updateConfigURL("http://10.0.0.7:8435");
    msgs = log_.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_THAT(msgs[0], StartsWith(c.log));
    // The file keeps its text byte for byte.
    EXPECT_EQ(readConfig(), c.text);
  }

  // No home folder: silently nothing.
  writeConfig(kAppConfig);
  // The fixture set HOME, so getenv is not null here.
  const std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  log_.clear();
  updateConfigURL("http://10.0.0.7:8435");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_EQ(readConfig(), kAppConfig);
}

// File operations that fail at one step, as a full disk or a read-only
// folder would (root ignores folder permissions, so they are simulated).
class FailingOps : public FileOps {
 public:
  // The step of the atomic write to fail; every other step goes through the real FileOps.
  enum class Step { Create, Write, Sync, Rename };
  explicit FailingOps(Step step) : step_(step) {}

  Result<int> createExclusive(const std::string& path, mode_t mode) override {
    if (step_ == Step::Create) return fail("read-only file system");
    return FileOps::createExclusive(path, mode);
  }
  Status writeAll(int fd, std::string_view data) override {
    if (step_ != Step::Write) return FileOps::writeAll(fd, data);
    // Half of it lands, then the disk is full.
    (void)FileOps::writeAll(fd, data.substr(0, data.size() / 2));
    return fail("no space left on device");
  }
  Status sync(int fd) override {
    if (step_ == Step::Sync) return fail("input/output error");
    return FileOps::sync(fd);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (step_ == Step::Rename) return fail("read-only file system");
    return FileOps::rename(from, to);
  }

 private:
  Step step_;
};

// At each of the four steps the old file stays whole, exactly one log line appears, and no
// temporary remains.
TEST_F(PairingConfigTest, AFailedWriteLeavesTheOldFileWhole) {
  for (auto step : {FailingOps::Step::Create, FailingOps::Step::Write, FailingOps::Step::Sync,
                    FailingOps::Step::Rename}) {
    // The trace shows the step as its number: 0 for Create through 3 for Rename.
    SCOPED_TRACE(static_cast<int>(step));
    writeConfig(kAppConfig);
    log_.clear();
    FailingOps ops(step);
    updateConfigURLWith("http://10.0.0.7:8435", ops);
    auto msgs = log_.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_THAT(msgs[0], StartsWith("[link] Cannot write config for URL update: "));
    EXPECT_EQ(readConfig(), kAppConfig);
    EXPECT_TRUE(strayFiles().empty()) << ::testing::PrintToString(strayFiles());
  }
}

TEST_F(PairingConfigTest, UpdateThroughASymlinkKeepsTheLink) {
  ASSERT_TRUE(ensureDir(supportDir(home_.path()), 0700));
  // The target lies outside the support folder, so writing to the link's own folder would miss it.
  const std::string target = home_.file("dotfiles-config.json");
  testing::writeFile(target, kAppConfig, 0600);
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);

  updateConfigURL("http://10.0.0.7:8435");

  struct stat st {};
  // lstat, not stat, so the check sees the link itself and not the file it points at.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  auto v = parseJson(testing::readFile(target));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("quillor_url").as_string(), "http://10.0.0.7:8435");
}

// Write-backs started together run one at a time: readers never see a broken
// file, and no write-back loses another's address.
TEST_F(PairingConfigTest, ParallelUpdatesNeverBreakTheFileOrLoseAnAddress) {
  // Sixteen writers with distinct URLs run while a reader parses the file over and over.
  writeConfig(kAppConfig);
  constexpr int kWriters = 16;
  std::set<std::string> urls;
  for (int i = 0; i < kWriters; ++i) urls.insert(fmt::format("http://10.0.1.{}:8435", i + 1));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    // Any read that fails to parse as an object would be a partially written file.
    while (!done.load()) {
      auto v = parseJson(testing::readFile(path_));
      if (!v || !v->is_object()) broken.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  {
    // jthreads join when this block ends, so every writer finishes before done is set.
    std::vector<std::jthread> writers;
    for (const std::string& url : urls) writers.emplace_back([url] { updateConfigURL(url); });
  }
  done.store(true);
  reader.join();

  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
  json::value v = readConfigJson();
  EXPECT_TRUE(urls.contains(std::string(v.at("quillor_url").as_string())));
  std::vector<std::string> addrs = stringsOf(v.at("paired_phones").at(0).at("addresses"));
  std::set<std::string> unique(addrs.begin(), addrs.end());
  // 16 new hosts plus the original one make 17; with all of them distinct, each write-back saw the
  // previous one's address.
  EXPECT_EQ(addrs.size(), kWriters + 1u);
  EXPECT_EQ(unique.size(), addrs.size());
  EXPECT_TRUE(unique.contains("192.168.1.20"));
  // One "Updated" line per writer: each found a different URL in the file than its own.
  EXPECT_EQ(log_.messages().size(), static_cast<size_t>(kWriters));
  EXPECT_TRUE(strayFiles().empty());
}

}  // namespace
}  // namespace quillor
