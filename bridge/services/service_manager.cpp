/*
 * Starts a Docker Compose stack once per manager, runs app migrations through psql inside the
 * Postgres container, and publishes the app schemas to PostgREST. EnsureRunning runs `compose up`
 * while holding mu, writes the stack's output to standard error, sets the shared running flag and
 * registers the api service. It then polls PostgREST with curl until it answers or the limit
 * passes. RunMigrations sends all statements as one psql -c argument, then calls
 * refreshPostgRESTSchemas, which lists the app_ schemas, writes the plain ones into
 * pgrst.db_schemas and notifies PostgREST to reload. Free helpers turn app ids into schema names,
 * quote SQL literals and pick a compose file from candidate paths.
 */
#include "bridge/services/service_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text_format.h"
#include "bridge/platform/screen_capture.h"
#include "common/paths.h"

namespace quillor {
namespace {

// Bounds the whole readiness wait. With probes spaced by kProbeInterval, at most about fifteen
// curl runs fit, and fewer when each probe takes time.
constexpr auto kReadinessLimit = std::chrono::seconds(30);
constexpr auto kProbeInterval = std::chrono::seconds(2);
constexpr auto kReloadPause = std::chrono::seconds(2);
// The kernel refuses a single argument longer than this (MAX_ARG_STRLEN).
constexpr size_t kMaxArgBytes = 128 * 1024 - 1;

// Lists the app schemas. "_" is escaped so that the pattern matches the
// prefix "app_" only, not any name starting with "app".
constexpr std::string_view kListSchemasSQL =
    R"(SELECT string_agg(nspname, ',') FROM pg_namespace WHERE nspname LIKE 'app\_%';)";

bool isPlainIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Accepts only lowercase ASCII letters, digits and underscores, with no leading digit and at most
// kMaxIdentifierBytes bytes. For example, "app_notes" passes, while "App", "9x" and "" fail.
bool isPlainIdentifier(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdentifierBytes) return false;
  if (s[0] >= '0' && s[0] <= '9') return false;
  for (char c : s) {
    if (!isPlainIdentifierChar(c)) return false;
  }
  return true;
}

// psql's arguments for the database and role of the stack.
std::vector<std::string> psqlArgs() {
  // Callers append their own psql options and the -c text after these arguments.
  return {"exec", "-i", std::string(kPostgresContainer), "psql", "-U", "quillor", "-d", "quillor"};
}

// Standard output comes first, then standard error, so lines from the two streams are not
// interleaved.
std::string combinedOutput(const ProcessResult& r) { return r.out + r.err; }

// The failure of a run: the runner's own error, or the way the child ended.
std::optional<Error> runFailure(const Result<ProcessResult>& r) {
  if (!r) return r.error();
  // A run the runner completed still counts as failed when checkExit rejects the way the child
  // ended.
  if (Status st = checkExit(*r); !st) return st.error();
  return std::nullopt;
}

}  // namespace

// Keeps only the part after the last dot and decodes it rune by rune. ASCII capitals become
// lowercase, and every other rune, multibyte ones included, becomes one underscore. For example,
// "com.Example.My-App" gives "app_my_app", and a trailing dot gives "app_".
std::string appIDToSchema(std::string_view appID) {
  std::string_view last = appID;
  if (size_t dot = appID.rfind('.'); dot != std::string_view::npos) last = appID.substr(dot + 1);
  std::string out = "app_";
  for (size_t i = 0; i < last.size();) {
    DecodedRune r = decodeRune(last, i);
    i += r.width;
    if ((r.rune >= 'a' && r.rune <= 'z') || (r.rune >= '0' && r.rune <= '9') || r.rune == '_') {
      out += static_cast<char>(r.rune);
    } else if (r.rune >= 'A' && r.rune <= 'Z') {
      out += static_cast<char>(r.rune - 'A' + 'a');
    } else {
      out += '_';
    }
  }
  return out;
}

// appIDToSchema only ever emits plain characters after the prefix "app_", so this can fail only on
// an empty suffix (size 4) or on a name longer than kMaxIdentifierBytes.
std::optional<std::string> schemaProblem(std::string_view appID) {
  const std::string schema = appIDToSchema(appID);
  if (schema.size() > 4 && isPlainIdentifier(schema)) return std::nullopt;
  return fmt::format(
      "invalid app_id {}: its schema name {} must have 1 to {} letters, digits or underscores "
      "after \"app_\"",
      quote(appID), quote(truncateUtf8(schema, 80)), kMaxIdentifierBytes - 4);
}

