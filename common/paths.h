// Paths of the files both programs share. They live under the user's home
// folder, as on the Mac: ~/Library/Application Support/QUILLOR and
// ~/Library/Logs/QUILLOR.
#pragma once

#include <optional>
#include <string>

namespace quillor {

/// The user's home folder: $HOME. None when it is unset or empty.
std::optional<std::string> homeDir();

/// <home>/Library/Application Support/QUILLOR
std::string supportDir(const std::string& home);
/// <home>/Library/Logs/QUILLOR
std::string logDir(const std::string& home);
/// <home>/Library/Application Support/QUILLOR/config.json
std::string configPath(const std::string& home);
/// The lock file that serialises writers of config.json: configPath + ".lock".
std::string configLockPath(const std::string& home);

}  // namespace quillor
