/*
 * Finds, reads, validates and completes the external servers file, builds the fixed definitions of
 * the built-in servers, and locates the npx and docker programs on disk. Loading flows from
 * externalConfigPath through loadExternalConfigAt, which stats the file, rejects group or other
 * permission bits and reads at most 16 MiB. It ends in parseExternalConfig, which decodes the
 * JSON, checks entries in file order and fills default time-outs. Program look-up builds an
 * ordered candidate list, takes the first existing non-folder, and on Linux falls back to PATH.
 */
#include "bridge/mcp/ext_config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/env.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text_format.h"
#include "common/paths.h"
#include "common/system_browser.h"

namespace quillor {
namespace {

// The file lists a handful of servers; anything this large is not it.
constexpr size_t kMaxConfigBytes = 16 << 20;

// The entries of `dir` (without "." and ".."); none when it cannot be listed.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that is missing or cannot be opened gives an empty list, not an error.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  // readdir yields entries in file-system order. npxCandidates sorts them itself.
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  return names;
}

}  // namespace

bool isReservedNamespace(std::string_view ns) {
  // The comparison is exact and case-sensitive, so "App" or "apps" is not reserved.
  return std::find(reservedNamespaces.begin(), reservedNamespaces.end(), ns) !=
         reservedNamespaces.end();
}

std::string externalConfigPath() {
  // As the tests show, a variable set to the empty string counts as unset, so the other variable
  // or the home default is used.
  std::string p = envWithFallback("QUILLOR_EXTERNAL_SERVERS", "TOLVA_EXTERNAL_SERVERS");
  if (!p.empty()) return p;
  auto home = homeDir();
  // Without a home folder the path is empty, which loadExternalConfigAt treats as "no file".
  if (!home) return "";
  return *home + "/.config/quillor/external_servers.json";
}

Result<ExternalServersFile> parseExternalConfig(std::string_view text, const std::string& path) {
  auto parsed = parseJson(text);
  if (!parsed) return failWrap(parsed.error(), fmt::format("parse config {}", path));

  ExternalServersFile file;
  JsonDecoder d(*parsed);
  // Fields absent from an entry keep the struct defaults (Enabled false, time-outs 0), and unknown
  // keys are ignored. A wrongly typed field sets the decoder's error, which is checked below.
  d.records("servers", file.servers, [](JsonDecoder& s, ExternalServerConfig& c) {
    s.field("id", c.ID)
        .field("namespace", c.Namespace)
        .field("command", c.Command)
        .field("args", c.Args)
        .field("env", c.Env)
        .field("enabled", c.Enabled)
        .field("restart_on_crash", c.RestartOnCrash)
        .field("startup_timeout_ms", c.StartupTimeoutMs)
        .field("call_timeout_ms", c.CallTimeoutMs);
  });
  if (!d.ok()) return failWrap(d.error(), fmt::format("parse config {}", path));

  // This set spans every entry, disabled ones included, so two entries sharing a namespace fail
  // even when one is off.
  std::set<std::string> seen;
  for (size_t i = 0; i < file.servers.size(); ++i) {
    ExternalServerConfig& c = file.servers[i];
    // There is no id to quote yet, so the message names the entry by its index.
    if (c.ID.empty()) return failf("server[{}]: id is required", i);
    // The id is quoted with escapes, e.g. a"b appears as "a\"b" in the message.
    const std::string qid = quote(c.ID);
    if (c.Namespace.empty()) return failf("server {}: namespace is required", qid);
    if (c.Command.empty()) return failf("server {}: command is required", qid);
    const std::string qns = quote(c.Namespace);
    if (isReservedNamespace(c.Namespace)) {
      return failf("server {}: namespace {} is reserved for phone tools", qid, qns);
    }
    if (!seen.insert(c.Namespace).second) {
      return failf("server {}: duplicate namespace {}", qid, qns);
    }
    // Missing, zero and negative values all fall below 1 and take the defaults, e.g. 0 becomes
    // 10000.
    if (c.StartupTimeoutMs < 1) c.StartupTimeoutMs = kDefaultStartupTimeoutMs;
    if (c.CallTimeoutMs < 1) c.CallTimeoutMs = kDefaultCallTimeoutMs;
  }
  return file;
}

Result<std::optional<ExternalServersFile>> loadExternalConfigAt(const std::string& path) {
  // An empty path means there is no configuration, and that is not an error.
  if (path.empty()) return std::optional<ExternalServersFile>{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as no configuration. Any other stat failure is reported.
    if (errno == ENOENT) return std::optional<ExternalServersFile>{};
    return failf("stat config {}: stat {}: {}", path, path, errnoText(errno));
  }
  const unsigned perm = st.st_mode & 0777;
  // 077 masks the group and other bits. 0600, 0700 and 0400 pass, while 0644 (044 set) or even
  // 0601 fail.
  if ((perm & 077) != 0) {
    return failf(
        "SECURITY: {} has permissions {:o} (must be 0600 — contains API keys). Fix with: chmod "
        "600 {}",
        path, perm, path);
  }
  // A folder passes stat and the permission check but fails here, so it is reported as a read
  // error.
  auto text = readFile(path, kMaxConfigBytes);
  if (!text) return failWrap(text.error(), fmt::format("read config {}", path));
  auto file = parseExternalConfig(*text, path);
  // The parse error already names the path, so it is passed on unwrapped.
  if (!file) return fail(file.error());
  return std::optional<ExternalServersFile>(std::move(*file));
}

