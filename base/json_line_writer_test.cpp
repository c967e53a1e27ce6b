/*
 * Checks the helpers that pass JSON text through without rebuilding it, and the line writer that
 * sends it out. Objects and arrays are split into members whose values keep their exact source
 * text. Raw text is compacted, with optional HTML-safe escaping. JSON-RPC responses and
 * notifications are encoded in a fixed member order. Each line is written to a descriptor or to a
 * sink. A byte-at-a-time reference escaper checks the run-copying string compaction. The second
 * namespace block checks parsing: lone surrogates, numbers beyond a double, repeated keys,
 * correctly rounded doubles, and number texts kept when a changed DOM is written again.
 */
#include "base/json_line_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_format.h"

namespace quillor {
namespace {

TEST(RawJson, ObjectMembersKeepTheirTextAndOrder) {
  const std::string text =
      R"( { "a" : 7.0 , "b":[1, {"x":"]}\"{"} ], "c\u0041":null,"a":1e300, "s":"x,y" } )";
  // Each member carries its decoded key and a RawJson whose text() is the value's slice of the
  // input, with the surrounding whitespace dropped.
  auto m = rawObjectMembers(text);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& member : *m) got.emplace_back(member.key, member.value.text());
  // For "b" the inner spaces stay, as in "[1, {...} ]", while the whitespace around the value is
  // gone.
  std::vector<std::pair<std::string, std::string>> want = {{"a", "7.0"},
                                                           {"b", R"([1, {"x":"]}\"{"} ])"},
                                                           {"cA", "null"},
                                                           {"a", "1e300"},
                                                           {"s", R"("x,y")"}};
  EXPECT_EQ(got, want);

  // The last member wins; names also match apart from ASCII case.
  EXPECT_EQ(rawMember(*m, "a").text(), "1e300");
  EXPECT_EQ(rawMember(*m, "CA").text(), "null");
  // A missing name gives an empty RawJson, which is not the same as a member holding null.
  EXPECT_TRUE(rawMember(*m, "missing").empty());
  EXPECT_TRUE(rawMember(*m, "ca").isNull());

  // null and {} both give an empty member list. An array gives a type error worded like Go's, and
  // truncated or empty text fails.
  EXPECT_TRUE(rawObjectMembers("null")->empty());
  EXPECT_TRUE(rawObjectMembers("{}")->empty());
  EXPECT_EQ(rawObjectMembers("[1]").error().message(),
            "json: cannot unmarshal array into value of type object");
  EXPECT_FALSE(rawObjectMembers("{\"a\":").has_value());
  EXPECT_FALSE(rawObjectMembers("").has_value());
}

TEST(RawJson, ArrayElements) {
  // Elements keep their own text: "1.50" is not normalized, and the "]" inside "a]" does not close
  // the array.
  auto a = rawArrayElements(R"([ 1.50 , "a]" ,{"k":[2,3]}, null ])");
  ASSERT_TRUE(a.has_value());
  std::vector<std::string> got;
  for (const auto& v : *a) got.push_back(v.text());
  EXPECT_EQ(got, (std::vector<std::string>{"1.50", R"("a]")", R"({"k":[2,3]})", "null"}));
  EXPECT_TRUE(rawArrayElements("[]")->empty());
  EXPECT_TRUE(rawArrayElements("null")->empty());
  // An object where an array is expected is an error, while null is taken as no elements.
  EXPECT_FALSE(rawArrayElements("{}").has_value());
}

