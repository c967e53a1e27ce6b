/*
 * Tests Config's load and save against a real config file in a fresh home: the defaults, the
 * legacy copy, the per-key decoding with fix-ups, the environment, and the merge that keeps other
 * writers' changes. Each test builds its own AppHome, which supplies the home folder, the config
 * path and an environment to set. AppLogCapture collects the log so that the messages can be
 * checked. Most tests load before they save, because a save compares against what that value
 * loaded. The last tests cover the program look-ups and a bridge thread that writes back its URL
 * while the app saves.
 */
#include "app/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <filesystem>
#include <map>
#include <thread>

#include "bridge/link/pairing_config.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/file_flags.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::AppLogCapture;

// A complete paired phone with all ten members. Tests remove one member to see how decoding treats
// a phone without it; the optional address list lets the concurrency test start with no addresses.
QJsonObject phoneJson(const QString& id, const QStringList& addresses = {"127.0.0.1"}) {
  return {{"device_id", id},
          {"display_name", "Phone " + id},
          {"public_key", "cGs="},
          {"x25519_public_key", "eGs="},
          {"addresses", QJsonArray::fromStringList(addresses)},
          {"port", 8435},
          {"paired_at", "2026-01-01T00:00:00Z"},
          {"last_seen", "2026-01-01T00:00:00Z"},
          {"is_active", true},
          {"shared_secret", "c2VjcmV0"}};
}

// With no file, load itself writes one holding every default, which is why the file can be read
// here without a save.
TEST(Config, NoFileWritesEveryDefaultOwnerOnly) {
  AppHome home;
  const Config c = Config::load();
  EXPECT_FALSE(c.loadProblem().has_value());
  EXPECT_TRUE(Config::checkSavable().has_value());
  const QJsonObject file = home.readConfig();
  // One member per Config field: the 25 fields from configVersion to bridgeAPIPort.
  EXPECT_EQ(file.size(), 25);
  EXPECT_EQ(file["config_version"].toInt(), 2);
  EXPECT_EQ(file["quillor_url"].toString(), "http://127.0.0.1:8435");
  EXPECT_EQ(file["code_cli_preference"].toString(), "both");
  EXPECT_EQ(file["agent_backend"].toString(), "claude-cli");
  EXPECT_EQ(file["agent_backend_priority"].toArray(),
            QJsonArray::fromStringList(knownAgentBackends()));
  EXPECT_EQ(file["external_mcp_servers"].toArray().size(), 3);
  for (const QJsonValue& s : file["external_mcp_servers"].toArray()) {
    EXPECT_FALSE(s["enabled"].toBool());
  }
  EXPECT_EQ(file["openai_base_url"].toString(), "https://api.openai.com/v1");
  EXPECT_EQ(file["bridge_api_port"].toInt(), 8436);
  EXPECT_EQ(file["paired_phones"].toArray().size(), 0);
  const std::string text = testing::readFile(home.configPath());
  // The format the writer keeps: a trailing newline, four-space indentation and sorted keys
  // ("agent_backend" comes before "api_key").
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n    \"agent_backend\""), std::string::npos) << "indented";
  EXPECT_LT(text.find("\"agent_backend\""), text.find("\"api_key\"")) << "sorted";
  struct stat st {};
  ASSERT_EQ(::stat(home.configPath().c_str(), &st), 0);
  // Owner read and write only, because the file holds pairing secrets and API keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(QFileInfo::exists(Config::logDir()));
  // The bridge reads the file the app wrote.
  EXPECT_TRUE(decodeConfigJSON(text).has_value());
}

// Each case has its own home. When both legacy folders hold a file, the first one in the table
// wins; with neither, load gives the defaults.
TEST(Config, LegacyFilesAreCopiedInOrder) {
  struct Case {
    bool tolva, kestrune;
    const char* expectURL;
  };
  for (const Case& c : {Case{true, true, "http://tolva:1"}, Case{false, true, "http://kestrune:2"},
                        Case{false, false, "http://127.0.0.1:8435"}}) {
    AppHome home;
    AppLogCapture log;
    auto put = [&](const char* folder, const char* url) {
      const std::string dir = home.path() + "/Library/Application Support/" + folder;
      ::mkdir((home.path() + "/Library").c_str(), 0700);
      ::mkdir((home.path() + "/Library/Application Support").c_str(), 0700);
      ::mkdir(dir.c_str(), 0700);
      testing::writeFile(dir + "/config.json", std::string("{\"quillor_url\": \"") + url + "\"}");
    };
    if (c.tolva) put("Tolva", "http://tolva:1");
    if (c.kestrune) put("Kestrune", "http://kestrune:2");
    EXPECT_EQ(Config::load().quillorURL, c.expectURL);
    if (c.tolva || c.kestrune) {
      // The copy is byte for byte: the legacy text comes back unchanged rather than re-encoded
      // with defaults.
      EXPECT_EQ(testing::readFile(home.configPath()),
                std::string("{\"quillor_url\": \"") + c.expectURL + "\"}");
      EXPECT_TRUE(log.contains("[link] Migrating config from "));
    }
  }
}

