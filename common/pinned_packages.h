// The npm packages that both programs fetch with npx, each pinned to an
// exact version in this one place: the bridge runs the built-in external
// servers from them, and the app installs them ahead of time.
#pragma once

#include <string_view>

namespace quillor {

/// The npx package specs of the built-in servers. Empty means no version has
/// been vetted yet: the server is then not offered at all rather than run
/// unpinned.
inline constexpr std::string_view kPlaywrightMCPPackage = "@playwright/mcp@0.0.86";
inline constexpr std::string_view kMacShellMCPPackage = "";

}  // namespace quillor