TEST(RawJson, CompactKeepsLiteralsAndEscapesForOutput) {
  // Each input has its expected output in both escaping modes.
  struct Case {
    std::string raw;
    std::string html;   // htmlSafe
    std::string plain;  // not htmlSafe
  };
  const std::vector<Case> cases = {
      {" { \"n\" : 7.0 ,\n \"e\": 7e0, \"big\": 123456789012345678901234567890 } ",
       R"({"n":7.0,"e":7e0,"big":123456789012345678901234567890})",
       R"({"n":7.0,"e":7e0,"big":123456789012345678901234567890})"},
      {R"(["<a & b>", "\u003c kept \n"])", R"(["\u003ca \u0026 b\u003e","\u003c kept \n"])",
       R"(["<a & b>","\u003c kept \n"])"},
      {"\"line\xE2\x80\xA8sep\xE2\x80\xA9\"", R"("line\u2028sep\u2029")",
       R"("line\u2028sep\u2029")"},
      {"\"bad \xFF byte \xC3\"", R"("bad \ufffd byte \ufffd")", R"("bad \ufffd byte \ufffd")"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {" null ", "null", "null"},
  };
  for (const auto& c : cases) {
    std::string html, plain;
    ASSERT_TRUE(appendCompactJson(html, c.raw, true).has_value()) << c.raw;
    ASSERT_TRUE(appendCompactJson(plain, c.raw, false).has_value()) << c.raw;
    EXPECT_EQ(html, c.html) << c.raw;
    EXPECT_EQ(plain, c.plain) << c.raw;
  }

  // Each failure must leave the output untouched: an object member without a value, empty text,
  // and two top-level values.
  std::string out = "keep";
  EXPECT_FALSE(appendCompactJson(out, "{\"a\":}").has_value());
  EXPECT_FALSE(appendCompactJson(out, "").has_value());
  EXPECT_FALSE(appendCompactJson(out, "1 2").has_value());
  EXPECT_EQ(out, "keep");
}

TEST(JsonRPC, EncodesRecordsInFieldOrder) {
  jsonRPCResponse ok;
  ok.result = RawJson("{ \"a\" : \"<b>\" }");
  ok.id = RawJson("7.0");
  EXPECT_EQ(*encodeJsonRPC(ok), R"({"jsonrpc":"2.0","result":{"a":"\u003cb\u003e"},"id":7.0})");

  jsonRPCResponse err;
  // The data member here is an empty RawJson, so no data member is written. The id was never set,
  // so it is written as null.
  err.error = jsonRPCError{-32601, "method \"x\" not supported", RawJson()};
  EXPECT_EQ(
      *encodeJsonRPC(err),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method \"x\" not supported"},"id":null})");

  // Once data is set it follows message. An explicit "null" id encodes the same as an unset one.
  err.error->data = RawJson(R"({"quillor_code":"internal"})");
  err.id = RawJson("null");
  EXPECT_EQ(
      *encodeJsonRPC(err),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method \"x\" not supported","data":{"quillor_code":"internal"}},"id":null})");

  // Without params the member is left out. RawJson::of builds the raw text from a Boost.JSON
  // object.
  jsonRPCNotification n;
  n.method = "notifications/message";
  EXPECT_EQ(*encodeJsonRPC(n), R"({"jsonrpc":"2.0","method":"notifications/message"})");
  n.params = RawJson::of(boost::json::object{{"level", "info"}});
  EXPECT_EQ(*encodeJsonRPC(n),
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})");

  // A raw member that is not JSON fails the whole record.
  ok.result = RawJson("{broken");
  EXPECT_FALSE(encodeJsonRPC(ok).has_value());
}

// writeLine appends "\n" to each line. It goes to the descriptor, or to the sink once one is set.
TEST(JsonLineWriter, WritesWholeLinesToTheDescriptorOrSink) {
  int fds[2];
  // fds[0] is the read end and fds[1] the write end of the pipe.
  ASSERT_EQ(pipe(fds), 0);
  JsonLineWriter w(fds[1]);
  ASSERT_TRUE(w.writeLine(R"({"a":1})").has_value());
  ASSERT_TRUE(w.writeLine("2").has_value());
  // Closing the write end makes read return 0 once the buffered lines are drained, which ends the
  // loop below.
  close(fds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  EXPECT_EQ(got, "{\"a\":1}\n2\n");

  std::vector<std::string> lines;
  // With a sink set, the sink receives the line with its newline, and nothing goes to the
  // descriptor.
  w.setSink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(w.writeLine("{}").has_value());
  EXPECT_EQ(lines, std::vector<std::string>{"{}\n"});

  // Back on a descriptor that is closed: the failure is reported.
  w.setFd(fds[1]);
  EXPECT_FALSE(w.writeLine("{}").has_value());
}

// The escaper as it was first written, one byte at a time: the reference
// for the one that copies runs of bytes.
std::string referenceStringToken(std::string_view tok, bool htmlSafe) {
  std::string out;
  const char* hex = "0123456789abcdef";
  auto unicode = [&](char32_t r) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
  };
  size_t i = 0;
  while (i < tok.size()) {
    const auto c = static_cast<unsigned char>(tok[i]);
    // A backslash and the byte after it are copied together, so an escaped quote or backslash is
    // never taken as a delimiter or escaped a second time.
    if (c == '\\') {
      out.append(tok.substr(i, 2));
      i += 2;
    } else if (c < 0x80) {
      if (htmlSafe && (c == '<' || c == '>' || c == '&')) {
        unicode(c);
      } else {
        out.push_back(char(c));
      }
      ++i;
    } else {
      const DecodedRune d = decodeRune(tok, i);
      if (d.rune == 0xFFFD && d.width == 1) {
        out.append("\\ufffd");
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        unicode(d.rune);
      } else {
        out.append(tok.substr(i, d.width));
      }
      i += d.width;
    }
  }
  return out;
}

