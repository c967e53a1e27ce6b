/*
 * Checks the shell envelope from both sides: error-code mapping, id rendering, the request body
 * sent to the shell, decoding of the shell's reply, and the reply's conversion into a JSON-RPC
 * response or an MCP tool-call result with optional image content. Replies flow
 * decodeShellResponse → shellResponse → shellToJSONRPC or shellToolsCallToMCP → encodeJsonRPC. The
 * okWith and failedWith helpers build shellResponse values directly, so the conversion cases do
 * not depend on decoding. Each table case streams its input into the failure message so that a
 * failing row can be identified.
 */
#include "bridge/link/shell_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillor {
namespace {

// Only the exact lowercase "invalid_args" and "not_supported" get their own codes (JSON-RPC 2.0's
// invalid params and method not found). Every other string, including the empty one and the
// upper-case spelling, falls to -32603, JSON-RPC's internal error.
TEST(ShellEnvelope, MapErrorCode) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"invalid_args", -32602},   {"not_supported", -32601}, {"permission_denied", -32603},
      {"lease_required", -32603}, {"rate_limited", -32603},  {"conflict", -32603},
      {"internal", -32603},       {"anything_else", -32603}, {"", -32603},
      {"INVALID_ARGS", -32603},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(mapErrorCode(code), want) << code;
}

// A JSON string id loses its quotes and escapes, so the escaped quote comes back bare. Null and an
// empty raw text both give "". Any other value keeps its raw text as written, so "7.0", "7e0" and
// a 30-digit number are neither normalized nor rounded.
TEST(ShellEnvelope, IdToString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"null", ""},
      {R"("42")", "42"},
      {"42", "42"},
      {"7.0", "7.0"},
      {"7e0", "7e0"},
      {"-1.5E+3", "-1.5E+3"},
      {R"("a\"b")", "a\"b"},
      {"true", "true"},
      {R"({"k":1})", R"({"k":1})"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(idToString(RawJson(raw)), want) << raw;
}

TEST(ShellEnvelope, BuildShellBody) {
  struct Case {
    std::string params, id, want;
  };
  // Params reach the body only when they are a non-empty object: absent, null, "{}", an array and
  // a string are all dropped. An empty id drops the id member. Members come out as method, params,
  // id in that order.
  const std::vector<Case> cases = {
      {"", "1", R"({"method":"tools/list","id":"1"})"},
      {"null", "", R"({"method":"tools/list"})"},
      {"{}", "1", R"({"method":"tools/list","id":"1"})"},
      {"[1,2]", "1", R"({"method":"tools/list","id":"1"})"},
      {R"("text")", "1", R"({"method":"tools/list","id":"1"})"},
      // Params are a map: keys in order at every depth, HTML-safe.
      {R"({"z":1,"a":{"y":"<b>","b":[{"d":1,"c":2}]}})", "x",
       R"({"method":"tools/list","params":{"a":{"b":[{"c":2,"d":1}],"y":"\u003cb\u003e"},"z":1},"id":"x"})"},
  };
  for (const auto& c : cases) {
    auto body = buildShellBody("tools/list", RawJson(c.params), c.id);
    // Asserted rather than expected, because the next line dereferences the optional.
    ASSERT_TRUE(body.has_value()) << c.params;
    EXPECT_EQ(*body, c.want) << c.params;
  }
}

