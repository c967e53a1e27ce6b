/*
 * Implements the service test peers. The namespace helpers unshare this process and bring loopback
 * up. PgCluster's constructor runs initdb, pg_ctl start and CREATE DATABASE in turn through run(),
 * which under root runs the server programs as the postgres user, and query sends SQL through
 * psql. FakeDocker writes a bash script that saves each call as a NUL-separated file under calls/,
 * and calls() reads those files back in name order.
 */
#include "tests/support/service_peers.h"

#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "base/context.h"
#include "base/process.h"

namespace quillor::testing {
namespace {

// A new network namespace starts with lo down. This reads lo's flags, then sets UP and RUNNING,
// and fails if either ioctl fails, e.g. without the rights to change interfaces.
bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Strips trailing newline, space and CR, and leading newline and space, e.g. " 42\n" gives "42".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == ' ')) ++i;
  return s.substr(i);
}

}  // namespace

bool enterLoopbackNetns() { return ::unshare(CLONE_NEWNET) == 0 && loopbackUp(); }

bool enterLoopbackNetnsWithMounts() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Making / recursively private keeps later mounts, such as those of bindOver, from spreading
  // back to the parent namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return loopbackUp();
}

// Each umount2 removes the top binding stacked on target; the loop ends when nothing is left to
// unmount there. MNT_DETACH lets that succeed even while the old binding is still in use.
bool bindOver(const std::string& file, const std::string& target) {
  // An earlier binding (of a file that may be gone by now) goes first.
  while (::umount2(target.c_str(), MNT_DETACH) == 0) {
  }
  return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The folders are tried in reverse string order, so between 15 and 16 the 16 one comes first. A
// missing /usr/lib/postgresql sets ec, leaves the list empty and gives "".
std::string postgresBinDir() {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    dirs.push_back(e.path().string() + "/bin");
  }
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  for (const std::string& d : dirs) {
    if (::access((d + "/initdb").c_str(), X_OK) == 0) return d;
  }
  return "";
}

