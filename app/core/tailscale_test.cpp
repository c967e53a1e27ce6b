#include "app/core/tailscale.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>

#include "tests/support/app/app_test_support.h"

namespace quillor::app {
namespace {

TEST(Tailscale, PicksTheAddressFromTheInterfaceList) {
  struct Case {
    std::vector<InterfaceAddressText> list;
    const char* want;
  };
  const Case cases[] = {
      {{{AF_INET, "127.0.0.1"}, {AF_INET, "100.128.0.1"}, {AF_INET, "100.101.2.3"}}, "100.101.2.3"},
      {{{AF_INET, "100.63.255.255"}, {AF_INET, "100.64.0.1"}}, "100.64.0.1"},
      {{{AF_INET6, "FD7A:115C:A1E0::1%utun3"}, {AF_INET6, "fe80::1%lo"}}, "fd7a:115c:a1e0::1"},
      {{{AF_INET6, "fd7a:115c:a1e0::1"}, {AF_INET6, "fd7a:115c:a1e0::2"}}, "fd7a:115c:a1e0::2"},
      {{{AF_INET6, "fd7a:115c:a1e0::1"}, {AF_INET, "100.100.0.9"}}, "100.100.0.9"},
      {{{AF_INET, "100.64.1"}, {AF_INET6, "fd7a:115c:a1e1::1"}, {AF_INET, "10.0.0.1"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pickTailscaleAddress(c.list), c.want);
}

TEST(Tailscale, ToolRunsAreDrainedBoundedAndTriedInOrder) {
  quillor::testing::TempDir dir;
  auto script = [&](const char* name, const std::string& body) {
    quillor::testing::writeFile(dir.file(name), "#!/bin/sh\n" + body + "\n", 0755);
    return QString::fromStdString(dir.file(name));
  };
  const QString failing = script("failing", "echo 100.100.0.1; exit 1");
  const QString blank = script("blank", "printf '  \\n\\t\\n'");
  const QString hanging = script("hanging", "exec sleep 3600");
  // Far more on stderr than a pipe holds: an undrained pipe would block it.
  const QString noisy =
      script("noisy", "head -c 4000000 /dev/zero >&2; printf ' 100.100.7.7\\n'; exit 0");
  const QString missing = QString::fromStdString(dir.file("missing"));

  // In order: the failing tool's output and the blank answer are passed
  // over; the noisy tool is drained to its end (the limit only guards).
  EXPECT_EQ(tailscaleIPViaCLI(Context::background(), {missing, failing, blank, noisy},
                              std::chrono::minutes(2)),
            "100.100.7.7");
  EXPECT_EQ(tailscaleIPViaCLI(Context::background(), {missing, failing, blank}), "");
  // A tool that never ends is stopped at the limit.
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(tailscaleIPViaCLI(Context::background(), {hanging}, std::chrono::milliseconds(300)),
            "");
  EXPECT_LT(t.elapsed(), 120000) << "the hanging tool was not stopped";
  // A cancelled owner stops a running tool at once.
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  EXPECT_EQ(tailscaleIPViaCLI(ctx, {hanging}), "");
}

TEST(Tailscale, ListsTheInterfaceAddresses) {
  const auto list = interfaceAddressTexts();
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [](const InterfaceAddressText& a) {
    return a.family == AF_INET && a.text == "127.0.0.1";
  }));
}

}  // namespace
}  // namespace quillor::app
