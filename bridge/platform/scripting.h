// Desktop scripting: the clipboard and AppleScript, behind one small
// interface so that the AppleScript agent can be tested without a desktop.
//
// DesktopScripting is the seam; SystemScripting is the real thing. On a Mac
// it runs `pbcopy` and `osascript`. Elsewhere the clipboard goes through what
// the desktop has (`pbcopy` when a stand-in is installed, else `wl-copy` or
// `xclip`, Wayland's first when WAYLAND_DISPLAY is set), and AppleScript,
// which has no equivalent, fails with a clear message. The children get the
// environment the SystemScripting was made with (by default the bridge's
// whole environment, as these desktop tools need DISPLAY and friends), and
// programs are looked up along that environment's PATH. Each run is bounded
// by the caller's Context, whose end kills the child's process group.
//
// Thread-safe: SystemScripting holds only constant data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillor {

/// No clipboard program was found.
inline constexpr std::string_view kNoClipboardMessage =
    "clipboard not available: no pbcopy, xclip or wl-copy found";
/// osascript was not found.
inline constexpr std::string_view kNoAppleScriptMessage =
    "AppleScript is not available on this system (osascript not found)";

class DesktopScripting {
 public:
  DesktopScripting() = default;
  virtual ~DesktopScripting() = default;
  DesktopScripting(const DesktopScripting&) = delete;
  DesktopScripting& operator=(const DesktopScripting&) = delete;

  /// Replaces the clipboard's text with `text`.
  virtual Status copyToClipboard(const Context::Ptr& ctx, const std::string& text) = 0;

  /// Runs AppleScript `script` (osascript -e script). `output` receives what
  /// the child wrote to stdout followed by what it wrote to stderr, also
  /// when it fails.
  virtual Status runAppleScript(const Context::Ptr& ctx, const std::string& script,
                                std::string& output) = 0;
};

/// The clipboard and AppleScript of this system.
class SystemScripting : public DesktopScripting {
 public:
  /// Children get exactly `env` ("NAME=value" each) and are looked up along
  /// its PATH.
  explicit SystemScripting(std::vector<std::string> env);

  /// The clipboard program and its arguments, or kNoClipboardMessage.
  Result<std::vector<std::string>> clipboardCommand() const;

  Status copyToClipboard(const Context::Ptr& ctx, const std::string& text) override;
  Status runAppleScript(const Context::Ptr& ctx, const std::string& script,
                        std::string& output) override;

 private:
  std::vector<std::string> env_;
};

/// A SystemScripting with the bridge's whole current environment.
std::shared_ptr<DesktopScripting> systemScripting();

}  // namespace quillor
