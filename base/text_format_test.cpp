/*
 * Checks the helpers of base/text_format.h against tables of inputs and expected outputs: quoting,
 * log escaping and its excerpts, digit grouping, durations, RFC 3339 formatting and parsing,
 * local-time formatting, leading integers and UTF-8 repair. Most tests loop over a const array of
 * cases and stream the expected value or a case name on failure, so a bad row names itself. The
 * log-escaping tests also check the escaped output with holdsRawHazard and check that escaping
 * twice changes nothing. The LocalTime fixture saves and restores TZ so that its zone changes do
 * not reach later tests in the process.
 */
#include "base/text_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "tests/support/log_capture.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Each row pairs an input with quote's expected output. Raw strings keep the backslashes as
// literal text, so the expected side reads as it prints. The std::string(ptr, 4) row carries an
// embedded NUL, which a plain literal would end at.
TEST(Quote, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"héllo, 世界 😀 ∑", "\"héllo, 世界 😀 ∑\""},  // printable Unicode kept
      {"\xff", R"("\xff")"},                       // invalid byte
      {"a\xc0\xafz", R"("a\xc0\xafz")"},           // overlong: each byte
      {"\xe2\x82", R"("\xe2\x82")"},               // truncated
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // encoded surrogate
      {"\u00a0", R"("\u00a0")"},                   // no-break space is not printable
      {"\u0085", R"("\u0085")"},                   // C1 control
      {"\u200b\ufeff", R"("\u200b\ufeff")"},       // format characters
      {"\u2028", R"("\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},  // language tag (format)
      {"\U0010ffff", R"("\U0010ffff")"},  // noncharacter
      {"\U0001f600", "\"\U0001f600\""},
      {"'", R"("'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

// Printable means letters, marks, numbers, punctuation, symbols and the ASCII space only. Tab,
// DEL, other space separators, surrogates, private use, unassigned code points and values past
// U+10FFFF all report false.
TEST(Quote, PrintableRunes) {
  EXPECT_TRUE(isPrintableRune(' '));
  EXPECT_TRUE(isPrintableRune('~'));
  EXPECT_FALSE(isPrintableRune('\t'));
  EXPECT_FALSE(isPrintableRune(0x7F));
  EXPECT_TRUE(isPrintableRune(0x00E9));   // é
  EXPECT_TRUE(isPrintableRune(0x0301));   // combining acute (mark)
  EXPECT_FALSE(isPrintableRune(0x3000));  // ideographic space (Zs)
  EXPECT_FALSE(isPrintableRune(0xD800));
  EXPECT_FALSE(isPrintableRune(0xE000));  // private use
  EXPECT_FALSE(isPrintableRune(0x0378));  // unassigned
  EXPECT_TRUE(isPrintableRune(0x1F600));
  EXPECT_TRUE(isPrintableRune(0x20000));  // CJK extension B
  EXPECT_FALSE(isPrintableRune(0x110000));
}

using testing::kUnicodeLineBreaks;
using testing::splitAtEveryLineBreak;

// The bidirectional controls: embeddings, overrides, isolates and marks.
constexpr char32_t kBidiControls[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                      0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};

// Encodes a single code point through appendUtf8, so logSafe is fed exactly the bytes of one
// character.
std::string utf8Of(char32_t r) {
  std::string s;
  appendUtf8(s, r);
  return s;
}

// True when a reader could see `text` as more than one line, or it holds a
// bidirectional control, an ESC or CSI, or a byte of invalid UTF-8.
bool holdsRawHazard(std::string_view text) {
  // Invalid UTF-8 is caught here, so the loop below only walks well-formed sequences. More than
  // one piece from splitAtEveryLineBreak means some line break survived unescaped.
  if (!isValidUtf8(text) || splitAtEveryLineBreak(text).size() > 1) return true;
  // Steps by decodeRune's width, which is the true sequence length here because the text is valid;
  // U+202E, for example, advances 3 bytes.
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    if (std::ranges::find(kBidiControls, d.rune) != std::end(kBidiControls) || d.rune == 0x1B ||
        d.rune == 0x9B) {
      return true;
    }
    i += d.width;
  }
  return false;
}

