/*
 * Tests loading of the external servers file: field decoding, default time-outs, the permission
 * check, the rejection order of invalid entries, and error-message prefixes. They also cover path
 * selection from the environment and HOME, the built-in server definitions with their pinned
 * package specs, and the npx and docker candidate lists with their file look-up. Files are written
 * into a TempDir with explicit modes. ScopedEnv changes environment variables for one scope and
 * restores them, so tests that depend on the environment leave nothing behind. Table-driven tests
 * label each case with SCOPED_TRACE or a streamed name.
 */
#include "bridge/mcp/ext_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::TempDir;
using testing::writeFile;

// Sets (or unsets) environment variables for one test and puts them back.
class ScopedEnv {
 public:
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    // `had` separates an unset variable from one set to the empty string, so each can be restored
    // exactly.
    saved_.push_back({name, old != nullptr, old ? old : ""});
    // A null value unsets the variable, which lets cases test "missing" as well as "empty".
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    // Restoring in reverse means a variable set twice in one scope ends at its first saved,
    // original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Server one has a zero startup time-out, no call time-out and an unknown "extra" key. Server two
// has no "enabled" or "restart_on_crash" and positive time-outs. The root also carries an ignored
// "version".
constexpr const char* kTwoServers = R"({
  "servers": [
    {"id": "Research", "namespace": "research", "command": "/usr/bin/research-mcp",
     "args": ["--stdio", "-v"], "env": {"API_KEY": "k1", "PATH": "/x"},
     "enabled": true, "restart_on_crash": true,
     "startup_timeout_ms": 0, "extra": "ignored"},
    {"id": "notes", "namespace": "notes", "command": "notes-mcp", "call_timeout_ms": 1234,
     "startup_timeout_ms": 777}
  ],
  "version": 3
})";

TEST(ExternalConfigTest, LoadsServersAndFillsDefaultTimeouts) {
  TempDir dir;
  const std::string path = dir.file("servers.json");
  // Mode 0600 is used so the permission check passes.
  writeFile(path, kTwoServers, 0600);

  auto loaded = loadExternalConfigAt(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The outer Result says there was no error, and the inner optional says a file was present.
  ASSERT_TRUE(loaded->has_value());
  const auto& servers = (*loaded)->servers;
  ASSERT_EQ(servers.size(), 2u);

  const ExternalServerConfig& a = servers[0];
  EXPECT_EQ(a.ID, "Research");
  EXPECT_EQ(a.Namespace, "research");
  EXPECT_EQ(a.Command, "/usr/bin/research-mcp");
  EXPECT_EQ(a.Args, (std::vector<std::string>{"--stdio", "-v"}));
  EXPECT_EQ(a.Env.at("API_KEY"), "k1");
  EXPECT_EQ(a.Env.at("PATH"), "/x");
  EXPECT_TRUE(a.Enabled);
  EXPECT_TRUE(a.RestartOnCrash);
  EXPECT_EQ(a.StartupTimeoutMs, 10000);  // 0 becomes the default
  EXPECT_EQ(a.CallTimeoutMs, 30000);     // missing becomes the default

  const ExternalServerConfig& b = servers[1];
  EXPECT_FALSE(b.Enabled);  // missing "enabled": not started
  EXPECT_FALSE(b.RestartOnCrash);
  // Positive values from the file are kept unchanged.
  EXPECT_EQ(b.StartupTimeoutMs, 777);
  EXPECT_EQ(b.CallTimeoutMs, 1234);
}

TEST(ExternalConfigTest, PermissionsOfGroupOrOthersRefuseTheFile) {
  struct Case {
    int mode;
    bool accepted;
  };
  // Only owner bits pass. Any group or other bit rejects the file, even lone execute bits as in
  // 0610 or 0601.
  const Case cases[] = {{0600, true},  {0700, true},  {0400, true},  {0644, false},
                        {0640, false}, {0604, false}, {0601, false}, {0610, false}};
  TempDir dir;
  const std::string path = dir.file("servers.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o}", c.mode));
    writeFile(path, kTwoServers, c.mode);
    // chmod sets exactly c.mode on the reused file, unaffected by the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto loaded = loadExternalConfigAt(path);
    if (c.accepted) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_TRUE(loaded->has_value());
    } else {
      ASSERT_FALSE(loaded);
      // The mode is printed in octal without a leading zero, e.g. 0644 appears as "644".
      EXPECT_EQ(loaded.error().message(),
                fmt::format("SECURITY: {} has permissions {:o} (must be 0600 — contains API "
                            "keys). Fix with: chmod 600 {}",
                            path, c.mode, path));
    }
  }
}

