/*
 * Implements the bridge's single screenshot tool: bridgeTools() builds its table entry, and its
 * handler waits an optional delay, reserves a fresh private PNG file in the temporary directory,
 * runs a capture program that writes into it, and returns the bytes base64-encoded in an image
 * content block. The steps must come in that order because the file name is read from the clock
 * after the wait. The RemoveOnExit guard is set up only once a file exists, so every later return
 * tries to delete it. Each call works on its own file, and nothing here keeps state between calls.
 */
#include "bridge/api/desktop_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/env.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/process.h"
#include "bridge/platform/screen_capture.h"
#include "common/crypto.h"

namespace quillor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kDescription =
    "Take a screenshot of the desktop screen where the bridge is running. Returns a "
    "base64-encoded PNG image.";
constexpr std::string_view kDelayDescription =
    "Delay in milliseconds before taking the screenshot (0-5000, default 0)";
constexpr std::string_view kPermissionMessage =
    "Screen Recording permission required. Grant it in System Settings > Privacy & Security > "
    "Screen Recording for the QUILLOR Redo app or Terminal.";
// Searched for in the capture program's combined output; when it is found, the fixed permission
// text replaces that output in the error.
constexpr std::string_view kNoPermissionMarker = "could not create image";
// Output kept from the capture program for its failure text.
constexpr size_t kMaxCaptureOutput = 64 << 10;
// Names tried when the nanosecond name is taken (two calls in one tick, or a
// stale file).
constexpr int kNameAttempts = 100;

// Strips leading and trailing ASCII whitespace. An empty or all-whitespace input returns early
// with an empty string, so the npos never reaches substr. Example: "  boom \n\n" gives "boom".
std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return std::string(s.substr(begin, end - begin + 1));
}

// TMPDIR with its trailing slashes dropped, so "/var/tmp//" becomes "/var/tmp" and the joined name
// has a single separator. The size() > 1 test keeps a lone "/". An unset or empty TMPDIR gives
// "/tmp".
std::string screenshotDir() {
  std::string dir = envOrEmpty("TMPDIR");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/tmp" : dir;
}

// Creates the screenshot file under its nanosecond name, exclusively and
// without following a symlink, so that no other call or other user's file
// can be taken for ours; the capture program then overwrites it.
Result<std::string> reserveScreenshotFile(const std::string& dir, int64_t nanos) {
  // Tries nanos, nanos + 1, and so on, for kNameAttempts names; two calls with the same nanos
  // simply take consecutive names.
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string path = fmt::format("{}/quillor-desktop-{}.png", dir, nanos + i);
    // O_EXCL fails with EEXIST on any existing entry, a symlink included, and O_NOFOLLOW refuses
    // to go through one, so only a file created here is returned. Mode 0600 keeps it to the owner,
    // within the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The descriptor is closed at once because the capture program reopens the file by path.
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name moves on to the next one; any other error, such as ENOENT for a missing
    // directory, ends the search at once.
    if (errno != EEXIST) {
      return failf("create screenshot file: open {}: {}", path, errnoText(errno));
    }
  }
  return failf("create screenshot file: no free name in {}", dir);
}

// Removes the screenshot file when the call ends, however it ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    // ENOENT is not logged because the capture may already have removed the file. Other failures,
    // such as a directory left at the path (unlink does not remove directories), are only logged
    // and do not change the call's result.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      QLOG("[bridge-tool] Could not remove {}: {}", path_, errnoText(errno));
    }
  }

 private:
  std::string path_;
};

// Declares delay_ms as an optional integer. The object has no "required" list, so an empty
// arguments object is valid.
json::value inputSchema() {
  return json::object{
      {"type", "object"},
      {"properties", json::object{{"delay_ms", json::object{{"type", "integer"},
                                                            {"description", kDelayDescription}}}}},
  };
}

}  // namespace

// Builds the table anew on each call. Its one handler passes default dependencies: the real clock
// and the real capture program.
std::vector<BridgeTool> bridgeTools() {
  BridgeTool screenshot;
  screenshot.name = std::string(kDesktopScreenshotToolName);
  screenshot.description = std::string(kDescription);
  screenshot.inputSchema = inputSchema();
  screenshot.handler = [](const Context::Ptr& ctx, const json::object& args) {
    return handleDesktopScreenshot(ctx, args);
  };
  return {std::move(screenshot)};
}

std::optional<BridgeTool> findBridgeTool(std::string_view name) {
  return findBridgeToolIn(bridgeTools(), name);
}

