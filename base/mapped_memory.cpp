#include "base/mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace quillor {
namespace {

std::size_t wholePages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* MappedResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // A mapping starts on a page, which is aligned enough for anything but
  // over-aligned types wider than a page.
  if (alignment > static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) throw std::bad_alloc();
  void* p = ::mmap(nullptr, wholePages(bytes == 0 ? 1 : bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void MappedResource::do_deallocate(void* p, std::size_t bytes, std::size_t) {
  ::munmap(p, wholePages(bytes == 0 ? 1 : bytes));
}

}  // namespace quillor
