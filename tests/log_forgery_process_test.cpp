// The real quillor-bridge daemon against a stranger on the network who
// tries to forge lines in its log. The test process moves into a network
// namespace of its own, where loopback carries an address (10.77.0.1) that
// the daemon sees as a peer on the network; a phone simulator plays the
// paired phone on loopback.
//
//   - Requests without a token whose paths hold a NEL, a CSI, a line or
//     paragraph separator, bidirectional controls, a CR LF or bytes of
//     invalid UTF-8, each with or without an ASCII control beside it,
//     followed by what looks like a line of the daemon's own: redo.log,
//     split at every character a reader may take for a line end, holds
//     only the daemon's own lines, each refusal on one line with the path
//     escaped, and nothing of the file is a raw control, separator or
//     bidirectional control.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/text_format.h"
#include "common/crypto.h"
#include "tests/support/daemon_process.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_callers.h"
#include "tests/support/phone_sim_process.h"
#include "tests/support/service_peers.h"
#include "tests/support/temp_dir.h"

#ifndef QUILLOR_BRIDGE_PATH
#error "QUILLOR_BRIDGE_PATH must name the built quillor-bridge"
#endif

namespace quillor {
namespace {

using testing::eventually;
using testing::exchangeFrom;
using testing::httpStatusOf;
using testing::PhoneSimProcess;
using testing::TempDir;

const bool kIsolated = testing::enterLoopbackNetns();
constexpr int kApiPort = 8436;
const std::string kStranger = "10.77.0.1";

constexpr std::string_view kMacId = "MAC-LOGFORGERY-0001";
constexpr std::string_view kPhoneId = "PHONE-LOGFORGERY-0001";
const std::string kSecret = base64Encode(std::string(32, '\x4c'));

// What follows each hostile character: a line as the daemon would write it.
constexpr std::string_view kForged =
    "2026/12/16%2007:45:00%20main.cpp:229:%20[link]%20Phone%20connected%20at%20http://"
    "203.0.113.6";
constexpr std::string_view kForgedText =
    "2026/12/16 07:45:00 main.cpp:229: [link] Phone connected at http://203.0.113.6";

struct Hostile {
  /// Percent-encoded, as the request's target carries it.
  std::string encoded;
  /// As the daemon's log line should show it.
  std::string escaped;
};

// Each character (percent-encoded) with its escape, alone and beside an
// ASCII control.
std::vector<Hostile> hostilePaths() {
  const std::pair<std::string, std::string> chars[] = {
      {"%C2%85", R"(\u0085)"},                    // NEL
      {"%C2%9B", R"(\u009b)"},                    // CSI
      {"%E2%80%A8", R"(\u2028)"},                 // line separator
      {"%E2%80%A9", R"(\u2029)"},                 // paragraph separator
      {"%E2%80%AE", R"(\u202e)"},                 // right-to-left override
      {"%E2%81%A6%E2%81%A9", R"(\u2066\u2069)"},  // an isolate and its end
      {"%FF%C2%0D%0A", R"(\xff\xc2\r\n)"},        // invalid UTF-8, CR LF
  };
  std::vector<Hostile> out;
  for (const auto& [enc, esc] : chars) {
    out.push_back({"/api/v1/x" + enc + std::string(kForged), "/api/v1/x" + esc});
  }
  // Beside an ASCII control, in either order.
  out.push_back({"/api/v1/x%01%C2%85" + std::string(kForged), R"(/api/v1/x\x01\u0085)"});
  out.push_back({"/api/v1/x%E2%80%AE%1B" + std::string(kForged), R"(/api/v1/x\u202e\x1b)"});
  return out;
}

// The lines a reader of `text` would see, split at line feeds alone.
std::vector<std::string> linesAtLineFeeds(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.emplace_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

TEST(LogForgery, ARefusedPathCannotForgeOrTurnALineOfTheDaemonsLog) {
  ASSERT_TRUE(kIsolated) << "needs a network namespace of its own (run as root)";
  ASSERT_TRUE(testing::addLoopbackAddresses({kStranger}));
  TempDir home;
  auto sim = PhoneSimProcess::startPaired(std::string(kMacId), std::string(kPhoneId), kSecret,
                                          home.path(), {"127.0.0.1"});
  ASSERT_TRUE(sim) << sim.error().message();
  auto daemon = testing::DaemonProcess::start(
      testing::daemonSpec(QUILLOR_BRIDGE_PATH, kApiPort, home.path(), (*sim)->url()));
  ASSERT_TRUE(daemon) << daemon.error().message();
  const auto post = [](const std::string& source, const std::string& dest,
                       const std::string& target) {
    return httpStatusOf(
        exchangeFrom(source, dest, kApiPort,
                     fmt::format("POST {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n"
                                 "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
                                 target, dest, kApiPort)));
  };
  ASSERT_TRUE(eventually([&] { return post("127.0.0.1", "127.0.0.1", "/api/v1/status") == 200; },
                         testing::kDaemonStartLimit))
      << (*daemon)->log();

  // Fewer refusals than the log's budget lets through at once: each is a
  // line of its own.
  const std::vector<Hostile> paths = hostilePaths();
  for (const Hostile& h : paths) {
    EXPECT_EQ(post(kStranger, kStranger, h.encoded), 403) << h.encoded;
  }
  const std::string prefix = "[api] BLOCKED unauthenticated request from " + kStranger + ":";
  EXPECT_TRUE(eventually([&] {
    return linesAtLineFeeds((*daemon)->log()).size() > 0 &&
           std::ranges::count_if(linesAtLineFeeds((*daemon)->log()), [&](const std::string& l) {
             return l.find(prefix) != std::string::npos;
           }) == static_cast<long>(paths.size());
  })) << (*daemon)->log();
  daemon->reset();

  const std::string logPath = home.path() + "/Library/Logs/QUILLOR/redo.log";
  const std::string text = testing::readFile(logPath);
  ASSERT_FALSE(text.empty()) << logPath;
  // A reader who splits at every line end sees the lines the daemon wrote.
  const std::vector<std::string> lines = linesAtLineFeeds(text);
  const std::vector<std::string> seen = testing::splitAtEveryLineBreak(text);
  EXPECT_EQ(seen.size(), lines.size()) << "lines split at every line end, and at line feeds";
  // Nothing in the file is raw that a terminal or a viewer could act on.
  EXPECT_TRUE(isValidUtf8(text));
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    if (d.rune != '\n') {
      EXPECT_FALSE(isLogUnsafeRune(d.rune))
          << "U+" << std::hex << uint32_t(d.rune) << " at byte " << std::dec << i;
    }
    i += d.width;
  }
  // Every line that tells of a phone connected at the stranger's address
  // (the daemon's own tells of the simulator's) is a refusal of the
  // stranger's, and each path is there, escaped, on its line.
  int refusals = 0;
  for (const std::string& line : seen) {
    if (line.find("Phone connected at http://203.0.113.6") == std::string::npos) continue;
    EXPECT_NE(line.find(prefix), std::string::npos) << "forged line: " << line;
    ++refusals;
  }
  EXPECT_EQ(refusals, static_cast<int>(paths.size())) << text;
  for (const Hostile& h : paths) {
    const std::string want = " to " + h.escaped + std::string(kForgedText);
    EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.ends_with(want); }),
              1)
        << want << "\n"
        << text;
  }
}

}  // namespace
}  // namespace quillor
