// ServiceManager: the Docker Compose stack (PostgreSQL with PostgREST) that
// gives micro-apps a database, and the schema migrations run in it.
//
// The stack must offer a container "quillor-postgres" with psql, a role and
// a database both named "quillor", and PostgREST at http://127.0.0.1:3100,
// which reads its exposed schemas from the setting pgrst.db_schemas of that
// role and database and reloads on NOTIFY pgrst.
//
// Every command is an argument vector run through the child runner, bound to
// the caller's Context (killed when it ends), with the daemon's environment.
// Migration statements come from callers: they reach psql as one -c command
// string, which psql sends to the server whole, so psql meta-commands in
// them never run and the statements form one transaction.
//
// `mu` serialises EnsureRunning; RunMigrations runs without it (the database
// orders concurrent migrations). The registry and the clock must outlive
// the manager. The daemon never stops the stack.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "bridge/services/service_registry.h"

namespace quillor {

/// The PostgREST endpoint the stack offers.
inline constexpr std::string_view kPostgRESTURL = "http://127.0.0.1:3100";
/// Name of the database container.
inline constexpr std::string_view kPostgresContainer = "quillor-postgres";
/// Longest PostgreSQL identifier, in bytes.
inline constexpr size_t kMaxIdentifierBytes = 63;

/// "app_" followed by the last dot-separated part of `appID`, each character
/// mapped: a-z, 0-9 and "_" kept, A-Z lower-cased, anything else (one per
/// character) "_". Without a dot the whole id is used.
std::string appIDToSchema(std::string_view appID);

/// Why the schema of `appID` cannot be used, or none when it can: it must be
/// a plain identifier with at least one character after "app_" and at most
/// kMaxIdentifierBytes bytes (longer names would be cut by the database and
/// no longer match the one the proxy asks for).
std::optional<std::string> schemaProblem(std::string_view appID);

/// `s` as an SQL string literal: in single quotes, each quote doubled.
std::string quoteLiteral(std::string_view s);

/// The places the compose file is looked for, in order: beside the
/// executable (skipped when `exeDir` is empty), then under `home` (skipped
/// when there is none).
std::vector<std::string> composePathCandidates(const std::string& exeDir,
                                               const std::optional<std::string>& home);
/// The first of `candidates` that exists (any kind of entry), else "".
std::string firstExistingPath(const std::vector<std::string>& candidates);
/// The compose file of this installation, or "" when there is none.
std::string DefaultComposePath();

class ServiceManager {
 public:
  /// `dockerPath` is the docker program (a path, or a name found in PATH).
  ServiceManager(std::shared_ptr<ServiceRegistry> registry, std::string composePath,
                 std::string dockerPath, Clock& clock = Clock::real());
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  /// Brings the stack up once (compose up -d --wait in the compose file's
  /// folder), registers "api", then waits up to 30 s for PostgREST; that
  /// wait only logs when it fails. Returns at once when already running.
  Status EnsureRunning(const Context::Ptr& ctx);

  /// Probes `url` with curl every 2 s until it answers or `limit` passes.
  Status waitForService(const Context::Ptr& ctx, const std::string& url, Clock::Duration limit);

  /// Runs `statements` (joined with "\n") as one psql command in the
  /// database container, then publishes the app schemas to PostgREST (a
  /// failure there is only logged). No statements: nothing runs.
  Status RunMigrations(const Context::Ptr& ctx, const std::string& appID,
                       const std::vector<std::string>& statements);

  /// Publishes "public" and every schema named app_* to PostgREST (role and
  /// database setting, then NOTIFY pgrst) and pauses 2 s for the reload.
  Status refreshPostgRESTSchemas(const Context::Ptr& ctx);

  bool isRunning();
  const std::string& composePath() const { return composePath_; }
  const std::string& dockerPath() const { return dockerPath_; }

 private:
  /// Runs docker with `args` and the daemon's environment.
  Result<ProcessResult> docker(const Context::Ptr& ctx, std::vector<std::string> args,
                               std::optional<std::string> cwd = std::nullopt);

  std::shared_ptr<ServiceRegistry> registry_;
  const std::string composePath_;
  const std::string dockerPath_;
  Clock& clock_;
  std::mutex mu;
  bool running = false;  // guarded by mu
};

/// A manager of the stack in `composePath`, not running yet.
std::shared_ptr<ServiceManager> NewServiceManager(std::shared_ptr<ServiceRegistry> registry,
                                                  std::string composePath, std::string dockerPath);

}  // namespace quillor