// Each case is checked in several ways: against the exact expected escape, for no raw hazard left
// in the output, for idempotence, and with a control, a tab, ASCII text or printable Unicode
// placed beside it, where only that neighbour's own escape or bytes may be added.
TEST(LogSafe, EscapesWhatCouldForgeOrTurnALineWhateverElseTheTextHolds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Without escaping, the NEL row would start what reads as a separate log line with its own
  // timestamp and source. The last rows are invalid bytes that resemble controls (a lone 0x85 or
  // 0x9B, an overlong NEL), and each must come out byte by byte as \xNN, not as the code point it
  // mimics.
  const Case cases[] = {
      {"NEL", "x\u00852026/12/16 07:45:00 main.cpp:229: [link] Phone connected",
       R"(x\u00852026/12/16 07:45:00 main.cpp:229: [link] Phone connected)"},
      {"CSI", "\u009b31mred", R"(\u009b31mred)"},
      {"other C1 controls", "\u0080\u008d\u009f", R"(\u0080\u008d\u009f)"},
      {"line separator", "a\u2028b", R"(a\u2028b)"},
      {"paragraph separator", "a\u2029b", R"(a\u2029b)"},
      {"right-to-left override", "exe.\u202etxt", R"(exe.\u202etxt)"},
      {"embeddings and pop", "\u202a\u202b\u202c\u202d", R"(\u202a\u202b\u202c\u202d)"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", R"(\u2066a\u2067b\u2068c\u2069)"},
      {"marks", "\u200e\u200f\u061c", R"(\u200e\u200f\u061c)"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"carriage return", "a\r\nb", R"(a\r\nb)"},
      {"other ASCII controls", std::string("\x00\x07\x0b\x0c\x1b[2J\x1c\x7f", 10),
       R"(\x00\a\v\f\x1b[2J\x1c\x7f)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"stray continuation byte", "a\x85z", R"(a\x85z)"},
      {"CSI's second byte alone", "\x9b", R"(\x9b)"},
      {"truncated sequence", "\xe2\x80", R"(\xe2\x80)"},
      {"overlong NEL", "\xe0\x82\x85", R"(\xe0\x82\x85)"},
      {"encoded surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"byte past UTF-8", "\xff", R"(\xff)"},
  };
  for (const Case& c : cases) {
    const std::string out = logSafe(c.in);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_FALSE(holdsRawHazard(out)) << c.name;
    // This holds because the escapes use only backslash, letters and hex digits, none of which
    // logSafe changes.
    EXPECT_EQ(logSafe(out), out) << c.name << ": escaping twice changes nothing";
    // The same beside an ASCII control, beside plain text, and beside
    // printable Unicode: each part is escaped as it is alone.
    EXPECT_EQ(logSafe(c.in + "\x01"), c.want + R"(\x01)") << c.name;
    EXPECT_EQ(logSafe("\t" + c.in), R"(\t)" + c.want) << c.name;
    EXPECT_EQ(logSafe("GET /" + c.in + " ok"), "GET /" + c.want + " ok") << c.name;
    // é and 世界 are multi-byte, so this shows a valid sequence next to escaped or invalid bytes is
    // kept whole.
    EXPECT_EQ(logSafe("é " + c.in + " 世界"), "é " + c.want + " 世界") << c.name;
  }
}

TEST(LogSafe, KeepsOrdinaryTextByteForByte) {
  std::string ascii;
  // The loop covers every printable ASCII byte from space to tilde and stops before 0x7F, because
  // logSafe escapes DEL.
  for (char c = ' '; c < 0x7F; ++c) ascii.push_back(c);
  const std::string texts[] = {
      "",
      ascii,
      R"(C:\Users\me "quoted" \n \x85 \u2028)",  // escapes that are only text
      "héllo, 世界 😀 ∑ — µs …",
      "\u00a0\u200b\u200d\ufeff",  // invisible, but they end no line
      "עברית العربية",             // right-to-left letters, no controls
  };
  // Each text must come back byte for byte, so logSafe escapes nothing outside isLogUnsafeRune and
  // invalid UTF-8.
  for (const std::string& t : texts) EXPECT_EQ(logSafe(t), t);
}

// The predicate and its effect are checked together: every rune reported unsafe must also come out
// of logSafe changed.
TEST(LogSafe, EveryLineBreakAndBidiControlIsEscaped) {
  for (char32_t r : kUnicodeLineBreaks) {
    EXPECT_TRUE(isLogUnsafeRune(r)) << std::hex << uint32_t(r);
    EXPECT_NE(logSafe(utf8Of(r)), utf8Of(r)) << std::hex << uint32_t(r);
  }
  for (char32_t r : kBidiControls) {
    EXPECT_TRUE(isLogUnsafeRune(r)) << std::hex << uint32_t(r);
    EXPECT_NE(logSafe(utf8Of(r)), utf8Of(r)) << std::hex << uint32_t(r);
  }
  // Every control of both blocks; nothing printable beside them.
  for (char32_t r = 0; r < 0xA0; ++r) {
    // Over U+0000..U+009F the unsafe set is exactly the C0 controls below 0x20 plus DEL and the C1
    // block. For example, 0x41 is safe and 0x85 is unsafe.
    EXPECT_EQ(isLogUnsafeRune(r), r < 0x20 || r >= 0x7F) << std::hex << uint32_t(r);
  }
  // The code points just outside the unsafe ranges U+2028..U+202E and U+2066..U+2069 stay safe,
  // which pins both edges of each range.
  EXPECT_FALSE(isLogUnsafeRune(0x2027));
  EXPECT_FALSE(isLogUnsafeRune(0x202F));
  EXPECT_FALSE(isLogUnsafeRune(0x2065));
  EXPECT_FALSE(isLogUnsafeRune(0x206A));
}

TEST(LogSafe, KeepsLineFeedsOnlyWhenAsked) {
  std::string out = "> ";
  // With keepLineFeeds set, only \n passes through; U+2028 and \r are still escaped. The "> "
  // already in out is kept, because the call appends.
  appendLogSafe(out, "frame 1\nframe\u2028\r2\n", true);
  EXPECT_EQ(out, "> frame 1\nframe\\u2028\\r2\n");
}

TEST(LogSafe, ExcerptIsCutBetweenEscapesWithinItsBound) {
  struct Case {
    std::string in;
    size_t maxBytes;
    std::string want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"0123456789abc", 10, "0123456789..."},
      {"ab\u0085cd", 8, R"(ab\u0085...)"},  // the escape fits whole
      {"ab\u0085cd", 7, "ab..."},           // or not at all
      {"ab\ncd", 3, "ab..."},               // "\n" takes two bytes
      {"a\xffz", 5, R"(a\xff...)"},
      {"aé€", 4, "aé..."},  // a character is never split
  };
  for (const Case& c : cases) EXPECT_EQ(logSafeExcerpt(c.in, c.maxBytes), c.want) << c.in;
  std::string fifty;
  // Each 0x01 escapes to the 4-byte \x01, so 200 / 4 = 50 whole escapes fit out of the 300 bytes,
  // followed by "...".
  for (int i = 0; i < 50; ++i) fifty += R"(\x01)";
  EXPECT_EQ(logSafeExcerpt(std::string(300, '\x01'), 200), fifty + "...");
}

TEST(GroupDigits, Table) {
  // Covers the group boundary (999 against 1,000) and an all-zero group (100,000). It also covers
  // the largest uint64, whose 20 digits make seven groups.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(groupDigits(n), want);
}

TEST(FormatDuration, Table) {
  // Below 1µs the output is plain ns, and fractions drop trailing zeros (1500ns gives 1.5µs).
  // Minutes and hours are always spelled down to seconds (5m0s, 100h0m0.000000001s). INT64_MIN,
  // one larger in magnitude than INT64_MAX, must still print its final 808.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1us, "1µs"},
      {850ms, "850ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {4500ms, "4.5s"},
      {80s, "1m20s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << want;
  EXPECT_EQ(formatDuration(250ms), "250ms");  // converts from coarser units
}

// Seconds and nanoseconds since the epoch. at(-1, 500000000) is half a second before it and
// exercises negative times.
system_clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

TEST(RFC3339, FormatsUtcWithTrimmedFraction) {
  const std::int64_t base = 1797260844;  // 2026-12-14T15:07:24Z
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {at(base), "2026-12-14T15:07:24Z"},
      {at(base, 123456789), "2026-12-14T15:07:24.123456789Z"},
      {at(base, 250000000), "2026-12-14T15:07:24.25Z"},
      {at(base, 1000), "2026-12-14T15:07:24.000001Z"},
      {at(base, 1), "2026-12-14T15:07:24.000000001Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(formatRFC3339Nano(t), want);
  // The fraction is dropped, not rounded, so 999999999 ns still prints second 24.
  EXPECT_EQ(formatRFC3339(at(base, 999999999)), "2026-12-14T15:07:24Z");
}

TEST(RFC3339, ParsesAndRoundTrips) {
  const std::int64_t base = 1797260844;
  // Offsets are subtracted to reach UTC: 16:07:24+01:00 and 10:37:24.25-04:30 (plus 4h30) both
  // name 15:07:24Z.
  const std::pair<std::string, system_clock::time_point> cases[] = {
      {"2026-12-14T15:07:24Z", at(base)},
      {"2026-12-14T15:07:24.5Z", at(base, 500000000)},
      {"2026-12-14T15:07:24.123456789Z", at(base, 123456789)},
      {"2026-12-14T15:07:24.1234567891234Z", at(base, 123456789)},  // extra digits dropped
      {"2026-12-14T16:07:24+01:00", at(base)},
      {"2026-12-14T10:37:24.25-04:30", at(base, 250000000)},
      {"2026-12-14T15:07:24+00:00", at(base)},
      {"1969-12-31T23:59:59.5Z", at(-1, 500000000)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
  };
  for (const auto& [text, want] : cases) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(*t, want) << text;
  }
  // Formatting then parsing must return the identical time point, for fractions of zero to nine
  // digits and for now().
  for (std::int64_t nanos : {0, 1, 10, 120000000, 999999999}) {
    const auto t = at(base, nanos);
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)).value(), t);
  }
  const auto now = system_clock::now();
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(now)).value(), now);
}