// An unknown member ("extra") is ignored. Details and remediation keep their raw text, spacing
// included ("1.0" stays "1.0"). An explicit null result stays null, while an absent result is
// empty.
TEST(ShellEnvelope, DecodeShellResponse) {
  auto r = decodeShellResponse(
      R"({"ok":false,"result":null,"id":"9","error":{"code":"lease_required","message":"m",)"
      R"("details":{"n": 1.0},"remediation":"do x"},"extra":1})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->result.isNull());
  EXPECT_EQ(r->id, "9");
  ASSERT_TRUE(r->error.has_value());
  EXPECT_EQ(r->error->code, "lease_required");
  EXPECT_EQ(r->error->message, "m");
  EXPECT_EQ(r->error->details.text(), R"({"n": 1.0})");
  EXPECT_EQ(r->error->remediation.text(), R"("do x")");

  r = decodeShellResponse(R"({"ok":true,"error":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(r->result.empty());
  EXPECT_FALSE(r->error.has_value());

  // A whole-body null is accepted as a reply that did not succeed, unlike the other non-object
  // inputs refused below.
  r = decodeShellResponse("null");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);

  // A number a double cannot hold is refused even behind a repeated key,
  // where only the raw text passed on would still carry it.
  for (const char* bad :
       {"", "<html>", "[]", R"({"ok":"yes"})", R"({"error":"boom"})", R"({"error":{"code":5}})",
        R"({"ok":true,"result":{"x":1e999}})", R"({"ok":true,"result":{"x":1e999,"x":0}})"}) {
    // Refused: an empty text, non-JSON, a non-object top level, an ok that is not a boolean, an
    // error that is not an object, and an error code that is not a string.
    EXPECT_FALSE(decodeShellResponse(bad).has_value()) << bad;
  }

  // A repeated key: the result the client gets is the last one, as decoded.
  r = decodeShellResponse(R"({"ok":true,"result":{"a":1},"Result":{"b":2},"result":{"c":3}})");
  ASSERT_TRUE(r.has_value());
  // Key matching is case-sensitive, so "Result" is just another ignored member; of the two
  // "result" members, the later one wins.
  EXPECT_EQ(r->result.text(), R"({"c":3})");
  // A lone surrogate in a reply is a replacement character, not a failure.
  r = decodeShellResponse(R"({"ok":true,"result":{"text":"cut \ud83d"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The converted and encoded line must still parse, so the unpaired surrogate must not leave
  // invalid text in the output.
  auto line = encodeJsonRPC(shellToolsCallToMCP(*r, RawJson("1")));
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(parseJson(*line).has_value()) << *line;
}

// The tests use an empty text here for a reply without a result.
shellResponse okWith(std::string result) {
  shellResponse r;
  r.ok = true;
  r.result = RawJson(std::move(result));
  return r;
}

// ok is left at its default, which these cases treat as a failed reply.
shellResponse failedWith(std::optional<shellError> error) {
  shellResponse r;
  r.error = std::move(error);
  return r;
}

// Dereferences without checking: every case here expects encoding to succeed.
std::string encoded(const jsonRPCResponse& r) { return *encodeJsonRPC(r); }

TEST(ShellEnvelope, ShellToJSONRPC) {
  const RawJson id("5");
  struct Case {
    std::string name;
    shellResponse resp;
    std::string want;
  };
  // A success result is compacted, but number text such as 1.0 survives. An absent result becomes
  // {}, and the raw id 5 is written as a number. A failure's data carries quillor_code always, and
  // details and remediation only when given. No error at all gives -32603 with "unknown error".
  const std::vector<Case> cases = {
      {"ok result kept as written", okWith(R"({"contents": [{"n": 1.0}]})"),
       R"({"jsonrpc":"2.0","result":{"contents":[{"n":1.0}]},"id":5})"},
      {"ok without result", okWith(""), R"({"jsonrpc":"2.0","result":{},"id":5})"},
      {"ok false without error", failedWith(std::nullopt),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"unknown error"},"id":5})"},
      {"lease_required", failedWith(shellError{"lease_required", "need lease", {}, {}}),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"need lease","data":{"quillor_code":"lease_required"}},"id":5})"},
      {"invalid_args with details",
       failedWith(
           shellError{"invalid_args", "bad", RawJson(R"({"field":"x"})"), RawJson(R"("fix")")}),
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad","data":{"quillor_code":"invalid_args","details":{"field":"x"},"remediation":"fix"}},"id":5})"},
      {"not_supported", failedWith(shellError{"not_supported", "no", {}, {}}),
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no","data":{"quillor_code":"not_supported"}},"id":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(shellToJSONRPC(c.resp, id)), c.want) << c.name;
}

