// JSON: our writer over boost::json::value, a parser that never throws, and
// strict typed decoding of records.
//
// Writing follows the bridge's output rules: members in insertion order
// (records are built in field order) unless keys are sorted, `<` `>` `&`
// escaped when HTML-safe, U+2028 and U+2029 always escaped, invalid UTF-8
// replaced by \ufffd instead of failing, numbers written plainly (1.5, 100,
// 1e+21, 1e-7). NaN and infinities have no JSON form and are written as null.
//
// Decoding is lenient about what a record does not know and strict about
// types: unknown members are ignored, an absent member or null leaves the
// target as it is (containers and optionals are cleared by null), a member
// of the wrong JSON type is an error naming the member ("json: cannot
// unmarshal number into field port of type string"), and a number with a
// fraction or an exponent is never an integer. Member names match exactly
// or, failing that, ignoring ASCII case.
//
// All functions are reentrant; a JsonDecoder is used by one thread.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillor {

/// Text that is not JSON (parseJson).
inline constexpr ErrorKind kJsonSyntax{"json syntax error"};
/// A member whose JSON type does not fit its target (decoding).
inline constexpr ErrorKind kJsonType{"json type error"};

/// The source texts of doubles, by the address of their value in a DOM: a
/// writer given them writes those numbers as they were read (see
/// collectNumberTexts in json_line_writer.h).
using JsonNumberTexts = std::unordered_map<const boost::json::value*, std::string>;

struct JsonOptions {
  /// Write the members of every object, nested ones included, in ascending
  /// byte order of their keys. Without it, insertion order is kept.
  bool sortKeys = false;
  /// Escape `<` `>` `&` as \u003c \u003e \u0026.
  bool htmlSafe = true;
  /// Indentation per nesting level (e.g. "  "); empty writes compact JSON.
  std::string_view indent;
  /// Doubles found here are written with this text instead of their own.
  const JsonNumberTexts* numberTexts = nullptr;
  /// Also escape, for a log, what isLogUnsafeRune names beyond what JSON
  /// escapes anyway: DEL, C1 and bidirectional controls (\u007f, \u0085,
  /// \u202e).
  bool logSafe = false;
};

/// `v` as JSON text.
std::string toJson(const boost::json::value& v, const JsonOptions& opts = {});
/// Appends `v` as JSON text to `out`.
void appendJson(std::string& out, const boost::json::value& v, const JsonOptions& opts = {});
/// Appends `s` as a quoted, escaped JSON string (`logSafe` as in JsonOptions).
void appendJsonString(std::string& out, std::string_view s, bool htmlSafe = true,
                      bool logSafe = false);
/// A double the way JSON output writes it: shortest text that reads back as
/// the same value, exponent form only below 1e-6 or from 1e21 on; "null" for
/// NaN and infinities. A double that holds an integer is written without a
/// fraction (1.0 as 1), so it may read back as an integer of the same value;
/// -0.0 is written "-0.0" so that it reads back as itself.
std::string formatJsonNumber(double d);

/// Writes a record's JSON straight from its fields, in the layout appendJson
/// gives the same values as a DOM: members in the order written, strings
/// HTML-safe, `indent` per level (compact when empty). A record that holds a
/// text of many megabytes is then written once, with no DOM copy of it.
///
///   JsonRecordWriter w(out, "  ");
///   w.open('{').str("id", id).num("n", n).key("items").open('[');
///   for (const Item& i : items) w.open('{').str("name", i.name).close();
///   w.close().close();
///
/// Appends to `out`, which must outlive the writer.
class JsonRecordWriter {
 public:
  explicit JsonRecordWriter(std::string& out, std::string_view indent = {})
      : out_(out), indent_(indent) {}

  /// Opens an object ('{') or an array ('['): the document, the value of
  /// the member just started with key(), or the next element of the open
  /// array.
  JsonRecordWriter& open(char bracket);
  /// Closes the innermost open object or array.
  JsonRecordWriter& close();
  /// Starts member `k` of the open object; its value comes next.
  JsonRecordWriter& key(std::string_view k);
  JsonRecordWriter& str(std::string_view key, std::string_view value);
  /// str(), unless `value` is empty.
  JsonRecordWriter& strOmitEmpty(std::string_view key, std::string_view value);
  JsonRecordWriter& num(std::string_view key, std::int64_t value);
  JsonRecordWriter& boolean(std::string_view key, bool value);
  /// Member `key` with `json`, one JSON text, written as it is (so laid out
  /// by its writer: compact, for a compact record).
  JsonRecordWriter& raw(std::string_view key, std::string_view json);

 private:
  struct Level {
    char close;
    bool empty;
  };
  void newline(std::size_t depth);

