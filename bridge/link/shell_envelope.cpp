#include "bridge/link/shell_envelope.h"

#include <map>
#include <utility>

#include "bridge/base/json.h"
#include "bridge/base/log.h"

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
  r.result = rawMember(*members, "result");
  if (r.error) {
    auto errMembers = rawObjectMembers(rawMember(*members, "error").text());
    if (errMembers) {
      r.error->details = rawMember(*errMembers, "details");
      r.error->remediation = rawMember(*errMembers, "remediation");
    }
  }
  return r;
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
    if (auto members = rawObjectMembers(resp.result.text()); members) {
      // Later duplicates win, and the rest is written in key order, as a
      // decoded map would be.
      std::map<std::string, RawJson> fields;
      for (auto& m : *members) fields[m.key] = std::move(m.value);
      std::string b64, mime;
      if (auto it = fields.find("_image_base64"); it != fields.end()) {
        if (auto v = it->second.parse(); v && v->is_string()) b64 = v->get_string();
      }
      if (!b64.empty()) {
        if (auto it = fields.find("_image_mime"); it != fields.end()) {
          if (auto v = it->second.parse(); v && v->is_string()) mime = v->get_string();
        }
        if (mime.empty()) mime = "image/png";
        fields.erase("_image_base64");
        fields.erase("_image_mime");
        std::string rest = "{";
        for (const auto& [key, value] : fields) {
          if (rest.size() > 1) rest.push_back(',');
          appendJsonString(rest, key, /*htmlSafe=*/false);
          rest.push_back(':');
          (void)appendCompactJson(rest, value.text(), /*htmlSafe=*/false);
        }
        rest.push_back('}');

        QLOG("[link] Returning image content block ({} bytes base64, mime={})", b64.size(), mime);
        json::object image;
        image["type"] = "image";
        image["data"] = std::move(b64);
        image["mimeType"] = mime;
        json::object text;
        text["type"] = "text";
        text["text"] = std::move(rest);
        json::object result;
        result["content"] = json::array{std::move(image), std::move(text)};
        out.result = RawJson::of(result);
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
