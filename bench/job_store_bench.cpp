// The job store at 1,000, 10,000 and 100,000 jobs (or the sizes given):
// time to open it (the index is rebuilt from every job file), Update of one
// job, FindByRequestID, and a replay for a phone that has seen all but the
// newest events (EventsSince). Each figure is printed beside a baseline from
// the same run and the same files:
//   - open: reading the same files without decoding them;
//   - Update: writing that one job file alone the same way (temporary file,
//     flush, rename), so the difference is what the index costs;
//   - FindByRequestID: Get of the same job (one file read and decoded);
//   - EventsSince of the newest events: Get of the one job that holds them.
// The targets: open within 1.5 times the raw read; Update and
// FindByRequestID as fast at the largest size as at the smallest (within
// 1.5 times, allowing for the noise of a shared machine). FindByRequestID is
// judged beside Get, measured interleaved with it: both read the same file,
// whose cost a busy machine moves for both alike.
//
// Usage: job_store_bench [jobs...]   (default 1000 10000 100000)

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/log.h"
#include "bench/bench_stats.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/job_store.h"

namespace quillor {
namespace {

using SteadyClock = std::chrono::steady_clock;

double msSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

JobRecord sampleJob(int i) {
  JobRecord r;
  r.job_id = NewJobID();
  r.request_id = NewRequestID();
  r.trace_id = NewTraceID();
  r.conversation_id = "conv-" + std::to_string(i % 50);
  r.device_id = "device-1";
  r.type = "web_search";
  r.query = "What changed in the latest release of the thing number " + std::to_string(i) + "?";
  r.status = (i % 10 == 0) ? "failed" : "completed";
  r.delivery_state = (i % 3 == 0) ? "acked" : "delivered";
  r.delivery_attempts = 1;
  r.created_at = jobTimestamp(std::chrono::system_clock::now() - std::chrono::seconds(2000000 - i));
  r.updated_at = r.created_at;
  int64_t seq = static_cast<int64_t>(i) * 4;
  r.events = {JobEvent{seq + 1, "accepted", "", r.created_at},
              JobEvent{seq + 2, "progress", "searching", r.created_at},
              JobEvent{seq + 3, "result", "", r.created_at}};
  r.last_event_seq = seq + 3;
  r.result_text = std::string(2000, 'r');
  return r;
}

struct Figures {
  int jobs = 0;
  size_t events = 0;
  bench::Summary open, raw, update, alone, find, get, replay, replayGet;
};

Figures measure(const std::string& base, int jobs) {
  Figures f;
  f.jobs = jobs;
  const std::string dir = base + "/jobs-" + std::to_string(jobs);
  std::filesystem::create_directories(dir);
  std::vector<JobRecord> records;
  records.reserve(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    records.push_back(sampleJob(i));
    const auto& r = records.back();
    const std::string text = encodeJobRecord(r);
    int fd = ::open((dir + "/" + r.job_id + ".json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::fprintf(stderr, "job_store_bench: cannot write %s\n", dir.c_str());
      std::exit(2);
    }
    ::close(fd);
    f.events += r.events.size();
  }
  // The files reach the disk before anything is timed, so that flushes of
  // the set-up do not land in the figures.
  ::sync();

  // Open: the index rebuilt from every file, against reading them raw. The
  // two take turns, so that a change of the machine's load hits both.
  std::vector<double> openTimes, rawTimes;
  std::shared_ptr<JobStore> store;
  for (int round = 0; round < 3; ++round) {
    auto t0 = SteadyClock::now();
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    size_t bytes = 0;
    for (const auto& n : names) {
      if (!n.ends_with(".json") || n == "index.json") continue;
      if (auto text = readFile(dir + "/" + n, 1 << 30)) bytes += text->size();
    }
    rawTimes.push_back(msSince(t0));
    (void)bytes;

    store.reset();
    seqCounter.store(0);
    t0 = SteadyClock::now();
    auto opened = NewJobStore(dir);
    openTimes.push_back(msSince(t0));
    if (!opened) std::exit(2);
    store = *opened;
  }

  // Update of one job, against writing its file alone.
  const std::string id = records[static_cast<size_t>(jobs / 2)].job_id;
  constexpr int kUpdates = 300;
  std::vector<double> updateTimes, fileTimes;
  const std::string path = base + "/alone.json";
  for (int i = 0; i < kUpdates; ++i) {
    auto t0 = SteadyClock::now();
    // A delivery: the index row changes every time.
    auto st = store->UpdateNumbered(id, [i](JobRecord& r, int64_t seq) {
      r.last_event_seq = seq;
      r.delivery_attempts += 1;
      r.delivery_state = (i % 2) ? "acked" : "delivered";
    });
    updateTimes.push_back(msSince(t0));
    if (!st) std::exit(2);

    const std::string text = encodeJobRecord(records[static_cast<size_t>(jobs / 2)]);
    t0 = SteadyClock::now();
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, text.data(), text.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
    fileTimes.push_back(msSince(t0));
  }

  // FindByRequestID of the last job in the index, against Get.
  const auto index = store->indexSnapshot();
  const std::string lastRequest = index.back().request_id;
  const std::string lastJob = index.back().job_id;
  std::vector<double> findTimes, getTimes;
  for (int i = 0; i < 200; ++i) {
    auto t0 = SteadyClock::now();
    auto found = store->FindByRequestID(lastRequest);
    findTimes.push_back(msSince(t0));
    if (!found || !found->has_value()) std::exit(2);
    t0 = SteadyClock::now();
    auto g = store->Get(lastJob);
    getTimes.push_back(msSince(t0));
    if (!g) std::exit(2);
  }

  // The replay for a phone that saw everything but the newest job's events.
  const int64_t seen = static_cast<int64_t>(jobs - 1) * 4;
  std::vector<double> replayTimes, replayGetTimes;
  for (int i = 0; i < 50; ++i) {
    auto t0 = SteadyClock::now();
    const size_t n = store->EventsSince(seen).size();
    replayTimes.push_back(msSince(t0));
    if (n != 3) std::exit(2);
    t0 = SteadyClock::now();
    auto g = store->Get(records.back().job_id);
    replayGetTimes.push_back(msSince(t0));
  }
  store.reset();

  f.open = bench::summarize(openTimes);
  f.raw = bench::summarize(rawTimes);
  f.update = bench::summarize(updateTimes);
  f.alone = bench::summarize(fileTimes);
  f.find = bench::summarize(findTimes);
  f.get = bench::summarize(getTimes);
  f.replay = bench::summarize(replayTimes);
  f.replayGet = bench::summarize(replayGetTimes);
  std::filesystem::remove_all(dir);
  return f;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

int run(std::vector<int> sizes) {
  // Store log lines would only disturb the timing output.
  Logger::global().setStderrSink([](std::string_view) {});
  std::string base = (std::filesystem::temp_directory_path() / "job-store-bench-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) return 2;

  std::vector<Figures> all;
  for (int jobs : sizes) all.push_back(measure(base, jobs));
  std::filesystem::remove_all(base);

  std::printf(
      "job store (medians; each figure beside its baseline on the same files in the same run)\n");
  std::printf("%8s | %9s %9s %5s | %8s %8s %8s | %8s %8s | %8s %8s\n", "jobs", "open ms", "raw ms",
              "ratio", "Update", "p99", "file ms", "FindReq", "Get ms", "replay", "Get ms");
  for (const Figures& f : all) {
    std::printf("%8d | %9.1f %9.1f %5.2f | %8.3f %8.3f %8.3f | %8.4f %8.4f | %8.4f %8.4f\n", f.jobs,
                f.open.median, f.raw.median, f.open.median / f.raw.median, f.update.median,
                f.update.p99, f.alone.median, f.find.median, f.get.median, f.replay.median,
                f.replayGet.median);
  }
  const Figures& small = all.front();
  const Figures& large = all.back();
  const double openRatio = large.open.median / large.raw.median;
  const double updateGrowth = large.update.median / small.update.median;
  const double findGrowth = large.find.median / small.find.median;
  // Both look-ups read and decode the same job file, which a busy machine or
  // a folder of many files may slow down alike: what the index adds is
  // FindByRequestID over Get, measured interleaved at each size.
  const double findOverGetGrowth =
      (large.find.median / large.get.median) / (small.find.median / small.get.median);
  const double getGrowth = large.get.median / small.get.median;
  std::printf("%-58s %8.2f %8s %s\n",
              ("open / raw read at " + std::to_string(large.jobs) + " jobs").c_str(), openRatio,
              "<= 1.5", verdict(openRatio <= 1.5));
  std::printf("%-58s %8.2f %8s %s\n",
              ("Update median at " + std::to_string(large.jobs) + " / at " +
               std::to_string(small.jobs) + " jobs")
                  .c_str(),
              updateGrowth, "<= 1.5", verdict(updateGrowth <= 1.5));
  std::printf("%-58s %8.2f %8s %s\n",
              ("FindByRequestID median at " + std::to_string(large.jobs) + " / at " +
               std::to_string(small.jobs) + " jobs")
                  .c_str(),
              findGrowth, "", "");
  std::printf("%-58s %8.2f %8s %s\n",
              ("  Get of the same job at " + std::to_string(large.jobs) + " / at " +
               std::to_string(small.jobs) + " jobs")
                  .c_str(),
              getGrowth, "", "");
  std::printf("%-58s %8.2f %8s %s\n",
              ("  FindByRequestID over Get at " + std::to_string(large.jobs) + " / at " +
               std::to_string(small.jobs) + " jobs")
                  .c_str(),
              findOverGetGrowth, "<= 1.5", verdict(findOverGetGrowth <= 1.5));
  return 0;
}

}  // namespace
}  // namespace quillor

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max(2, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  return quillor::run(sizes);
}
