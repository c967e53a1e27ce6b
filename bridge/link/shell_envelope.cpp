#include "bridge/link/shell_envelope.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace quillor {

namespace json = boost::json;

namespace {

struct ErrorCodeEntry {
  std::string_view phone;
  int64_t rpc;
};

constexpr ErrorCodeEntry kErrorCodes[] = {
    {"invalid_args", -32602},   {"not_supported", -32601}, {"permission_denied", -32603},
    {"lease_required", -32603}, {"rate_limited", -32603},  {"conflict", -32603},
    {"internal", -32603},
};

constexpr int64_t kInternalError = -32603;

constexpr std::string_view kImageKey = "_image_base64";

// 1 when `c` is a base64 character, else 0.
inline unsigned isBase64Byte(unsigned char c) {
  const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a');
  const unsigned char digit = static_cast<unsigned char>(c - '0');
  return unsigned(letter < 26) | unsigned(digit < 10) | unsigned(c == '+') | unsigned(c == '/') |
         unsigned(c == '=');
}

// Sixteen bytes at once: screenshots arrive as several MB of base64, and a
// byte-at-a-time check costs more than the rest of the conversion.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Lanes of the result are all ones where the byte is a base64 character.
inline Bytes16 base64Lanes(const unsigned char* p) {
  Bytes16 c;
  std::memcpy(&c, p, sizeof c);
  const Bytes16 letter = (c | 0x20) - 'a';
  const Bytes16 digit = c - '0';
  return reinterpret_cast<Bytes16>((letter < 26) | (digit < 10) | (c == '+') | (c == '/') |
                                   (c == '='));
}

// True when `s` holds only base64 characters, which a JSON string carries
// as they are and no output rule escapes.
bool isBase64Text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  constexpr std::size_t kBlock = 256;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Bytes16 all = base64Lanes(p + i);
    for (std::size_t j = 16; j < kBlock; j += 16) all &= base64Lanes(p + i + j);
    uint64_t halves[2];
    std::memcpy(halves, &all, sizeof halves);
    if ((halves[0] & halves[1]) != ~uint64_t{0}) return false;
  }
  for (; i < n; ++i) {
    if (isBase64Byte(p[i]) == 0) return false;
  }
  return true;
}

// The offsets in `text` of the characters of the last top-level member
// named "_image_base64" (between its quotes), when its value is a non-empty
// string of base64 characters only. `text` is not checked here.
std::optional<std::pair<std::size_t, std::size_t>> findImageBase64(std::string_view text) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  for (const RawMemberSpan& m : scanRawObjectMembers(text)) {
    if (m.key != kImageKey) continue;
    const std::string_view v = text.substr(m.valueBegin, m.valueEnd - m.valueBegin);
    if (v.size() > 2 && v.front() == '"' && v.back() == '"' &&
        isBase64Text(v.substr(1, v.size() - 2))) {
      found = std::pair(m.valueBegin + 1, m.valueEnd - 1);
    } else {
      found.reset();
    }
  }
  return found;
}

// The image result: an image block and a text block holding the rest of the
// object (`fields` without the image members), written as toJson would.
// `plainB64` says that `b64` is known to hold base64 characters only.
RawJson imageResult(std::string_view b64, bool plainB64,
                    const std::map<std::string, RawJson>& fields) {
  std::string mime;
  if (auto it = fields.find("_image_mime"); it != fields.end()) {
    if (auto v = it->second.parse(); v && v->is_string()) mime = v->get_string();
  }
  if (mime.empty()) mime = "image/png";
  std::string rest = "{";
  for (const auto& [key, value] : fields) {
    if (key == kImageKey || key == "_image_mime") continue;
    if (rest.size() > 1) rest.push_back(',');
    appendJsonString(rest, key, /*htmlSafe=*/false);
    rest.push_back(':');
    (void)appendCompactJson(rest, value.text(), /*htmlSafe=*/false);
  }
  rest.push_back('}');

  QLOG("[link] Returning image content block ({} bytes base64, mime={})", b64.size(), mime);
  // Base64 needs no escaping, so the data is copied once, as it is.
  std::string out;
  out.reserve(b64.size() + rest.size() + mime.size() + 96);
  out.append(R"({"content":[{"type":"image","data":)");
  if (plainB64) {
    out.push_back('"');
    out.append(b64);
    out.push_back('"');
  } else {
    appendJsonString(out, b64);
  }
  out.append(R"(,"mimeType":)");
  appendJsonString(out, mime);
  out.append(R"(},{"type":"text","text":)");
  appendJsonString(out, rest);
  out.append("}]}");
  return RawJson::encoded(std::move(out));
}

}  // namespace

std::string encodeShellRequest(const shellRequest& r) {
  json::object o;
  o["method"] = r.method;
  if (!r.params.empty()) {
    json::value params = r.params;
    sortKeysDeep(params);
    o["params"] = std::move(params);
  }
  if (!r.id.empty()) o["id"] = r.id;
  return toJson(o);
}