Result<std::optional<ExternalServersFile>> loadExternalConfig() {
  return loadExternalConfigAt(externalConfigPath());
}

Result<ExternalServerConfig> builtinServerConfig(std::string_view name, const std::string& command,
                                                 const std::string& home,
                                                 const std::string& browser) {
  ExternalServerConfig c;
  c.ID = std::string(name);
  c.Namespace = std::string(name);
  c.Command = command;
  c.Enabled = true;
  c.RestartOnCrash = true;
  if (name == "playwright") {
    c.StartupTimeoutMs = 15000;
    c.CallTimeoutMs = 60000;
    c.Args = {std::string(kPlaywrightMCPPackage), "--headless"};
    // The browser path is appended after "--headless" as a flag followed by its value.
    if (!browser.empty()) c.Args.insert(c.Args.end(), {"--executable-path", browser});
    c.Env["NPM_CONFIG_CACHE"] = home + "/.cache/quillor/npm";
  } else if (name == "mac-shell") {
    // An empty pinned constant means the server would fetch an unversioned package, so it is
    // refused.
    if (kMacShellMCPPackage.empty()) {
      return fail("mac-shell: no pinned package version configured, refusing to run it unpinned");
    }
    c.StartupTimeoutMs = 15000;
    c.CallTimeoutMs = 120000;
    c.Args = {"-y", std::string(kMacShellMCPPackage)};
  } else if (name == "docker-mcp") {
    c.StartupTimeoutMs = 30000;
    c.CallTimeoutMs = 120000;
    // docker-mcp gets no extra environment entries.
    c.Args = {"mcp", "gateway", "run", "--transport", "stdio"};
  } else {
    return failf("unknown built-in server {}", name);
  }
  return c;
}

std::vector<std::string> npxCandidates(const std::optional<std::string>& home) {
  // The list order is the search order that findFirstProgram follows.
  std::vector<std::string> c = {"/usr/local/bin/npx", "/opt/homebrew/bin/npx"};
  if (home) {
    c.push_back(*home + "/.nvm/current/bin/npx");
    const std::string versions = *home + "/.nvm/versions/node";
    std::vector<std::string> entries = listDir(versions);
    // The sort is descending by bytes, not by version: "v9.0.0" comes before "v20.11.1", which
    // comes before "v18.20.0".
    std::sort(entries.begin(), entries.end(), std::greater<>());
    for (const std::string& e : entries) c.push_back(versions + "/" + e + "/bin/npx");
  }
#ifdef __linux__
  c.push_back("/usr/bin/npx");
  if (home) c.push_back(*home + "/.local/bin/npx");
#endif
  return c;
}

std::vector<std::string> dockerCandidates(const std::optional<std::string>& home) {
  std::vector<std::string> c = {"/Applications/Docker.app/Contents/Resources/bin/docker",
                                "/usr/local/bin/docker", "/opt/homebrew/bin/docker"};
#ifdef __linux__
  c.push_back("/usr/bin/docker");
  if (home) c.push_back(*home + "/.local/bin/docker");
#else
  (void)home;
#endif
  return c;
}

std::string findFirstProgram(const std::vector<std::string>& candidates) {
  for (const std::string& p : candidates) {
    struct stat st {};
    // stat follows symbolic links, so a dangling link fails and a link to a folder counts as a
    // folder. The execute bit is not checked.
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return p;
  }
  return "";
}

std::string systemBrowser() {
#ifdef __APPLE__
  return {};
#else
  // On every non-Apple build the system Chromium is used only when it is executable.
  return isExecutable(kSystemChromiumPath) ? kSystemChromiumPath : "";
#endif
}

namespace {

// Off the Mac a program may also be wherever the PATH we were started with
// says; the app's Settings searches that PATH too, so what it sets up the
// bridge finds.
std::string findProgram(const std::vector<std::string>& candidates, const std::string& name) {
  std::string found = findFirstProgram(candidates);
#ifdef __linux__
  if (found.empty()) {
    // The PATH search runs only after every fixed candidate is missing.
    if (auto onPath = lookPath(name, currentEnvironment())) found = std::move(*onPath);
  }
#else
  (void)name;
#endif
  return found;
}

}  // namespace

// With no home folder, homeDir gives nothing and only the system locations are searched.
std::string detectNpx() { return findProgram(npxCandidates(homeDir()), "npx"); }
std::string detectDocker() { return findProgram(dockerCandidates(homeDir()), "docker"); }

}  // namespace quillor
