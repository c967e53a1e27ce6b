// Raw JSON values, the JSON-RPC records written to standard output, and the
// line writer that puts them there.
//
// A RawJson holds one JSON value as text: the exact text it arrived as (a
// sub-range of a received document) or the text it was built as. A value
// that is only passed through therefore keeps its form: numbers keep their
// literal text (7.0 stays 7.0, 7e0 stays 7e0) and large integers every digit.
// An empty RawJson means "absent"; the literal null is a present value.
// rawObjectMembers and rawArrayElements split a JSON text into the raw texts
// of its parts; appendCompactJson writes a raw value for output.
//
// jsonRPCResponse, jsonRPCError and jsonRPCNotification are the records of
// the MCP traffic on standard output; encodeJsonRPC turns one into compact
// JSON: members in record order, raw values compacted, `<` `>` `&` and
// U+2028/U+2029 inside strings escaped, invalid UTF-8 replaced by U+FFFD.
//
// JsonLineWriter writes one line (a JSON text and a line feed) per call to a
// file descriptor (standard output unless replaced) or to a sink that a test
// installs. It does no locking of its own: its owner serialises the calls
// (the bridge holds writeMu around each line) and replaces the destination
// only before any line is written.
//
// All free functions are pure and thread-safe.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillor {

// ---- Raw JSON values -------------------------------------------------------------

class RawJson {
 public:
  /// Absent.
  RawJson() = default;
  /// `text` must be one JSON text; it is checked when it is written.
  explicit RawJson(std::string text) : text_(std::move(text)) {}
  /// `v` written as compact JSON.
  static RawJson of(const boost::json::value& v);
  /// `text` exactly as appendJson writes a value (compact, HTML-safe, one
  /// JSON text of at most kMaxJsonDepth levels): the encoders copy it as it
  /// is instead of checking and compacting it again. For text this process
  /// wrote itself, never for received text.
  static RawJson encoded(std::string text) {
    RawJson r(std::move(text));
    r.encoded_ = true;
    return r;
  }
  /// The literal null.
  static RawJson null() { return RawJson("null"); }

  /// True when absent.
  bool empty() const { return text_.empty(); }
  /// True for the literal null.
  bool isNull() const { return text_ == "null"; }
  const std::string& text() const { return text_; }

  /// The value as a DOM. Absent fails as "unexpected end of JSON input".
  Result<boost::json::value> parse() const;

  /// True when made by encoded().
  bool isEncoded() const { return encoded_; }

  /// Gives up its text, leaving it absent: for a caller that reuses the
  /// text's memory.
  std::string release() && {
    encoded_ = false;
    return std::move(text_);
  }

  /// Compares the texts only.
  bool operator==(const RawJson& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  bool encoded_ = false;
};

/// One member of a JSON object: its decoded name and its value's raw text.
struct RawMember {
  std::string key;
  RawJson value;
};
using RawMembers = std::vector<RawMember>;

/// The members of the object in `text`, in document order (duplicates
/// included). Null counts as an object without members. Fails when `text`
/// is not JSON (kJsonSyntax) or not an object (kJsonType).
Result<RawMembers> rawObjectMembers(std::string_view text);
/// The same for a text already parsed: `parsed` must be parseJson(text).
Result<RawMembers> rawObjectMembers(std::string_view text, const boost::json::value& parsed);

/// The elements of the array in `text`, in order. Null counts as an empty
/// array. Fails when `text` is not JSON or not an array.
Result<std::vector<RawJson>> rawArrayElements(std::string_view text);

/// Where one member of an object's JSON text lies: its decoded name and the
/// offsets of its value's text.
struct RawMemberSpan {
  std::string key;
  std::size_t valueBegin = 0;
  std::size_t valueEnd = 0;
};

/// The members of the object in `text`, in document order, found without
/// checking that `text` is JSON: for text checked before or after. On text
/// that is not JSON the spans stay inside `text` but mean nothing. Empty
/// when `text` does not start with '{'.
std::vector<RawMemberSpan> scanRawObjectMembers(std::string_view text);

/// Notes in `out` the source text of each double in `v` whose text is not
/// the one the writer would give it, so that a value read from `text` and
/// written back keeps its numbers' text byte for byte. `v` is parseJson(text)
/// or a DOM made from it by changes: values whose text no longer reads as
/// them are skipped. Addresses are noted: call it after the last change.
void collectNumberTexts(const boost::json::value& v, std::string_view text, JsonNumberTexts& out);

/// As rawMember, but moves the value out of `members`.
RawJson takeRawMember(RawMembers& members, std::string_view key);

/// The value of member `key`: the last member whose name is `key` exactly or
/// apart from ASCII case (the rule the typed decoder follows); absent when
/// there is none.
RawJson rawMember(const RawMembers& members, std::string_view key);

/// Appends `raw` compactly: no whitespace between tokens, numbers and
/// literals as written, strings with their escapes as written except that
/// `<` `>` `&` become \u003c \u003e \u0026 when `htmlSafe`, U+2028 and U+2029
/// are always escaped and invalid UTF-8 becomes \ufffd. Fails (appending
/// nothing) when `raw` is not one JSON text.
Status appendCompactJson(std::string& out, std::string_view raw, bool htmlSafe = true);

// ---- JSON-RPC records ----------------------------------------------------------

/// The error member of a JSON-RPC reply.
struct jsonRPCError {
  int64_t code = 0;
  std::string message;
  /// Left out when absent.
  RawJson data;
};

/// One JSON-RPC reply.
struct jsonRPCResponse {
  std::string jsonrpc = "2.0";
  /// Left out when absent.
  RawJson result;
  /// Left out when none.
  std::optional<jsonRPCError> error;
  /// Always written; null when absent.
  RawJson id;
};

/// One JSON-RPC notification.
struct jsonRPCNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  /// Left out when absent.
  RawJson params;
};

/// The record as compact, HTML-safe JSON (no line feed). Fails when a raw
/// member is not JSON.
Result<std::string> encodeJsonRPC(const jsonRPCResponse& r);
Result<std::string> encodeJsonRPC(const jsonRPCNotification& n);

// ---- Line writer ---------------------------------------------------------------

class JsonLineWriter {
 public:
  /// Receives each whole line, line feed included, in place of the file
  /// descriptor.
  using Sink = std::function<void(std::string_view line)>;

  /// Writes to `fd` (not owned); standard output by default.
  explicit JsonLineWriter(int fd = 1) : fd_(fd) {}
  JsonLineWriter(const JsonLineWriter&) = delete;
  JsonLineWriter& operator=(const JsonLineWriter&) = delete;

  /// Sends lines to `fd` (not owned) and drops any sink.
  void setFd(int fd);
  /// Sends lines to `sink`; an empty sink goes back to the descriptor.
  void setSink(Sink sink);

  /// Writes `json` followed by one line feed, as one buffer: a single
  /// writev(2) unless the descriptor takes it in parts, in which case the
  /// rest follows at once (the caller's lock keeps other lines out).
  Status writeLine(std::string_view json);

 private:
  int fd_;
  Sink sink_;
};

}  // namespace quillor