// Each key is judged on its own: a bad or empty value falls back for that key only, while the rest
// of the file still counts.
TEST(Config, ReadsEachKeyOnItsOwnWithFixups) {
  struct Case {
    const char* name;
    QJsonObject file;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"legacy url keys",
       {{"quillor_url", ""}, {"tolva_url", 5}, {"kestrune_url", "http://k:1"}},
       [](const Config& c) { EXPECT_EQ(c.quillorURL, "http://k:1"); }},
      {"tolva before kestrune",
       {{"tolva_url", "http://t:1"}, {"kestrune_url", "http://k:1"}},
       [](const Config& c) { EXPECT_EQ(c.quillorURL, "http://t:1"); }},
      {"backend order",
       {{"agent_backend", ""},
        {"agent_backend_priority", QJsonArray{" OpenAI ", "codex", "openai", "x"}}},
       [](const Config& c) {
         // " OpenAI " is trimmed and lower-cased, the second "openai" is dropped as a duplicate
         // and "x" as unknown. The empty agent_backend becomes claude-cli, which goes first; the
         // known ids not listed follow in their default order.
         EXPECT_EQ(c.agentBackendPriority,
                   (QStringList{"claude-cli", "openai", "codex", "gemini-cli", "api", "lmstudio",
                                "applescript"}));
         EXPECT_EQ(c.agentBackend, "claude-cli");
       }},
      {"preferred backend",
       {{"agent_backend", "Codex"}, {"agent_backend_priority", QJsonArray{}}},
       [](const Config& c) {
         // The preferred id is matched without regard to case, and an empty priority list is
         // filled up to all seven ids.
         EXPECT_EQ(c.agentBackendPriority.front(), "codex");
         EXPECT_EQ(c.agentBackendPriority.size(), 7);
       }},
      {"phone without port voids the list",
       {{"paired_phones", QJsonArray{phoneJson("A"),
                                     [] {
                                       // One phone without a port makes the whole list empty, not
                                       // only that phone.
                                       auto p = phoneJson("B");
                                       p.remove("port");
                                       return p;
                                     }()}}},
       [](const Config& c) { EXPECT_TRUE(c.pairedPhones.empty()); }},
      {"phone without secret",
       {{"paired_phones", QJsonArray{[] {
           // A missing secret does not void the phone: it is kept with an empty secret.
           auto p = phoneJson("A");
           p.remove("shared_secret");
           return p;
         }()}}},
       [](const Config& c) {
         ASSERT_EQ(c.pairedPhones.size(), 1u);
         EXPECT_EQ(c.pairedPhones[0].sharedSecret, "");
       }},
      {"empty server list from legacy flags",
       {{"external_mcp_servers", QJsonArray{}},
        {"playwright_enabled", true},
        {"docker_mcp_enabled", true}},
       [](const Config& c) {
         // An empty list is refilled from the catalogue in its fixed order. The legacy
         // playwright_enabled flag turns on playwright's entry.
         ASSERT_EQ(c.externalMcpServers.size(), 3u);
         EXPECT_EQ(c.externalMcpServers[0],
                   (ExternalMcpConfig{"mac-shell", false, "host", "automation"}));
         EXPECT_EQ(c.externalMcpServers[1],
                   (ExternalMcpConfig{"playwright", true, "host", "research"}));
         EXPECT_EQ(c.externalMcpServers[2],
                   (ExternalMcpConfig{"docker-mcp", false, "docker", "runtime"}));
       }},
      {"server entries filled from the catalogue",
       {{"external_mcp_servers",
         QJsonArray{QJsonObject{{"id", "playwright"}}, QJsonObject{{"id", "other"}}}}},
       [](const Config& c) {
         // Listed entries keep their place. A catalogue id takes its runtime and category from the
         // catalogue, while an unknown id gets host and automation. The two catalogue servers that
         // are missing are appended, which makes four.
         ASSERT_EQ(c.externalMcpServers.size(), 4u);
         EXPECT_EQ(c.externalMcpServers[0],
                   (ExternalMcpConfig{"playwright", false, "host", "research"}));
         EXPECT_EQ(c.externalMcpServers[1],
                   (ExternalMcpConfig{"other", false, "host", "automation"}));
       }},
      {"non-positive numbers and empty texts",
       {{"health_check_interval_seconds", -5},
        {"bridge_api_port", 0},
        {"lmstudio_model", "m"},
        {"lmstudio_chat_model", ""},
        {"log_level", ""},
        {"code_cli_preference", 3}},
       [](const Config& c) {
         // -5 is not positive, so the interval falls back to 10; the port 0 falls back to 8436 in
         // the same way.
         EXPECT_EQ(c.healthCheckIntervalSeconds, 10);
         EXPECT_EQ(c.bridgeAPIPort, 8436);
         // An empty chat model takes the value of lmstudio_model.
         EXPECT_EQ(c.lmstudioChatModel, "m");
         EXPECT_EQ(c.logLevel, "info");
         // A preference that is not a string gives "none", not "both", the value used when there
         // is no file.
         EXPECT_EQ(c.codeCliPreference, "none");
       }},
      {"fractional port is not an integer",
       {{"bridge_api_port", 8435.5}},
       [](const Config& c) { EXPECT_EQ(c.bridgeAPIPort, 8436); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHome home;
    home.writeConfig(c.file);
    c.check(Config::load());
  }
}

TEST(Config, EnvironmentOverridesWithFallback) {
  // The empty QUILLOR_URL does not count, so TOLVA_URL from the environment supplies the URL.
  AppHome home;
  home.writeConfig(QJsonObject{{"quillor_url", "http://file:1"}, {"api_key", "k"}});
  home.env().set("QUILLOR_URL", "");
  home.env().set("TOLVA_URL", "http://tolva-env:2");
  home.env().set("QUILLOR_API_KEY", "env-key");
  const Config c = Config::load();
  EXPECT_EQ(c.quillorURL, "http://tolva-env:2");
  EXPECT_EQ(c.apiKey, "env-key");
  // load does not save; the next save of this value writes them.
  EXPECT_EQ(home.readConfig()["quillor_url"].toString(), "http://file:1");
  // The baseline is taken before the environment is applied, so the value from the environment
  // counts as a change and is written.
  ASSERT_TRUE(c.save());
  EXPECT_EQ(home.readConfig()["quillor_url"].toString(), "http://tolva-env:2");
}

// A file that exists but cannot be used may hold a phone's secret: it is
// never written over, and every save says why, naming the file.
TEST(Config, UnusableFileIsNeverOverwrittenAndEverySaveSaysWhy) {
  using Kind = ConfigFileProblem::Kind;
  struct Expected {
    QString text;  // the problem's words after the path
    const char* log;
  };
  // Keyed by kind. at() throws for a kind that brokenConfigs returns but this map lacks, so each
  // broken kind must have its expected words here.
  const std::map<Kind, Expected> expected = {
      {Kind::notJson,
       {" is not valid JSON (unterminated array at offset 19)",
        "[link] Cannot parse config, using defaults: unterminated array at offset 19"}},
      {Kind::notObject,
       {" is not a JSON object",
        "[link] Cannot parse config, using defaults: the top level is not a JSON object"}},
      {Kind::unreadable, {" cannot be read (is a directory)", "[link] Cannot read config: "}},
  };
  for (const testing::BrokenConfig& broken : testing::brokenConfigs()) {
    SCOPED_TRACE(broken.name);
    AppHome home;
    AppLogCapture log;
    home.writeConfig(broken);
    const QString path = QString::fromStdString(home.configPath());
    const Expected& e = expected.at(broken.kind);

    // Load still succeeds: it returns the defaults and records the problem instead of failing.
    Config c = Config::load();
    ASSERT_TRUE(c.loadProblem().has_value());
    EXPECT_EQ(c.loadProblem()->kind, broken.kind);
    EXPECT_EQ(c.loadProblem()->text(), path + e.text);
    EXPECT_EQ(c.quillorURL, "http://127.0.0.1:8435");
    EXPECT_TRUE(log.contains(e.log));
    // checkSavable reports the same problem that load found, so a window can warn about it before
    // it tries to save.
    EXPECT_EQ(Config::checkSavable().error(), *c.loadProblem());

    c.lmstudioModel = "changed";
    const ConfigSaveResult saved = c.save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), *c.loadProblem());
    // The variant that allows an empty phone list is refused in the same way.
    EXPECT_FALSE(c.saveAllowingEmptyPhones().has_value());
    EXPECT_TRUE(log.contains("[link] Not saving config: " + path + e.text + "; fix or remove it"));
    // The broken file is left exactly as it was written, byte for byte.
    EXPECT_TRUE(home.configIs(broken));

    // Fixed (here: removed), the next save goes through.
    std::filesystem::remove(home.configPath());
    EXPECT_TRUE(Config::checkSavable().has_value());
    // This value did not come from the file and so has no baseline, but once the file is gone its
    // change is written.
    EXPECT_TRUE(c.save().has_value());
    EXPECT_EQ(home.readConfig()["lmstudio_model"].toString(), "changed");
  }
}