TEST(RFC3339, RejectsMalformed) {
  // The strings break the shape (separator, case of T or Z, missing zone or fraction digits,
  // offset form, trailing blank, sign in the year), the calendar (month 13, February 30, February
  // 29 of a non-leap year), the clock fields (hour 24, minute or second 60, offset 24h) or the
  // clock's range.
  for (const char* bad : {
           "",
           "2026-12-14",
           "2026-12-14 15:07:24Z",      // blank instead of T
           "2026-12-14t15:07:24Z",      // lower-case t
           "2026-12-14T15:07:24",       // no zone
           "2026-12-14T15:07:24z",      // lower-case z
           "2026-12-14T15:07:24.Z",     // point without digits
           "2026-12-14T15:07:24+0100",  // offset without colon
           "2026-12-14T15:07:24+01:00 ",
           "2026-13-14T15:07:24Z",
           "2026-02-30T15:07:24Z",
           "2025-02-29T00:00:00Z",
           "2026-12-14T24:00:00Z",
           "2026-12-14T15:60:00Z",
           "2026-12-14T15:07:60Z",
           "2026-12-14T15:07:24+24:00",
           "2026-1a-14T15:07:24Z",
           "+026-12-14T15:07:24Z",
           "9999-12-31T23:59:59Z",  // beyond what the clock holds
       }) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

// SetUp records whether TZ was set and its value. TearDown restores or unsets it, then calls tzset
// so the C library rereads the zone.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // setenv alone does not change the zone the C time functions use; tzset makes them reread TZ.
  static void useTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(LocalTime, FormatsInTheLocalZone) {
  const auto t = at(1741356309);  // 2025-03-07T14:05:09Z
  useTz("UTC0");
  EXPECT_EQ(formatRFC3339Local(t), "2025-03-07T14:05:09Z");
  EXPECT_EQ(formatLocal(t, "%Y-%m-%d_%H-%M-%S"), "2025-03-07_14-05-09");
  EXPECT_EQ(formatLocal(t, "%B %-d, %Y %-I:%M %p"), "March 7, 2025 2:05 PM");
  // POSIX TZ offsets count west as positive, so -05:30 is ahead of UTC: 14:05:09 becomes 19:35:09.
  useTz("XXX-05:30");  // 5h30 east of UTC
  EXPECT_EQ(formatRFC3339Local(t), "2025-03-07T19:35:09+05:30");
  EXPECT_EQ(formatLocal(t, "%H:%M:%S"), "19:35:09");
  useTz("YYY3");  // 3h west of UTC
  EXPECT_EQ(formatRFC3339Local(t), "2025-03-07T11:05:09-03:00");
  // An empty format yields an empty string, not a failure.
  EXPECT_EQ(formatLocal(t, ""), "");
}

TEST(ParseLeadingInt, Table) {
  // Rows cover skipped blanks, ignored trailing text, a single sign placed directly before a
  // digit, and both ends of int64: ...807 and -...808 fit, while one past either end is empty.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"9000", 9000},
      {" 9000", 9000},
      {"\t\n 42\n", 42},
      {"9000x", 9000},
      {"12 34", 12},
      {"-1", -1},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"x12", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseLeadingInt(in), want) << "[" << in << "]";
}

