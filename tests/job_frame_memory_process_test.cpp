// What a job that carries a photo costs the daemon in memory.
//
//   - A large buffer scope maps each large allocation on its own while it
//     lasts, and the allocator keeps large buffers again afterwards.
//   - The real quillor-bridge daemon gets a 15 MiB "job.submit" frame (an
//     image analysis of a photo as base64) from the phone simulator over the
//     job channel. While it reads, stores and runs the job, its resident
//     memory grows by a few times the frame at most, and once the job has
//     ended it comes back to within a few megabytes of where it was. The
//     photo's own file in the jobs folder holds it as it was sent, and the
//     job file names it.
//
// Memory figures hold for the allocator of a normal build only: the
// sanitized tree, whose allocator is the sanitizer's, does not build this
// test.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/malloc_tuning.h"
#include "base/process.h"
#include "tests/support/daemon_process.h"
#include "tests/support/eventually.h"
#include "tests/support/phone_sim_process.h"
#include "tests/support/service_peers.h"
#include "tests/support/temp_dir.h"

#ifndef QUILLOR_BRIDGE_PATH
#error "QUILLOR_BRIDGE_PATH must name the built quillor-bridge"
#endif

namespace quillor {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::eventually;
using testing::PhoneSimProcess;
using testing::TempDir;

constexpr size_t kFrameBytes = 15 << 20;
constexpr size_t kMiB = 1 << 20;

// Keeps the allocations below from being optimised away.
void* volatile sink;

// A buffer of `bytes`, every page touched.
void* allocate(size_t bytes) {
  void* p = std::malloc(bytes);
  std::memset(p, 1, bytes);
  sink = p;
  return p;
}

// Memory mapped for single allocations, and malloc's free memory at the end
// of this thread's heap.
size_t mappedBytes() { return ::mallinfo2().hblkhd; }
size_t keptAtTheEnd() { return ::mallinfo2().keepcost; }

TEST(LargeBufferScope, LargeBuffersAreNotKeptWhileOneIsHeld) {
  keepLargeBuffers();
  const size_t mapped = mappedBytes();
  // Kept: a large buffer comes from the heap and stays there for reuse.
  std::free(allocate(4 * kMiB));
  EXPECT_EQ(mappedBytes(), mapped);
  EXPECT_GE(keptAtTheEnd(), 4 * kMiB);
  {
    LargeBufferScope scope;
    {
      LargeBufferScope nested;
      EXPECT_EQ(LargeBufferScope::active(), 2);
    }
    EXPECT_EQ(LargeBufferScope::active(), 1);
    // Freed, it goes back at once; a new one is mapped on its own.
    std::free(allocate(4 * kMiB));
    EXPECT_LT(keptAtTheEnd(), kMiB);
    void* single = allocate(8 * kMiB);
    EXPECT_GE(mappedBytes(), mapped + 8 * kMiB);
    std::free(single);
    EXPECT_EQ(mappedBytes(), mapped);
    LargeBufferScope moved(std::move(scope));
    EXPECT_EQ(LargeBufferScope::active(), 1);
  }
  EXPECT_EQ(LargeBufferScope::active(), 0);
  std::free(allocate(8 * kMiB));
  EXPECT_EQ(mappedBytes(), mapped);
  EXPECT_GE(keptAtTheEnd(), 8 * kMiB);
}

// The daemon runs in this test's own loopback-only network namespace, on a
// port no other test can take meanwhile.
const bool kIsolated = testing::enterLoopbackNetns();
constexpr int kApiPort = 8436;

// A figure of /proc/<pid>/status in bytes ("VmRSS:"); -1 when missing.
long statusBytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size())) * 1024;
  }
  return -1;
}

// The resident memory of a process at rest: the median of a few samples.
long restingBytes(pid_t pid) {
  std::vector<long> samples;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    samples.push_back(statusBytes(pid, "VmRSS:"));
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The last frame the daemon sent of `type` after `since`, as its envelope.
json::object frameFromDaemon(PhoneSimProcess& sim, std::string_view type, int64_t since) {
  auto frames = sim.control(
      "GET", fmt::format("ws/frames/wait?dir=in&type={}&since={}&timeoutMs=120000", type, since));
  if (!frames) return {};
  const json::array& list = frames->at("frames").as_array();
  return list.empty() ? json::object{} : list.back().at("json").as_object();
}

TEST(JobFrameMemory, APhotoJobCostsAFewTimesItsFrameAndGivesItBack) {
  ASSERT_TRUE(kIsolated) << "needs a network namespace of its own (run as root)";
  TempDir home;
  auto sim = PhoneSimProcess::start();
  ASSERT_TRUE(sim) << sim.error().message();

  auto daemon = testing::DaemonProcess::start(
      testing::daemonSpec(QUILLOR_BRIDGE_PATH, kApiPort, home.path(), (*sim)->url()));
  ASSERT_TRUE(daemon) << daemon.error().message();
  const pid_t pid = (*daemon)->pid();
  // The job channel is up once the daemon has welcomed the phone.
  ASSERT_FALSE(frameFromDaemon(**sim, "ws.welcome", 0).empty()) << (*daemon)->log();
  // Start-up tasks (probing, the outbox poller's first rounds) settle.
  std::this_thread::sleep_for(2s);
  const long rest = restingBytes(pid);
  ASSERT_GT(rest, 0);
  // The peak from here on.
  {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.close();
    ASSERT_TRUE(clear) << "cannot reset the daemon's peak resident memory";
  }

  // A photo as base64, sized so that the frame takes 15 MiB.
  const std::string photo(kFrameBytes - 512, 'A');
  auto sent = (*sim)->control(
      "POST", "ws/submit",
      json::object{
          {"type", "image_analysis"}, {"query", photo}, {"context", "What is in this photo?"}});
  ASSERT_TRUE(sent) << sent.error().message();
  const int64_t frameBytes = sent->at("frame").at("length").to_number<int64_t>();
  const int64_t since = sent->at("frame").at("seq").to_number<int64_t>();
  ASSERT_GT(frameBytes, static_cast<int64_t>(kFrameBytes - 512));

  const json::object accepted = frameFromDaemon(**sim, "job.accepted", since);
  ASSERT_FALSE(accepted.empty()) << (*daemon)->log();
  const std::string jobID(accepted.at("payload").at("job_id").as_string());
  // No image analysis tool is installed: the job fails once it has run.
  ASSERT_FALSE(frameFromDaemon(**sim, "job.error", since).empty()) << (*daemon)->log();

  const long peak = statusBytes(pid, "VmHWM:");
  EXPECT_LE(peak - rest, 6 * frameBytes)
      << "peak " << peak / kMiB << " MiB, at rest " << rest / kMiB << " MiB";
  long now = 0;
  EXPECT_TRUE(eventually([&] {
    now = statusBytes(pid, "VmRSS:");
    return now - rest <= static_cast<long>(8 * kMiB);
  })) << "resident "
      << now / kMiB << " MiB after the job, at rest before " << rest / kMiB << " MiB";

  // The photo's own file holds it as it was sent; the job file names it.
  const std::string jobs = home.path() + "/Library/Application Support/QUILLOR/jobs/";
  auto record = json::parse(testing::readFile(jobs + jobID + ".json")).as_object();
  EXPECT_EQ(record.at("query_file").as_string(), jobID + ".query");
  EXPECT_FALSE(record.contains("query"));
  EXPECT_EQ(testing::readFile(jobs + jobID + ".query"), photo);
  EXPECT_EQ(record.at("status").as_string(), "failed");
}

}  // namespace
}  // namespace quillor