TEST(ShellEnvelope, ShellToolsCallToMCP) {
  const RawJson id(R"("c1")");
  struct Case {
    std::string name;
    shellResponse resp;
    std::string wantResult;
  };
  // A result object with a non-empty string _image_base64 yields an image item, using _image_mime
  // when non-empty and image/png otherwise. It is followed by a text item holding the remaining
  // members with keys sorted and '<' '>' escaped. An empty or non-string image keeps the whole
  // object as text. A non-object result keeps its raw text, spaces included. A failure becomes the
  // message text with isError true.
  const std::vector<Case> cases = {
      {"image without mime, one more member", okWith(R"({"_image_base64":"QUJD","width": 2.0})"),
       R"({"content":[{"type":"image","data":"QUJD","mimeType":"image/png"},{"type":"text","text":"{\"width\":2.0}"}]})"},
      {"image with mime, members in key order",
       okWith(R"({"z":"<x>","_image_mime":"image/jpeg","a":[1],"_image_base64":"QQ=="})"),
       R"({"content":[{"type":"image","data":"QQ==","mimeType":"image/jpeg"},{"type":"text","text":"{\"a\":[1],\"z\":\"\u003cx\u003e\"}"}]})"},
      {"only the image members", okWith(R"({"_image_base64":"QQ==","_image_mime":""})"),
       R"({"content":[{"type":"image","data":"QQ==","mimeType":"image/png"},{"type":"text","text":"{}"}]})"},
      {"empty image is no image", okWith(R"({"_image_base64":"","k":1})"),
       R"({"content":[{"type":"text","text":"{\"_image_base64\":\"\",\"k\":1}"}]})"},
      {"image that is not text", okWith(R"({"_image_base64":5})"),
       R"({"content":[{"type":"text","text":"{\"_image_base64\":5}"}]})"},
      {"array result", okWith(R"([1, 2])"), R"({"content":[{"type":"text","text":"[1, 2]"}]})"},
      {"number result", okWith("3.0"), R"({"content":[{"type":"text","text":"3.0"}]})"},
      {"absent result", okWith(""), R"({"content":[{"type":"text","text":"{}"}]})"},
      {"null result", okWith("null"), R"({"content":[{"type":"text","text":"null"}]})"},
      {"ok false with error", failedWith(shellError{"internal", "it broke", {}, {}}),
       R"({"content":[{"type":"text","text":"it broke"}],"isError":true})"},
      {"ok false without error", failedWith(std::nullopt),
       R"({"content":[{"type":"text","text":"unknown error"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    jsonRPCResponse r = shellToolsCallToMCP(c.resp, id);
    // Failures are reported inside the MCP result, never as a JSON-RPC error.
    EXPECT_FALSE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.id, id) << c.name;
    std::string got;
    // Compacted before comparing so the expected text need not match the result's spacing.
    ASSERT_TRUE(appendCompactJson(got, r.result.text()).has_value()) << c.name;
    EXPECT_EQ(got, c.wantResult) << c.name;
  }
}

