// What the benchmark programs that run a real quillor-bridge need: a free
// loopback port, child processes with an exact environment (stopped with
// SIGTERM, then SIGKILL), and POSTs to the daemon's local API and what they
// answer. A helper that cannot do its part ends the program with status 2
// ("cannot run at all").
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"

namespace quillor::bench {

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(2);
}

/// A loopback TCP port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free port");
  }
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

/// A child process; stop() (or the destructor) ends it.
struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    using namespace std::chrono_literals;
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
};

/// Runs `argv` with exactly `env`; its standard output goes to `outFd` when
/// that is >= 0, everything else to /dev/null.
inline std::unique_ptr<Child> spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, int outFd = -1) {
  auto c = std::make_unique<Child>();
  c->pid = ::fork();
  if (c->pid < 0) die("fork failed");
  if (c->pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(outFd >= 0 ? outFd : devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return c;
}

/// "PATH=" with this program's PATH, for a child's environment.
inline std::string pathEntry() {
  const char* p = std::getenv("PATH");
  return "PATH=" + std::string(p ? p : "");
}

/// The URL of a loopback port where nothing answers: a phone that is away.
inline std::string noPhoneURL() { return "http://127.0.0.1:" + std::to_string(freePort()); }

/// A daemon of `bridgePath` with its local API on `apiPort`, its home in
/// `home`, its phone at `phoneURL` and its log in `logFile`; PATH as this
/// program has it, nothing else.
inline std::unique_ptr<Child> spawnDaemon(const std::string& bridgePath, int apiPort,
                                          const std::string& home, const std::string& phoneURL,
                                          const std::string& logFile) {
  return spawn(
      {bridgePath, "--api-port", std::to_string(apiPort)},
      {pathEntry(), "HOME=" + home, "QUILLOR_URL=" + phoneURL, "QUILLOR_LOG_FILE=" + logFile});
}

/// A daemon without a phone in a scratch folder of its own (home and log),
/// with its local API at `api`.
struct IdleDaemon {
  std::filesystem::path dir;
  int port = 0;
  std::string api;  // "http://127.0.0.1:PORT/api/v1/"
  std::unique_ptr<Child> process;
  std::string logFile() const { return (dir / "bridge.log").string(); }
};

/// Starts an IdleDaemon in a folder named after `name` and this process,
/// waits until it answers, then lets its start-up tasks (probing, the job
/// link's first dials) settle.
inline IdleDaemon startIdleDaemon(const std::string& bridgePath, const std::string& name);

/// A running phone simulator and the URL it serves.
struct PhoneSim {
  std::unique_ptr<Child> child;
  std::string url;
};

/// Starts the phone simulator at `script` on a free port with exactly
/// `env`, and waits for its ready line.
inline PhoneSim startPhoneSim(const std::string& script, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) die("pipe");
  PhoneSim sim;
  sim.child = spawn({"/usr/bin/env", "node", script, "--port", "0", "--quiet"}, env, out[1]);
  ::close(out[1]);
  std::string ready;
  char ch;
  // The read end stays open, so a later line does not fail the simulator.
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') ready.push_back(ch);
  const size_t u = ready.find("\"url\":\"");
  if (u == std::string::npos) die("phone simulator did not start: " + ready);
  sim.url = ready.substr(u + 7, ready.find('"', u + 7) - u - 7);
  return sim;
}

/// The body of the reply to a JSON POST; empty when there was none.
inline std::string post(HttpClient& client, const std::string& url, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.emplace_back("Content-Type", "application/json");
  auto r = client.send(Context::background(), req);
  if (!r) return {};
  return r->body;
}

/// A member of the "result" object of an API reply, as text (a string's
/// value, anything else as JSON); empty when missing.
inline std::string resultMember(const std::string& reply, const char* key) {
  auto v = parseJson(reply);
  if (!v || !v->is_object()) return {};
  const auto* result = v->as_object().if_contains("result");
  if (result == nullptr || !result->is_object()) return {};
  const auto* m = result->as_object().if_contains(key);
  if (m == nullptr) return {};
  return m->is_string() ? std::string(m->get_string()) : toJson(*m);
}

/// One call of the phone simulator's control interface at `base`; the reply
/// object. Dies when the call fails or the simulator says it did.
inline boost::json::object simControl(HttpClient& client, const std::string& base,
                                      const std::string& method, const std::string& route,
                                      const std::string& body = "") {
  HttpRequest req;
  req.method = method;
  req.url = base + "/_control/" + route;
  req.body = body;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.maxBodyBytes = 256 << 20;
  auto r = client.send(Context::background(), req);
  if (!r) die("phone simulator: " + r.error().message());
  auto v = parseJson(r->body);
  if (!v || !v->is_object() || v->as_object().if_contains("ok") == nullptr ||
      !v->as_object().at("ok").as_bool()) {
    die("phone simulator: " + route + ": " + r->body.substr(0, 300));
  }
  return std::move(v->as_object());
}

/// Waits (up to 10 s) until `url` answers a POST.
inline void waitReady(const std::string& url) {
  using namespace std::chrono_literals;
  HttpClient client(2s);
  for (int i = 0; i < 200; ++i) {
    if (!post(client, url, "{}").empty()) return;
    std::this_thread::sleep_for(50ms);
  }
  die("no answer from " + url);
}

inline IdleDaemon startIdleDaemon(const std::string& bridgePath, const std::string& name) {
  IdleDaemon d;
  d.dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(d.dir / "home");
  d.port = freePort();
  d.api = "http://127.0.0.1:" + std::to_string(d.port) + "/api/v1/";
  d.process = spawnDaemon(bridgePath, d.port, (d.dir / "home").string(), noPhoneURL(), d.logFile());
  waitReady(d.api + "status");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return d;
}

}  // namespace quillor::bench