  std::string& out_;
  const std::string_view indent_;
  std::vector<Level> levels_;
};

/// Reorders the members of `obj` (this level only) by ascending byte order
/// of their keys: for objects built from maps inside records.
void sortKeys(boost::json::object& obj);
/// Reorders the members of every object inside `v`, at any depth.
void sortKeysDeep(boost::json::value& v);

/// Deepest nesting of arrays and objects that parseJson accepts. Code that
/// walks values recurses once per level, so the bound keeps untrusted input
/// from exhausting a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 1000;

/// The JSON kind of `v` as error messages name it: "null", "bool", "number",
/// "string", "array" or "object".
std::string_view jsonKindName(const boost::json::value& v);

/// The string members of a parsed top-level object that parseJson left in
/// its input instead of copying them into the DOM (see
/// JsonParseOptions::leftInText): each member's key and where its value's
/// characters lie. Valid while the input text is.
struct JsonTextStrings {
  struct Member {
    std::string key;
    std::string_view value;
  };
  std::vector<Member> members;

  /// The value left in the text for member `key` (its exact key); none when
  /// that member's value is in the DOM.
  std::optional<std::string_view> find(std::string_view key) const;
};

struct JsonParseOptions {
  /// Numbers beyond the range of a double read as infinities instead of
  /// failing: for texts whose members are mostly passed on as they are.
  bool allowHugeNumbers = false;
  /// Builds the top level only: arrays and objects inside it are checked as
  /// usual but read as empty ones of their kind. For a text of which only a
  /// few top-level members are read, the others passed on as raw text.
  bool topLevelOnly = false;
  /// When set, the string members of the top-level object of at least
  /// `leaveInTextFrom` bytes whose characters stand in the text as they are
  /// (no escapes, valid UTF-8) are not copied: the DOM holds "" for each and
  /// `leftInText` notes where it lies, for a JsonDecoder given it. A large
  /// text (a photo as base64) is then held once, not twice.
  JsonTextStrings* leftInText = nullptr;
  std::size_t leaveInTextFrom = 4096;
};

/// Parses one JSON text. Whitespace may surround it; anything else after it
/// is an error. Nesting is limited to kMaxJsonDepth levels. Bytes of invalid
/// UTF-8 inside strings and keys and escapes of lone UTF-16 surrogates are
/// read as U+FFFD. A key that repeats keeps its last value at the place of
/// its last occurrence, so members stay in text order and the last one wins.
/// Doubles are read correctly rounded; a number beyond the range of a double
/// anywhere in the text (a repeated key's dropped value too) fails unless
/// allowed. Errors are of kind kJsonSyntax; nothing throws except on memory
/// exhaustion.
Result<boost::json::value> parseJson(std::string_view text);
Result<boost::json::value> parseJson(std::string_view text, const JsonParseOptions& options);

/// `text` with every escape of a lone UTF-16 surrogate replaced by \ufffd.
std::string loneSurrogatesReplaced(std::string_view text);

// ---- Typed decoding --------------------------------------------------------------

/// Decodes one JSON value into a target. `field` is the member's path for
/// error messages. Supported targets: std::string, bool, std::int64_t, int,
/// double, std::vector<std::string>, std::map<std::string, std::string>,
/// boost::json::object, boost::json::value (raw, any type) and
/// std::optional of any of these.
Status decodeJson(const boost::json::value& v, std::string& out, std::string_view field);
Status decodeJson(const boost::json::value& v, bool& out, std::string_view field);
Status decodeJson(const boost::json::value& v, std::int64_t& out, std::string_view field);
Status decodeJson(const boost::json::value& v, int& out, std::string_view field);
Status decodeJson(const boost::json::value& v, double& out, std::string_view field);
Status decodeJson(const boost::json::value& v, std::vector<std::string>& out,
                  std::string_view field);
Status decodeJson(const boost::json::value& v, std::map<std::string, std::string>& out,
                  std::string_view field);
Status decodeJson(const boost::json::value& v, boost::json::object& out, std::string_view field);
Status decodeJson(const boost::json::value& v, boost::json::value& out, std::string_view field);

template <class T>
Status decodeJson(const boost::json::value& v, std::optional<T>& out, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return decodeJson(v, *out, field);
}

/// The members of `obj` that a field named `key` takes, in document order:
/// exact matches and matches that differ only in ASCII case.
std::vector<const boost::json::value*> findMembers(const boost::json::object& obj,
                                                   std::string_view key);

/// Decodes member `key` of `obj` into `out`; absent leaves `out` as it is.
template <class T>
Status getField(const boost::json::object& obj, std::string_view key, T& out) {
  Status st;
  for (const boost::json::value* m : findMembers(obj, key)) {
    Status s = decodeJson(*m, out, key);
    if (!s && st) st = std::move(s);
  }
  return st;
}

