// Screen capture stand-in: where the program with the macOS
// `screencapture -x FILE` contract is found and what environment it gets.
//
// On macOS the system's `screencapture` does the work. Elsewhere the bridge
// ships its own program with the same contract, `quillor-screencapture`
// (bridge/platform/screencapture/), installed beside the bridge's executable;
// it captures the X display named by DISPLAY. The bridge prefers that program
// and otherwise looks up `screencapture` in PATH.
//
// Stateless; reads the process environment and /proc/self/exe only, so it is
// safe from any thread while nobody changes the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillor {

/// File name of the bridge's own capture program.
inline constexpr std::string_view kScreenCaptureHelperName = "quillor-screencapture";
/// Name of the system's capture program, looked up in PATH.
inline constexpr std::string_view kSystemScreenCaptureName = "screencapture";

/// Folder of the running executable ("" when /proc/self/exe cannot be read).
std::string executableDir();

/// The capture program to run from `dir`: `dir`/quillor-screencapture when
/// that is an executable file, else "screencapture" (a PATH look-up).
std::string screenCaptureProgramIn(const std::string& dir);

/// screenCaptureProgramIn(executableDir()).
std::string screenCaptureProgram();

/// The capture program's whole environment: PATH, HOME, TMPDIR, DISPLAY and
/// XAUTHORITY from the bridge's own, "NAME=value" each, leaving out those
/// that are unset or empty.
std::vector<std::string> screenCaptureEnv();

}  // namespace quillor
