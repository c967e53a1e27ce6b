// The browser that stands in for the one Playwright would download, where
// the system has its own (Debian's Chromium). The app skips the download
// when it is there and the bridge starts the Playwright server with it, so
// both programs must name the same file.
#pragma once

namespace quillor {

inline constexpr const char kSystemChromiumPath[] = "/usr/bin/chromium";

}  // namespace quillor
