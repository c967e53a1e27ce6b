// What a burst of work on several threads leaves in malloc's heaps with the
// daemon's allocator settings: threads that each take a heap of their own
// fill it with pieces the size of a big request head and free them all, as
// the API server's loop threads do through a flood of connections. Once the
// burst is over (BurstMemory), the process holds no more than before it.
//
// Memory figures hold for the allocator of a normal build only: the
// sanitized tree, whose allocator is the sanitizer's, does not build this
// test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/malloc_tuning.h"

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

}  // namespace
}  // namespace quillor