// Doubles each single quote and leaves other bytes unchanged, so "it's" becomes 'it''s'.
std::string quoteLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Order is preference order: beside the executable, then the home config, then the home checkout.
// An empty exeDir or a missing home drops the matching entries.
std::vector<std::string> composePathCandidates(const std::string& exeDir,
                                               const std::optional<std::string>& home) {
  std::vector<std::string> c;
  if (!exeDir.empty()) c.push_back(exeDir + "/docker/docker-compose.yml");
  if (home) {
    c.push_back(*home + "/.config/quillor/docker/docker-compose.yml");
    c.push_back(*home + "/QUILLOR-STUDIO/server/docker/docker-compose.yml");
  }
  return c;
}

// Any path stat succeeds on counts, directories included. When none exists the result is "", which
// EnsureRunning rejects as unconfigured.
std::string firstExistingPath(const std::vector<std::string>& candidates) {
  for (const std::string& p : candidates) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  return "";
}

std::string DefaultComposePath() {
  return firstExistingPath(composePathCandidates(executableDir(), homeDir()));
}

ServiceManager::ServiceManager(std::shared_ptr<ServiceRegistry> registry, std::string composePath,
                               std::string dockerPath, Clock& clock)
    : registry_(std::move(registry)),
      composePath_(std::move(composePath)),
      dockerPath_(std::move(dockerPath)),
      clock_(clock) {}

std::shared_ptr<ServiceManager> NewServiceManager(std::shared_ptr<ServiceRegistry> registry,
                                                  std::string composePath, std::string dockerPath) {
  return std::make_shared<ServiceManager>(std::move(registry), std::move(composePath),
                                          std::move(dockerPath));
}

// EnsureRunning holds mu through the whole startup and readiness wait, so this blocks until that
// call finishes.
bool ServiceManager::isRunning() {
  std::lock_guard<std::mutex> g(mu);
  return running;
}

Result<ProcessResult> ServiceManager::docker(const Context::Ptr& ctx, std::vector<std::string> args,
                                             std::optional<std::string> cwd) {
  ProcessSpec spec;
  spec.program = dockerPath_;
  spec.args = std::move(args);
  spec.env = currentEnvironment();
  spec.cwd = std::move(cwd);
  return runProcess(ctx, spec);
}

// Concurrent callers queue on mu and return at once after the first success. A failure leaves
// running false, so the next call retries from scratch.
Status ServiceManager::EnsureRunning(const Context::Ptr& ctx) {
  std::lock_guard<std::mutex> g(mu);
  if (running) return {};
  if (composePath_.empty()) return fail("no docker-compose.yml path configured");
  struct stat st {};
  if (::stat(composePath_.c_str(), &st) != 0) {
    return failf("compose file not found: {}", composePath_);
  }

  QLOG("[services] Starting Docker Compose stack from {}", composePath_);
  // For example, "/opt/x/docker-compose.yml" runs in "/opt/x", "/docker-compose.yml" runs in "/",
  // and a bare file name runs in ".".
  std::string dir = ".";
  if (size_t slash = composePath_.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : composePath_.substr(0, slash);
  }
  auto up = docker(ctx, {"compose", "-f", composePath_, "up", "-d", "--wait"}, dir);
  if (up) {
    // The stack's progress goes to the daemon's standard error, line by
    // line as it came, with nothing in it that could forge a log line.
    std::string out;
    // The output is written even when compose failed, before the exit is checked.
    appendLogSafe(out, combinedOutput(*up), /*keepLineFeeds=*/true);
    if (!out.empty()) {
      ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
      (void)n;
    }
  }
  if (auto err = runFailure(up)) {
    return std::unexpected(Error::wrapping(*err, "docker compose up failed: " + err->message()));
  }

  QLOG("[services] Docker Compose stack is running");
  // running is set before the readiness wait, so a slow PostgREST only produces a warning and
  // later calls do not wait again.
  running = true;
  registry_->Register("api",
                      ServiceEntry{"api", std::string(kPostgRESTURL), "postgrest", "running"});

  if (Status ready = waitForService(ctx, std::string(kPostgRESTURL) + "/", kReadinessLimit);
      !ready) {
    QLOG("[services] Warning: PostgREST may not be ready: {}", ready.error());
  }
  return {};
}

