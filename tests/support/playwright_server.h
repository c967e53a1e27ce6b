// The Playwright MCP server for tests: Debian's Chromium, headless, without
// sandbox (tests run as root), with an in-memory profile, no browser
// download and the flags that keep Chromium off the network. Tests run it
// only in a network namespace that has nothing but loopback.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quillor::testing {

inline constexpr const char kChromiumPath[] = "/usr/bin/chromium";
inline constexpr const char kNodePath[] = "/usr/bin/node";

/// How to start the server.
struct PlaywrightLaunch {
  std::string command;
  std::vector<std::string> args;
  /// Entries added to the server's environment.
  std::map<std::string, std::string> env;
};

/// Why the server cannot run here (a network interface other than loopback,
/// no Chromium, no Node.js, `cli` missing); empty when it can.
std::string playwrightTestBlocker(const std::string& cli);

/// The launch of the server at `cli` (node_modules/@playwright/mcp/cli.js),
/// with its configuration, home and output under folder `dir`.
PlaywrightLaunch playwrightLaunch(const std::string& cli, const std::string& dir);

}  // namespace quillor::testing
