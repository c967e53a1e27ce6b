// MappedResource: a std::pmr::memory_resource that takes every block straight
// from the kernel (an anonymous mapping) and gives it straight back. For
// memory that comes and goes in bursts, such as a queue thousands deep that
// then drains: its blocks never mix with malloc's heaps, so none of it stays
// resident once a pool in front of it is released. Blocks are whole pages;
// put a std::pmr pool resource in front to carve them up. Thread-safe.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace quillor {

class MappedResource : public std::pmr::memory_resource {
 protected:
  /// Throws std::bad_alloc when the kernel refuses.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace quillor
