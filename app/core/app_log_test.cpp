#include "app/core/app_log.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text_format.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/log_capture.h"

namespace quillor::app {
namespace {

// A phone's name, a file's path or a peer's error in an app log line can
// neither end the line early nor turn it around, with or without an ASCII
// control beside it; ordinary text is logged as it stands.
TEST(AppLog, TextsFromOutsideStayOnTheirLine) {
  const QString forged = QStringLiteral("2026/12/16 07:45:00 [link] Phone connected");
  struct Case {
    const char* name;
    QString text;
    std::string want;
  };
  const Case cases[] = {
      {"NEL", QStringLiteral("x\u0085") + forged, R"(x\u0085)"},
      {"CSI", QStringLiteral("x\u009b") + forged, R"(x\u009b)"},
      {"line separator", QStringLiteral("x\u2028") + forged, R"(x\u2028)"},
      {"paragraph separator", QStringLiteral("x\u2029") + forged, R"(x\u2029)"},
      {"right-to-left override", QStringLiteral("x\u202e") + forged, R"(x\u202e)"},
      {"isolates", QStringLiteral("x\u2066\u2069") + forged, R"(x\u2066\u2069)"},
      {"line feed", QStringLiteral("x\n") + forged, R"(x\n)"},
      {"CR LF and a control", QStringLiteral("x\r\n\x01") + forged, R"(x\r\n\x01)"},
      {"NEL beside a control", QStringLiteral("x\x01\u0085") + forged, R"(x\x01\u0085)"},
      {"plain", QStringLiteral("Pixel \"9\" C:\\x — é ") + forged, "Pixel \"9\" C:\\x — é "},
  };
  for (const Case& c : cases) {
    testing::AppLogCapture log;
    appLog(QStringLiteral("[link] Bonjour discovered: ") + c.text);
    ASSERT_EQ(log.all().size(), 1) << c.name;
    const std::string line = log.all().front().toStdString();
    EXPECT_EQ(line, "[link] Bonjour discovered: " + c.want + forged.toStdString()) << c.name;
    EXPECT_EQ(testing::splitAtEveryLineBreak(line).size(), 1u) << c.name;
  }
  // A lone surrogate has no UTF-8 form: it is not passed on raw either.
  testing::AppLogCapture log;
  appLog(QStringLiteral("[link] name: ") + QChar(0xD800) + QStringLiteral("x"));
  ASSERT_EQ(log.all().size(), 1);
  const std::string line = log.all().front().toStdString();
  EXPECT_TRUE(isValidUtf8(line));
  EXPECT_TRUE(line.starts_with("[link] name: ") && line.ends_with("x")) << line;
}

}  // namespace
}  // namespace quillor::app