Result<shellResponse> decodeShellResponse(std::string_view body) {
  auto v = parseJson(body);
  if (!v) return std::unexpected(v.error());
  shellResponse r;
  JsonDecoder d(*v);
  d.field("ok", r.ok).field("id", r.id).object("error", [&](JsonDecoder& e) {
    shellError se;
    e.field("code", se.code).field("message", se.message);
    r.error = std::move(se);
  });
  if (!d.ok()) return std::unexpected(d.error());

  auto members = rawObjectMembers(body, *v);
  if (!members) return std::unexpected(members.error());
  r.result = takeRawMember(*members, "result");
  if (r.error) {
    auto errMembers = rawObjectMembers(rawMember(*members, "error").text());
    if (errMembers) {
      r.error->details = rawMember(*errMembers, "details");
      r.error->remediation = rawMember(*errMembers, "remediation");
    }
  }
  return r;
}

std::string mcpToolName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

int64_t mapErrorCode(std::string_view code) {
  for (const auto& e : kErrorCodes) {
    if (e.phone == code) return e.rpc;
  }
  return kInternalError;
}

Result<std::string> buildShellBody(std::string_view method, const RawJson& params,
                                   std::string_view id) {
  shellRequest req;
  req.method = std::string(method);
  req.id = std::string(id);
  if (!params.empty() && !params.isNull()) {
    if (auto v = params.parse(); v && v->is_object()) req.params = v->get_object();
  }
  return encodeShellRequest(req);
}

std::string idToString(const RawJson& id) {
  if (id.empty()) return "";
  auto v = id.parse();
  if (!v) return id.text();
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_null()) return "";
  return id.text();
}

RawJson toolErrorResult(std::string_view message) {
  json::object block;
  block["type"] = "text";
  block["text"] = message;
  json::object result;
  result["content"] = json::array{std::move(block)};
  result["isError"] = true;
  return RawJson::of(result);
}

jsonRPCResponse shellToJSONRPC(const shellResponse& resp, const RawJson& id) {
  jsonRPCResponse out;
  out.id = id;
  if (resp.ok) {
    out.result = resp.result.empty() ? RawJson("{}") : resp.result;
    return out;
  }
  if (!resp.error) {
    out.error = jsonRPCError{kInternalError, "unknown error", RawJson()};
    return out;
  }
  std::string data = "{\"quillor_code\":";
  appendJsonString(data, resp.error->code);
  if (!resp.error->details.empty()) {
    data.append(",\"details\":");
    data.append(resp.error->details.text());
  }
  if (!resp.error->remediation.empty()) {
    data.append(",\"remediation\":");
    data.append(resp.error->remediation.text());
  }
  data.push_back('}');
  out.error =
      jsonRPCError{mapErrorCode(resp.error->code), resp.error->message, RawJson(std::move(data))};
  return out;
}

jsonRPCResponse shellToolsCallToMCP(const shellResponse& resp, const RawJson& id) {
  jsonRPCResponse out;
  out.id = id;
  if (!resp.ok) {
    out.result = toolErrorResult(resp.error ? std::string_view(resp.error->message)
                                            : std::string_view("unknown error"));
    return out;
  }

  if (!resp.result.empty()) {
    const std::string& text = resp.result.text();
    // The usual image result: check and split the object without its large
    // base64 text, which is then copied only into the reply. Taking the
    // characters out of a string of base64 characters changes neither
    // whether the text is JSON nor its other members.
    if (auto span = findImageBase64(text)) {
      std::string reduced;
      reduced.reserve(text.size() - (span->second - span->first));
      reduced.append(text, 0, span->first);
      reduced.append(text, span->second);
      if (auto members = rawObjectMembers(reduced); members) {
        // Later duplicates win, and the rest is written in key order, as a
        // decoded map would be.
        std::map<std::string, RawJson> fields;
        for (auto& m : *members) fields[m.key] = std::move(m.value);
        const std::string_view b64 =
            std::string_view(text).substr(span->first, span->second - span->first);
        out.result = imageResult(b64, /*plainB64=*/true, fields);
        return out;
      }
    }
    if (auto members = rawObjectMembers(text); members) {
      std::map<std::string, RawJson> fields;
      for (auto& m : *members) fields[m.key] = std::move(m.value);
      std::string b64;
      if (auto it = fields.find(std::string(kImageKey)); it != fields.end()) {
        if (auto v = it->second.parse(); v && v->is_string()) b64 = v->get_string();
      }
      if (!b64.empty()) {
        out.result = imageResult(b64, /*plainB64=*/false, fields);
        return out;
      }
    }
  }

  json::object text;
  text["type"] = "text";
  text["text"] = resp.result.empty() ? std::string("{}") : resp.result.text();
  json::object result;
  result["content"] = json::array{std::move(text)};
  out.result = RawJson::of(result);
  return out;
}

}  // namespace quillor
