// job_photo_bench: what a flood of photos costs the daemon's disk.
//
// A real quillor-bridge daemon is connected to the phone simulator, whose
// job channel sends it N "job.submit" frames, one after another, each an
// image analysis of a photo as base64 of M MiB (the daemon has no image
// analysis tool: each job is stored, queued, run and failed, its file
// changed at every step, as for a real one). From the daemon's
// /proc/<pid>/io, read before the first frame and once every job has
// ended, it prints the bytes the daemon wrote (its write calls, wchar; and
// what reached the storage layer, write_bytes less cancelled_write_bytes)
// per byte of photo received. With --before, the same flood against
// another build's daemon (the build before) is measured in the same run and
// printed beside it. The target: at most 3 bytes written per photo byte.
// It is a measurement, not a test: it exits 0 whatever the figures, and 2
// only when it cannot run at all.
//
// Usage: job_photo_bench [--bridge PATH] [--before PATH] [--jobs N] [--mib M]
// (defaults: the build's quillor-bridge, no build before, 30 jobs of 5 MiB).
// Run it where only loopback is reachable (scripts/bench does).

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "bench/bench_daemon.h"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using quillor::HttpClient;
using quillor::bench::die;
using quillor::bench::simControl;

constexpr double kTarget = 3.0;

// The counters of /proc/<pid>/io.
std::map<std::string, int64_t> procIO(pid_t pid) {
  std::map<std::string, int64_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (!key.empty() && key.back() == ':') key.pop_back();
    out[key] = value;
  }
  if (out.empty()) die("cannot read /proc/" + std::to_string(pid) + "/io");
  return out;
}

struct Flood {
  int64_t photoBytes = 0;  // of all the photos received
  int64_t calls = 0;       // written by write calls (wchar)
  int64_t storage = 0;     // sent to storage (write_bytes - cancelled_write_bytes)
  double seconds = 0;
};

// The flood against the daemon of `bridgePath`, in a scratch folder of its
// own.
Flood flood(const std::string& bridgePath, int jobs, size_t mib) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("job-photo-bench-{}-{}", ::getpid(), ::rand());
  fs::create_directories(dir / "home");
  const std::string home = (dir / "home").string();
  const quillor::bench::PhoneSim sim = quillor::bench::startPhoneSim(
      QUILLOR_PHONE_SIM_PATH, {quillor::bench::pathEntry(), "HOME=" + home});
  const int apiPort = quillor::bench::freePort();
  auto daemon = quillor::bench::spawnDaemon(bridgePath, apiPort, home, sim.url,
                                            (dir / "bridge.log").string());
  HttpClient client(600s);
  simControl(client, sim.url, "GET", "ws/frames/wait?dir=in&type=ws.welcome&timeoutMs=60000");
  // Start-up (probing, the outbox poller's first rounds) settles first.
  std::this_thread::sleep_for(2s);

  const std::string photo((mib << 20), 'A');
  const std::string body = quillor::toJson(json::object{
      {"type", "image_analysis"}, {"query", photo}, {"context", "What is in this photo?"}});
  const auto before = procIO(daemon->pid);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < jobs; ++i) simControl(client, sim.url, "POST", "ws/submit", body);
  // Each job ends with its "job.error" (no image analysis tool). The
  // simulator waits 2 minutes at most at a time; the build before may take
  // longer on a busy machine.
  for (int waited = 0;; ++waited) {
    json::object got = simControl(client, sim.url, "GET", "ws/frames?dir=in&type=job.error");
    if (got.at("frames").as_array().size() >= static_cast<size_t>(jobs)) break;
    if (waited >= 20 * 60) die("the jobs did not end within 20 minutes");
    std::this_thread::sleep_for(1s);
  }
  Flood f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The last steps of the runs (and the store's writes behind them) settle.
  std::this_thread::sleep_for(3s);
  const auto after = procIO(daemon->pid);
  daemon->stop();
  sim.child->stop();
  fs::remove_all(dir);
  f.photoBytes = static_cast<int64_t>(photo.size()) * jobs;
  f.calls = after.at("wchar") - before.at("wchar");
  f.storage = (after.at("write_bytes") - after.at("cancelled_write_bytes")) -
              (before.at("write_bytes") - before.at("cancelled_write_bytes"));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bridgePath = QUILLOR_BRIDGE_PATH;
  std::string beforePath;
  int jobs = 30;
  size_t mib = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else if (a == "--before" && i + 1 < argc) {
      beforePath = argv[++i];
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mib" && i + 1 < argc) {
      mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      die("unknown argument " + a);
    }
  }
  const Flood now = flood(bridgePath, jobs, mib);
  std::optional<Flood> old;
  if (!beforePath.empty()) old = flood(beforePath, jobs, mib);

  std::printf(
      "job photo benchmark: %d job.submit frames, one after another, each an image analysis of "
      "a photo of %zu MiB as base64 (%.0f MB of photos)\n",
      jobs, mib, now.photoBytes / 1e6);
  std::printf("%-52s %10s %10s %10s %6s\n", "figure", "this build", "before", "target", "");
  auto row = [&](const char* name, double value, std::optional<double> was, bool judged) {
    const std::string before = was ? fmt::format("{:.2f}", *was) : "-";
    const std::string target = judged ? fmt::format("<= {:.0f}", kTarget) : "";
    std::printf("%-52s %10.2f %10s %10s %6s\n", name, value, before.c_str(), target.c_str(),
                judged ? (value <= kTarget ? "PASS" : "FAIL") : "");
  };
  auto per = [](const Flood& f, int64_t bytes) { return double(bytes) / double(f.photoBytes); };
  row("bytes written per photo byte (write calls)", per(now, now.calls),
      old ? std::optional<double>(per(*old, old->calls)) : std::nullopt, true);
  row("bytes to storage per photo byte", per(now, now.storage),
      old ? std::optional<double>(per(*old, old->storage)) : std::nullopt, false);
  std::printf("%-52s %10.0f %10s\n", "MB written (write calls)", now.calls / 1e6,
              old ? fmt::format("{:.0f}", old->calls / 1e6).c_str() : "-");
  std::printf("%-52s %10.1f %10s\n", "seconds from the first frame to the last job's end",
              now.seconds, old ? fmt::format("{:.1f}", old->seconds).c_str() : "-");
  return 0;
}
