#include "base/malloc_tuning.h"

#include <malloc.h>

namespace quillor {

void keepLargeBuffers() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace quillor