TEST(Utf8, TruncateKeepsWholeSequences) {
  // s is 12 bytes: a, b, é (2), c, € (3), 😀 (4). A cut at 3, 6 or 7 would fall inside é or €, so
  // it backs off to the last whole sequence; 8 through 11 stop before the emoji.
  const std::string s =
      "ab\xc3\xa9"
      "c\xe2\x82\xac"
      "\xf0\x9f\x98\x80";  // ab é c € 😀
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""},
      {2, "ab"},
      {3, "ab"},  // would split é
      {4, "ab\xc3\xa9"},
      {5,
       "ab\xc3\xa9"
       "c"},
      {6,
       "ab\xc3\xa9"
       "c"},
      {7,
       "ab\xc3\xa9"
       "c"},
      {8,
       "ab\xc3\xa9"
       "c\xe2\x82\xac"},
      {11,
       "ab\xc3\xa9"
       "c\xe2\x82\xac"},
      {12, s},
      {100, s},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(truncateUtf8(s, n), want) << n;
  // Invalid bytes are not sequences to protect: the cut stays where it is.
  EXPECT_EQ(truncateUtf8("a\x80\x80\x80\x80", 3), "a\x80\x80");
  EXPECT_EQ(truncateUtf8("a\xff\xff", 2), "a\xff");
  // A lead byte whose sequence is broken anyway is cut like a whole one.
  EXPECT_EQ(truncateUtf8("a\xe2\x82z", 2), "a\xe2");
}

