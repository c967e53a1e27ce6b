/*
 * Builds the shared file paths by appending fixed suffixes to a home folder, normally the one
 * homeDir returns.
 */
#include "common/paths.h"

#include <cstdlib>

namespace quillor {

std::optional<std::string> homeDir() {
  // An empty HOME counts as unset, so no path ever starts at "/Library".
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  return std::nullopt;
}

std::string supportDir(const std::string& home) {
  return home + "/Library/Application Support/QUILLOR";
}

std::string logDir(const std::string& home) { return home + "/Library/Logs/QUILLOR"; }

std::string configPath(const std::string& home) { return supportDir(home) + "/config.json"; }

std::string configLockPath(const std::string& home) { return configPath(home) + ".lock"; }

}  // namespace quillor
