// The process's limit on open file descriptors (RLIMIT_NOFILE).
//
// A daemon that serves the network holds one descriptor per connection and
// needs more for its own files and children; the soft limit that a shell
// or service manager hands down (often 1,024) is far below what the system
// allows (the hard limit). raiseDescriptorLimit lifts the soft limit to the
// hard one. Process-wide; call it early, before threads open descriptors.
#pragma once

#include <cstdint>

namespace quillor {

/// RLIMIT_NOFILE's two values; RLIM_INFINITY shows as INT64_MAX.
struct DescriptorLimit {
  int64_t soft = 0;
  int64_t hard = 0;
};

/// The current limit; both 0 when it cannot be read.
DescriptorLimit descriptorLimit();

/// Sets the soft limit to the hard one (where the system refuses that, as
/// for an unlimited hard limit above the kernel's ceiling, the soft limit
/// stays). Returns the limit in force afterwards.
DescriptorLimit raiseDescriptorLimit();

}  // namespace quillor