TEST(ExternalConfigTest, MissingFileOrPathIsNoConfigAndNoError) {
  TempDir dir;
  // A path that does not exist gives ENOENT, which means no configuration.
  auto missing = loadExternalConfigAt(dir.file("nope.json"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto empty = loadExternalConfigAt("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // A folder in the way of the file is a read failure, not "no file".
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  auto folder = loadExternalConfigAt(dir.path());
  ASSERT_FALSE(folder);
  // rfind with position 0 returning 0 is a starts-with check on the message.
  EXPECT_EQ(folder.error().message().rfind("read config " + dir.path() + ": ", 0), 0u)
      << folder.error().message();
}

TEST(ExternalConfigTest, FirstInvalidServerRejectsTheWholeFile) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // after "<path>" substitution where needed
  };
  // Together the cases fix the check order: id, then namespace, then command, then reserved, then
  // duplicate. They also show that disabled entries are validated and that the first bad entry
  // decides the error.
  const Case cases[] = {
      {"missing id", R"({"servers":[{"namespace":"a","command":"x"}]})",
       "server[0]: id is required"},
      {"missing id of the second",
       R"({"servers":[{"id":"a","namespace":"a","command":"x"},{"namespace":"b","command":"y"}]})",
       "server[1]: id is required"},
      {"missing namespace", R"({"servers":[{"id":"a","command":"x"}]})",
       R"(server "a": namespace is required)"},
      {"second lacks a command",
       R"({"servers":[{"id":"a","namespace":"a","command":"x","enabled":true},
                      {"id":"b","namespace":"b","enabled":true}]})",
       R"(server "b": command is required)"},
      {"reserved namespace", R"({"servers":[{"id":"hw","namespace":"hardware","command":"x"}]})",
       R"(server "hw": namespace "hardware" is reserved for phone tools)"},
      {"duplicate namespace, one disabled",
       R"({"servers":[{"id":"a","namespace":"n","command":"x","enabled":false},
                      {"id":"b","namespace":"n","command":"y","enabled":true}]})",
       R"(server "b": duplicate namespace "n")"},
      {"quotes in the id", R"({"servers":[{"id":"a\"b","command":"x"}]})",
       R"(server "a\"b": namespace is required)"},
  };
  TempDir dir;
  const std::string path = dir.file("servers.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.json, 0600);
    auto loaded = loadExternalConfigAt(path);
    ASSERT_FALSE(loaded);
    // Validation errors are compared whole. Unlike decoding errors, they carry no path prefix.
    EXPECT_EQ(loaded.error().message(), c.error);
  }
}

TEST(ExternalConfigTest, UnreadableJsonNamesThePath) {
  // The cases are a syntax error, a number where the id should be a string, servers as an object,
  // and args as a string. All are decoding failures.
  const char* cases[] = {
      "{not json",
      R"({"servers":[{"id":1,"namespace":"a","command":"x"}]})",
      R"({"servers":{"id":"a"}})",
      R"({"servers":[{"id":"a","namespace":"a","command":"x","args":"--one"}]})",
  };
  TempDir dir;
  const std::string path = dir.file("servers.json");
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    writeFile(path, json, 0600);
    auto loaded = loadExternalConfigAt(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message().rfind("parse config " + path + ": ", 0), 0u)
        << loaded.error().message();
  }
  // A root without servers (or null) is a file with no servers.
  for (const char* json : {"{}", "null", R"({"servers":null})"}) {
    // Calling the parser directly skips the file and permission steps.
    auto f = parseExternalConfig(json, path);
    ASSERT_TRUE(f) << json;
    EXPECT_TRUE(f->servers.empty());
  }
}

