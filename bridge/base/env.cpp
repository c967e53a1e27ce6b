/*
 * Reads environment variables as strings, with unset and empty values both giving "", and tries a
 * second name when the first gives nothing.
 */
#include "bridge/base/env.h"

#include <cstdlib>

namespace quillor {

std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::string envWithFallback(const std::string& primary, const std::string& fallback) {
  std::string v = envOrEmpty(primary);
  // A primary that is set but empty also falls through to the fallback.
  if (!v.empty()) return v;
  return envOrEmpty(fallback);
}

}  // namespace quillor
