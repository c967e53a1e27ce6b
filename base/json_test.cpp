/*
 * Checks the JSON layer end to end. On the write side it covers string escaping in default,
 * HTML-safe and log-safe modes, replacement of invalid UTF-8, number formatting that reads back
 * exactly, member order, indentation, and a streaming record writer that must match the DOM
 * writer. On the read side it covers error messages with byte offsets, the depth limit, parsing
 * only the top level, and leaving long strings in the source text. JsonDecoder and getField then
 * decode members into typed targets, with case-folded names and Go-style error messages that keep
 * the first failure.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text_format.h"

namespace quillor {
namespace {

namespace json = boost::json;

// A shorthand for toJson, with default options unless some are given.
std::string str(const json::value& v, JsonOptions o = {}) { return toJson(v, o); }

// ---- Writing strings ---------------------------------------------------------------

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    bool htmlSafe;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"", true, R"("")"},
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"l1\nl2\r\t", true, R"("l1\nl2\r\t")"},
      {"\b\f", true, R"("\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), true, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href='x'>&amp;</a>", true, R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"<a>&", false, R"("<a>&")"},
      // Line and paragraph separators are escaped in both modes.
      {"x\u2028y\u2029z", true, R"("x\u2028y\u2029z")"},
      {"x\u2028y\u2029z", false, R"("x\u2028y\u2029z")"},
      // Other non-ASCII text is written as it is.
      {"héllo €𝄞 \u00a0\ufeff", true, "\"héllo €𝄞 \u00a0\ufeff\""},
      {"/", true, R"("/")"},
  };
  for (const auto& c : cases) {
    JsonOptions o;
    o.htmlSafe = c.htmlSafe;
    EXPECT_EQ(str(json::value(c.in), o), c.want) << "html=" << c.htmlSafe << " in=" << c.in;
  }
}

// For a log (the job trace log), everything that could forge a line or
// turn one around is escaped as well, and the text reads back the same.
TEST(JsonWrite, LogSafeEscapesC1AndBidiControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"x\u0085y", R"("x\u0085y")"},
      {"\u009b2J", R"("\u009b2J")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"exe.\u202etxt", R"("exe.\u202etxt")"},
      {"\u2066\u2067\u2068\u2069\u202a\u202b\u202c\u202d\u200e\u200f\u061c",
       R"("\u2066\u2067\u2068\u2069\u202a\u202b\u202c\u202d\u200e\u200f\u061c")"},
      {"del\x7f", R"("del\u007f")"},
      {"l1\nl2\x01", R"("l1\nl2\u0001")"},
      {"x\x85y", R"("x\ufffdy")"},
      {"héllo €𝄞 \u00a0", "\"héllo €𝄞 \u00a0\""},
  };
  for (const auto& [in, want] : cases) {
    JsonOptions o;
    o.logSafe = true;
    const std::string out = str(json::value(in), o);
    EXPECT_EQ(out, want) << want;
    // Only valid input can read back unchanged, since an invalid byte comes back as U+FFFD.
    if (isValidUtf8(in)) {
      EXPECT_EQ(parseJson(out)->as_string(), in) << want;
    }
  }
  // Without it, they stay as they are.
  EXPECT_EQ(str(json::value("x\u0085\u202e\x7f")), "\"x\u0085\u202e\x7f\"");
}

TEST(JsonWrite, ReplacesEachInvalidUtf8Byte) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x80z", R"("a\ufffdz")"},                            // lone continuation byte
      {"\xbf\xbf", R"("\ufffd\ufffd")"},                      // two continuation bytes
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
      {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},                  // truncated at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                    // truncated before ASCII
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-8-encoded surrogate D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xff\xfe", R"("\ufffd\ufffd")"},                      // bytes never valid
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays raw
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(str(json::value(in)), want) << want;
  // Keys go through the same escaping.
  json::object o;
  o["k\xff<"] = 1;
  EXPECT_EQ(str(o), R"({"k\ufffd\u003c":1})");
}

// ---- Writing numbers -------------------------------------------------------------------

TEST(JsonWrite, Numbers) {
  // Integral doubles are written without a fraction, and -0.0 keeps its sign. Plain decimals are
  // used from 1e-6 up to just below 1e21, and exponent form outside that range. Only the shortest
  // digits that round-trip are kept, so 12345678901234567890.0 is written as 12345678901234567000.
  // NaN and the infinities become null.
  const std::pair<double, std::string> doubles[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0.0"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.25e-5, "0.0000125"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-9, "-1.25e-9"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, want] : doubles) {
    EXPECT_EQ(str(json::value(d)), want) << want;
    // formatJsonNumber must give the same text as the DOM writer.
    EXPECT_EQ(formatJsonNumber(d), want);
  }
  // The int64 extremes and the uint64 maximum are written exactly, not through a double.
  EXPECT_EQ(str(json::value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(str(json::value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(str(json::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(str(json::value(0)), "0");
  EXPECT_EQ(str(json::value(true)), "true");
  EXPECT_EQ(str(json::value(nullptr)), "null");
}

TEST(JsonWrite, NumbersReadBackExactly) {
  // What is read back has the value (and sign) written, and writing it again
  // gives the same text: decoders that encode what they decoded stay stable.
  // A double that holds an integer reads back as that integer.
  struct Case {
    double d;
    std::string text;
    json::kind readAs;
  };
  // Integral doubles such as 0.0, 1.0 and 4503599627370497.0 read back as int64. -0.0 reads back
  // as a double, so its sign survives.
  const Case cases[] = {
      {-0.0, "-0.0", json::kind::double_},
      {0.0, "0", json::kind::int64},
      {1.0, "1", json::kind::int64},
      {1e300, "1e+300", json::kind::double_},
      {std::numeric_limits<double>::denorm_min(), "5e-324", json::kind::double_},
      {0.1, "0.1", json::kind::double_},
      {1.0 / 3, "0.3333333333333333", json::kind::double_},
      {2.5e-8, "2.5e-8", json::kind::double_},
      {6.02214076e23, "6.02214076e+23", json::kind::double_},
      {4503599627370497.0, "4503599627370497", json::kind::int64},
      {-7e-300, "-7e-300", json::kind::double_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = formatJsonNumber(c.d);
    EXPECT_EQ(text, c.text);
    auto v = parseJson(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind(), c.readAs);
    // back starts at 1 so the check sees that decodeJson really wrote 0. decodeJson must accept an
    // int64 value for a double target.
    double back = 1;
    ASSERT_TRUE(decodeJson(*v, back, "d"));
    EXPECT_EQ(back, c.d);
    EXPECT_EQ(std::signbit(back), std::signbit(c.d));
    EXPECT_EQ(str(*v), text);
    // Inside a document too.
    auto doc = parseJson(str(json::array{c.d}));
    ASSERT_TRUE(doc);
    EXPECT_EQ(str(*doc), "[" + text + "]");
  }
}

// ---- Member order and layout ---------------------------------------------------------------

json::value nested() {
  // The keys are inserted out of order, with "b" and "B" differing only in case and an object
  // inside an array, so that both sorting depths are visible.
  json::object inner;
  inner["z"] = 1;
  inner["a"] = json::array{json::object{{"y", 1}, {"b", 2}}};
  json::object outer;
  outer["b"] = std::move(inner);
  outer["B"] = 2;
  outer["a"] = json::object{};
  return outer;
}

// Without sortKeys the writer keeps insertion order.
TEST(JsonWrite, InsertionOrderUnlessSorted) {
  EXPECT_EQ(str(nested()), R"({"b":{"z":1,"a":[{"y":1,"b":2}]},"B":2,"a":{}})");
  JsonOptions sorted;
  sorted.sortKeys = true;
  // Byte order: upper case before lower case; nested objects and objects in
  // arrays sorted too.
  EXPECT_EQ(str(nested(), sorted), R"({"B":2,"a":{},"b":{"a":[{"b":2,"y":1}],"z":1}})");
}

// sortKeys reorders one object only; sortKeysDeep recurses into objects and arrays.
TEST(JsonWrite, SortKeysHelpers) {
  json::value v = nested();
  sortKeys(v.get_object());  // this level only: a map inside a record
  EXPECT_EQ(str(v), R"({"B":2,"a":{},"b":{"z":1,"a":[{"y":1,"b":2}]}})");
  sortKeysDeep(v);
  EXPECT_EQ(str(v), R"({"B":2,"a":{},"b":{"a":[{"b":2,"y":1}],"z":1}})");
  // Multi-byte keys sort by their bytes.
  json::object o{{"é", 1}, {"z", 2}, {"\x7f", 3}};
  sortKeys(o);
  EXPECT_EQ(str(o), "{\"z\":2,\"\x7f\":3,\"é\":1}");
}

TEST(JsonWrite, IndentedLayout) {
  // Each member goes on its own line, indented by depth, with ": " after the key. Empty containers
  // stay "{}" and "[]", and a scalar is unchanged.
  JsonOptions o;
  o.indent = "  ";
  json::object v;
  v["name"] = "x";
  v["list"] = json::array{1, json::array{}, json::object{}};
  v["obj"] = json::object{{"k", nullptr}};
  EXPECT_EQ(str(v, o),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"obj\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(str(json::object{}, o), "{}");
  EXPECT_EQ(str(json::value("s"), o), "\"s\"");
}

// JsonRecordWriter streams into an existing string, and the "pre:" prefix must survive. Its output
// must equal toJson of the same DOM in both compact and indented layout. key() before open() names
// a nested container, raw() inserts literal text, and strOmitEmpty writes nothing for an empty
// value.
TEST(JsonWrite, RecordWriterLaysOutAsTheDom) {
  const json::value dom = {{"s", "<a> é\n"},
                           {"n", -5},
                           {"b", true},
                           {"e", json::array()},
                           {"o", json::object()},
                           {"raw", 7.5},
                           {"list", {json::object{{"k", "v"}, {"m", 2}}, json::object()}}};
  for (std::string_view indent : {"", "  "}) {
    std::string out = "pre:";
    JsonRecordWriter w(out, indent);
    w.open('{').str("s", "<a> é\n").num("n", -5).boolean("b", true);
    w.key("e").open('[').close().key("o").open('{').close();
    w.raw("raw", "7.5");
    w.key("list").open('[').open('{').str("k", "v").num("m", 2).close().open('{').close().close();
    w.strOmitEmpty("absent", "").close();
    EXPECT_EQ(out, "pre:" + toJson(dom, JsonOptions{.indent = indent})) << indent.size();
  }
}

// Both helpers append. appendJson uses the default HTML-safe escaping, while appendJsonString with
// false leaves '<' alone.
TEST(JsonWrite, AppendsToExistingText) {
  std::string out = "data: ";
  appendJson(out, json::array{1, "<"});
  appendJsonString(out, "<", false);
  EXPECT_EQ(out, R"(data: [1,"\u003c"]"<")");
}

TEST(JsonWrite, LargePayloadRoundTrips) {
  // The string is 5 MiB with a '/' every 4096 bytes. '/' is not escaped, so the text is the string
  // plus 31 bytes of wrapper: 10 for {"image":" and 21 for ","mime":"image/png"}.
  std::string big(5 << 20, 'A');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = '/';
  json::object o;
  o["image"] = big;
  o["mime"] = "image/png";
  const std::string text = toJson(o);
  ASSERT_EQ(text.size(), big.size() + 31);
  auto back = parseJson(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("image").as_string(), big);
}

// ---- Parsing ----------------------------------------------------------------------------

TEST(JsonParse, AcceptsDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {R"( {"a": [1, -2, 3.5, true, null, "x"]} )", R"({"a":[1,-2,3.5,true,null,"x"]})"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\"é😀\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-0", "0"},
      {"\"a\xff\"", "\"a\uFFFD\""},  // invalid UTF-8 replaced by U+FFFD
      {"{\"k\xc0\":1}", "{\"k\uFFFD\":1}"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // the last duplicate wins
  };
  for (const auto& [in, want] : cases) {
    auto v = parseJson(in);
    ASSERT_TRUE(v) << in << ": " << v.error().message();
    EXPECT_EQ(toJson(*v), want) << in;
  }
  auto repaired = parseJson("\"a\xff\"");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->as_string(), "a\xef\xbf\xbd");
}

TEST(JsonParse, RejectsWithErrors) {
  // Messages are compared by prefix, and offsets count bytes from zero. In "[1] x" the 'x' is at
  // offset 4. In "01" the value ends after "0", so '1' is trailing text at offset 1.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"[1] x", "invalid character 'x' after top-level value at offset 4"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"[1,]", "invalid character ']' at offset 3"},
      {"{'a':1}", "invalid character ''' at offset 1"},
      {"\"a\x01\"", "invalid byte 0x01 at offset 2"},
      {"NaN", "invalid character 'N' at offset 0"},
      {"1e400", "json: number out of range of float64"},
  };
  for (const auto& [in, want] : cases) {
    auto v = parseJson(in);
    ASSERT_FALSE(v) << in;
    // Every rejection, the out-of-range number included, carries kJsonSyntax.
    EXPECT_TRUE(v.error().is(kJsonSyntax)) << in;
    EXPECT_EQ(v.error().message().substr(0, want.size()), want) << in;
  }
}

TEST(JsonParse, NestingLimit) {
  // deep(n) nests n arrays. Exactly kMaxJsonDepth levels parse, and one more fails.
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = parseJson(deep(kMaxJsonDepth));
  ASSERT_TRUE(ok);
  EXPECT_EQ(toJson(*ok).size(), 2 * kMaxJsonDepth);
  auto tooDeep = parseJson(deep(kMaxJsonDepth + 1));
  ASSERT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.error().message().find("exceeded max depth"), std::string::npos);
}

// ---- Parsing only what is read ----------------------------------------------------------

TEST(JsonParse, TopLevelOnlyKeepsTheTopAndChecksTheRest) {
  // With topLevelOnly, containers below the top are kept as empty containers of the same kind,
  // while top-level scalars are kept.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"b":{"c":[1,{"d":"x"}]},"e":[2,3],"f":"s","g":{}})",
       R"({"a":1,"b":{},"e":[],"f":"s","g":{}})"},
      {R"([1,[2],{"x":1},"y"])", R"([1,[],{},"y"])"},
      {R"({"a":{"k":1,"k":2},"a":[]})", R"({"a":[]})"},  // the last duplicate still wins
      {"7", "7"},
  };
  for (const auto& [in, want] : cases) {
    auto v = parseJson(in, {.topLevelOnly = true});
    ASSERT_TRUE(v) << in << ": " << v.error().message();
    EXPECT_EQ(toJson(*v), want) << in;
  }
  // What is not kept is still checked, with the errors of a whole parse.
  const std::string bad[] = {R"({"a":{"b":[1,]}})", R"({"a":{"b":1e400}})", R"({"a":{"b":"c\x"}})",
                             std::string(kMaxJsonDepth + 1, '[')};
  for (const std::string& in : bad) {
    auto whole = parseJson(in);
    auto top = parseJson(in, {.topLevelOnly = true});
    ASSERT_FALSE(whole) << in;
    ASSERT_FALSE(top) << in;
    EXPECT_EQ(top.error().message(), whole.error().message()) << in;
  }
}

TEST(JsonParse, LongStringsStayInTheText) {
  // The length equals the default leaveInTextFrom, and "big" is left in the text, so a string of
  // exactly that length already qualifies.
  const std::string big(JsonParseOptions().leaveInTextFrom, 'Q');
  const std::string text = R"({"small":"s","big":")" + big + R"(","nested":{"deep":")" + big +
                           R"("},"list":[")" + big + R"("],"escaped":"\n)" + big + R"(","bad":")" +
                           big + "\xff" + R"(","dup":")" + big + R"(","dup":"last"})";
  // "bad" holds a byte of invalid UTF-8 and "escaped" an escape: both are
  // decoded into the DOM; "dup" keeps its last value.
  const std::string& withBad = text;
  JsonTextStrings inText;
  auto v = parseJson(withBad, {.leftInText = &inText});
  ASSERT_TRUE(v) << v.error().message();
  auto whole = parseJson(withBad);
  ASSERT_TRUE(whole);

  // Only "big" was left in the text: it stands there, and the DOM holds "".
  ASSERT_EQ(inText.members.size(), 1u);
  const std::optional<std::string_view> left = inText.find("big");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, big);
  // The view points into the parsed text, so that text must outlive inText.
  EXPECT_GE(left->data(), withBad.data());
  EXPECT_LT(left->data(), withBad.data() + withBad.size());
  EXPECT_EQ(v->as_object().at("big").as_string(), "");
  // find compares names exactly, unlike the decoder's case-folded fields.
  EXPECT_FALSE(inText.find("Big"));

  // Filled back from the text it is the whole parse, and a decoder given
  // the strings reads the same record as one without them.
  json::value filled = *v;
  filled.as_object()["big"] = json::string(left->data(), left->size());
  EXPECT_EQ(toJson(filled), toJson(*whole));
  struct Record {
    std::string small, big, escaped, bad, dup;
    json::value bigRaw;
  };
  // "BIG" finds "big" by case folding and reads the string from the text. bigRaw, a json::value,
  // must equal what the full parse gives.
  auto decode = [](JsonDecoder d) {
    Record r;
    d.field("small", r.small)
        .field("BIG", r.big)
        .field("escaped", r.escaped)
        .field("bad", r.bad)
        .field("dup", r.dup)
        .field("big", r.bigRaw);
    EXPECT_TRUE(d.ok());
    return r;
  };
  const Record fromText = decode(JsonDecoder(*v, inText));
  const Record fromDom = decode(JsonDecoder(*whole));
  EXPECT_EQ(fromText.big, big);
  EXPECT_EQ(fromText.big, fromDom.big);
  EXPECT_EQ(fromText.small, fromDom.small);
  EXPECT_EQ(fromText.escaped, fromDom.escaped);
  EXPECT_EQ(fromText.bad, fromDom.bad);
  EXPECT_EQ(fromText.dup, "last");
  EXPECT_EQ(fromText.bigRaw, fromDom.bigRaw);

  // A member of the wrong type is still the decoder's error.
  int n = 0;
  JsonDecoder typed(*v, inText);
  typed.field("big", n);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message(), "json: cannot unmarshal string into field big of type int32");
}

// ---- Typed decoding -----------------------------------------------------------------------

json::object doc(std::string_view text) {
  // A failed parse is reported and yields an empty object, so the calling test goes on.
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? v->as_object() : json::object{};
}

// For an int64 target, fractions, integers written with a point, exponent forms and values past
// int64 are all rejected. The message shows 1e3 as 1000.0. null is accepted.
TEST(JsonDecode, ScalarTable) {
  struct Case {
    std::string text;     // value of member "f"
    std::string wantErr;  // empty: decodes
  };
  // int64 target
  const Case ints[] = {
      {"8435", ""},
      {"-9223372036854775808", ""},
      {"9223372036854775807", ""},
      {"8435.5", "json: cannot unmarshal number 8435.5 into field f of type int64"},
      {"8435.0", "json: cannot unmarshal number 8435.0 into field f of type int64"},
      {"1e3", "json: cannot unmarshal number 1000.0 into field f of type int64"},
      {"9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into field f of type int64"},
      {"\"8435\"", "json: cannot unmarshal string into field f of type int64"},
      {"true", "json: cannot unmarshal bool into field f of type int64"},
      {"[1]", "json: cannot unmarshal array into field f of type int64"},
      {"null", ""},
  };
  for (const auto& c : ints) {
    std::int64_t out = 7;
    Status st = getField(doc(R"({"f":)" + c.text + "}"), "f", out);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), c.wantErr);
      EXPECT_TRUE(st.error().is(kJsonType));
      // out starts at 7, so a failure must not have written to it.
      EXPECT_EQ(out, 7) << "a failed member leaves the target alone";
    }
  }
  // A string target accepts null. Any other kind fails, and the message names that kind.
  const Case strings[] = {
      {"\"x\"", ""},
      {"null", ""},
      {"12", "json: cannot unmarshal number into field f of type string"},
      {"{}", "json: cannot unmarshal object into field f of type string"},
      {"false", "json: cannot unmarshal bool into field f of type string"},
  };
  for (const auto& c : strings) {
    std::string out = "default";
    Status st = getField(doc(R"({"f":)" + c.text + "}"), "f", out);
    EXPECT_EQ(st ? "" : st.error().message(), c.wantErr) << c.text;
  }
}

TEST(JsonDecode, ValuesAndDefaults) {
  const json::object o = doc(R"({
    "s": "text", "b": true, "i": -4, "small": 70000, "d": 3, "d2": 0.25,
    "list": ["a", "b"], "env": {"K": "v"}, "raw": {"x": [1]}, "nul": null,
    "opt": false, "optNull": null, "big": 3000000000
  })");
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  int small = 0;
  double d = 0, d2 = 0;
  std::vector<std::string> list{"old"};
  std::map<std::string, std::string> env{{"KEEP", "1"}};
  json::value raw;
  std::string absent = "kept", nul = "kept";
  std::optional<bool> opt, optNull = true, optAbsent = true;
  int big = 5;
  JsonDecoder dec(o);
  dec.field("s", s).field("b", b).field("i", i).field("small", small).field("d", d);
  dec.field("d2", d2).field("list", list).field("env", env).field("raw", raw);
  dec.field("absent", absent).field("nul", nul).field("opt", opt).field("optNull", optNull);
  dec.field("optAbsent", optAbsent);
  // Everything read so far succeeded. The failing int32 field is decoded later, on the same
  // decoder.
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -4);
  EXPECT_EQ(small, 70000);
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(d2, 0.25);
  // The list was replaced, so "old" is gone.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // The map was merged, so "KEEP" stays beside the decoded "K".
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"K", "v"}, {"KEEP", "1"}}));
  EXPECT_EQ(toJson(raw), R"({"x":[1]})");
  // Absent and null members both leave a plain string as it was.
  EXPECT_EQ(absent, "kept");
  EXPECT_EQ(nul, "kept");
  EXPECT_EQ(opt, std::optional<bool>(false));
  EXPECT_FALSE(optNull.has_value()) << "null clears an optional";
  EXPECT_EQ(optAbsent, std::optional<bool>(true));
  dec.field("big", big);
  ASSERT_FALSE(dec.ok());
  EXPECT_EQ(dec.error().message(),
            "json: cannot unmarshal number 3000000000 into field big of type int32");
  // A failure leaves the target alone, and the message names the int32 target type.
  EXPECT_EQ(big, 5);
}

// null empties a vector or a map. A bad item or a wrong container kind fails, and the message uses
// Go-style type names.
TEST(JsonDecode, ContainersClearOnNullAndCheckItems) {
  std::vector<std::string> list{"x"};
  EXPECT_TRUE(getField(doc(R"({"l":null})"), "l", list));
  EXPECT_TRUE(list.empty());
  Status st = getField(doc(R"({"l":["a",1,"c"]})"), "l", list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field l of type string");
  st = getField(doc(R"({"l":"a"})"), "l", list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field l of type []string");
  std::map<std::string, std::string> m{{"a", "b"}};
  EXPECT_TRUE(getField(doc(R"({"m":null})"), "m", m));
  EXPECT_TRUE(m.empty());
  st = getField(doc(R"({"m":[]})"), "m", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal array into field m of type map[string]string");
}

struct Phone {
  std::string host;
  std::int64_t port = 0;
};

// When a member is absent, the field keeps its default, so port stays 8080.
struct Config {
  std::string url;
  std::int64_t port = 8080;
  bool tls = false;
  std::string caFile;
  std::vector<Phone> phones;
};

// object() runs its callback only for an object value, so null leaves tls false. records() decodes
// each element of an array, and a null element leaves a default Phone. status() returns the first
// error the decoder met.
Status decodeConfig(const json::value& v, Config& c) {
  JsonDecoder d(v);
  d.field("url", c.url).field("port", c.port);
  d.object("tls", [&](JsonDecoder& t) {
    c.tls = true;
    t.field("ca_file", c.caFile);
  });
  d.records("phones", c.phones,
            [](JsonDecoder& p, Phone& ph) { p.field("host", ph.host).field("port", ph.port); });
  return d.status();
}

TEST(JsonDecode, RecordDecoder) {
  Config c;
  // "URL" matches "url" by case folding, and "unknown" is ignored.
  auto v = parseJson(R"({"URL":"http://x","tls":{"ca_file":"/ca"},"unknown":[1],
                         "phones":[{"host":"a","port":1},null,{"host":"b"}]})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeConfig(*v, c));
  EXPECT_EQ(c.url, "http://x") << "member names match ignoring ASCII case";
  EXPECT_EQ(c.port, 8080);
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.caFile, "/ca");
  ASSERT_EQ(c.phones.size(), 3u);
  EXPECT_EQ(c.phones[0].host, "a");
  EXPECT_EQ(c.phones[0].port, 1);
  EXPECT_EQ(c.phones[1].host, "");
  EXPECT_EQ(c.phones[2].host, "b");

  // Null document and null nested record: nothing set, no error.
  Config d;
  ASSERT_TRUE(decodeConfig(json::value(nullptr), d));
  ASSERT_TRUE(decodeConfig(*parseJson(R"({"tls":null})"), d));
  EXPECT_FALSE(d.tls);
}

// Nested paths are joined with dots and carry no array index, as in "phones.port".
TEST(JsonDecode, RecordDecoderKeepsFirstError) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      // The first error in the decoder's field order.
      {R"({"port":"80","url":5})", "json: cannot unmarshal number into field url of type string"},
      {R"({"tls":{"ca_file":1}})",
       "json: cannot unmarshal number into field tls.ca_file of type string"},
      {R"({"tls":true})", "json: cannot unmarshal bool into field tls of type object"},
      {R"({"phones":{}})", "json: cannot unmarshal object into field phones of type array"},
      {R"({"phones":[{"port":1.5}]})",
       "json: cannot unmarshal number 1.5 into field phones.port of type int64"},
      {R"({"phones":["x"]})", "json: cannot unmarshal string into field phones of type object"},
  };
  for (const auto& [text, want] : cases) {
    Config c;
    auto v = parseJson(text);
    ASSERT_TRUE(v) << text;
    Status st = decodeConfig(*v, c);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().message(), want);
  }
  // Decoding goes on after an error; later members are still read.
  Config c;
  EXPECT_FALSE(decodeConfig(*parseJson(R"({"port":"80","url":"u"})"), c));
  EXPECT_EQ(c.url, "u");
}

TEST(JsonDecode, ExactAndCaseFoldedDuplicatesApplyInOrder) {
  std::string s;
  // "NAME" folds to "name" and comes later, so its "b" wins.
  EXPECT_TRUE(getField(doc(R"({"name":"a","NAME":"b"})"), "name", s));
  EXPECT_EQ(s, "b");
  const json::object o = doc(R"({"Name":1})");
  JsonDecoder d(o);
  // has() folds case but needs the whole name, so "nam" is not found.
  EXPECT_TRUE(d.has("name"));
  EXPECT_FALSE(d.has("nam"));
}

}  // namespace
}  // namespace quillor
