#pragma once

// Whether this program is built with AddressSanitizer. Such a build runs
// tens of times slower, so the tests that do a fixed amount of work (floods
// of connections, random walks) do less of it there.
namespace quillor::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace quillor::testing