// A file that reads well but that its folder or its own flags keep from
// being replaced: checkSavable says so before a save, in the words the
// refused save gives, and no longer once it can be written again.
TEST(Config, UnwritableFileOrFolderIsKnownBeforeTheSave) {
  using Flag = testing::ScopedFileFlag::Flag;
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    AppHome home;
    home.writeConfig(QJsonObject{{"lmstudio_model", "before"}});
    Config c = Config::load();
    ASSERT_FALSE(c.loadProblem().has_value());
    const QString path = QString::fromStdString(home.configPath());
    const std::string before = testing::readFile(home.configPath());
    {
      // The flag is removed when this scope ends, so the save after the block shows that writing
      // works again.
      testing::ScopedFileFlag flag;
      // set returns an empty string on success. With the folder case the file could still be
      // changed in place, but it cannot be replaced.
      ASSERT_EQ(
          flag.set(folder ? Config::configDir().toStdString() : home.configPath(), Flag::immutable),
          "");
      const ConfigSaveResult check = Config::checkSavable();
      ASSERT_FALSE(check.has_value());
      EXPECT_EQ(check.error(), (ConfigFileProblem{ConfigFileProblem::Kind::unwritable, path,
                                                  "operation not permitted"}));
      EXPECT_EQ(check.error().text(), path + " cannot be written (operation not permitted)");
      c.lmstudioModel = "changed";
      // The refused save returns the same problem that checkSavable predicted and leaves the text
      // unchanged.
      const ConfigSaveResult saved = c.save();
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error(), check.error());
      EXPECT_EQ(testing::readFile(home.configPath()), before);
    }
    EXPECT_TRUE(Config::checkSavable().has_value());
    EXPECT_TRUE(c.save().has_value());
    EXPECT_EQ(home.readConfig()["lmstudio_model"].toString(), "changed");
  }
}

