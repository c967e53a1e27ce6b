// mcp_roundtrip_bench: what passing a tool call through quillor-bridge costs.
//
// A loopback HTTP server plays a minimal phone. The program starts real
// quillor-bridge processes with pipes on their standard input and output, as
// an MCP client does, and prints one table:
//   1. the round trip of a tools/call through the bridge (median and p99)
//      beside the same phone request sent straight over keep-alive loopback
//      HTTP, and the ratio of the medians;
//   2. the time from spawning the bridge to its initialize reply;
//   3. the bridge's resident memory after warm-up and after all calls, and
//      the growth per call;
//   4. the cost of turning a 5 MB image result into an MCP image block: the
//      round trip through the bridge minus the direct round trip of the same
//      phone reply, and the conversion timed in-process.
// Each figure stands beside its target with PASS or FAIL. It is a
// measurement, not a test: it exits 0 whatever the figures, and 2 only when
// it cannot run at all.
//
// Usage: mcp_roundtrip_bench [--bridge PATH] [--calls N] [--warmup N]
//                            [--starts N] [--image-reps N] [--image-bytes N]
//                            [--bridge-env NAME=VALUE]...
// --bridge-env adds an environment entry for the bridge processes (for
// experiments such as GLIBC_TUNABLES); the bridge otherwise gets only HOME,
// QUILLOR_URL, QUILLOR_LOG_FILE and PATH.
// Run it where only loopback is reachable (scripts/bench does).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_line_writer.h"
#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/process.h"
#include "bench/bench_phone.h"
#include "bench/bench_stats.h"
#include "bridge/link/shell_envelope.h"
#include "fmt/format.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace quillor::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HttpTestServer;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

constexpr auto kReplyTimeout = std::chrono::seconds(10);

double microsSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// ---- Options ------------------------------------------------------------------------

struct Options {
  std::string bridge = QUILLOR_BRIDGE_PATH;
  size_t calls = 10'000;  // tools/calls on one bridge, warm-up included
  size_t warmup = 1'000;
  size_t simCalls = 3'000;  // tools/calls against the phone simulator, warm-up included
  size_t simWarmup = 300;
  std::string phoneSim = QUILLOR_PHONE_SIM_PATH;  // empty: no phone simulator run
  size_t starts = 20;  // bridge processes started for the start-up figure
  size_t imageReps = 10;
  size_t imageBytes = 5 * 1024 * 1024;  // length of the base64 text
  std::vector<std::string> bridgeEnv;   // extra NAME=value entries for the bridge
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value after %s\n", argv[i]);
      return std::nullopt;
    }
    const char* value = argv[++i];
    auto count = [&](size_t& out) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(value, &end, 10);
      if (end == value || *end != '\0' || v == 0) return false;
      out = static_cast<size_t>(v);
      return true;
    };
    bool ok = true;
    if (arg == "--bridge") {
      o.bridge = value;
    } else if (arg == "--calls") {
      ok = count(o.calls);
    } else if (arg == "--warmup") {
      ok = count(o.warmup);
    } else if (arg == "--sim-calls") {
      ok = count(o.simCalls);
    } else if (arg == "--sim-warmup") {
      ok = count(o.simWarmup);
    } else if (arg == "--phone-sim") {
      o.phoneSim = value;
    } else if (arg == "--starts") {
      ok = count(o.starts);
    } else if (arg == "--image-reps") {
      ok = count(o.imageReps);
    } else if (arg == "--image-bytes") {
      ok = count(o.imageBytes);
    } else if (arg == "--bridge-env") {
      ok = std::strchr(value, '=') != nullptr && value[0] != '=';
      if (ok) o.bridgeEnv.emplace_back(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i - 1]);
      return std::nullopt;
    }
    if (!ok) {
      std::fprintf(stderr, "%s does not take %s\n", argv[i - 1], value);
      return std::nullopt;
    }
  }
  if (o.warmup >= o.calls || o.simWarmup >= o.simCalls) {
    std::fprintf(stderr, "--warmup must be below --calls, --sim-warmup below --sim-calls\n");
    return std::nullopt;
  }
  return o;
}

// ---- The phone ----------------------------------------------------------------------

