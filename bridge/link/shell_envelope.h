// The phone's request and reply envelopes, and their conversion into MCP.
//
// Every bridge subsystem speaks to the phone's /mcp/v1/ endpoints with a
// shellRequest {method, params, id} and reads a shellResponse
// {ok, result, error, id}. This file holds those records, the table that
// turns a phone error code into a JSON-RPC code, and the conversions of a
// phone reply into the members of a JSON-RPC reply (a jsonRPCResponse that
// the caller hands to writeResponse as it is).
//
// All functions are pure apart from logging, and thread-safe.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_line_writer.h"

namespace quillor {

/// One request to the phone.
struct shellRequest {
  /// A phone method ("tools/list") or a phone tool name ("control.ping").
  std::string method;
  /// Left out when empty.
  boost::json::object params;
  /// Left out when empty.
  std::string id;
};

/// The error of a phone reply.
struct shellError {
  std::string code;
  std::string message;
  /// Left out when absent.
  RawJson details;
  RawJson remediation;
};

/// One reply of the phone.
struct shellResponse {
  bool ok = false;
  /// Absent when the phone sent none; null is present.
  RawJson result;
  std::optional<shellError> error;
  std::string id;
};

/// The request as JSON text: members in record order, the params' members
/// (at every depth) in ascending key order, HTML-safe.
std::string encodeShellRequest(const shellRequest& r);

/// Decodes a phone reply body. Fails when the body is not JSON, not an
/// object, or a member has the wrong type.
Result<shellResponse> decodeShellResponse(std::string_view body);

/// The name MCP clients and models see for the phone's tool `name`: the
/// phone names tools with dots ("desktop.screenshot"), which MCP clients do
/// not accept, so its dots become underscores.
std::string mcpToolName(std::string_view name);

/// The JSON-RPC error code for phone error `code`: "invalid_args" -32602,
/// "not_supported" -32601, anything else -32603.
int64_t mapErrorCode(std::string_view code);

/// The body of a forwarded method: params that are an object are copied
/// (an empty one is left out); absent, null or any other kind give none.
Result<std::string> buildShellBody(std::string_view method, const RawJson& params,
                                   std::string_view id);

/// The id as the phone sees it: a string's value, a number's literal text as
/// written, empty for absent and null, else the raw JSON text.
std::string idToString(const RawJson& id);

/// The MCP tool result that reports a failure: {content: [{type: "text",
/// text: message}], isError: true}.
RawJson toolErrorResult(std::string_view message);

/// Generic conversion: `ok` gives the phone's result (or {}), an error gives
/// its mapped code, message and data {"quillor_code", "details",
/// "remediation"}, no error gives -32603 "unknown error".
jsonRPCResponse shellToJSONRPC(const shellResponse& resp, const RawJson& id);

/// Tool-result conversion: `ok` false gives the tool error result; a result
/// object with a non-empty "_image_base64" gives an image block and a text
/// block with the rest of the object; anything else one text block holding
/// the result's JSON text ("{}" when absent).
jsonRPCResponse shellToolsCallToMCP(const shellResponse& resp, const RawJson& id);

}  // namespace quillor
