// Random (version 4) UUIDs for job, trace, request and bridge ids.
//
// The 122 random bits come from OpenSSL's CSPRNG (the kernel's getrandom as
// a fallback). Thread-safe.
#pragma once

#include <string>

namespace quillor {

/// A random version-4 UUID in lower-case hexadecimal groups 8-4-4-4-12,
/// e.g. "3f2b8c1e-9a4d-4c6e-8f01-2b3c4d5e6f70".
std::string newUUID();

/// The same in upper case.
std::string newUUIDUpper();

}  // namespace quillor