std::string randomBase64(size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(42);
  std::string out(length, 'A');
  for (size_t i = 0; i < length; i += 8) {
    uint64_t r = rng();
    for (size_t j = 0; j < 8 && i + j < length; ++j) out[i + j] = kAlphabet[(r >> (6 * j)) & 63];
  }
  return out;
}

// ---- A bridge process ---------------------------------------------------------------

// One quillor-bridge child: its stdin and stdout are pipes, stderr goes to
// /dev/null (the log file keeps the log). The destructor closes stdin, gives
// the bridge a moment to exit, then kills it, and reaps it.
class BridgeProcess {
 public:
  /// Starts `args` (the program first) with `env` as its whole environment,
  /// stdin and stdout on pipes, stderr to /dev/null.
  static std::unique_ptr<BridgeProcess> start(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env,
                                              std::string& error) {
    const std::string& program = args.at(0);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      error = fmt::format("pipe: {}", std::strerror(errno));
      return nullptr;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error = fmt::format("pipe: {}", std::strerror(errno));
      ::close(in[0]);
      ::close(in[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    auto p = std::unique_ptr<BridgeProcess>(new BridgeProcess());
    p->started_ = Clock::now();
    int rc = ::posix_spawn(&p->pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    p->in_ = in[1];
    p->out_ = out[0];
    if (rc != 0) {
      p->pid_ = -1;
      error = fmt::format("posix_spawn {}: {}", program, std::strerror(rc));
      return nullptr;
    }
    return p;
  }

  ~BridgeProcess() {
    closeStdin();
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    // A stdio server exits when its input ends.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  bool writeLine(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(in_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void closeStdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  /// Reads the next stdout line, without its LF, into `line`; false on end
  /// of output or when `timeout` passes. The buffers keep their capacity,
  /// so that reading large replies costs this process no fresh memory.
  bool readLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buf_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{out_, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
      if (rc < 0 && errno != EINTR) return false;
      if (rc <= 0) continue;
      ssize_t n = ::read(out_, chunk_.get(), kChunk);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      buf_.append(chunk_.get(), static_cast<size_t>(n));
    }
  }

  /// Minor page faults of the bridge so far (/proc/<pid>/stat); -1 when
  /// unreadable.
  long minorFaults() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    // After the command: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
    const char* p = stat.c_str() + paren + 1;
    char* end = nullptr;
    for (int field = 0; field < 7; ++field) {
      while (*p == ' ') ++p;
      while (*p != ' ' && *p != '\0') ++p;
    }
    long v = std::strtol(p, &end, 10);
    return end == p ? -1 : v;
  }

  /// CPU time that the bridge's live threads have run, in nanoseconds
  /// (/proc/<pid>/task/*/schedstat); -1 when unreadable.
  long long cpuNanos() const {
    std::error_code ec;
    long long sum = 0;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      std::ifstream f(task.path() / "schedstat");
      long long ns = 0;
      if (f >> ns) sum += ns;
    }
    return ec ? -1 : sum;
  }

  /// A "VmRSS:"-style field of /proc/<pid>/status in KiB; -1 when unreadable.
  long statusKiB(std::string_view field) const { return procStatusKiB(pid_, field); }

 private:
  BridgeProcess() = default;

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  Clock::time_point started_{};
  static constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kChunk);
  std::string buf_;
  size_t scanned_ = 0;
};

std::vector<std::string> bridgeEnv(const std::string& home, const std::string& phoneURL,
                                   const std::string& logFile) {
  return {
      "HOME=" + home,
      "QUILLOR_URL=" + phoneURL,
      "QUILLOR_LOG_FILE=" + logFile,
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
}

std::string initializeLine(int64_t id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{{}},"clientInfo":{{"name":"mcp_roundtrip_bench","version":"1"}}}}}})"
      "\n",
      id);
}

std::string toolCallLine(int64_t id, std::string_view tool) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{{"n":1}}}}}})"
      "\n",
      id, tool);
}

// The body the bridge sends the phone for toolCallLine(id, tool).
std::string phoneBody(int64_t id, std::string_view tool) {
  return fmt::format(R"({{"method":"{}","params":{{"n":1}},"id":"{}"}})", tool, id);
}

// ---- The direct path ----------------------------------------------------------------

// The same phone request over the HTTP client the bridge itself uses; its
// connection is kept alive between calls.
class DirectClient {
 public:
  explicit DirectClient(std::string url) : url_(std::move(url)) {}

