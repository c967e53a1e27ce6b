// Desktop tools: the tools the bridge runs itself (bridge tools), listed by
// bridgeTools() and found by findBridgeTool() (declared in
// bridge/mcp/bridge_tools.h). There is one, "desktop_screenshot": it captures
// the desktop with the `screencapture -x FILE` program (see
// bridge/platform/screen_capture.h) into a temporary PNG and returns it as an
// MCP image block, removing the file whatever happens.
//
// Calls may overlap: each uses its own file and shares nothing else. All
// functions are thread-safe.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bridge/mcp/bridge_tools.h"

namespace quillor {

inline constexpr std::string_view kDesktopScreenshotToolName = "desktop_screenshot";
/// The longest wait "delay_ms" can ask for.
inline constexpr std::chrono::milliseconds kMaxScreenshotDelay{5000};
/// Largest screenshot file the tool reads.
inline constexpr size_t kMaxScreenshotBytes = size_t{256} << 20;

/// Writes a PNG of the desktop to `path`.
using ScreenCaptureFn = std::function<Status(const Context::Ptr& ctx, const std::string& path)>;

/// What handleDesktopScreenshot depends on; tests replace parts of it.
struct DesktopScreenshotDeps {
  /// Waits the delay and names the file; Clock::real() when null.
  Clock* clock = nullptr;
  /// Takes the picture; captureDesktopScreenshot when empty.
  ScreenCaptureFn capture;
};

/// The "desktop_screenshot" tool: waits "delay_ms" (see screenshotDelay;
/// the context's own failure when it ends meanwhile, and nothing is
/// captured), captures into "$TMPDIR/quillor-desktop-<unix ns>.png" (TMPDIR
/// "/tmp" when unset or empty), and returns
/// {"content":[{"type":"image","data":<base64 PNG>,"mimeType":"image/png"}]}.
/// Failures: "screenshot capture failed: ...", "read screenshot file: ...".
Result<boost::json::value> handleDesktopScreenshot(const Context::Ptr& ctx,
                                                   const boost::json::object& args);
Result<boost::json::value> handleDesktopScreenshot(const Context::Ptr& ctx,
                                                   const boost::json::object& args,
                                                   const DesktopScreenshotDeps& deps);

/// The wait "delay_ms" asks for: a JSON number above 0, cut to whole
/// milliseconds and to at most kMaxScreenshotDelay; zero for anything else.
std::chrono::milliseconds screenshotDelay(const boost::json::object& args);

/// Runs the capture program (screenCaptureProgram()) as `program -x path`.
Status captureDesktopScreenshot(const Context::Ptr& ctx, const std::string& path);

/// Runs `program` -x `path` with screenCaptureEnv(), killed when `ctx` ends.
/// A failed run gives "<message> (<process failure>)": the message is the
/// screen-recording permission text when the output mentions "could not
/// create image", else the output (stdout then stderr) trimmed.
Status runScreenCapture(const Context::Ptr& ctx, const std::string& program,
                        const std::string& path);

}  // namespace quillor