TEST(Utf8, ValidateAndRepair) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain é € 😀"));
  EXPECT_FALSE(isValidUtf8("\xc0\x80"));
  EXPECT_FALSE(isValidUtf8("\xed\xbf\xbf"));
  EXPECT_FALSE(isValidUtf8("\xf0\x9f\x98"));
  // One U+FFFD per bad byte: the truncated e2 82 becomes two replacements, not one.
  EXPECT_EQ(replaceInvalidUtf8("a\xe2\x82z\xff"), "a\uFFFD\uFFFDz\uFFFD");
  EXPECT_EQ(replaceInvalidUtf8("ok €"), "ok €");
  std::string out;
  // The surrogate D800 and 0x110000 both encode as U+FFFD, giving the last two characters of the
  // expected string.
  for (char32_t r : {U'A', U'é', U'€', U'😀', char32_t(0xD800), char32_t(0x110000)}) {
    appendUtf8(out, r);
  }
  EXPECT_EQ(out, "Aé€😀\uFFFD\uFFFD");
  // Position 1 is the first byte of the emoji, and width 4 tells a caller's loop how far to
  // advance.
  const DecodedRune d = decodeRune("x😀", 1);
  EXPECT_EQ(d.rune, U'😀');
  EXPECT_EQ(d.width, 4u);
}

}  // namespace
}  // namespace quillor