// Each token is compacted alone and also twice inside a spaced array. The array output must be the
// two reference results joined by a comma, with the spaces gone.
TEST(RawJson, CompactStringsMatchTheByteByByteEscaper) {
  // The inputs cover empty strings, escapes, HTML characters, separators, a truncated sequence,
  // invalid bytes, a real U+FFFD, and a 2000-byte run with one '<' in the middle, so that run
  // copying must stop and restart inside long stretches.
  const std::vector<std::string> strings = {
      R"("")",
      R"("plain text")",
      R"("<a href=\"x\">&amp;</a>")",
      R"("\\\\\"\n\t\u2028")",
      "\"\xe2\x80\xa8 and \xe2\x80\xa9 and \xe2\x82\xac\"",
      "\"\xe2\x80\"",
      "\"bad \xff\xfe tail \xc3\"",
      "\"\xf0\x9f\x98\x80<\xed\xa0\x80>\"",
      "\"\xef\xbf\xbd&\\\\\"",
      "\"" + std::string(1000, 'x') + "<" + std::string(999, 'y') + "\xe2\x80\xa9\"",
  };
  for (const std::string& tok : strings) {
    for (const bool htmlSafe : {true, false}) {
      std::string got;
      ASSERT_TRUE(appendCompactJson(got, tok, htmlSafe).has_value()) << tok;
      EXPECT_EQ(got, referenceStringToken(tok, htmlSafe)) << tok << " htmlSafe " << htmlSafe;
      std::string inArray;
      ASSERT_TRUE(appendCompactJson(inArray, "[ " + tok + " , " + tok + " ]", htmlSafe));
      const std::string want = referenceStringToken(tok, htmlSafe);
      EXPECT_EQ(inArray, "[" + want + "," + want + "]") << tok;
    }
  }
}

TEST(RawJson, EncodedTextIsWrittenAsItIs) {
  // The encoded flag is set only by RawJson::encoded; constructing from the same text leaves it
  // unset.
  const RawJson e = RawJson::encoded(R"({"a":"\u003c"})");
  EXPECT_TRUE(e.isEncoded());
  EXPECT_FALSE(RawJson(e.text()).isEncoded());
  EXPECT_EQ(e, RawJson(e.text()));  // equality looks at the text only
  jsonRPCResponse r;
  r.result = e;
  r.id = RawJson("1");
  EXPECT_EQ(*encodeJsonRPC(r), R"({"jsonrpc":"2.0","result":{"a":"\u003c"},"id":1})");

  // "result" and "Result" fold to the same name, so the later one, [2], is taken. A missing name
  // gives an empty RawJson.
  RawMembers members = *rawObjectMembers(R"({"result":1,"Result":[2]})");
  EXPECT_EQ(takeRawMember(members, "result"), RawJson("[2]"));
  EXPECT_EQ(takeRawMember(members, "missing"), RawJson());
}

}  // namespace
}  // namespace quillor