TEST(Config, SaveChangesOnlyWhatThisWriterChanged) {
  AppHome home;
  QJsonObject file{{"quillor_url", "http://old:1"},
                   {"claude_model", "opus"},
                   {"device_id", "MAC"},
                   {"lmstudio_model", "m1"},
                   {"paired_phones", QJsonArray{phoneJson("A")}}};
  home.writeConfig(file);
  // The baseline is taken here, before the other writer changes the file.
  Config settings = Config::load();  // a window's copy, taken early

  // Another writer moves on: a new phone URL and a second phone.
  file["quillor_url"] = "http://new:2";
  file["paired_phones"] = QJsonArray{phoneJson("A"), phoneJson("B")};
  home.writeConfig(file);

  // Only lmstudio_model differs from the baseline. The URL and the phone list in this copy are
  // stale but unchanged, so the file's newer ones stay.
  settings.lmstudioModel = "m2";
  ASSERT_TRUE(settings.save());
  const QJsonObject after = home.readConfig();
  EXPECT_EQ(after["lmstudio_model"].toString(), "m2");
  EXPECT_EQ(after["quillor_url"].toString(), "http://new:2");
  EXPECT_EQ(after["paired_phones"].toArray().size(), 2);
  EXPECT_EQ(after["claude_model"].toString(), "opus") << "members the app does not own survive";
  // 25 members the app owns plus claude_model, which the app does not know.
  EXPECT_EQ(after.size(), 26);
  EXPECT_EQ(after["config_version"].toInt(), 2);

  // A second save of the same copy does not write its old values again.
  file = home.readConfig();
  file["lmstudio_model"] = "m3";
  home.writeConfig(file);
  // After the first save the baseline holds "m2", so the stale "m2" in this copy is not a change
  // and does not overwrite "m3".
  settings.openaiModel = "gpt-x";
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(home.readConfig()["lmstudio_model"].toString(), "m3");
  EXPECT_EQ(home.readConfig()["openai_model"].toString(), "gpt-x");
}

