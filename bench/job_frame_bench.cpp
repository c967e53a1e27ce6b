// job_frame_bench: what a job that carries a photo costs the daemon in memory.
//
// A real quillor-bridge daemon is connected to the phone simulator, whose
// job channel sends it "job.submit" frames of 15 MiB: image analyses of a
// photo as base64 (the daemon has no image analysis tool, so each job fails
// once it has run: the frame is read, stored, queued, run and its job file
// rewritten at every step, as for a real one). Beside the daemon's resident
// memory at rest before the frames and the frame's size, it prints for one
// frame, for a second one after it, and for two sent at once:
//   - the peak resident memory (VmHWM, reset before each round), and its
//     growth over rest as a multiple of the frame;
//   - the resident memory once the jobs have ended and the daemon has had a
//     moment to settle, beside rest.
// Each figure stands beside its target with PASS or FAIL. It is a
// measurement, not a test: it exits 0 whatever the figures, and 2 only when
// it cannot run at all.
//
// Usage: job_frame_bench [--bridge PATH] [--mib N]
// (defaults: the build's quillor-bridge, frames of 15 MiB). Run it where
// only loopback is reachable (scripts/bench does).

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "bench/bench_daemon.h"
#include "bench/bench_stats.h"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using quillor::HttpClient;
using quillor::bench::die;
using quillor::bench::procStatusKiB;
using quillor::bench::settledKiB;
using quillor::bench::simControl;

constexpr double kMiB = 1024.0 * 1024.0;

struct Round {
  const char* name;
  int frames = 0;
  long peakKiB = 0;
  long afterKiB = 0;
  double seconds = 0;
};

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bridgePath = QUILLOR_BRIDGE_PATH;
  size_t mib = 15;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else if (a == "--mib" && i + 1 < argc) {
      mib = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      die("unknown argument " + a);
    }
  }
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("job-frame-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const std::string home = (dir / "home").string();

  const quillor::bench::PhoneSim sim = quillor::bench::startPhoneSim(
      QUILLOR_PHONE_SIM_PATH, {quillor::bench::pathEntry(), "HOME=" + home});
  const std::string& simURL = sim.url;

  const int apiPort = quillor::bench::freePort();
  auto daemon =
      quillor::bench::spawnDaemon(bridgePath, apiPort, home, simURL, (dir / "bridge.log").string());
  HttpClient client(300s);
  // The job channel is up once the daemon has welcomed the phone.
  simControl(client, simURL, "GET", "ws/frames/wait?dir=in&type=ws.welcome&timeoutMs=60000");
  // Start-up tasks (probing, the outbox poller's first rounds) settle first.
  std::this_thread::sleep_for(2s);
  const long restKiB = settledKiB(daemon->pid);

  // The photo as base64, sized so that each frame takes `mib` MiB.
  const size_t frameTarget = mib << 20;
  const std::string body =
      quillor::toJson(json::object{{"type", "image_analysis"},
                                   {"query", std::string(frameTarget - 512, 'A')},
                                   {"context", "What is in this photo?"}});
  int64_t frameBytes = 0;
  int errorsSeen = 0;

  auto round = [&](const char* name, int frames) {
    Round r{name, frames};
    if (!quillor::bench::resetPeak(daemon->pid)) {
      die("cannot reset the daemon's peak resident memory (/proc/<pid>/clear_refs)");
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      json::object sent = simControl(client, simURL, "POST", "ws/submit", body);
      frameBytes = sent.at("frame").at("length").to_number<int64_t>();
    }
    // Each job ends with its "job.error" (no image analysis tool).
    errorsSeen += frames;
    simControl(
        client, simURL, "GET",
        fmt::format("ws/frames/wait?dir=in&type=job.error&count={}&timeoutMs=600000", errorsSeen));
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The last steps of the runs (their clean-up) settle.
    std::this_thread::sleep_for(2s);
    r.peakKiB = procStatusKiB(daemon->pid, "VmHWM:");
    r.afterKiB = settledKiB(daemon->pid);
    return r;
  };
  std::vector<Round> rounds;
  rounds.push_back(round("one frame", 1));
  rounds.push_back(round("a second frame", 1));
  rounds.push_back(round("two frames at once", 2));
  daemon->stop();
  sim.child->stop();
  fs::remove_all(dir);

  const double frameMB = static_cast<double>(frameBytes) / kMiB;
  std::printf(
      "job frame benchmark: job.submit frames of %.2f MiB (%lld bytes: an image analysis of a "
      "photo as base64); daemon at rest before them: %.1f MiB resident\n",
      frameMB, static_cast<long long>(frameBytes), restKiB / 1024.0);
  std::printf("%-58s %10s %10s %6s\n", "figure", "value", "target", "");
  for (const Round& r : rounds) {
    const double peakGrowth = (r.peakKiB - restKiB) / 1024.0;
    const double ratio = peakGrowth / frameMB;
    const double afterDelta = (r.afterKiB - restKiB) / 1024.0;
    const double ratioTarget = 4.0 * r.frames;
    std::printf("%-58s\n", r.name);
    std::printf("%-58s %10.1f\n", "  peak resident memory (VmHWM), MiB", r.peakKiB / 1024.0);
    std::printf("%-58s %10.2f %10s %6s\n", "  peak growth over rest / frame size", ratio,
                fmt::format("<= {:.0f}", ratioTarget).c_str(),
                verdict(r.peakKiB > 0 && ratio <= ratioTarget));
    std::printf("%-58s %10.1f\n", "  resident memory after the jobs ended, MiB",
                r.afterKiB / 1024.0);
    std::printf("%-58s %+10.1f %10s %6s\n", "  difference to rest, MiB", afterDelta, "<= 5",
                verdict(afterDelta <= 5));
    std::printf("%-58s %10.1f\n", "  seconds from the first submission to the last job's end",
                r.seconds);
  }
  return 0;
}