TEST(ShellEnvelope, ImageResultsGiveTheSameTextWhateverTheirForm) {
  const RawJson id("3");
  // The first result of each pair is a plain base64 string; the second
  // spells the same members another way (escapes, duplicates).
  const std::vector<std::pair<std::string, std::string>> same = {
      {R"({"_image_base64":"QUJD+/==","n":1})", R"({"_image_base64":"QUJ\u0044+\/==","n":1})"},
      {R"({ "a" : "<&>" , "_image_base64" : "QQ==" })",
       R"({"_image_base64":7,"a":"<&>","_image_base\u00364":"Q\u0051=="})"},
      {R"({"_image_base64":"QQ==","_image_mime":"image/<x>"})",
       R"({"_image_base64":"AA","_image_mime":"image/<x>","_image_base64":"\u0051Q=="})"},
  };
  // Long images: an escaped '/' anywhere (in a block of sixteen, at a block's
  // edge, in the tail) must take the slow path to the same result.
  std::vector<std::pair<std::string, std::string>> cases = same;
  // 1000 characters repeating eight base64 characters. 1000 = 62 × 16 + 8, so positions 992–999
  // form a tail after the last full sixteen-character block.
  const std::string longB64 = [] {
    std::string b;
    for (int i = 0; i < 1000; ++i) b.push_back("ABCz09+/"[i % 8]);
    return b;
  }();
  // 15|16 and 255|256 straddle block edges; 511 and 700 fall inside blocks; 990 is in the last
  // full block; 999 is in the tail.
  for (size_t at : {0, 15, 16, 255, 256, 511, 700, 990, 999}) {
    std::string plainB64 = longB64, escaped = longB64;
    plainB64[at] = '/';
    // "\\/" unescapes to the same '/' placed in the plain copy, so both texts carry identical
    // image data.
    escaped.replace(at, 1, "\\/");
    cases.emplace_back(R"({"_image_base64":")" + plainB64 + R"("})",
                       R"({"_image_base64":")" + escaped + R"("})");
  }
  for (const auto& [plain, other] : cases) {
    const jsonRPCResponse a = shellToolsCallToMCP(okWith(plain), id);
    const jsonRPCResponse b = shellToolsCallToMCP(okWith(other), id);
    // The same image must give byte-identical result text and encoded lines. The result text must
    // already be compact, since compacting it again changes nothing.
    EXPECT_EQ(a.result.text(), b.result.text()) << plain;
    EXPECT_NE(a.result.text().find(R"("type":"image")"), std::string::npos) << plain;
    EXPECT_EQ(*encodeJsonRPC(a), *encodeJsonRPC(b)) << plain;
    std::string compact;
    ASSERT_TRUE(appendCompactJson(compact, a.result.text()).has_value()) << plain;
    EXPECT_EQ(compact, a.result.text()) << plain;
  }

  // A long text with one character that is not base64 is still an image,
  // its data written with the escapes it needs.
  for (size_t at : {3, 16, 300, 999}) {
    std::string b64 = longB64;
    b64.replace(at, 1, "\\u003c");
    const jsonRPCResponse r =
        shellToolsCallToMCP(okWith(R"({"_image_base64":")" + b64 + R"("})"), id);
    EXPECT_NE(r.result.text().find(R"("type":"image")"), std::string::npos) << at;
    EXPECT_NE(r.result.text().find(longB64.substr(0, at) + "\\u003c"), std::string::npos) << at;
  }

  // Not an image: a later member replaces the image, or the text is no JSON.
  const std::vector<std::string> text = {
      R"({"_image_base64":"QQ==","_image_base64":5})",
      R"({"_image_base64":"QQ==",})",
      R"({"_image_base64":"QQ=="} x)",
      R"({"_image_base64":"QQ==","a":[}")",
  };
  // A later duplicate holding a number, a trailing comma, trailing text and a broken array all
  // fall back to text, and each response must still encode.
  for (const std::string& t : text) {
    const jsonRPCResponse r = shellToolsCallToMCP(okWith(t), id);
    EXPECT_EQ(r.result.text().find(R"("type":"image")"), std::string::npos) << t;
    ASSERT_TRUE(encodeJsonRPC(r).has_value()) << t;
  }
}

// Every dot becomes an underscore, leading and trailing ones included; existing underscores and
// the empty name pass through unchanged.
TEST(ShellEnvelope, McpToolNamesHaveUnderscoresForDots) {
  const std::pair<std::string, std::string> cases[] = {
      {"desktop.screenshot", "desktop_screenshot"}, {"a.b.c", "a_b_c"}, {".lead.", "_lead_"},
      {"desktop_screenshot", "desktop_screenshot"}, {"plain", "plain"}, {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(mcpToolName(name), want) << name;
}

}  // namespace
}  // namespace quillor