TEST(Config, EmptyPhoneListAndDeviceIdKeepTheFiles) {
  AppHome home;
  home.writeConfig(QJsonObject{});  // no phones, no id
  // Loaded from an empty object, so this value's phone list and device id start empty.
  Config stale = Config::load();
  QJsonObject file = home.readConfig();
  file["paired_phones"] = QJsonArray{phoneJson("A")};
  file["device_id"] = "MAC";
  home.writeConfig(file);

  // Even a writer that believes it set them empty keeps the file's.
  stale.pairedPhones.clear();
  stale.deviceId.clear();
  // A plain save never replaces the file's phones or device id with empty ones.
  ASSERT_TRUE(stale.save());
  EXPECT_EQ(home.readConfig()["paired_phones"].toArray().size(), 1);
  EXPECT_EQ(home.readConfig()["device_id"].toString(), "MAC");

  // This time the phone is loaded, then cleared; only the unpairing save writes the empty list.
  Config unpairing = Config::load();
  unpairing.pairedPhones.clear();
  ASSERT_TRUE(unpairing.saveAllowingEmptyPhones());
  EXPECT_EQ(home.readConfig()["paired_phones"].toArray().size(), 0);
}

TEST(Config, ToolLookupsTryCandidatesInOrder) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  auto touch = [](const QString& p) {
    QDir().mkpath(QFileInfo(p).path());
    testing::writeFile(p.toStdString(), "", 0755);
  };
  // Guards against a copy installed under this home before the test puts its own there.
  EXPECT_FALSE(Config::detectGeminiCLI().has_value() && Config::detectGeminiCLI()->startsWith(h));
  // Plain character order: "v9.0.0" sorts after "v10.0.0", so it is tried first.
  touch(h + "/.nvm/versions/node/v10.0.0/bin/gemini");
  touch(h + "/.nvm/versions/node/v9.0.0/bin/gemini");
  EXPECT_EQ(Config::detectGeminiCLI(), h + "/.nvm/versions/node/v9.0.0/bin/gemini");
  touch(h + "/.nvm/versions/node/v9.0.0/bin/codex");
  EXPECT_EQ(Config::detectCodexCLI(), h + "/.nvm/versions/node/v9.0.0/bin/codex");

  touch(h + "/.claude/local/claude");
  // Found in the tool's own folder.
  EXPECT_EQ(Config::detectClaudeCLI(), h + "/.claude/local/claude");
  touch(h + "/mine/claude");
  // QUILLOR_CLAUDE_CLI takes precedence when its file exists.
  home.env().set("QUILLOR_CLAUDE_CLI", (h + "/mine/claude").toStdString());
  EXPECT_EQ(Config::detectClaudeCLI(), h + "/mine/claude");
  home.env().set("QUILLOR_CLAUDE_CLI", (h + "/missing").toStdString());
  // When the path it names is missing, the look-up falls back to the usual folders.
  EXPECT_EQ(Config::detectClaudeCLI(), h + "/.claude/local/claude");
  // The test executable's folder holds no quillor-bridge, so the bare name is returned.
  EXPECT_EQ(Config::bridgeBinaryPath(), "quillor-bridge");
}

