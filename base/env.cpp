/*
 * Reads environment variables; the fallback and first-of look-ups treat a variable set to "" as
 * unset.
 */
#include "base/env.h"

#include <cstdlib>

namespace quillor {

std::string envOrEmpty(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? std::string(v) : std::string();
}

std::string envWithFallback(const std::string& primary, const std::string& fallback) {
  std::string v = envOrEmpty(primary);
  if (!v.empty()) return v;
  return envOrEmpty(fallback);
}

// Returns at the first name with a non-empty value; an empty list gives "".
std::string firstNonEmptyEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string v = envOrEmpty(name);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace quillor
