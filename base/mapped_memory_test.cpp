#include "base/mapped_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace quillor {
namespace {

constexpr size_t kBlock = 64 << 10;
constexpr size_t kPerSlab = 4;

// Pages of [p, p + bytes) that are resident.
size_t residentPages(void* p, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  EXPECT_EQ(::mincore(p, bytes, in.data()), 0);
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Takes `count` blocks, each filled.
std::vector<void*> takeFilled(MappedBlockPool& pool, size_t count) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < count; ++i) {
    blocks.push_back(pool.allocate());
    std::memset(blocks.back(), 'x', kBlock);
  }
  return blocks;
}

TEST(MappedBlockPool, FreedBlocksGoToTheNextTakerWithoutAMapping) {
  MappedBlockPool pool(kBlock, kPerSlab);
  const size_t before = MappedResource::mappings();
  std::vector<void*> blocks = takeFilled(pool, 10);
  EXPECT_EQ(MappedResource::mappings() - before, 3u) << "a mapping per slab of 4";
  for (void* b : blocks) pool.deallocate(b);
  EXPECT_EQ(pool.stats().resident, 10u);
  // A burst's next connections, ten at a time, several times over.
  for (int round = 0; round < 5; ++round) {
    std::vector<void*> again = takeFilled(pool, 10);
    for (void* b : again) pool.deallocate(b);
  }
  EXPECT_EQ(MappedResource::mappings() - before, 3u);
  EXPECT_EQ(pool.stats().inUse, 0u);
}

TEST(MappedBlockPool, ReleaseHandsBackEveryFreeBlockAtOnce) {
  MappedBlockPool pool(kBlock, kPerSlab);
  std::vector<void*> blocks = takeFilled(pool, 9);
  // One block of the third slab is still in use when the burst ends.
  void* kept = blocks.back();
  blocks.pop_back();
  for (void* b : blocks) pool.deallocate(b);
  EXPECT_EQ(pool.release(), 8 * kBlock);
  const MappedBlockPool::Stats s = pool.stats();
  EXPECT_EQ(s.slabs, 1u) << "slabs with no block in use are unmapped";
  EXPECT_EQ(s.resident, 0u);
  EXPECT_EQ(s.inUse, 1u);
  // The block in use keeps what it holds; the free ones of its slab hold
  // no page.
  EXPECT_EQ(static_cast<char*>(kept)[kBlock - 1], 'x');
  EXPECT_EQ(residentPages(kept, kBlock), kBlock / static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(pool.release(), 0u) << "nothing more to hand back";

  // Once the last block is freed, the next release unmaps its slab.
  pool.deallocate(kept);
  EXPECT_EQ(pool.release(), kBlock);
  EXPECT_EQ(pool.stats().slabs, 0u);
}

TEST(MappedBlockPool, ADroppedBlockComesBackEmpty) {
  MappedBlockPool pool(kBlock, kPerSlab);
  void* held = pool.allocate();
  std::vector<void*> blocks = takeFilled(pool, 3);
  for (void* b : blocks) pool.deallocate(b);
  pool.release();
  for (void* b : blocks) EXPECT_EQ(residentPages(b, kBlock), 0u);
  void* again = pool.allocate();
  EXPECT_EQ(static_cast<char*>(again)[0], 0);
  pool.deallocate(again);
  pool.deallocate(held);
}

}  // namespace
}  // namespace quillor
