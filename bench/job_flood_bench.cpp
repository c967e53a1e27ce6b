// job_flood_bench: what a flood of job submissions costs the daemon.
//
// A real quillor-bridge daemon (its phone unreachable) gets N submissions
// through the local API's jobs/submit, from C keep-alive clients at once, of
// a job type that fails as soon as it runs. A sampler reads the daemon's
// /proc/<pid>/status every few milliseconds. Printed beside the figures of
// the same daemon at rest before the flood:
//   - the peak number of threads, and the peak resident memory (VmHWM);
//   - the resident memory and threads once every job has ended (the queue
//     drained) and the daemon has had a moment to settle;
//   - how many jobs were left "accepted" (none may be).
// Each figure stands beside its target with PASS or FAIL. It is a
// measurement, not a test: it exits 0 whatever the figures, and 2 only when
// it cannot run at all.
//
// Usage: job_flood_bench [--bridge PATH] [--jobs N] [--clients C]
// (defaults: the build's quillor-bridge, 20000 jobs, 8 clients). Run it
// where only loopback is reachable (scripts/bench does).

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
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
using quillor::HttpClient;
using quillor::bench::die;
using quillor::bench::post;
using quillor::bench::procStatusKiB;
using quillor::bench::resultMember;

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// Threads and resident memory of a process at one moment; the memory also
// split into its anonymous part (the heap, stacks) and its file part (the
// program's own pages as they are first used).
struct Sample {
  long threads = -1;
  long rssKiB = -1;
  long anonKiB = -1;
  long fileKiB = -1;
};

Sample sample(pid_t pid) {
  return Sample{procStatusKiB(pid, "Threads:"), procStatusKiB(pid, "VmRSS:"),
                procStatusKiB(pid, "RssAnon:"), procStatusKiB(pid, "RssFile:")};
}

// The process at rest: the median of a few samples a little apart.
Sample settled(pid_t pid) {
  std::vector<Sample> samples;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    samples.push_back(sample(pid));
  }
  auto median = [&](long Sample::*field) {
    std::vector<long> v;
    for (const Sample& s : samples) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Sample{median(&Sample::threads), median(&Sample::rssKiB), median(&Sample::anonKiB),
                median(&Sample::fileKiB)};
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bridgePath = QUILLOR_BRIDGE_PATH;
  int jobs = 20000;
  int clients = 8;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clients" && i + 1 < argc) {
      clients = std::max(1, std::atoi(argv[++i]));
    } else {
      die("unknown argument " + a);
    }
  }
  auto started = quillor::bench::startIdleDaemon(bridgePath, "job-flood-bench");
  auto& daemon = started.process;
  const std::string& api = started.api;
  const Sample idle = settled(daemon->pid);

  // The sampler: the most threads seen while the flood lasts.
  std::atomic<bool> sampling{true};
  std::atomic<long> peakThreads{idle.threads};
  std::thread sampler([&] {
    while (sampling.load()) {
      long t = sample(daemon->pid).threads;
      if (t > peakThreads.load()) peakThreads.store(t);
      std::this_thread::sleep_for(5ms);
    }
  });

  // The flood: jobs of a type that fails at once, as fast as C clients can
  // submit them.
  std::atomic<int> next{0}, refused{0};
  const auto floodStart = SteadyClock::now();
  std::vector<std::thread> senders;
  for (int c = 0; c < clients; ++c) {
    senders.emplace_back([&] {
      HttpClient client(30s);
      for (int i = next++; i < jobs; i = next++) {
        const std::string reply =
            post(client, api + "jobs/submit",
                 R"({"params":{"type":"flood_test","query":"job )" + std::to_string(i) + "\"}}");
        if (resultMember(reply, "job_id").empty()) ++refused;
      }
    });
  }
  for (auto& t : senders) t.join();
  const double submitSeconds = secondsSince(floodStart);

  // The queue drains: no job is left accepted (queued or waiting) or running.
  // A reply that does not come counts as "not yet".
  HttpClient client(30s);
  // Jobs with `status`, up to `limit` (-1: no reply).
  auto count = [&](const char* status, int limit) -> long {
    const std::string jobs = resultMember(
        post(client, api + "jobs/query",
             fmt::format(R"({{"params":{{"limit":{},"status":"{}"}}}})", limit, status)),
        "jobs");
    auto v = quillor::parseJson(jobs);
    return v && v->is_array() ? static_cast<long>(v->get_array().size()) : -1;
  };
  // A generous limit, so that jobs left waiting for ever show as a failure
  // rather than a run that never ends.
  const auto giveUp = SteadyClock::now() + std::chrono::hours(2);
  while ((count("accepted", 1) != 0 || count("running", 1) != 0) && SteadyClock::now() < giveUp) {
    std::this_thread::sleep_for(500ms);
  }
  const double drainSeconds = secondsSince(floodStart);
  sampling = false;
  sampler.join();
  const long peakRss = procStatusKiB(daemon->pid, "VmHWM:");
  // The index writer and the last replies settle.
  std::this_thread::sleep_for(3s);
  const Sample after = settled(daemon->pid);
  const long leftAccepted = count("accepted", jobs);
  daemon->stop();
  std::filesystem::remove_all(started.dir);

  const double peakMB = peakRss / 1024.0;
  const double afterDeltaMB = (after.rssKiB - idle.rssKiB) / 1024.0;
  std::printf(
      "job flood benchmark: %d jobs/submit of a job type that fails at once, %d clients; "
      "daemon at rest before it: %ld threads, %.1f MB resident\n",
      jobs, clients, idle.threads, idle.rssKiB / 1024.0);
  std::printf("%-52s %12s %14s %8s\n", "figure", "value", "target", "");
  std::printf("%-52s %12.1f %14s\n", "submissions per second", jobs / submitSeconds, "");
  std::printf("%-52s %12.1f %14s\n", "seconds until the last job ended", drainSeconds, "");
  std::printf("%-52s %12d %14s %8s\n", "submissions refused", refused.load(), "0",
              verdict(refused.load() == 0));
  std::printf("%-52s %12ld %14s %8s\n", "peak threads (at rest before)", peakThreads.load(), "< 32",
              verdict(peakThreads.load() < 32));
  std::printf("%-52s %12ld %14s\n", "  threads at rest before the flood", idle.threads, "");
  std::printf("%-52s %12.1f %14s %8s\n", "peak resident memory (VmHWM), MB", peakMB, "< 40",
              verdict(peakRss > 0 && peakMB < 40));
  std::printf("%-52s %12.1f %14s\n", "  resident memory at rest before the flood, MB",
              idle.rssKiB / 1024.0, "");
  std::printf("%-52s %12.1f %14s\n", "resident memory after the queue drained, MB",
              after.rssKiB / 1024.0, "");
  std::printf("%-52s %12.1f %14s %8s\n", "  difference to at rest before, MB", afterDeltaMB, "<= 5",
              verdict(afterDeltaMB <= 5));
  std::printf("%-52s %12.1f %14s\n", "    of it anonymous (heap, stacks), MB",
              (after.anonKiB - idle.anonKiB) / 1024.0, "");
  std::printf("%-52s %12.1f %14s\n", "    of it the program's pages first used, MB",
              (after.fileKiB - idle.fileKiB) / 1024.0, "");
  std::printf("%-52s %12ld %14s\n", "threads after the queue drained", after.threads, "");
  std::printf("%-52s %12ld %14s %8s\n", "jobs left \"accepted\"", leftAccepted, "0",
              verdict(leftAccepted == 0));
  return 0;
}