TEST(ExternalConfigTest, ReservedNamespacesAreThePhoneTools) {
  for (const char* ns :
       {"app", "ui", "hardware", "package", "storage", "model", "debug", "control"}) {
    EXPECT_TRUE(isReservedNamespace(ns)) << ns;
  }
  // A differently cased, longer or empty name is not reserved.
  for (const char* ns : {"playwright", "App", "apps", "", "research"}) {
    EXPECT_FALSE(isReservedNamespace(ns)) << ns;
  }
}

TEST(ExternalConfigTest, PathComesFromTheEnvironmentThenHome) {
  struct Case {
    const char* quillor;
    const char* tolva;
    const char* home;
    std::string want;
  };
  // The cases cover: QUILLOR beats TOLVA, an empty QUILLOR falls through, HOME gives the default,
  // and an unset or empty HOME gives no path.
  const Case cases[] = {
      {"/q.json", "/t.json", "/home/u", "/q.json"},
      {"", "/t.json", "/home/u", "/t.json"},
      {nullptr, "/t.json", "/home/u", "/t.json"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/quillor/external_servers.json"},
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh ScopedEnv for each case restores all three variables before the next case starts.
    ScopedEnv env;
    env.set("QUILLOR_EXTERNAL_SERVERS", c.quillor);
    env.set("TOLVA_EXTERNAL_SERVERS", c.tolva);
    env.set("HOME", c.home);
    EXPECT_EQ(externalConfigPath(), c.want);
  }

  TempDir dir;
  writeFile(dir.file("ext.json"), kTwoServers, 0600);
  ScopedEnv env;
  // loadExternalConfig must follow the path named by the environment.
  env.set("QUILLOR_EXTERNAL_SERVERS", dir.file("ext.json").c_str());
  auto loaded = loadExternalConfig();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->servers.size(), 2u);
}

TEST(BuiltinServersTest, DefinitionsArePinnedAndComplete) {
  auto pw = builtinServerConfig("playwright", "/usr/bin/npx", "/home/u");
  ASSERT_TRUE(pw) << pw.error().message();
  EXPECT_EQ(pw->ID, "playwright");
  EXPECT_EQ(pw->Namespace, "playwright");
  EXPECT_EQ(pw->Command, "/usr/bin/npx");
  EXPECT_TRUE(pw->Enabled);
  EXPECT_TRUE(pw->RestartOnCrash);
  EXPECT_EQ(pw->StartupTimeoutMs, 15000);
  EXPECT_EQ(pw->CallTimeoutMs, 60000);
  EXPECT_EQ(pw->Args, (std::vector<std::string>{"@playwright/mcp@0.0.86", "--headless"}));
  EXPECT_EQ(
      pw->Env,
      (std::map<std::string, std::string>{{"NPM_CONFIG_CACHE", "/home/u/.cache/quillor/npm"}}));
  // With the machine's own browser the server drives it instead of one of
  // its downloads, which the set-up did not fetch.
  auto own = builtinServerConfig("playwright", "/usr/bin/npx", "/home/u", "/usr/bin/chromium");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Args, (std::vector<std::string>{"@playwright/mcp@0.0.86", "--headless",
                                                 "--executable-path", "/usr/bin/chromium"}));

  auto docker = builtinServerConfig("docker-mcp", "/usr/bin/docker", "/home/u");
  ASSERT_TRUE(docker);
  EXPECT_EQ(docker->Namespace, "docker-mcp");
  EXPECT_EQ(docker->StartupTimeoutMs, 30000);
  EXPECT_EQ(docker->CallTimeoutMs, 120000);
  EXPECT_EQ(docker->Args,
            (std::vector<std::string>{"mcp", "gateway", "run", "--transport", "stdio"}));
  EXPECT_TRUE(docker->Env.empty());

  // Without a vetted version the Mac Shell server is not run at all.
  auto shell = builtinServerConfig("mac-shell", "/usr/bin/npx", "/home/u");
  // Branching on the constant keeps the test valid whether or not a mac-shell version is pinned.
  if (kMacShellMCPPackage.empty()) {
    ASSERT_FALSE(shell);
    EXPECT_NE(shell.error().message().find("pinned"), std::string::npos);
  } else {
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->CallTimeoutMs, 120000);
  }

  // Any name outside the three built-ins fails.
  EXPECT_FALSE(builtinServerConfig("other", "/usr/bin/npx", "/home/u"));

  // Every npx package spec names an exact version: name@1.2.3.
  for (std::string_view spec : {kPlaywrightMCPPackage, kMacShellMCPPackage}) {
    if (spec.empty()) continue;
    const size_t at = spec.rfind('@');
    ASSERT_NE(at, std::string_view::npos) << spec;
    ASSERT_GT(at, 0u) << spec;
    const std::string_view version = spec.substr(at + 1);
    EXPECT_NE(version, "latest");
    ASSERT_FALSE(version.empty());
    // Only digits and dots are allowed, which rules out ranges such as "^1.2" and tags.
    for (char ch : version) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.');
  }
}

