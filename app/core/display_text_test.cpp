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
      {"a paragraph separator ends a line", QString("name") + QChar(0x2029) + "second", 80, 1,
       "name" + ellipsis},
      {"a lone CR ends a line", "name\rsecond", 80, 1, "name" + ellipsis},
      {"cut, then isolated", QString::fromUtf8("\u202Eabcdef"), 3, 1,
       QString::fromUtf8("\u2068\u202Eab\u2026\u202C\u2069")},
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

// A line that holds a right-to-left character or a direction control is
// wrapped in FSI … PDI with its own controls balanced, so that it cannot
// close the wrapping isolate early nor leave anything open after it; each
// line on its own; a line of left-to-right characters stays as it is.
TEST(IsolatedText, TableOfTexts) {
  const QString fsi(QChar(0x2068)), pdi(QChar(0x2069)), pdf(QChar(0x202C));
  const QString rlo(QChar(0x202E)), lro(QChar(0x202D)), rle(QChar(0x202B));
  const QString rli(QChar(0x2067)), rlm(QChar(0x200F)), alm(QChar(0x061C));
  const QString hebrew = QString::fromUtf8("שלום"), arabicDigits = QString::fromUtf8("١٢٣");
  struct Case {
    const char* name;
    QString text;
    QString want;
  };
  const Case cases[] = {
      {"plain text stays", "Anna's Pixel 8 · 192.168.1.23", "Anna's Pixel 8 · 192.168.1.23"},
      {"empty", "", ""},
      {"a left-to-right mark moves nothing", QString(QChar(0x200E)) + "ab",
       QString(QChar(0x200E)) + "ab"},
      {"Hebrew", hebrew, fsi + hebrew + pdi},
      {"Arabic digits", "v" + arabicDigits, fsi + "v" + arabicDigits + pdi},
      {"right-to-left marks", rlm + "1.2" + alm, fsi + rlm + "1.2" + alm + pdi},
      {"an override left open is closed", rlo + "1.2.3.4", fsi + rlo + "1.2.3.4" + pdf + pdi},
      {"an embedding left open is closed", rle + "a" + lro + "b",
       fsi + rle + "a" + lro + "b" + pdf + pdf + pdi},
      {"an isolate left open is closed", rli + "ab", fsi + rli + "ab" + pdi + pdi},
      {"a PDF that closes nothing goes", "ab" + pdf + pdf, fsi + "ab" + pdi},
      {"a PDI that closes nothing goes", pdi + pdi + rlo + "ab", fsi + rlo + "ab" + pdf + pdi},
      {"a PDF inside an isolate closes nothing outside it", rle + "a" + rli + "b" + pdf + "c",
       fsi + rle + "a" + rli + "bc" + pdi + pdf + pdi},
      {"a PDI closes what was opened inside its isolate", rli + "a" + rlo + "b" + pdi + "c",
       fsi + rli + "a" + rlo + "b" + pdi + "c" + pdi},
      {"each line on its own", rlo + "ab\nplain\n" + hebrew,
       fsi + rlo + "ab" + pdf + pdi + "\nplain\n" + fsi + hebrew + pdi},
      {"a paragraph separator ends a line", rlo + "a" + QChar(0x2029) + "b",
       fsi + rlo + "a" + pdf + pdi + QChar(0x2029) + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(isolatedText(c.text), c.want) << c.name;
}

// An address, a host name or a URL cannot need a direction control or mark:
// they go. Blank texts (white space and what draws nothing) count as
// missing: a blank name shows as a phone without a name, a blank part of a
// joined line is left out.
TEST(DisplayText, AddressesLoseTheirControlsAndBlankTextsAreMissing) {
  const QString hebrew = QString::fromUtf8("שלום");
  EXPECT_EQ(withoutBidiControls(QString::fromUtf8("\u202E1.2.3.4\u202C\u200F\u2066x\u2069\u061C")),
            "1.2.3.4x");
  EXPECT_EQ(readableAddress(QString::fromUtf8("\u202E192.168.1.23")), "192.168.1.23");
  EXPECT_EQ(readableAddress(hebrew + ".local"), QChar(0x2068) + hebrew + ".local" + QChar(0x2069));

  const char* blanks[] = {"",
                          " ",
                          "   ",
                          "\t\t",
                          " \n ",
                          "\u00A0\u2003\u3000",
                          "\u200B\u200C\u200D\u2060\uFEFF",
                          "\u200E\u200F\u202E\u2066",
                          "\u3164\u115F\uFFA0",
                          "\u2800",
                          "\u034F\uFE0F",
                          "\x01\x7F"};
  for (const char* blank : blanks) {
    const QString text = QString::fromUtf8(blank);
    EXPECT_TRUE(isBlankText(text)) << text.toStdString();
    EXPECT_EQ(readableName(text), "") << text.toStdString();
    EXPECT_EQ(readablePhoneName(text), unnamedPhoneName()) << text.toStdString();
  }
  for (const QString& text : {QString("a"), QString(" . "), hebrew, QString::fromUtf8("\u00B7"),
                              QString::fromUtf8("\U0001F4F1")}) {
    EXPECT_FALSE(isBlankText(text)) << text.toStdString();
    EXPECT_EQ(readablePhoneName(text), readableName(text));
  }
  EXPECT_EQ(unnamedPhoneName(), "Phone");
  EXPECT_EQ(readablePhoneName("  Pixel  "), "  Pixel  ");
  EXPECT_EQ(readableAddresses({"192.168.1.23", "  ", QString::fromUtf8("\u202E10.0.0.1"), ""}),
            "192.168.1.23 · 10.0.0.1");
}

// A path shows its characters in their stored order: a name's direction
// controls and marks, line breaks and other controls are shown as the log
// writes them, so none turns the letters after it around or ends the line;
// a right-to-left name is isolated on its own between the "/".
TEST(ReadablePath, TableOfPaths) {
  const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
  const QString hebrew = QString::fromUtf8("שלום");
  struct Case {
    const char* name;
    QString path;
    QString want;
  };
  const Case cases[] = {
      {"an ordinary path as it is", "/home/anna/Library/Logs/redo.log",
       "/home/anna/Library/Logs/redo.log"},
      {"letters of other scripts as they are", QString::fromUtf8("/home/Zoë/日本/redo.log"),
       QString::fromUtf8("/home/Zoë/日本/redo.log")},
      {"an override inside a name", QString::fromUtf8("/tmp/Zoë run \u202Exyz/redo.log"),
       QString::fromUtf8("/tmp/Zoë run \\u202exyz/redo.log")},
      {"every direction control and mark",
       QString::fromUtf8("/a\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061Cb/c"),
       "/a\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061cb/c"},
      {"a name of a control alone", QString::fromUtf8("/tmp/\u202E/redo.log"),
       "/tmp/\\u202e/redo.log"},
      {"line breaks and controls", QString::fromUtf8("/tmp/one\ntwo\u2028\u0085\t/x"),
       "/tmp/one\\ntwo\\u2028\\u0085\\t/x"},
      {"a right-to-left name isolated on its own", "/home/" + hebrew + "/redo.log",
       "/home/" + fsi + hebrew + pdi + "/redo.log"},
      {"a right-to-left name with an override", "/home/" + hebrew + QChar(0x202E) + "x/y",
       "/home/" + fsi + hebrew + "\\u202ex" + pdi + "/y"},
      {"blank names as they are", "/tmp/ /a//b", "/tmp/ /a//b"},
      {"backslashes as they are", "/tmp/a\\u202e/b", "/tmp/a\\u202e/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(readablePath(c.path), c.want) << c.name;
}

}  // namespace
}  // namespace quillor::app