Status ServiceManager::waitForService(const Context::Ptr& ctx, const std::string& url,
                                      Clock::Duration limit) {
  // The deadline is fixed once. Each round checks cancellation before starting a probe.
  const auto deadline = clock_.now() + limit;
  while (clock_.now() < deadline) {
    if (auto err = ctx->err()) return std::unexpected(*err);
    ProcessSpec spec;
    spec.program = "curl";
    spec.args = {"-sf", "--connect-timeout", "2", url};
    spec.env = currentEnvironment();
    RunOptions opts;
    // A server that accepts but never answers must not hold the wait.
    opts.timeout = std::max<Clock::Duration>(deadline - clock_.now(), kProbeInterval);
    auto probe = runProcess(ctx, spec, opts);
    if (probe && probe->success()) {
      QLOG("[services] Service ready at {}", url);
      return {};
    }
    // This sleep ignores the remaining time. If it crosses the deadline, the loop ends with no
    // further probe.
    clock_.sleep(ctx, kProbeInterval);
  }
  return failf("service at {} not ready after {}", url,
               formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
}

Status ServiceManager::RunMigrations(const Context::Ptr& ctx, const std::string& appID,
                                     const std::vector<std::string>& statements) {
  // An empty list succeeds without touching the database or the PostgREST schemas.
  if (statements.empty()) return {};
  QLOG("[services] Running {} migration statements for {}", statements.size(), appID);

  std::string sql;
  // No terminators are added, so each statement must end itself. The statements are only separated
  // by newlines.
  for (size_t i = 0; i < statements.size(); ++i) {
    if (i > 0) sql += '\n';
    sql += statements[i];
  }
  // psql takes a -c text that starts with a backslash as a meta-command;
  // anything else it sends to the server as it is.
  if (!sql.empty() && sql.front() == '\\') sql.insert(0, "\n");
  // The check comes after the added leading newline, since that byte is part of the argument.
  if (sql.size() > kMaxArgBytes) {
    return failf("psql exec failed: migrations too large ({} bytes, at most {})\nOutput: ",
                 sql.size(), kMaxArgBytes);
  }

  std::vector<std::string> args = psqlArgs();
  // ON_ERROR_STOP makes psql stop at the first SQL error and exit nonzero, which runFailure then
  // reports.
  args.insert(args.end(), {"-v", "ON_ERROR_STOP=1", "-c", sql});
  auto run = docker(ctx, std::move(args));
  if (auto err = runFailure(run)) {
    const std::string output = run ? combinedOutput(*run) : std::string();
    return std::unexpected(Error::wrapping(
        *err, fmt::format("psql exec failed: {}\nOutput: {}", err->message(), output)));
  }
  QLOG("[services] Migrations for {} completed successfully", appID);

  // By this point the migrations are committed, so a failed refresh is only logged.
  if (Status st = refreshPostgRESTSchemas(ctx); !st) {
    QLOG("[services] Warning: failed to refresh PostgREST schemas: {}", st.error());
  }
  return {};
}

Status ServiceManager::refreshPostgRESTSchemas(const Context::Ptr& ctx) {
  std::vector<std::string> args = psqlArgs();
  // -t -A make psql print a bare value: one line such as "app_a,app_b", or an empty line when no
  // app schema exists.
  args.insert(args.end(), {"-t", "-A", "-c", std::string(kListSchemasSQL)});
  auto listed = docker(ctx, std::move(args));
  if (auto err = runFailure(listed)) return failWrap(*err, "query schemas");

  // Only plain identifiers go into the setting: a name with a comma or a
  // quote could not come from an app id and would break the list.
  std::string schemas = "public";
  // For example, "app_a,app_b" yields "public,app_a,app_b", and empty output leaves just "public".
  std::string_view out = trimSpace(listed->out);
  while (!out.empty()) {
    size_t comma = out.find(',');
    std::string_view name = out.substr(0, comma);
    if (isPlainIdentifier(name)) {
      schemas += ',';
      schemas += name;
    } else {
      QLOG("[services] Skipping schema {}: not a plain identifier", quote(name));
    }
    if (comma == std::string_view::npos) break;
    out.remove_prefix(comma + 1);
  }
  QLOG("[services] Updating PostgREST schemas: {}", schemas);

  // The whole list becomes one literal, for example 'public,app_a', so the same text goes to both
  // the role and the database settings.
  const std::string lit = quoteLiteral(schemas);
  const std::string publish = fmt::format(
      "ALTER ROLE quillor SET pgrst.db_schemas = {0}; ALTER DATABASE quillor SET "
      "pgrst.db_schemas = {0}; NOTIFY pgrst, 'reload config'; NOTIFY pgrst, 'reload schema';",
      lit);
  args = psqlArgs();
  args.insert(args.end(), {"-c", publish});
  auto published = docker(ctx, std::move(args));
  if (auto err = runFailure(published)) {
    const std::string output = published ? combinedOutput(*published) : std::string();
    return std::unexpected(Error::wrapping(
        *err, fmt::format("notify postgrest: {}\nOutput: {}", err->message(), output)));
  }
  // The pause runs on every successful publish, through the injected clock and the caller's
  // context.
  clock_.sleep(ctx, kReloadPause);
  return {};
}

}  // namespace quillor
