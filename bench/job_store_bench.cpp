// The job store with 10,000 jobs: time to open it (the index is rebuilt from
// every job file), Update of one job (its file and the whole index are
// rewritten), FindByRequestID and EventsSince(0). Each figure is printed
// beside a baseline from the same run:
//   - open: reading the same 10,000 files without decoding them;
//   - Update: writing that one job file alone the same way (temporary file,
//     flush, rename), so the difference is what the index costs;
//   - FindByRequestID: Get of the same job (one file read and decoded);
//   - EventsSince(0): ListByStatus over the same jobs (every file read).
//
// Usage: job_store_bench [jobs]   (default 10000)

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

#include "bench/bench_stats.h"
#include "bridge/base/file_util.h"
#include "bridge/base/log.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/job_store.h"

namespace quillor {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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
  r.created_at = jobTimestamp(std::chrono::system_clock::now() - std::chrono::seconds(20000 - i));
  r.updated_at = r.created_at;
  int64_t seq = static_cast<int64_t>(i) * 4;
  r.events = {JobEvent{seq + 1, "accepted", "", r.created_at},
              JobEvent{seq + 2, "progress", "searching", r.created_at},
              JobEvent{seq + 3, "result", "", r.created_at}};
  r.last_event_seq = seq + 3;
  r.result_text = std::string(2000, 'r');
  return r;
}

int run(int jobs) {
  // Store log lines would only disturb the timing output.
  Logger::global().setStderrSink([](std::string_view) {});
  std::string base = (std::filesystem::temp_directory_path() / "job-store-bench-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) return 1;
  const std::string dir = base + "/jobs";
  std::filesystem::create_directories(dir);

  std::vector<JobRecord> records;
  records.reserve(static_cast<size_t>(jobs));
  for (int i = 0; i < jobs; ++i) {
    records.push_back(sampleJob(i));
    const auto& r = records.back();
    const std::string text = encodeJobRecord(r);
    int fd = ::open((dir + "/" + r.job_id + ".json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return 1;
    }
    ::close(fd);
  }

  // The files reach the disk before anything is timed, so that flushes of
  // the set-up do not land in the figures.
  ::sync();

  // Open: the index rebuilt from every file, against reading them raw.
  std::vector<double> openTimes, rawTimes;
  std::shared_ptr<JobStore> store;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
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

    t0 = Clock::now();
    auto opened = NewJobStore(dir);
    openTimes.push_back(msSince(t0));
    if (!opened) return 1;
    store = *opened;
  }

  // Update of one job, against writing its file alone.
  const std::string id = records[static_cast<size_t>(jobs / 2)].job_id;
  constexpr int kUpdates = 500;
  std::vector<double> updateTimes, fileTimes;
  for (int i = 0; i < kUpdates; ++i) {
    auto t0 = Clock::now();
    // A delivery: the index row changes every time.
    auto st = store->Update(id, [i](JobRecord& r) {
      r.last_event_seq = nextSeq();
      r.delivery_attempts += 1;
      r.delivery_state = (i % 2) ? "acked" : "delivered";
    });
    updateTimes.push_back(msSince(t0));
    if (!st) return 1;
  }
  {
    const std::string path = base + "/alone.json";
    const std::string text = encodeJobRecord(*store->Get(id));
    for (int i = 0; i < kUpdates; ++i) {
      auto t0 = Clock::now();
      const std::string tmp = path + ".tmp";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      (void)!::write(fd, text.data(), text.size());
      ::fsync(fd);
      ::close(fd);
      ::rename(tmp.c_str(), path.c_str());
      fileTimes.push_back(msSince(t0));
    }
  }

  // FindByRequestID of the last job in the index, against Get.
  const auto index = store->indexSnapshot();
  const std::string lastRequest = index.back().request_id;
  const std::string lastJob = index.back().job_id;
  std::vector<double> findTimes, getTimes;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto f = store->FindByRequestID(lastRequest);
    findTimes.push_back(msSince(t0));
    if (!f || !f->has_value()) return 1;
    t0 = Clock::now();
    auto g = store->Get(lastJob);
    getTimes.push_back(msSince(t0));
    if (!g) return 1;
  }

  // EventsSince(0), against listing every job.
  std::vector<double> eventTimes, listTimes;
  size_t events = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    events = store->EventsSince(0).size();
    eventTimes.push_back(msSince(t0));
    t0 = Clock::now();
    size_t listed =
        store->ListByStatus("completed", 0).size() + store->ListByStatus("failed", 0).size();
    listTimes.push_back(msSince(t0));
    (void)listed;
  }

  auto o = bench::summarize(openTimes), raw = bench::summarize(rawTimes),
       u = bench::summarize(updateTimes), f = bench::summarize(fileTimes);
  auto fi = bench::summarize(findTimes), g = bench::summarize(getTimes),
       e = bench::summarize(eventTimes), l = bench::summarize(listTimes);
  std::printf("job store with %d jobs (%zu events)\n", jobs, events);
  std::printf(
      "  open (rebuild index):   %8.1f ms   baseline raw read of all files %8.1f ms"
      "   (target <= 300 ms)\n",
      o.median, raw.median);
  std::printf(
      "  Update median / p99:    %8.3f / %.3f ms   baseline job file alone %.3f / %.3f ms"
      "   (target median <= 2 ms)\n",
      u.median, u.p99, f.median, f.p99);
  std::printf("  FindByRequestID median: %8.3f ms   baseline Get %.3f ms\n", fi.median, g.median);
  std::printf("  EventsSince(0) median:  %8.1f ms   baseline list of every job %.1f ms\n", e.median,
              l.median);

  std::filesystem::remove_all(base);
  return 0;
}

}  // namespace
}  // namespace quillor

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (jobs < 2) jobs = 2;
  return quillor::run(jobs);
}