  /// Round trip in microseconds; nothing when the call failed.
  std::optional<double> call(const std::string& body, std::string_view expect) {
    HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
    const long long cpu0 = threadCpuNanos();
    const auto t0 = Clock::now();
    auto resp = client_.send(Context::background(), req);
    const auto t1 = Clock::now();
    cpuNanos_ += threadCpuNanos() - cpu0;
    if (!resp || resp->status != 200 || resp->bodyError ||
        resp->body.find(expect) == std::string::npos) {
      return std::nullopt;
    }
    return microsSince(t0, t1);
  }

  /// CPU time the calling thread spent in calls so far, in nanoseconds.
  long long cpuNanos() const { return cpuNanos_; }

 private:
  static long long threadCpuNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
  }

  long long cpuNanos_ = 0;
  std::string url_;
  HttpClient client_{std::chrono::seconds(60)};
};

// ---- The table ----------------------------------------------------------------------

// Rows are grouped by section and printed in section order, whatever order
// the runs filled them in.
enum class Section { kMachine, kRoundTrip, kRoundTripSim, kStartUp, kMemory, kImage };

constexpr std::string_view sectionTitle(Section s) {
  switch (s) {
    case Section::kMachine:
      return "machine (to read the figures by)";
    case Section::kRoundTrip:
      return "1. tools/call round trip, minimal loopback responder";
    case Section::kRoundTripSim:
      return "1b. tools/call round trip, phone simulator";
    case Section::kStartUp:
      return "2. start-up";
    case Section::kMemory:
      return "3. bridge memory";
    case Section::kImage:
      return "4. 5 MB image result";
  }
  return "";
}

struct Row {
  Section section;
  std::string figure;
  std::string value;
  std::string target;  // empty: shown for information only
  std::optional<bool> pass;
};

class Table {
 public:
  void add(Section section, std::string figure, std::string value, std::string target = "",
           std::optional<bool> pass = std::nullopt) {
    rows_.push_back(Row{section, std::move(figure), std::move(value), std::move(target), pass});
  }
  void note(std::string text) { notes_.push_back(std::move(text)); }

  void print() const {
    std::vector<Row> rows = rows_;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.section < b.section; });
    size_t wf = 6, wv = 5, wt = 6;
    for (const Row& r : rows) {
      wf = std::max(wf, r.figure.size() + 2);
      wv = std::max(wv, r.value.size());
      wt = std::max(wt, r.target.size());
    }
    std::printf("\n%-*s  %*s  %-*s  %s\n", int(wf), "figure", int(wv), "value", int(wt), "target",
                "result");
    std::printf("%s\n", std::string(wf + wv + wt + 12, '-').c_str());
    std::optional<Section> current;
    for (const Row& r : rows) {
      if (r.section != current) {
        current = r.section;
        std::printf("%s\n", std::string(sectionTitle(r.section)).c_str());
      }
      const char* verdict = !r.pass ? "" : *r.pass ? "PASS" : "FAIL";
      std::printf("  %-*s  %*s  %-*s  %s\n", int(wf - 2), r.figure.c_str(), int(wv),
                  r.value.c_str(), int(wt), r.target.c_str(), verdict);
    }
    for (const std::string& n : notes_) std::printf("note: %s\n", n.c_str());
    std::fflush(stdout);
  }

 private:
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
};

std::string us(double v) { return fmt::format("{:.1f} us", v); }
std::string ms(double v) { return fmt::format("{:.2f} ms", v / 1000.0); }

// ---- Machine ------------------------------------------------------------------------

std::string cpuModel() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("model name")) {
      if (size_t colon = line.find(':'); colon != std::string::npos) {
        return line.substr(line.find_first_not_of(' ', colon + 1));
      }
    }
  }
  return "unknown CPU";
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  double one = 0, five = 0;
  if (!(f >> one >> five)) return "unknown";
  return fmt::format("{:.2f} (1 min), {:.2f} (5 min)", one, five);
}