// Each failing step sets error_ and returns; started_ turns true only after pg_ctl start, so the
// destructor stops only a server that runs. query returns "" on success too, so lastError_ decides
// the outcome of CREATE DATABASE, run in the "postgres" database.
PgCluster::PgCluster() : bin_(postgresBinDir()) {
  if (bin_.empty()) {
    error_ = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
    return;
  }
  asPostgres_ = ::geteuid() == 0;
  const std::string data = dir_.path() + "/data";
  ::mkdir(data.c_str(), 0700);
  ::mkdir(socketDir().c_str(), 0755);
  if (asPostgres_) {
    struct passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
      error_ = "running as root and there is no postgres user";
      return;
    }
    ::chmod(dir_.path().c_str(), 0755);
    if (::chown(data.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        ::chown(socketDir().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "chown of the cluster folder failed";
      return;
    }
  }
  // initdb names the superuser quillor and trusts every local connection, so psql needs no
  // password.
  if (!run({bin_ + "/initdb", "-D", data, "-U", "quillor", "--auth=trust", "--no-sync",
            "--no-instructions", "-E", "UTF8", "--locale=C"},
           true)) {
    error_ = "initdb failed: " + lastError_;
    return;
  }
  // An empty listen_addresses disables TCP, so clients connect only through the socket in
  // socketDir at port 5432; -w waits until the server accepts connections.
  if (!run({bin_ + "/pg_ctl", "-D", data, "-l", data + "/server.log", "-w", "-o",
            "-k " + socketDir() + " -c listen_addresses='' -c fsync=off -p 5432", "start"},
           true)) {
    error_ = "pg_ctl start failed: " + lastError_;
    return;
  }
  started_ = true;
  query("CREATE DATABASE quillor", "postgres");
  if (!lastError_.empty()) error_ = "create database failed: " + lastError_;
}

PgCluster::~PgCluster() {
  // Immediate mode stops the server without a clean shutdown; -w waits for it to end.
  if (started_)
    run({bin_ + "/pg_ctl", "-D", dir_.path() + "/data", "-m", "immediate", "-w", "stop"}, true);
}

// With asServerUser under root, argv runs as "runuser -u postgres -- argv"; otherwise argv[0] is
// the program, so argv must not be empty. The child gets only PATH plus LC_ALL=C. Only a success
// replaces lastOut_; a failure keeps the earlier output.
bool PgCluster::run(std::vector<std::string> argv, bool asServerUser) {
  ProcessSpec spec;
  if (asServerUser && asPostgres_) {
    spec.program = "runuser";
    spec.args = {"-u", "postgres", "--"};
    spec.args.insert(spec.args.end(), argv.begin(), argv.end());
  } else {
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
  }
  spec.env = envFromCurrent({"PATH"});
  spec.env.push_back("LC_ALL=C");
  spec.cwd = std::string(1, '/');  // (not = "/": a false -Wrestrict of GCC 12 at -O3)
  RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  // pg_ctl leaves the server running in the child's group.
  opts.killGroupOnExit = false;
  auto r = runProcess(Context::background(), spec, opts);
  if (!r) {
    lastError_ = r.error().message();
    return false;
  }
  // A non-zero exit is reported with failureText and the output.
  if (!r->success()) {
    lastError_ = failureText(*r) + " " + r->out;
    return false;
  }
  lastError_.clear();
  lastOut_ = r->out;
  return true;
}

std::string PgCluster::query(const std::string& sql, const std::string& db) {
  // -X skips psqlrc and -t -A give bare unaligned rows; ON_ERROR_STOP=1 makes an SQL error exit
  // non-zero, so run reports it. This runs as the current user, not postgres.
  if (!run({psql(), "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", socketDir(), "-p",
            "5432", "-U", "quillor", "-d", db, "-c", sql},
           false)) {
    return "";
  }
  return trim(lastOut_);
}

// The folder is made 0755 so that users other than the owner can reach and run the script.
FakeDocker::FakeDocker(const PgCluster* cluster) {
  ::chmod(dir_.path().c_str(), 0755);
  ::mkdir(binDir().c_str(), 0755);
  ::mkdir((dir_.path() + "/calls").c_str(), 0755);
  // Without a cluster the exec psql path runs false, so it fails.
  std::string psql = "false";
  if (cluster != nullptr) {
    // E.g. "<bin>/psql -X -h <dir>/sock -p 5432", spliced unquoted into the script.
    psql = cluster->psql() + " -X -h " + cluster->socketDir() + " -p " +
           std::to_string(cluster->port());
  }
  // The script saves $PWD and its arguments, NUL-separated, in a file named by epoch nanoseconds
  // and its pid. Any compose call succeeds unless the compose-fail file exists. "exec -i
  // quillor-postgres psql" becomes the real psql with the remaining arguments, and any other call
  // prints a message and exits 125.
  const std::string script =
      "#!/bin/bash\n"
      "# Records each call, then plays the part of the one asked for.\n"
      "dir='" +
      dir_.path() +
      "'\n"
      "printf '%s\\0' \"$PWD\" \"$@\" > \"$dir/calls/$(date +%s%N)-$$\"\n"
      "case \"$1\" in\n"
      "  compose)\n"
      "    if [ -e \"$dir/compose-fail\" ]; then\n"
      "      echo 'Cannot connect to the Docker daemon' >&2; exit 1\n"
      "    fi\n"
      "    echo 'Container quillor-postgres  Healthy'; exit 0 ;;\n"
      "  exec)\n"
      "    if [ \"$2\" = -i ] && [ \"$3\" = quillor-postgres ] && [ \"$4\" = psql ]; then\n"
      "      shift 4\n"
      "      exec " +
      psql +
      " \"$@\"\n"
      "    fi ;;\n"
      "esac\n"
      "echo \"fake docker: unexpected call: $*\" >&2\n"
      "exit 125\n";
  writeFile(program(), script, 0755);
}

// The script looks for the flag file on each call, so a change applies from the next call.
void FakeDocker::failCompose(bool fail) {
  const std::string flag = dir_.path() + "/compose-fail";
  if (fail) {
    writeFile(flag, "");
  } else {
    ::unlink(flag.c_str());
  }
}

std::vector<DockerCall> FakeDocker::calls() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/calls", ec)) {
    files.push_back(e.path().string());
  }
  // The names begin with the nanosecond time of each call, so sorting them orders the calls oldest
  // first.
  std::sort(files.begin(), files.end());
  std::vector<DockerCall> calls;
  for (const std::string& f : files) {
    std::vector<std::string> parts = splitNul(readFile(f));
    DockerCall call;
    // The first NUL-separated field is the working folder and the rest are the arguments; a file
    // with no fields gives a DockerCall with both empty.
    if (!parts.empty()) {
      call.cwd = std::move(parts.front());
      call.args.assign(std::make_move_iterator(parts.begin() + 1),
                       std::make_move_iterator(parts.end()));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace quillor::testing
