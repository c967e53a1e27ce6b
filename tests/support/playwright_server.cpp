/*
 * Decides whether the Playwright MCP server can run in this test process and builds its server
 * record. playwrightTestBlocker checks the network namespace first, then the Chromium, Node.js and
 * cli files, returning the first reason found. playwrightServerConfig writes playwright.json into
 * the given folder and points the command, home and output at it.
 */
#include "tests/support/playwright_server.h"

#include <net/if.h>
#include <unistd.h>

#include <string_view>

#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace quillor::testing {

std::string playwrightCli() { return repoFile("node_modules/@playwright/mcp/cli.js"); }

// Every interface is listed; any name other than "lo" blocks the test, and the last such name is
// the one reported.
std::string playwrightTestBlocker(const std::string& cli) {
  // The interfaces come from the kernel for this process's own network
  // namespace (/sys/class/net shows the namespace sysfs was mounted in).
  struct if_nameindex* ifs = ::if_nameindex();
  if (ifs == nullptr) return "cannot list the network interfaces";
  std::string other;
  for (struct if_nameindex* i = ifs; i->if_index != 0; ++i) {
    if (std::string_view(i->if_name) != "lo") other = i->if_name;
  }
  ::if_freenameindex(ifs);
  if (!other.empty()) {
    return "network interface " + other +
           " present: the browser test runs only in a loopback-only network namespace";
  }
  if (::access(kChromiumPath, X_OK) != 0)
    return "Chromium not installed (apt-get install chromium)";
  if (::access(kNodePath, X_OK) != 0) return "Node.js not installed";
  // An empty cli is reported as missing without calling access.
  if (cli.empty() || ::access(cli.c_str(), R_OK) != 0) {
    return "@playwright/mcp not installed (npm ci)";
  }
  return {};
}

ExternalServerConfig playwrightServerConfig(const std::string& cli, const std::string& dir) {
  // The file is rewritten on each call, replacing any earlier one in dir.
  const std::string config = dir + "/playwright.json";
  writeFile(config, R"({"browser":{"browserName":"chromium","isolated":true,)"
                    R"("launchOptions":{"executablePath":"/usr/bin/chromium",)"
                    R"("headless":true,"chromiumSandbox":false,"args":[)"
                    R"("--disable-background-networking","--disable-component-update",)"
                    R"("--disable-sync","--disable-default-apps","--no-first-run",)"
                    R"("--disable-dev-shm-usage"]}}})");
  ExternalServerConfig c;
  c.ID = "playwright";
  c.Namespace = "playwright";
  c.Command = kNodePath;
  c.Args = {cli,
            "--config",
            config,
            "--headless",
            "--isolated",
            "--no-sandbox",
            "--executable-path",
            kChromiumPath,
            "--output-dir",
            dir + "/output"};
  // HOME under dir keeps the server's per-user files inside the test folder; the browsers path and
  // PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 keep Playwright from fetching browsers of its own.
  c.Env = {{"HOME", dir},
           {"PLAYWRIGHT_BROWSERS_PATH", dir + "/no-browsers"},
           {"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"}};
  c.Enabled = true;
  // 180000 ms is 180 s for both start-up and each call.
  c.StartupTimeoutMs = 180000;
  c.CallTimeoutMs = 180000;
  return c;
}

}  // namespace quillor::testing