/// Decodes a record member by member and keeps the first error, so that a
/// record decoder reads as a list of its fields:
///
///   JsonDecoder d(value);
///   d.field("port", cfg.port).field("url", cfg.url)
///    .object("tls", [&](JsonDecoder& t) { t.field("ca", cfg.ca); });
///   if (!d.ok()) return fail(d.error());
///
/// Decoding goes on after an error, so that every field that can be read is
/// filled; only the first error, in the order the fields are decoded, is
/// kept.
class JsonDecoder {
 public:
  /// Decodes the members of `v`. Null decodes as an object without members;
  /// any other non-object is an error.
  explicit JsonDecoder(const boost::json::value& v, std::string path = {});
  explicit JsonDecoder(const boost::json::object& obj, std::string path = {});
  /// The same for a value that parseJson left string members of in its
  /// text: field() reads those from there. `inText` and the text must
  /// outlive the decoder.
  JsonDecoder(const boost::json::value& v, const JsonTextStrings& inText);
  // The decoded value must outlive the decoder.
  JsonDecoder(boost::json::value&&, std::string = {}) = delete;
  JsonDecoder(boost::json::object&&, std::string = {}) = delete;
  JsonDecoder(boost::json::value&&, const JsonTextStrings&) = delete;

  /// Member `key` into `out` (see decodeJson for the targets).
  template <class T>
  JsonDecoder& field(std::string_view key, T& out) {
    if (obj_ == nullptr) return *this;
    const std::string name = path(key);
    for (const boost::json::value* m : findMembers(*obj_, key)) {
      if (std::optional<std::string_view> s = leftInText(m)) {
        if constexpr (std::is_same_v<T, std::string>) {
          out.assign(*s);
        } else {
          note(decodeJson(boost::json::value(boost::json::string_view(s->data(), s->size())), out,
                          name));
        }
        continue;
      }
      note(decodeJson(*m, out, name));
    }
    return *this;
  }

  /// A nested record: `decode(JsonDecoder&)` is called with a decoder of the
  /// member when it is present and not null.
  template <class F>
  JsonDecoder& object(std::string_view key, F&& decode) {
    if (obj_ == nullptr) return *this;
    for (const boost::json::value* m : findMembers(*obj_, key)) {
      if (m->is_null()) continue;
      JsonDecoder sub(*m, path(key));
      if (sub.ok()) decode(sub);
      note(sub.status());
    }
    return *this;
  }

  /// An array of records: `out` is replaced by one element per array item,
  /// each default-constructed and then filled by `decode(JsonDecoder&, T&)`.
  /// Null clears `out`; a null item stays default.
  template <class T, class F>
  JsonDecoder& records(std::string_view key, std::vector<T>& out, F&& decode) {
    if (obj_ == nullptr) return *this;
    const std::string name = path(key);
    for (const boost::json::value* m : findMembers(*obj_, key)) {
      if (m->is_null()) {
        out.clear();
        continue;
      }
      if (!m->is_array()) {
        note(typeError(*m, name, "array"));
        continue;
      }
      std::vector<T> items;
      items.reserve(m->get_array().size());
      for (const boost::json::value& item : m->get_array()) {
        T& t = items.emplace_back();
        if (item.is_null()) continue;
        JsonDecoder sub(item, name);
        if (sub.ok()) decode(sub, t);
        note(sub.status());
      }
      out = std::move(items);
    }
    return *this;
  }

  /// True when a member named `key` is present (null included).
  bool has(std::string_view key) const;
  /// The decoded object; null when the value was null or not an object.
  const boost::json::object* get() const { return obj_; }

  bool ok() const { return status_.has_value(); }
  const Status& status() const { return status_; }
  /// The first error; only valid when !ok().
  const Error& error() const { return status_.error(); }

  /// The error for a value of the wrong JSON type, for custom targets.
  static Status typeError(const boost::json::value& v, std::string_view field,
                          std::string_view type);

 private:
  std::string path(std::string_view key) const;
  void note(Status s) {
    if (!s && status_) status_ = std::move(s);
  }
  /// The text of member value `m` when it was left in the text.
  std::optional<std::string_view> leftInText(const boost::json::value* m) const {
    for (const auto& [at, text] : inText_) {
      if (at == m) return text;
    }
    return std::nullopt;
  }

  const boost::json::object* obj_ = nullptr;
  std::string path_;
  Status status_;
  /// The members whose values were left in the text, by their value in the
  /// DOM.
  std::vector<std::pair<const boost::json::value*, std::string_view>> inText_;
};

}  // namespace quillor
