// MappedResource: a std::pmr::memory_resource that takes every block straight
// from the kernel (an anonymous mapping) and gives it straight back. For
// memory that comes and goes in bursts, such as a queue thousands deep that
// then drains: its blocks never mix with malloc's heaps, so none of it stays
// resident once a pool in front of it is released. Blocks are whole pages;
// put a std::pmr pool resource in front to carve them up. Thread-safe.
//
// MappedBlockPool: blocks of one size, mapped from the kernel a slab at a
// time and kept once freed, until release() hands back every free one at
// once. For buffers that a burst takes by the thousand (a flood of
// connections holding big request heads): while it lasts, a freed block goes
// to the next taker without a system call, its pages still in place, and
// once it is over the blocks leave no trace in malloc's heaps. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <memory_resource>
#include <mutex>
#include <vector>

namespace quillor {

class MappedResource : public std::pmr::memory_resource {
 public:
  /// How many mappings every MappedResource has made so far (for tests).
  static std::size_t mappings();

 protected:
  /// Throws std::bad_alloc when the kernel refuses.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

class MappedBlockPool {
 public:
  /// Blocks of `blockBytes` (rounded up to whole pages), mapped
  /// `blocksPerSlab` at a time.
  MappedBlockPool(std::size_t blockBytes, std::size_t blocksPerSlab);
  /// Unmaps every slab: no block may be in use any more.
  ~MappedBlockPool();
  MappedBlockPool(const MappedBlockPool&) = delete;
  MappedBlockPool& operator=(const MappedBlockPool&) = delete;

  std::size_t blockBytes() const { return blockBytes_; }
  /// A block, page-aligned: the one freed last, or one of a new slab.
  /// Throws std::bad_alloc when the kernel refuses.
  void* allocate();
  void deallocate(void* p) noexcept;
  /// Hands back the memory of every free block: a slab whose blocks are
  /// all free is unmapped, the other free blocks' pages are dropped (they
  /// stay mapped, and come back zeroed when used again). Returns the bytes
  /// handed back; cheap when there is nothing to hand back.
  std::size_t release();

  struct Stats {
    std::size_t inUse = 0;     // blocks taken
    std::size_t resident = 0;  // free blocks whose pages may be resident
    std::size_t slabs = 0;     // slabs mapped now
  };
  Stats stats() const;

 private:
  struct Slab {
    std::size_t free = 0;  // of its blocks
  };
  // The slab that holds `p`; mu_ held.
  std::map<char*, Slab>::iterator slabOf(char* p);

  const std::size_t blockBytes_;
  const std::size_t blocksPerSlab_;
  MappedResource kernel_;
  mutable std::mutex mu_;
  std::map<char*, Slab> slabs_;  // by where they start; guarded by mu_
  // The free blocks, the one freed last at the end. The first `clean_`
  // have not been used since the last release (none of their pages are
  // resident); those after them have.
  std::vector<char*> free_;     // guarded by mu_
  std::size_t clean_ = 0;       // guarded by mu_
  std::size_t emptySlabs_ = 0;  // slabs whose blocks are all free; guarded by mu_
};

}  // namespace quillor
