#include "app/core/display_text.h"

#include <gtest/gtest.h>

namespace quillor::app {
namespace {

TEST(ReadableExcerpt, TableOfCuts) {
  const QString ellipsis(QChar(0x2026));
  struct Case {
    const char* name;
    QString text;
    int maxChars, maxLines;
    QString want;
  };
  const QString flag = QString::fromUtf8("\U0001F1F5\U0001F1F9");  // one character, four units
  const QString accented = QString::fromUtf8("e\u0301");           // é as e + combining accent
  const Case cases[] = {
      {"short text as it is", "Phone rejected pairing: expired", 300, 6,
       "Phone rejected pairing: expired"},
      {"exactly the limit", "abcde", 5, 1, "abcde"},
      {"one over the limit", "abcdef", 5, 1, "abcde" + ellipsis},
      {"blanks before the cut go", "abc   def", 5, 1, "abc" + ellipsis},
      {"empty", "", 5, 1, ""},
      {"a flag is one character", flag + flag + flag, 2, 1, flag + flag + ellipsis},
      {"a combined accent stays whole", "ab" + accented + "cd", 3, 1, "ab" + accented + ellipsis},
      {"lines within the bound", "one\ntwo\nthree", 300, 3, "one\ntwo\nthree"},
      {"lines beyond the bound", "one\ntwo\nthree\nfour", 300, 2, "one\ntwo" + ellipsis},
      {"a CR LF ends a line", "one\r\ntwo\r\nthree", 300, 2, "one\r\ntwo" + ellipsis},
      {"one line: the first", "name\nsecond", 80, 1, "name" + ellipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readableExcerpt(c.text, c.maxChars, c.maxLines), c.want) << c.name;
  }
  // A peer's long message: within the bounds, and what it kept is its start.
  const QString longMessage = QString("pairing refused ").repeated(200);
  const QString shown = readableExcerpt(longMessage);
  EXPECT_EQ(shown.size(), kReadableMessageChars + 1);
  EXPECT_TRUE(shown.endsWith(ellipsis));
  EXPECT_TRUE(longMessage.startsWith(shown.chopped(1)));
  // A name, a model or an address: one line of a message's length.
  EXPECT_EQ(readableName(QString(500, 'x')).size(), kReadableMessageChars + 1);
  EXPECT_EQ(readableName(QString(200, 'x')), QString(200, 'x'));
}

TEST(ReadableJoin, LongPartsShareWhatTheShortOnesLeave) {
  const QString e(QChar(0x2026));
  const QString x20(20, 'x'), y40(40, 'y'), z60(60, 'z');
  struct Case {
    const char* name;
    QStringList parts;
    int maxChars;
    QString want;
  };
  const Case cases[] = {
      {"all within the bound", {"a", "bb", "ccc"}, 6, "a · bb · ccc"},
      {"none", {}, 10, ""},
      {"one long among short ones", {"a", x20, "b"}, 10, "a · xxxxxxxx" + e + " · b"},
      {"two long share equally", {x20, "ab", y40}, 12, "xxxxx" + e + " · ab · yyyyy" + e},
      {"the shorter long one keeps what it needs",
       {"ab", QString(5, 'x'), z60},
       20,
       "ab · xxxxx · " + QString(13, 'z') + e},
      {"each on one line", {"first\nsecond", "b"}, 40, "first" + e + " · b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readableJoin(c.parts, " · ", c.maxChars), c.want) << c.name;
  }
  // A phone's addresses with a host name of 150 characters: whole; with one
  // of 1,000, it is cut and the others stay whole.
  const QString host = QString("a-long-host-name-").repeated(10).left(150);
  const QStringList addresses{"192.168.1.23", host, "100.101.102.103"};
  EXPECT_EQ(readableJoin(addresses, " · "), addresses.join(" · "));
  const QString hugeHost = QString(1000, 'h');
  const QString shown = readableJoin({"192.168.1.23", hugeHost, "100.101.102.103"}, " · ");
  EXPECT_TRUE(shown.startsWith("192.168.1.23 · hhh"));
  EXPECT_TRUE(shown.endsWith(e + " · 100.101.102.103"));
  EXPECT_EQ(shown.size(), kReadableMessageChars + 1 + 2 * 3);
}

}  // namespace
}  // namespace quillor::app
