/*
 * Picks the screen capture program and its environment. The running executable's folder comes from
 * the /proc/self/exe link, and a helper there is used when isExecutable accepts it. Otherwise the
 * bare system name is returned, to be looked up in PATH.
 */
#include "bridge/platform/screen_capture.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/process.h"

namespace quillor {

std::string executableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives "", which screenCaptureProgramIn treats as no folder at all.
  if (ec) return {};
  return exe.parent_path().string();
}

std::string screenCaptureProgramIn(const std::string& dir) {
  if (!dir.empty()) {
    std::string helper = dir + "/" + std::string(kScreenCaptureHelperName);
    if (isExecutable(helper)) return helper;
  }
  return std::string(kSystemScreenCaptureName);
}

std::string screenCaptureProgram() { return screenCaptureProgramIn(executableDir()); }

std::vector<std::string> screenCaptureEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "DISPLAY", "XAUTHORITY"}) {
    const char* value = std::getenv(name);
    // Unset and empty variables are both dropped, and the kept ones follow the list's order.
    if (value != nullptr && *value != '\0') env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

}  // namespace quillor
