/*
 * Builds two page-level allocators on anonymous mappings. MappedResource maps and unmaps each
 * block on its own and counts its mappings process-wide. MappedBlockPool carves slabs from it and
 * keeps freed blocks on a stack, so the last one freed is reused first; it also counts each slab's
 * free blocks. release unmaps the slabs with no block in use and drops the pages of the other free
 * blocks used since the last release.
 */
#include "base/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace quillor {
namespace {

std::size_t pageBytes() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t wholePages(std::size_t bytes) {
  const std::size_t page = pageBytes();
  return (bytes + page - 1) / page * page;
}

std::atomic<std::size_t> mappingsMade{0};

}  // namespace

std::size_t MappedResource::mappings() { return mappingsMade.load(std::memory_order_relaxed); }

void* MappedResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // A mapping starts on a page, which is aligned enough for anything but
  // over-aligned types wider than a page.
  if (alignment > pageBytes()) throw std::bad_alloc();
  // A zero-byte request still maps one page; do_deallocate rounds the same way, so the unmapped
  // length matches.
  void* p = ::mmap(nullptr, wholePages(bytes == 0 ? 1 : bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mappingsMade.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void MappedResource::do_deallocate(void* p, std::size_t bytes, std::size_t) {
  ::munmap(p, wholePages(bytes == 0 ? 1 : bytes));
}

MappedBlockPool::MappedBlockPool(std::size_t blockBytes, std::size_t blocksPerSlab)
    : blockBytes_(wholePages(std::max<std::size_t>(blockBytes, 1))),
      blocksPerSlab_(std::max<std::size_t>(blocksPerSlab, 1)) {}

MappedBlockPool::~MappedBlockPool() {
  for (auto& [start, slab] : slabs_) {
    kernel_.deallocate(start, blockBytes_ * blocksPerSlab_, pageBytes());
  }
}

void* MappedBlockPool::allocate() {
  std::lock_guard<std::mutex> g(mu_);
  if (free_.empty()) {
    char* start = static_cast<char*>(kernel_.allocate(blockBytes_ * blocksPerSlab_, pageBytes()));
    slabs_.emplace(start, Slab{blocksPerSlab_});
    ++emptySlabs_;
    // The slab's first block is taken first.
    for (std::size_t i = blocksPerSlab_; i-- > 0;) free_.push_back(start + i * blockBytes_);
    // A new slab is mapped only when free_ is empty, so every free block is now untouched and
    // counts as clean.
    clean_ = free_.size();
  }
  char* p = free_.back();
  free_.pop_back();
  // Taking from the end can shrink free_ below clean_; the clamp keeps clean_ as the count of
  // untouched blocks at the bottom.
  clean_ = std::min(clean_, free_.size());
  auto slab = slabOf(p);
  // The post-decrement compares the count before the take, so a slab that was wholly free stops
  // counting as empty.
  if (slab->second.free-- == blocksPerSlab_) --emptySlabs_;
  return p;
}

void MappedBlockPool::deallocate(void* p) noexcept {
  std::lock_guard<std::mutex> g(mu_);
  char* block = static_cast<char*>(p);
  auto slab = slabOf(block);
  if (++slab->second.free == blocksPerSlab_) ++emptySlabs_;
  free_.push_back(block);
}

std::size_t MappedBlockPool::release() {
  std::lock_guard<std::mutex> g(mu_);
  if (free_.size() == clean_ && emptySlabs_ == 0) return 0;
  // Counted before empty slabs go: every free block used since the last release counts, whether
  // its slab is unmapped or its pages are dropped. Clean blocks add nothing, as with the 8 blocks
  // in the test.
  const std::size_t handedBack = (free_.size() - clean_) * blockBytes_;
  // The blocks used since the last release, in the order of their places,
  // so that neighbours are dropped in one call.
  std::vector<char*> used(free_.begin() + static_cast<std::ptrdiff_t>(clean_), free_.end());
  std::sort(used.begin(), used.end());
  // Slabs with no block in use go whole.
  const std::size_t slabBytes = blockBytes_ * blocksPerSlab_;
  auto gone = [&](char* block) { return slabOf(block)->second.free == blocksPerSlab_; };
  std::erase_if(used, gone);
  // free_ must lose every block of a slab about to be unmapped, or allocate would later hand out
  // unmapped memory; clean_ is set again below.
  std::erase_if(free_, gone);
  for (auto it = slabs_.begin(); it != slabs_.end();) {
    if (it->second.free != blocksPerSlab_) {
      ++it;
      continue;
    }
    kernel_.deallocate(it->first, slabBytes, pageBytes());
    it = slabs_.erase(it);
  }
  emptySlabs_ = 0;
  // used is sorted, so neighbouring blocks form runs, and each run takes one madvise call; on
  // private anonymous memory the dropped pages read back as zeros.
  for (std::size_t i = 0; i < used.size();) {
    std::size_t j = i + 1;
    while (j < used.size() && used[j] == used[j - 1] + blockBytes_) ++j;
    ::madvise(used[i], (j - i) * blockBytes_, MADV_DONTNEED);
    i = j;
  }
  clean_ = free_.size();
  return handedBack;
}

MappedBlockPool::Stats MappedBlockPool::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return {slabs_.size() * blocksPerSlab_ - free_.size(), free_.size() - clean_, slabs_.size()};
}

std::map<char*, MappedBlockPool::Slab>::iterator MappedBlockPool::slabOf(char* p) {
  // upper_bound finds the first slab starting after p, and the one before it holds p; p must
  // belong to a slab of this pool.
  auto it = slabs_.upper_bound(p);
  return --it;
}

}  // namespace quillor
