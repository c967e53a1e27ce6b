// Test peers for the Docker services: a throwaway PostgreSQL cluster, a fake
// `docker` program, and the loopback-only namespaces the tests run in.
//
// PgCluster starts a real PostgreSQL server (Debian's packages) in a
// temporary folder, listening only on a Unix socket there, with the
// superuser role and the database both named "quillor", as the Compose
// stack's database offers them. Run as root, the server runs as the
// "postgres" user (PostgreSQL refuses root).
//
// FakeDocker writes a `docker` program that records every call (working
// folder and arguments, one file per call), answers `compose ... up`, and
// for `exec -i quillor-postgres psql ...` runs the real psql against a
// PgCluster.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quillor::testing {

/// Moves this process into a new network namespace with only loopback up.
/// Call while the process has a single thread (e.g. from a static
/// initializer). False when the process may not (not root).
bool enterLoopbackNetns();

/// Like enterLoopbackNetns, with a private mount namespace too, so that
/// bindOver changes files for this process and its children alone.
bool enterLoopbackNetnsWithMounts();
/// Makes `file` show at `target` (an existing file) in this mount namespace,
/// in place of any earlier binding there.
bool bindOver(const std::string& file, const std::string& target);

/// The folder of PostgreSQL's server programs, or "" when none is installed.
std::string postgresBinDir();

class PgCluster {
 public:
  /// Starts the cluster; check ok() (and error()) afterwards.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  /// Folder of the server's socket, for psql -h.
  std::string socketDir() const { return dir_.path() + "/sock"; }
  int port() const { return 5432; }
  std::string psql() const { return bin_ + "/psql"; }

  /// Runs `sql` in the database "quillor" as "quillor"; returns psql's
  /// unaligned tuples-only output, trimmed. Empty on failure (see lastError).
  std::string query(const std::string& sql, const std::string& db = "quillor");
  const std::string& lastError() const { return lastError_; }

 private:
  bool run(std::vector<std::string> argv, bool asServerUser);

  TempDir dir_;
  std::string bin_;
  bool asPostgres_ = false;
  bool started_ = false;
  std::string error_;
  std::string lastError_;
  std::string lastOut_;
};

/// One call of the fake docker.
struct DockerCall {
  std::string cwd;
  std::vector<std::string> args;
};

class FakeDocker {
 public:
  /// Writes the program into a folder of its own; `cluster` (may be null)
  /// is where psql goes; it must outlive the program's use.
  explicit FakeDocker(const PgCluster* cluster = nullptr);

  /// The folder holding `docker` (to put in front of PATH).
  std::string binDir() const { return dir_.path() + "/bin"; }
  std::string program() const { return binDir() + "/docker"; }
  /// Makes `compose ... up` fail (exit status 1) from now on.
  void failCompose(bool fail);
  /// Every call so far, oldest first.
  std::vector<DockerCall> calls() const;

 private:
  TempDir dir_;
};

}  // namespace quillor::testing