// Beyond the macOS folders, a program is found where this platform's
// packages put it: the folders of PATH in order, then /usr/bin and
// ~/.local/bin. Only an executable file counts there.
TEST(Config, ProgramsAreFoundOnThePathAndInUsrBin) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  auto make = [](const QString& p, int mode) {
    QDir().mkpath(QFileInfo(p).path());
    testing::writeFile(p.toStdString(), "#!/bin/sh\n", mode);
  };
  // Not executable: it still counts as a candidate, because there existence alone counts, but it
  // is skipped when found on PATH.
  make(h + "/a/tool", 0644);  // not executable
  make(h + "/b/tool", 0755);
  make(h + "/c/tool", 0755);
  // A folder named like the program, which is not an executable file.
  QDir().mkpath(h + "/d/tool");  // a folder
  struct Case {
    const char* what;
    QStringList candidates;
    QString path;
    std::optional<QString> found;
  };
  // In the PATH case, a is skipped as not executable and d as a folder, so c is chosen ahead of b.
  // In the third case the two empty entries and the relative "b" are skipped.
  const Case cases[] = {
      {"a macOS folder first", {h + "/missing", h + "/a/tool"}, h + "/c", h + "/a/tool"},
      {"PATH in order",
       {h + "/missing"},
       h + "/a:" + h + "/d:" + h + "/c:" + h + "/b",
       h + "/c/tool"},
      {"empty and relative folders skipped", {}, "::b:" + h + "/b", h + "/b/tool"},
      {"nothing", {}, h + "/a:" + h + "/d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(findProgram("tool", c.candidates, c.path, h), c.found);
  }
  // ~/.local/bin after PATH; /usr/bin before it (Debian's npx is there).
  make(h + "/.local/bin/tool", 0755);
  // /usr/bin has no "tool", and the PATH folder a holds only a file that is not executable, so the
  // search reaches ~/.local/bin.
  EXPECT_EQ(findProgram("tool", {}, h + "/a", h), h + "/.local/bin/tool");
  // This relies on the host having /usr/bin/sh.
  EXPECT_EQ(findProgram("sh", {}, h + "/a", h), "/usr/bin/sh");

  // npx as Settings looks for it, with the PATH and home of the app.
  home.env().set("PATH", (h + "/b").toStdString());
  make(h + "/b/npx", 0755);
  // detectNpx reads PATH and home at the time of the call.
  EXPECT_EQ(Config::detectNpx(), h + "/b/npx");
  make(h + "/.nvm/versions/node/v20.0.0/bin/npx", 0755);
  // The nvm folder is a macOS-style candidate and is tried before PATH.
  EXPECT_EQ(Config::detectNpx(), h + "/.nvm/versions/node/v20.0.0/bin/npx");
  home.env().set("PATH", (h + "/a").toStdString());
  make(h + "/b/codex", 0755);
  // With PATH at a, codex in b is not found; after PATH is moved to b it is.
  EXPECT_FALSE(Config::detectCodexCLI().has_value() && Config::detectCodexCLI()->startsWith(h));
  home.env().set("PATH", (h + "/b").toStdString());
  EXPECT_EQ(Config::detectCodexCLI(), h + "/b/codex");
}

// The app's saves and the bridge's address write-backs, interleaved from two
// threads, lose nothing: each takes the shared lock and re-reads the file.
TEST(Config, ConcurrentSavesAndBridgeWriteBacksLoseNothing) {
  AppHome home;
  // The phone starts with no addresses, so the count after the run shows how many write-backs took
  // effect.
  home.writeConfig(
      QJsonObject{{"device_id", "MAC"}, {"paired_phones", QJsonArray{phoneJson("A", {})}}});
  constexpr int kRounds = 60;
  std::thread bridge([] {
    for (int i = 0; i < kRounds; ++i) {
      updateConfigURL("http://127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200) +
                      ":8435");
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Each round loads afresh, so its baseline includes the bridge's latest write-back.
    Config c = Config::load();
    c.lmstudioModel = QStringLiteral("m%1").arg(i);
    c.llmApiKeys = {{"openai", QStringLiteral("k%1").arg(i)}};
    ASSERT_TRUE(c.save());
  }
  bridge.join();

  const Config c = Config::load();
  // The last round's values win, because each save re-reads under the lock.
  EXPECT_EQ(c.lmstudioModel, QStringLiteral("m%1").arg(kRounds - 1));
  EXPECT_EQ(c.llmApiKeys.at(0).apiKey, QStringLiteral("k%1").arg(kRounds - 1));
  EXPECT_EQ(c.quillorURL, QStringLiteral("http://127.1.0.%1:8435").arg(kRounds - 1));
  ASSERT_EQ(c.pairedPhones.size(), 1u);
  // Every write-back put its host in front of the phone's addresses.
  EXPECT_EQ(c.pairedPhones[0].addresses.size(), kRounds);
  EXPECT_EQ(c.pairedPhones[0].addresses.front(), QStringLiteral("127.1.0.%1").arg(kRounds - 1));
  // The secret survives all 120 writes unchanged.
  EXPECT_EQ(c.pairedPhones[0].sharedSecret, "c2VjcmV0");
}

}  // namespace
}  // namespace quillor::app