// An absent delay_ms gives zero. So does any non-number (string, bool, null, array, object),
// through the final return.
std::chrono::milliseconds screenshotDelay(const json::object& args) {
  const json::value* v = args.if_contains("delay_ms");
  if (v == nullptr) return 0ms;
  // Integers that fit in int64 arrive here: non-positive ones give zero and larger ones are
  // capped, e.g. 120000 gives 5000 ms.
  if (v->is_int64()) {
    int64_t ms = v->get_int64();
    if (ms <= 0) return 0ms;
    return std::min(std::chrono::milliseconds(ms), kMaxScreenshotDelay);
  }
  // boost::json stores integers above the int64 range as uint64, e.g. 18446744073709551615. The
  // cap is tested before the signed cast, which could otherwise wrap.
  if (v->is_uint64()) {
    uint64_t ms = v->get_uint64();
    if (ms == 0) return 0ms;
    return ms >= static_cast<uint64_t>(kMaxScreenshotDelay.count())
               ? kMaxScreenshotDelay
               : std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  if (v->is_double()) {
    double ms = v->get_double();
    // The negated comparison also catches NaN, since every comparison with NaN is false.
    if (!(ms > 0)) return 0ms;
    // Capping before the cast matters because converting a double such as 1e300 to int64 is
    // undefined.
    if (ms >= static_cast<double>(kMaxScreenshotDelay.count())) return kMaxScreenshotDelay;
    // The cast truncates toward zero: 12.9 gives 12 ms, and 0.5 gives 0 ms, which the handler
    // treats as no delay.
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  return 0ms;
}

Result<json::value> handleDesktopScreenshot(const Context::Ptr& ctx, const json::object& args) {
  return handleDesktopScreenshot(ctx, args, DesktopScreenshotDeps{});
}

Result<json::value> handleDesktopScreenshot(const Context::Ptr& ctx, const json::object& args,
                                            const DesktopScreenshotDeps& deps) {
  Clock& clock = deps.clock != nullptr ? *deps.clock : Clock::real();

  std::chrono::milliseconds delay = screenshotDelay(args);
  // A zero delay skips the clock entirely. A false return from sleep means the context ended
  // first; its own error is returned, or kCanceled when it reports none. No file exists yet, so
  // there is nothing to remove.
  if (delay > 0ms && !clock.sleep(ctx, delay)) {
    return fail(ctx->err().value_or(Error::of(kCanceled)));
  }

  // The file name uses the wall time in nanoseconds since the epoch, read after the wait.
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch())
          .count();
  auto reserved = reserveScreenshotFile(screenshotDir(), nanos);
  if (!reserved) return fail(reserved.error());
  const std::string& path = *reserved;
  // Declared right after a successful reservation, so every return below, failures included, tries
  // to delete the file.
  RemoveOnExit remove(path);

  QLOG("[bridge-tool] Taking desktop screenshot → {}", path);

  // An empty std::function in deps selects the real capture.
  Status captured = deps.capture ? deps.capture(ctx, path) : captureDesktopScreenshot(ctx, path);
  if (!captured) return failWrap(captured.error(), "screenshot capture failed");

  auto png = readFile(path, kMaxScreenshotBytes);
  if (!png) return failWrap(png.error(), "read screenshot file");
  // The file exists from the start, so a capture program that "succeeds"
  // without writing leaves it empty; that is no picture.
  if (png->empty()) return failf("read screenshot file: {} is empty", path);

  // Base64 output is 4 * ceil(n / 3) characters for n bytes; both sizes go to the log.
  std::string data = base64Encode(*png);
  QLOG("[bridge-tool] Desktop screenshot captured: {} bytes (base64: {})", png->size(),
       data.size());

  return json::object{
      {"content", json::array{json::object{
                      {"type", "image"}, {"data", std::move(data)}, {"mimeType", "image/png"}}}},
  };
}

Status captureDesktopScreenshot(const Context::Ptr& ctx, const std::string& path) {
  return runScreenCapture(ctx, screenCaptureProgram(), path);
}

Status runScreenCapture(const Context::Ptr& ctx, const std::string& program,
                        const std::string& path) {
  ProcessSpec spec;
  spec.program = program;
  // The path is a single argv entry, so spaces in it are never split.
  spec.args = {"-x", path};
  // The child gets screenCaptureEnv() rather than the bridge's full environment. The tests show
  // that PATH, TMPDIR and DISPLAY pass while an unrelated variable does not.
  spec.env = screenCaptureEnv();
  RunOptions options;
  // Both streams are capped at kMaxCaptureOutput bytes, since they serve only as failure text.
  options.maxStdoutBytes = kMaxCaptureOutput;
  options.maxStderrBytes = kMaxCaptureOutput;

  auto run = runProcess(ctx, spec, options);
  // Failures to run at all pass through unchanged, such as a missing program reported as
  // kNotFound.
  if (!run) return fail(run.error());
  Status exited = checkExit(*run);
  if (exited) return {};

  // Stdout comes before stderr with nothing between them, e.g. "first\n" plus "second\n" trims to
  // "first\nsecond".
  std::string output = run->out + run->err;
  std::string message = output.find(kNoPermissionMarker) != std::string::npos
                            ? std::string(kPermissionMessage)
                            : trimSpace(output);
  // Wrapping keeps the exit error as the cause, so is(kDeadlineExceeded) still holds after a
  // timeout kill. With empty output the message is empty, so the text starts with a space, as in "
  // (signal: killed)".
  return std::unexpected(
      Error::wrapping(exited.error(), fmt::format("{} ({})", message, exited.error().message())));
}

}  // namespace quillor