// Minor page faults of this process so far.
long ownMinorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// The floor of any stdio server: a short line to a child process over a
// pipe and back. Call before any thread exists (the child uses only read and
// write). Median in microseconds, or nothing when it cannot run.
std::optional<double> pipeRoundTrip(size_t rounds) {
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0) return std::nullopt;
  if (::pipe(toParent) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    char buf[512];
    for (;;) {
      ssize_t n = ::read(toChild[0], buf, sizeof buf);
      if (n <= 0 || ::write(toParent[1], buf, static_cast<size_t>(n)) != n) ::_exit(0);
    }
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  std::vector<double> times;
  if (pid > 0) {
    const std::string line = toolCallLine(1, "bench_echo");
    char buf[512];
    for (size_t i = 0; i < rounds; ++i) {
      const auto t0 = Clock::now();
      if (::write(toChild[1], line.data(), line.size()) != ssize_t(line.size())) break;
      size_t got = 0;
      while (got < line.size()) {
        ssize_t n = ::read(toParent[0], buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < line.size()) break;
      times.push_back(microsSince(t0, Clock::now()));
    }
  }
  ::close(toChild[1]);
  ::close(toParent[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (times.empty()) return std::nullopt;
  return summarize(times).median;
}

// What the first touch of fresh memory costs here, per 4 KiB page: the
// price of every new large buffer that the allocator gets from the kernel.
// The least of a few rounds, in microseconds.
std::optional<double> freshPageCost() {
  constexpr size_t kBytes = 16 << 20, kPage = 4096;
  std::optional<double> best;
  for (int round = 0; round < 3; ++round) {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return best;
    auto* bytes = static_cast<volatile char*>(p);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < kBytes; i += kPage) bytes[i] = 1;
    const double perPage = microsSince(t0, Clock::now()) / double(kBytes / kPage);
    ::munmap(p, kBytes);
    if (!best || perPage < *best) best = perPage;
  }
  return best;
}

// ---- The runs -----------------------------------------------------------------------

struct Bench {
  Options opt;
  PhoneReplies replies;
  std::unique_ptr<HttpTestServer> phone;
  TempDir dir;
  Table table;
  int spawned = 0;
  std::string reply;              // the last reply line; reused to keep its capacity
  std::optional<double> pipeRtt;  // microseconds, from calibrate()

  std::unique_ptr<BridgeProcess> spawnBridge(std::string& error) {
    return spawnBridge(phone->url(), error);
  }

  std::unique_ptr<BridgeProcess> spawnBridge(const std::string& phoneURL, std::string& error) {
    const std::string home = dir.file(fmt::format("home{}", ++spawned));
    if (::mkdir(home.c_str(), 0700) != 0) {
      error = fmt::format("mkdir {}: {}", home, std::strerror(errno));
      return nullptr;
    }
    std::vector<std::string> env = bridgeEnv(home, phoneURL, home + "/bridge.log");
    env.insert(env.end(), opt.bridgeEnv.begin(), opt.bridgeEnv.end());
    return BridgeProcess::start({opt.bridge}, env, error);
  }

  // Writes `line` and waits for the reply (left in `reply`); the round trip
  // in microseconds, or nothing (with `error` set) when no fitting reply came.
  std::optional<double> roundTrip(BridgeProcess& b, const std::string& line,
                                  std::string_view expect, std::string& error) {
    const auto t0 = Clock::now();
    if (!b.writeLine(line)) {
      error = "cannot write to the bridge's stdin";
      return std::nullopt;
    }
    const bool got = b.readLine(reply, kReplyTimeout);
    const auto t1 = Clock::now();
    if (!got) {
      error = "no reply from the bridge (it ended or took over 10 s)";
      return std::nullopt;
    }
    if (reply.find(expect) == std::string::npos) {
      error = "unexpected reply: " + reply.substr(0, 300);
      return std::nullopt;
    }
    return microsSince(t0, t1);
  }

  void calibrate() {
    if (auto rtt = pipeRoundTrip(2000)) {
      pipeRtt = *rtt;
      table.add(Section::kMachine, "pipe round trip between two processes, median", us(*rtt));
    }
    if (auto fault = freshPageCost()) {
      table.add(Section::kMachine, "first touch of fresh memory, per 4 KiB page",
                fmt::format("{:.2f} us", *fault));
      table.add(Section::kMachine, "  = first touch of a fresh 5 MB buffer",
                ms(*fault * double(opt.imageBytes) / 4096.0));
    }
  }

  // 2. Spawn to initialize reply, on fresh processes.
  void startUp() {
    std::vector<double> times, faults, cpu;
    std::string error;
    bool connected = true;
    for (size_t i = 0; i < opt.starts; ++i) {
      auto b = spawnBridge(error);
      if (!b) break;
      const auto t0 = b->started();
      if (!b->writeLine(initializeLine(1))) {
        error = "cannot write to the bridge's stdin";
        break;
      }
      const bool got = b->readLine(reply, kReplyTimeout);
      const auto t1 = Clock::now();
      if (!got || reply.find("\"protocolVersion\"") == std::string::npos) {
        error = got ? "unexpected initialize reply: " + reply.substr(0, 300)
                    : "no initialize reply within 10 s";
        break;
      }
      faults.push_back(double(b->minorFaults()));
      cpu.push_back(double(b->cpuNanos()) / 1000.0);
      if (reply.find("\"phoneConnected\":true") == std::string::npos) connected = false;
      times.push_back(microsSince(t0, t1));
    }
    if (times.size() < opt.starts) {
      table.add(Section::kStartUp, "spawn to initialize reply", "error", "<= 20 ms", false);
      table.note("start-up: " + error);
      if (times.empty()) return;
    }
    Summary s = summarize(times);
    table.add(Section::kStartUp, fmt::format("spawn to initialize reply, median of {}", s.n),
              ms(s.median), "<= 20 ms", s.median <= 20'000.0);
    table.add(Section::kStartUp, "spawn to initialize reply, min / max",
              fmt::format("{} / {}", ms(s.min), ms(s.max)));
    table.add(Section::kStartUp, "bridge CPU time by the reply (live threads), median",
              ms(summarize(cpu).median));
    table.add(Section::kStartUp, "bridge page faults by the initialize reply, median",
              fmt::format("{:.0f}", summarize(faults).median));
    if (!connected) {
      table.note("some initialize replies said phoneConnected false (bring-up not done yet)");
    }
  }

  // 1 and 3: round trips through one bridge and direct, and its memory;
  // then 4 through the same bridge.
  // What one comparison run left for the memory figures.
  struct CallRun {
    size_t measured = 0;
    long rssWarm = -1, rssMid = -1, rssEnd = -1;
  };

  // `calls` tools/calls of MCP tool `mcpTool` through the bridge, each
  // followed by the same phone request (`phoneTool`) made directly, after
  // `warmup` of each that are not measured; both replies must hold `expect`.
  // Adds the round-trip rows to `section`; false when a call failed first.
  bool compareCalls(Section section, BridgeProcess& b, DirectClient& direct,
                    std::string_view mcpTool, std::string_view phoneTool, std::string_view expect,
                    size_t warmup, size_t calls, int64_t& id, CallRun& run) {
    std::string error;
    // Warm-up: both paths, with their connections opened and reused.
    for (size_t i = 0; i < warmup; ++i, ++id) {
      if (!roundTrip(b, toolCallLine(id, mcpTool), expect, error) ||
          !direct.call(phoneBody(id, phoneTool), expect)) {
        table.add(section, "tools/call warm-up", "error", "", false);
        table.note(error.empty() ? "direct call failed" : error);
        return false;
      }
    }
    run.rssWarm = b.statusKiB("VmRSS:");
    const int connectionsBefore = phone->connections();
    const long long bridgeCpuBefore = b.cpuNanos();
    const long long directCpuBefore = direct.cpuNanos();

    // Measured calls, interleaved so that both paths see the same machine.
    std::vector<double> viaBridge, viaHttp;
    const size_t measured = calls - warmup;
    viaBridge.reserve(measured);
    viaHttp.reserve(measured);
    for (size_t i = 0; i < measured; ++i, ++id) {
      auto t = roundTrip(b, toolCallLine(id, mcpTool), expect, error);
      auto d = direct.call(phoneBody(id, phoneTool), expect);
      if (!t || !d) {
        table.note(fmt::format("call {}: {}", id, t ? "direct call failed" : error));
        break;
      }
      viaBridge.push_back(*t);
      viaHttp.push_back(*d);
      if (i + 1 == measured / 2) run.rssMid = b.statusKiB("VmRSS:");
    }
    run.rssEnd = b.statusKiB("VmRSS:");
    run.measured = viaBridge.size();
    const long long bridgeCpu = b.cpuNanos() - bridgeCpuBefore;
    const long long directCpu = direct.cpuNanos() - directCpuBefore;
    if (viaBridge.empty()) return false;

    Summary sb = summarize(viaBridge), sd = summarize(viaHttp);
    const double ratio = sb.median / sd.median;
    table.add(section, fmt::format("via bridge, median (n={})", sb.n), us(sb.median));
    table.add(section, "via bridge, p99", us(sb.p99));
    table.add(section, "direct HTTP keep-alive, median", us(sd.median));
    table.add(section, "direct HTTP keep-alive, p99", us(sd.p99));
    if (section == Section::kRoundTripSim) {
      table.add(section, "ratio of medians (bridge / direct)", fmt::format("{:.2f}", ratio),
                "<= 1.30", ratio <= 1.3);
    } else {
      // Against a responder that answers in microseconds the ratio says
      // little: the stdio hop alone (a pipe round trip) sets its floor.
      table.add(section, "ratio of medians (bridge / direct)", fmt::format("{:.2f}", ratio));
      if (pipeRtt) {
        table.add(section, "  floor: (pipe round trip + direct) / direct",
                  fmt::format("{:.2f}", (*pipeRtt + sd.median) / sd.median));
      }
    }
    table.add(section, "bridge overhead per call (median difference)", us(sb.median - sd.median));
    const double n = double(viaBridge.size());
    table.add(section, "bridge CPU time per call (all its threads)",
              us(double(bridgeCpu) / 1000.0 / n));
    table.add(section, "direct client CPU time per call (calling thread)",
              us(double(directCpu) / 1000.0 / n));
    if (section == Section::kRoundTrip) {
      const int newConnections = phone->connections() - connectionsBefore;
      table.add(section, "new phone connections while measuring", fmt::format("{}", newConnections),
                "0 (keep-alive)", newConnections == 0);
    }
    return true;
  }

  // 1b. The same comparison with the phone simulator as the phone: a peer
  // that spends on each request about what a phone app's HTTP stack does.
  void roundTripsViaSimulator() {
    if (opt.phoneSim.empty()) return;
    std::string error;
    Result<std::string> node = lookPath("node", {"PATH=/usr/local/bin:/usr/bin:/bin"});
    if (!node || ::access(opt.phoneSim.c_str(), R_OK) != 0) {
      table.add(Section::kRoundTripSim, "phone simulator", "not run");
      table.note(node ? "no phone simulator at " + opt.phoneSim : "node not found");
      return;
    }
    auto sim =
        BridgeProcess::start({*node, opt.phoneSim, "--port", "0", "--host", "127.0.0.1", "--quiet"},
                             {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path()}, error);
    std::string ready;
    if (!sim || !sim->readLine(ready, kReplyTimeout)) {
      table.add(Section::kRoundTripSim, "phone simulator", "error", "", false);
      table.note("phone simulator did not start: " + (error.empty() ? ready : error));
      return;
    }
    std::string url;
    if (auto v = parseJson(ready); v && v->is_object()) {
      if (const auto* u = v->get_object().if_contains("url"); u && u->is_string()) {
        url = std::string(u->get_string());
      }
    }
    if (url.empty()) {
      table.add(Section::kRoundTripSim, "phone simulator", "error", "", false);
      table.note("phone simulator ready line without url: " + ready);
      return;
    }

    auto b = spawnBridge(url, error);
    if (!b || !roundTrip(*b, initializeLine(0), "\"protocolVersion\"", error) ||
        !roundTrip(*b,
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                   "\n",
                   "debug_echo", error)) {
      table.add(Section::kRoundTripSim, "tools/call via bridge", "error", "", false);
      table.note("bridge with the phone simulator: " + error);
    } else {
      DirectClient direct(url + "/mcp/v1/tools/call");
      int64_t id = 2;
      CallRun run;
      compareCalls(Section::kRoundTripSim, *b, direct, "debug_echo", "debug.echo", "echo",
                   opt.simWarmup, opt.simCalls, id, run);
    }
    b.reset();
    ::kill(sim->pid(), SIGTERM);
  }

  void roundTrips() {
    std::string error;
    auto b = spawnBridge(error);
    if (!b || !roundTrip(*b, initializeLine(0), "\"protocolVersion\"", error)) {
      table.add(Section::kRoundTrip, "tools/call via bridge", "error", "", false);
      table.note("bridge: " + error);
      return;
    }
    DirectClient direct(phone->url() + "/mcp/v1/tools/call");
    int64_t id = 1;
    CallRun run;
    if (!compareCalls(Section::kRoundTrip, *b, direct, "bench_echo", "bench_echo", "pong",
                      opt.warmup, opt.calls, id, run)) {
      return;
    }

    // Memory: flat means page and allocator noise only.
    if (run.rssWarm > 0 && run.rssEnd > 0 && run.measured > 0) {
      const double perCall = double(run.rssEnd - run.rssWarm) * 1024.0 / double(run.measured);
      table.add(Section::kMemory, fmt::format("VmRSS after {} calls (warm-up)", opt.warmup),
                fmt::format("{} KiB", run.rssWarm));
      table.add(Section::kMemory,
                fmt::format("VmRSS after {} calls", opt.warmup + run.measured / 2),
                fmt::format("{} KiB", run.rssMid));
      table.add(Section::kMemory, fmt::format("VmRSS after {} calls", opt.warmup + run.measured),
                fmt::format("{} KiB", run.rssEnd));
      table.add(Section::kMemory, "VmRSS growth per call after warm-up",
                fmt::format("{:.1f} B", perCall), "<= 16 B (flat)", perCall <= 16.0);
    }

    // The bridge's own cost of a request without the phone: ping.
    std::vector<double> pings;
    for (size_t i = 0; i < 2000; ++i, ++id) {
      auto t =
          roundTrip(*b, fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}}\n", id),
                    "\"result\":{}", error);
      if (!t) break;
      pings.push_back(*t);
    }
    if (!pings.empty()) {
      table.add(Section::kRoundTrip, "MCP ping via bridge (no phone request), median",
                us(summarize(pings).median));
    }

    images(*b, direct, id);
    table.add(Section::kMemory, "VmRSS after the image calls",
              fmt::format("{} KiB", b->statusKiB("VmRSS:")));
    table.add(Section::kMemory, "VmHWM (peak)", fmt::format("{} KiB", b->statusKiB("VmHWM:")));
  }

  // 4, through the bridge: the image result's round trip minus the direct
  // round trip of the same phone reply.
  void images(BridgeProcess& b, DirectClient& direct, int64_t& id) {
    std::vector<double> viaBridge, viaHttp, faults, cpu;
    std::string error;
    for (size_t i = 0; i <= opt.imageReps; ++i, ++id) {  // the first is a warm-up
      const long faultsBefore = b.minorFaults();
      const long long cpuBefore = b.cpuNanos();
      auto t = roundTrip(b, toolCallLine(id, "bench_image"), "\"type\":\"image\"", error);
      const long faultsAfter = b.minorFaults();
      const long long cpuAfter = b.cpuNanos();
      auto d = direct.call(phoneBody(id, "bench_image"), "_image_base64");
      if (!t || !d) {
        table.add(Section::kImage, "via bridge", "error", "<= 15 ms", false);
        table.note("image call: " + (t ? std::string("direct call failed") : error));
        return;
      }
      if (i == 0) continue;
      viaBridge.push_back(*t);
      viaHttp.push_back(*d);
      faults.push_back(double(faultsAfter - faultsBefore));
      cpu.push_back(double(cpuAfter - cpuBefore) / 1000.0);
    }
    Summary sb = summarize(viaBridge), sd = summarize(viaHttp);
    const double diff = sb.median - sd.median;
    table.add(Section::kImage, fmt::format("via bridge, median (n={})", sb.n), ms(sb.median));
    table.add(Section::kImage, "direct HTTP, median", ms(sd.median));
    table.add(Section::kImage, "conversion via bridge (bridge - direct)", ms(diff), "<= 15 ms",
              diff <= 15'000.0);
    table.add(Section::kImage, "bridge CPU time per image call, median", ms(summarize(cpu).median));
    table.add(Section::kImage, "bridge page faults per image call, median",
              fmt::format("{:.0f}", summarize(faults).median));
  }

  // 4, in-process: the steps the bridge takes once the phone's body has
  // arrived: decode the envelope, convert it, encode the JSON-RPC line.
  void imageInProcess() {
    std::vector<double> decode, convert, encode, total, faults;
    const RawJson id("7");
    size_t lineBytes = 0;
    for (size_t i = 0; i <= opt.imageReps; ++i) {
      const long faultsBefore = ownMinorFaults();
      const auto t0 = Clock::now();
      auto resp = decodeShellResponse(replies.image);
      const auto t1 = Clock::now();
      if (!resp) {
        table.add(Section::kImage, "conversion in-process", "error", "<= 15 ms", false);
        table.note("decodeShellResponse: " + resp.error().message());
        return;
      }
      jsonRPCResponse r = shellToolsCallToMCP(*resp, id);
      const auto t2 = Clock::now();
      auto line = encodeJsonRPC(r);
      const auto t3 = Clock::now();
      const long faultsAfter = ownMinorFaults();
      if (!line || line->find("\"type\":\"image\"") == std::string::npos) {
        table.add(Section::kImage, "conversion in-process", "error", "<= 15 ms", false);
        table.note("the converted image result has no image block");
        return;
      }
      lineBytes = line->size();
      if (i == 0) continue;
      decode.push_back(microsSince(t0, t1));
      convert.push_back(microsSince(t1, t2));
      encode.push_back(microsSince(t2, t3));
      total.push_back(microsSince(t0, t3));
      faults.push_back(double(faultsAfter - faultsBefore));
    }
    const double med = summarize(total).median;
    table.add(Section::kImage, "in-process decodeShellResponse, median",
              ms(summarize(decode).median));
    table.add(Section::kImage, "in-process shellToolsCallToMCP, median",
              ms(summarize(convert).median));
    table.add(Section::kImage, "in-process encodeJsonRPC, median", ms(summarize(encode).median));
    table.add(Section::kImage, "conversion in-process, total median", ms(med), "<= 15 ms",
              med <= 15'000.0);
    table.add(Section::kImage, "in-process page faults per conversion, median",
              fmt::format("{:.0f}", summarize(faults).median));
    table.note(fmt::format("image: {} bytes of base64; phone reply {} bytes; MCP line {} bytes",
                           opt.imageBytes, replies.image.size(), lineBytes));
  }
};

int run(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: %s [--bridge PATH] [--calls N] [--warmup N] [--sim-calls N] "
                 "[--sim-warmup N] [--phone-sim FILE.js] [--starts N] [--image-reps N] "
                 "[--image-bytes N] [--bridge-env NAME=VALUE]...\n",
                 argv[0]);
    return 2;
  }
  if (::access(parsed->bridge.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "cannot run the bridge at %s\n", parsed->bridge.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The in-process conversion logs as the bridge does; keep it quiet.
  Logger::global().setStderrSink([](std::string_view) {});

  const auto began = Clock::now();
  Bench bench;
  bench.opt = *parsed;
  std::printf("mcp_roundtrip_bench\n");
  std::printf("bridge:  %s\n", bench.opt.bridge.c_str());
  for (const std::string& e : bench.opt.bridgeEnv) std::printf("         with %s\n", e.c_str());
  std::printf("machine: %u cores (%d usable), %s; load average %s\n",
              std::thread::hardware_concurrency(), usableCores(), cpuModel().c_str(),
              loadAverage().c_str());
  std::printf(
      "runs:    %zu bridge starts; %zu tools/calls (%zu warm-up), each also sent direct; "
      "%zu image calls\n",
      bench.opt.starts, bench.opt.calls, bench.opt.warmup, bench.opt.imageReps);
  std::fflush(stdout);

  bench.calibrate();  // forks: before the phone's threads exist

  bench.replies.image = R"({"ok":true,"result":{"_image_base64":")" +
                        randomBase64(bench.opt.imageBytes) +
                        R"(","_image_mime":"image/png","w":1}})";
  const PhoneReplies& replies = bench.replies;
  bench.phone = std::make_unique<HttpTestServer>(
      [&replies](const TestRequest& req) { return answerPhone(replies, req); });

  bench.startUp();
  bench.roundTrips();
  bench.roundTripsViaSimulator();
  bench.imageInProcess();
  bench.table.note(fmt::format("whole run {:.1f} s", microsSince(began, Clock::now()) / 1e6));
  bench.table.print();
  bench.phone->stop();
  return 0;
}

}  // namespace
}  // namespace quillor::bench

int main(int argc, char** argv) {
  // The in-process conversion runs with the bridge's allocator settings.
  quillor::keepLargeBuffers();
  return quillor::bench::run(argc, argv);
}