TEST(ProgramLookupTest, NpxCandidatesFollowNvmVersionsNewestNameFirst) {
  TempDir home;
  for (const char* v : {"v18.20.0", "v20.11.1", "v9.0.0"}) {
    // The three names are chosen so that byte order differs from version order.
    std::filesystem::create_directories(home.path() + "/.nvm/versions/node/" + v + "/bin");
  }
  std::vector<std::string> want = {
      "/usr/local/bin/npx",
      "/opt/homebrew/bin/npx",
      home.path() + "/.nvm/current/bin/npx",
      home.path() + "/.nvm/versions/node/v9.0.0/bin/npx",  // byte order, not version order
      home.path() + "/.nvm/versions/node/v20.11.1/bin/npx",
      home.path() + "/.nvm/versions/node/v18.20.0/bin/npx",
  };
#ifdef __linux__
  want.push_back("/usr/bin/npx");
  want.push_back(home.path() + "/.local/bin/npx");
#endif
  EXPECT_EQ(npxCandidates(home.path()), want);

  std::vector<std::string> noHome = {"/usr/local/bin/npx", "/opt/homebrew/bin/npx"};
#ifdef __linux__
  noHome.push_back("/usr/bin/npx");
#endif
  // Without a home there are no nvm or .local entries.
  EXPECT_EQ(npxCandidates(std::nullopt), noHome);

  std::vector<std::string> docker = {"/Applications/Docker.app/Contents/Resources/bin/docker",
                                     "/usr/local/bin/docker", "/opt/homebrew/bin/docker"};
#ifdef __linux__
  docker.push_back("/usr/bin/docker");
  // dockerCandidates does not read the folder, so "/h" need not exist.
  docker.push_back("/h/.local/bin/docker");
#endif
  EXPECT_EQ(dockerCandidates(std::string("/h")), docker);
}

TEST(ProgramLookupTest, FirstExistingNonFolderWinsThroughSymlinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  writeFile(dir.file("real"), "#!/bin/sh\n", 0755);
  // "gone" is never created, so this link dangles.
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("folderlink").c_str()), 0);

  // missing and dangling fail stat, while folder and folderlink resolve to folders. link is the
  // first to resolve to a regular file, and its own path is returned, not its target.
  EXPECT_EQ(findFirstProgram({dir.file("missing"), dir.file("folder"), dir.file("dangling"),
                              dir.file("folderlink"), dir.file("link"), dir.file("real")}),
            dir.file("link"));
  EXPECT_EQ(findFirstProgram({dir.file("missing"), dir.file("folder")}), "");
  EXPECT_EQ(findFirstProgram({}), "");

  // detectNpx searches the user's nvm folder.
  ScopedEnv env;
  // HOME points at the temp folder so that the nvm candidate below is searched.
  env.set("HOME", dir.path().c_str());
  std::filesystem::create_directories(dir.path() + "/.nvm/versions/node/v1/bin");
  writeFile(dir.file(".nvm/versions/node/v1/bin/npx"), "#!/bin/sh\n", 0755);
  const std::string found = detectNpx();
  // /usr/local/bin and /opt/homebrew/bin come before nvm in the list, so an npx installed there
  // wins. The nvm path is checked only when neither exists.
  const bool systemNpx = found == "/usr/local/bin/npx" || found == "/opt/homebrew/bin/npx";
  if (!systemNpx) {
    EXPECT_EQ(found, dir.file(".nvm/versions/node/v1/bin/npx"));
  }
}

}  // namespace
}  // namespace quillor