namespace quillor {
namespace {

namespace json = boost::json;

// Lone UTF-16 surrogates, escaped or not, read as U+FFFD in values and keys
// and at the ends of strings; pairs stay one character.
TEST(JsonParse, LoneSurrogatesReadAsReplacementCharacters) {
  // value is the decoded string of "s", and empty means the value is not checked. key is the
  // decoded key.
  struct Case {
    std::string text;
    std::string value;  // the decoded string member "s"
    std::string key;    // the decoded key of the only member
  };
  const std::string kFffd = "\xef\xbf\xbd";
  const std::string kEmoji = "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {R"({"s":"\ud83d"})", kFffd, "s"},
      {R"({"s":"ab\ud83d"})", "ab" + kFffd, "s"},
      {R"({"s":"\ud83dab"})", kFffd + "ab", "s"},
      {R"({"s":"\ude00x"})", kFffd + "x", "s"},
      {R"({"s":"\uD83D\uDE00"})", kEmoji, "s"},
      {R"({"s":"\ud83d\ud83d\ude00"})", kFffd + kEmoji, "s"},
      {R"({"s":"\ude00\ud83d"})", kFffd + kFffd, "s"},
      {R"({"s":"\ud83d\n"})", kFffd + "\n", "s"},
      {R"({"s":"\\ud83d"})", R"(\ud83d)", "s"},
      {R"({"s":"\\\ud83d"})", "\\" + kFffd, "s"},
      {R"({"k\udc00":1})", "", "k" + kFffd},
      // Raw (unescaped) surrogates are invalid UTF-8: one U+FFFD per byte.
      {"{\"s\":\"\xed\xa0\xbd\"}", kFffd + kFffd + kFffd, "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parseJson(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    const json::object& o = v->get_object();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(std::string(o.begin()->key()), c.key);
    // In the key case the value is the number 1, so only the key is compared.
    if (!c.value.empty()) {
      EXPECT_EQ(std::string(o.begin()->value().get_string()), c.value);
    }
    // Raw members and passed-on text agree with the DOM.
    auto members = rawObjectMembers(c.text);
    ASSERT_TRUE(members.has_value()) << members.error().message();
    EXPECT_EQ((*members)[0].key, c.key);
    std::string out;
    ASSERT_TRUE(appendCompactJson(out, c.text));
    auto back = parseJson(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *v);
  }
}

TEST(JsonParse, NumbersBeyondTheRangeOfADouble) {
  // Refused where the value is read, a repeated key's dropped value included.
  for (const char* text : {R"({"n":1e400})", R"([-1e999])", R"({"x":1e999,"x":0})",
                           R"({"ok":true,"result":{"x":1e999,"x":0}})"}) {
    SCOPED_TRACE(text);
    auto v = parseJson(text);
    ASSERT_FALSE(v.has_value());
    // The message is the same wherever the huge number sits.
    EXPECT_EQ(v.error().message(), "json: number out of range of float64");
    // Text that is only passed on keeps them as written.
    auto allowed = parseJson(text, {.allowHugeNumbers = true});
    ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
    std::string out;
    ASSERT_TRUE(appendCompactJson(out, text));
    EXPECT_EQ(out, text);
  }
  // Tiny numbers are zero, as elsewhere.
  auto tiny = parseJson(R"([1e-400])");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->get_array()[0].get_double(), 0.0);
}

// A repeated key: the last occurrence wins, in the DOM, in the typed decoder
// and in the raw member helpers alike, whatever the case of the repeats.
TEST(JsonParse, RepeatedKeysTheLastOneWinsForEveryReader) {
  struct Case {
    std::string text;
    std::string key;
    std::string raw;  // the text of the winning value
  };
  // The first case mixes "choices" and "Choices": the last occurrence under case folding, [],
  // wins. In the third, the "A":3 that comes between is also beaten by the final "a":2.
  const Case cases[] = {
      {R"({"choices":0,"Choices":[{"message":{"tool_calls":[{}]}}],"choices":[]})", "choices",
       "[]"},
      {R"({"a":1,"a":2})", "a", "2"},
      {R"({"a":1,"b":0,"A":3,"a":2})", "a", "2"},
      {R"({"A":[1],"a":{"x":1},"A":"s"})", "a", R"("s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parseJson(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // This overload is also given the parsed DOM, and it must pick the same member as the DOM
    // does.
    auto members = rawObjectMembers(c.text, *v);
    ASSERT_TRUE(members.has_value());
    const RawJson raw = rawMember(*members, c.key);
    EXPECT_EQ(raw.text(), c.raw);
    json::value decoded;
    // The typed getField must agree with the raw member, so its value is compared with the raw
    // text parsed on its own.
    ASSERT_TRUE(getField(v->get_object(), c.key, decoded));
    EXPECT_EQ(decoded, *parseJson(c.raw));
  }
  // Members keep the order of their last occurrences.
  auto v = parseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(toJson(*v), R"({"b":2,"a":3})");
}

TEST(JsonParse, DoublesAreReadCorrectlyRounded) {
  // Texts Boost alone reads one unit in the last place off.
  for (const char* text : {"0.11935319286735585", "0.9303381542885225", "5.409760742964738e+124",
                           "6.689921856898562e-217", "1.7976931348623157e308", "0.1"}) {
    SCOPED_TRACE(text);
    double want = 0;
    // std::from_chars gives the correctly rounded reference value, and the parse must match it
    // exactly.
    std::from_chars(text, text + std::strlen(text), want);
    auto v = parseJson(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->get_double(), want);
  }
}

// collectNumberTexts records the literal text of each number in the parsed value. With
// numberTexts, toJson writes the numbers that were not changed byte for byte (1.50, 2e0, 1E+2,
// -0.0). The changed 2.5 and the changed string are written fresh, and sortKeys reorders the
// members.
TEST(JsonWrite, NumberTextsKeepUnchangedMembersByteForByte) {
  const std::string text =
      R"({"b":[1.50,2e0,{"c":0.9303381542885225,"d":1E+2}],"a":-0.0,"s":"x","n":7})";
  auto v = parseJson(text);
  ASSERT_TRUE(v.has_value());
  v->get_object()["s"] = "changed";
  v->get_object()["b"].get_array()[0] = 2.5;  // a changed number takes its own text
  JsonNumberTexts numbers;
  collectNumberTexts(*v, text, numbers);
  EXPECT_EQ(toJson(*v, {.sortKeys = true, .htmlSafe = true, .indent = {}, .numberTexts = &numbers}),
            R"({"a":-0.0,"b":[2.5,2e0,{"c":0.9303381542885225,"d":1E+2}],"n":7,"s":"changed"})");
}

}  // namespace
}  // namespace quillor
