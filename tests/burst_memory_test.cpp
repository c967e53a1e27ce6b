// What a burst of work on several threads leaves in malloc's heaps with the
// daemon's allocator settings: threads that each take a heap of their own
// fill it with pieces the size of a big request head and free them all, as
// the API server's loop threads do through a flood of connections. Once the
// burst is over (BurstMemory), the process holds no more than before it.
// And the big request heads of a flood on the API server are held outside
// malloc's heaps altogether, in blocks that pass from one connection to the
// next while the flood lasts and go back once it is over.
//
// Memory figures hold for the allocator of a normal build only: the
// sanitized tree, whose allocator is the sanitizer's, does not build this
// test.

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/malloc_tuning.h"
#include "base/mapped_memory.h"
#include "bridge/api/api_server.h"
#include "bridge/link/bridge.h"
#include "tests/support/eventually.h"

namespace quillor {
namespace {

constexpr long kMiB = 1 << 20;

// This process's resident memory in bytes.
long residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

// Keeps the allocations below from being optimised away.
void* volatile sink;

// Allocates `pieces` buffers of `bytes`, every page touched, then frees them
// in the order they came: the last one freed lies at the end of the heap.
void fillAndFree(int pieces, size_t bytes) {
  std::vector<void*> held;
  for (int i = 0; i < pieces; ++i) {
    void* p = std::malloc(bytes);
    std::memset(p, 1, bytes);
    sink = p;
    held.push_back(p);
  }
  for (void* p : held) std::free(p);
}

TEST(BurstMemory, WhatThreadsFreedDuringABurstGoesBackOnceItIsOver) {
  keepLargeBuffers();
  constexpr int kThreads = 4;
  constexpr int kPieces = 128;              // per thread
  constexpr size_t kPieceBytes = 64 << 10;  // 8 MiB per thread, 32 MiB in all
  BurstMemory burst(64, std::chrono::seconds(10));
  const auto now = BurstMemory::TimePoint() + std::chrono::hours(1);
  burst.update(0, now);
  const long before = residentBytes();
  ASSERT_GT(before, 0);

  burst.update(1000, now);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(fillAndFree, kPieces, kPieceBytes);
  for (auto& t : threads) t.join();
  burst.update(0, now);

  const long kept = residentBytes() - before;
  EXPECT_LT(kept, 4 * kMiB) << "kept " << kept / kMiB << " MiB of the "
                            << kThreads * kPieces * static_cast<long>(kPieceBytes) / kMiB
                            << " MiB that the threads freed";
}

// A loopback connection to `port` that sends `head` and then waits; -1 when
// it could not connect.
int sendAndHold(int port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server with its loop on two threads, serving until the end of the
// test.
struct Serving {
  Serving() {
    server.limits.baseThreads = 2;
    server.registerBuiltinRoutes({});
    thread = std::thread([this] { server.start(root); });
    port = static_cast<int>(server.waitListening());
  }
  ~Serving() {
    root->cancel();
    thread.join();
  }
  // A request line and header lines of `bytes` in all, without the blank
  // line that would end the head.
  std::string bigHead(size_t bytes) const {
    std::string head = fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    while (head.size() < bytes) head += "X-Filler: " + std::string(90, 'x') + "\r\n";
    return head;
  }

  APIServer server{newBridge("http://127.0.0.1:1", ""), 0};
  Context::Ptr root = Context::withCancel(Context::background());
  std::thread thread;
  int port = 0;
};

// 200 connections hold 60 KB request heads each (12 MB): the server holds
// them outside malloc's heaps, whose ends in the I/O threads go back only as
// memory is freed into them during a burst, so that what was freed just
// after a flood could stay there until the next one.
TEST(BurstMemory, BigRequestHeadsAreHeldOutsideMallocsHeaps) {
  keepLargeBuffers();
  Serving s;
  ASSERT_GT(s.port, 0);
  const std::string head = s.bigHead(60 << 10);
  constexpr int kConnections = 200;
  const long residentBefore = residentBytes();
  const size_t inUseBefore = ::mallinfo2().uordblks;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) fds.push_back(sendAndHold(s.port, head));
  for (int fd : fds) ASSERT_GE(fd, 0);
  // The server has read them all: they are resident.
  const long heads = kConnections * static_cast<long>(head.size());
  EXPECT_TRUE(testing::eventually([&] { return residentBytes() - residentBefore > heads; }))
      << (residentBytes() - residentBefore) / kMiB << " MiB more resident";
  const long inMalloc = static_cast<long>(::mallinfo2().uordblks) - static_cast<long>(inUseBefore);
  std::printf("malloc holds %ld KiB more while the server holds %ld KiB of heads\n", inMalloc >> 10,
              heads >> 10);
  EXPECT_LT(inMalloc, heads / 4) << "malloc holds " << inMalloc / kMiB << " MiB more of the "
                                 << heads / kMiB << " MiB of heads";
  for (int fd : fds) ::close(fd);
}

// Rounds of 200 connections that hold 60 KB request heads each, as a flood
// would, then close: a head's buffer grows to its size without a mapping
// for each step on the way (16, 32 and 64 KB, say), and once a round is over
// the blocks its heads held go back to the system.
TEST(BurstMemory, BigHeadsTakeNoMappingPerGrowthStepAndGoBackAfterTheFlood) {
  keepLargeBuffers();
  Serving s;
  ASSERT_GT(s.port, 0);
  const std::string head = s.bigHead(60 << 10);
  constexpr int kConnections = 200;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const size_t mappingsBefore = MappedResource::mappings();
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) fds.push_back(sendAndHold(s.port, head));
    for (int fd : fds) ASSERT_GE(fd, 0);
    // The server has read every head.
    ASSERT_TRUE(testing::eventually([&] {
      return s.server.readBufferStats().bytes >= kConnections * static_cast<int64_t>(head.size());
    })) << s.server.readBufferStats().bytes
        << " bytes held";
    const size_t mappings = MappedResource::mappings() - mappingsBefore;
    std::printf("%zu mappings for %d big heads\n", mappings, kConnections);
    EXPECT_LE(mappings, static_cast<size_t>(kConnections / 8));

    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(testing::eventually([&] {
      const APIServer::ReadBufferStats r = s.server.readBufferStats();
      return r.blocks.inUse == 0 && r.blocks.resident == 0 && r.blocks.slabs == 0;
    })) << "blocks in use "
        << s.server.readBufferStats().blocks.inUse << ", free and resident "
        << s.server.readBufferStats().blocks.resident << ", slabs "
        << s.server.readBufferStats().blocks.slabs;
  }
}

}  // namespace
}  // namespace quillor
