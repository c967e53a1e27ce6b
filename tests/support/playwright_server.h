// The Playwright MCP server for tests: Debian's Chromium, headless, without
// sandbox (tests run as root), with an in-memory profile, no browser
// download and the flags that keep Chromium off the network. Tests run it
// only in a network namespace that has nothing but loopback.
#pragma once

#include <string>

#include "bridge/mcp/ext_config.h"  // a plain record: no link dependency
#include "common/system_browser.h"

namespace quillor::testing {

inline constexpr const char* kChromiumPath = kSystemChromiumPath;
inline constexpr const char kNodePath[] = "/usr/bin/node";

/// The repository's Playwright MCP server (node_modules/@playwright/mcp/cli.js).
std::string playwrightCli();

/// Why the server cannot run here (a network interface other than loopback,
/// no Chromium, no Node.js, `cli` missing); empty when it can.
std::string playwrightTestBlocker(const std::string& cli);

/// The enabled server "playwright" at `cli` (node_modules/@playwright/mcp/
/// cli.js), with its configuration, home and output under folder `dir`, and
/// start-up and call deadlines of 180 s: Chromium is slow to start on a busy
/// machine, and each wait ends as soon as the server answers.
ExternalServerConfig playwrightServerConfig(const std::string& cli, const std::string& dir);

}  // namespace quillor::testing
