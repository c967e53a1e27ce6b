#include "base/json.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/text_format.h"

namespace quillor {
namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a run of bytes copied as they are: control characters,
// DEL (kept unless log-safe), the quote, the backslash, every byte >= 0x80
// (checked as UTF-8) and, when HTML-safe, < > &.
struct StopTable {
  bool stop[256] = {};
  constexpr explicit StopTable(bool htmlSafe) {
    for (int c = 0; c < 256; ++c) {
      stop[c] = c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c >= 0x80 ||
                (htmlSafe && (c == '<' || c == '>' || c == '&'));
    }
  }
};
constexpr StopTable kStopHtml(true);
constexpr StopTable kStopPlain(false);

// A generous guess of the written size, so that the output grows once.
std::size_t estimateSize(const json::value& v, std::size_t indent, std::size_t depth) {
  const std::size_t perItem = indent == 0 ? 1 : 2 + indent * (depth + 1);
  switch (v.kind()) {
    case json::kind::string:
      return v.get_string().size() + 2;
    case json::kind::object: {
      std::size_t n = 2;
      for (const auto& kv : v.get_object()) {
        n += kv.key().size() + 4 + perItem + estimateSize(kv.value(), indent, depth + 1);
      }
      return n + perItem;
    }
    case json::kind::array: {
      std::size_t n = 2;
      for (const auto& item : v.get_array()) n += perItem + estimateSize(item, indent, depth + 1);
      return n + perItem;
    }
    default:
      return 24;
  }
}

class Writer {
 public:
  Writer(std::string& out, const JsonOptions& opts) : out_(out), opts_(opts) {}

  void write(const json::value& v, std::size_t depth) {
    switch (v.kind()) {
      case json::kind::null:
        out_.append("null");
        break;
      case json::kind::bool_:
        out_.append(v.get_bool() ? "true" : "false");
        break;
      case json::kind::int64:
        appendInt(v.get_int64());
        break;
      case json::kind::uint64:
        appendInt(v.get_uint64());
        break;
      case json::kind::double_:
        if (opts_.numberTexts != nullptr) {
          if (auto it = opts_.numberTexts->find(&v); it != opts_.numberTexts->end()) {
            out_.append(it->second);
            break;
          }
        }
        out_.append(formatJsonNumber(v.get_double()));
        break;
      case json::kind::string:
        appendJsonString(out_, v.get_string(), opts_.htmlSafe, opts_.logSafe);
        break;
      case json::kind::array:
        writeArray(v.get_array(), depth);
        break;
      case json::kind::object:
        writeObject(v.get_object(), depth);
        break;
    }
  }

 private:
  template <class Int>
  void appendInt(Int i) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  void newline(std::size_t depth) {
    out_.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out_.append(opts_.indent);
  }

  void writeArray(const json::array& a, std::size_t depth) {
    if (a.empty()) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : a) {
      if (!first) out_.push_back(',');
      first = false;
      if (!opts_.indent.empty()) newline(depth + 1);
      write(item, depth + 1);
    }
    if (!opts_.indent.empty()) newline(depth);
    out_.push_back(']');
  }

  void writeMember(const json::key_value_pair& kv, bool first, std::size_t depth) {
    if (!first) out_.push_back(',');
    if (!opts_.indent.empty()) newline(depth + 1);
    appendJsonString(out_, kv.key(), opts_.htmlSafe, opts_.logSafe);
    out_.push_back(':');
    if (!opts_.indent.empty()) out_.push_back(' ');
    write(kv.value(), depth + 1);
  }

  void writeObject(const json::object& o, std::size_t depth) {
    if (o.empty()) {
      out_.append("{}");
      return;
    }
    out_.push_back('{');
    if (opts_.sortKeys) {
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      for (std::size_t i = 0; i < members.size(); ++i) writeMember(*members[i], i == 0, depth);
    } else {
      bool first = true;
      for (const auto& kv : o) {
        writeMember(kv, first, depth);
        first = false;
      }
    }
    if (!opts_.indent.empty()) newline(depth);
    out_.push_back('}');
  }

  std::string& out_;
  const JsonOptions& opts_;
};

}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool htmlSafe, bool logSafe) {
  const bool* stop = htmlSafe ? kStopHtml.stop : kStopPlain.stop;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0;;) {
    while (i < n && !stop[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const DecodedRune d = decodeRune(s, i);
      // Line and paragraph separators end a line in JavaScript source; for
      // a log, C1 and bidirectional controls are escaped too.
      if (d.width > 1 && d.rune != 0x2028 && d.rune != 0x2029 &&
          !(logSafe && isLogUnsafeRune(d.rune))) {
        i += d.width;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (d.width == 1) {  // a byte of invalid UTF-8
        out.append("\\ufffd");
      } else {
        out.append("\\u");
        for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(d.rune >> sh) & 0xF]);
      }
      run = i += d.width;
      continue;
    }
    if (c == 0x7F && !logSafe) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:  // other control characters and, when HTML-safe, < > &
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string formatJsonNumber(double d) {
  if (!std::isfinite(d)) return "null";
  // "-0" reads back as the integer 0, which loses the sign; with a fraction
  // it reads back as the double it was.
  if (d == 0 && std::signbit(d)) return "-0.0";
  // The shortest digits that read back as `d`, as d.ddddde[+-]xx.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr - buf);
  const std::size_t e = sci.find('e');
  const bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  const double a = std::fabs(d);
  std::string out = neg ? "-" : "";
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form without padding zeros in the exponent: 1e+21, 1.5e-7.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  // Plain form: the digits with the point moved, zeros padded.
  if (exp < 0) {
    out += "0.";
    out.append(std::size_t(-exp - 1), '0');
    out += digits;
  } else if (std::size_t(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(std::size_t(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, std::size_t(exp) + 1);
    out += '.';
    out.append(digits, std::size_t(exp) + 1);
  }
  return out;
}

void appendJson(std::string& out, const json::value& v, const JsonOptions& opts) {
  out.reserve(out.size() + estimateSize(v, opts.indent.size(), 0));
  Writer(out, opts).write(v, 0);
}

std::string toJson(const json::value& v, const JsonOptions& opts) {
  std::string out;
  appendJson(out, v, opts);
  return out;
}

JsonRecordWriter& JsonRecordWriter::open(char bracket) {
  if (!levels_.empty() && levels_.back().close == ']') {
    if (!levels_.back().empty) out_.push_back(',');
    levels_.back().empty = false;
    if (!indent_.empty()) newline(levels_.size());
  }
  out_.push_back(bracket);
  levels_.push_back({bracket == '[' ? ']' : '}', true});
  return *this;
}

JsonRecordWriter& JsonRecordWriter::close() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (!level.empty && !indent_.empty()) newline(levels_.size());
  out_.push_back(level.close);
  return *this;
}

JsonRecordWriter& JsonRecordWriter::key(std::string_view k) {
  if (!levels_.back().empty) out_.push_back(',');
  levels_.back().empty = false;
  if (!indent_.empty()) newline(levels_.size());
  appendJsonString(out_, k);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  return *this;
}

JsonRecordWriter& JsonRecordWriter::str(std::string_view key, std::string_view value) {
  this->key(key);
  appendJsonString(out_, value);
  return *this;
}

JsonRecordWriter& JsonRecordWriter::strOmitEmpty(std::string_view key, std::string_view value) {
  return value.empty() ? *this : str(key, value);
}

JsonRecordWriter& JsonRecordWriter::num(std::string_view key, std::int64_t value) {
  this->key(key);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

JsonRecordWriter& JsonRecordWriter::boolean(std::string_view key, bool value) {
  this->key(key);
  out_.append(value ? "true" : "false");
  return *this;
}

JsonRecordWriter& JsonRecordWriter::raw(std::string_view key, std::string_view json) {
  this->key(key);
  out_.append(json);
  return *this;
}

void JsonRecordWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  for (std::size_t i = 0; i < depth; ++i) out_.append(indent_);
}

void sortKeys(json::object& obj) {
  std::vector<json::key_value_pair*> members;
  members.reserve(obj.size());
  for (auto& kv : obj) members.push_back(&kv);
  if (std::is_sorted(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key() < b->key(); })) {
    return;
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->key() < b->key(); });
  json::object sorted(obj.storage());
  sorted.reserve(obj.size());
  for (auto* kv : members) sorted.emplace(kv->key(), std::move(kv->value()));
  obj = std::move(sorted);
}

void sortKeysDeep(json::value& v) {
  if (v.is_array()) {
    for (auto& item : v.get_array()) sortKeysDeep(item);
  } else if (v.is_object()) {
    json::object& obj = v.get_object();
    sortKeys(obj);
    for (auto& kv : obj) sortKeysDeep(kv.value());
  }
}

// ---- Parsing ------------------------------------------------------------------------

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at s[i] ('\\'), or -1 when there is
// none there.
int unicodeEscapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// True when `s` may hold a surrogate escape: "\u" followed by d8-df. Most
// text holds none, and then nothing is copied.
bool mayHoldSurrogateEscape(std::string_view s) {
  for (std::size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 2)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D')) {
      const int h = hexValue(s[i + 3]);
      if (h >= 8) return true;
    }
  }
  return false;
}

// A JSON text in which every escape of a lone UTF-16 surrogate reads \ufffd;
// pairs stay as they are.
std::string replaceLoneSurrogateEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    const int u = unicodeEscapeAt(s, i);
    if (u < 0xD800 || u > 0xDFFF) {  // another escape (or none): both bytes as they are
      i += 2;
      continue;
    }
    if (isHighSurrogate(u) && isLowSurrogate(unicodeEscapeAt(s, i + 6))) {
      i += 12;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append("\\ufffd");
    run = i += 6;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

// True when a key occurs twice among keys[0..n).
bool hasRepeatedKey(const std::string* keys, std::size_t n) {
  if (n < 2) return false;
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (keys[i] == keys[j]) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen.insert(keys[i]).second) return true;
  }
  return false;
}

// Builds the DOM from the parser's events. Unlike Boost's own builder, a
// repeated key keeps the position of its last occurrence with its value, so
// that the object's members follow the text and the last one wins whichever
// reader looks (the raw member helpers take the last match in the text).
// Doubles are read correctly rounded from their text, every number is
// checked against the range of a double (dropped duplicates included), and
// invalid UTF-8 in strings and keys becomes U+FFFD.
//
// With topLevelOnly, values nested inside the top-level array or object are
// checked (numbers against their range too) but not kept: each nested
// container reads as an empty one of its kind. With leaveInText, long string
// members of the top-level object that stand in `input` as they read are
// kept out of the DOM (an empty string in their place) and noted.
class DomBuilder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  DomBuilder(const JsonParseOptions& options, std::string_view input)
      : allowHugeNumbers_(options.allowHugeNumbers),
        topLevelOnly_(options.topLevelOnly),
        leaveInText_(options.leftInText != nullptr),
        leaveInTextFrom_(options.leaveInTextFrom),
        input_(input) {}

  bool outOfRange = false;

  json::value release() {
    json::value v = std::move(values_.back());
    values_.clear();
    return v;
  }
  /// The members left in the text, as the final top-level object has them.
  std::vector<JsonTextStrings::Member> takeLeftInText() { return std::move(leftInText_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (++depth_ == 1) topIsObject_ = true;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth_;
    return true;
  }

  bool on_object_end(std::size_t n, boost::system::error_code&) {
    if (endSkipped()) {
      if (depth_ == 1) values_.emplace_back(json::object());
      return true;
    }
    const std::size_t first = values_.size() - n;
    const std::size_t firstKey = keys_.size() - n;
    const std::string* keys = keys_.data() + firstKey;
    json::object obj;
    if (!hasRepeatedKey(keys, n)) {
      obj.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        obj.emplace(keys[i], std::move(values_[first + i]));
        if (depth_ == 0) keepLeftInText(first + i, keys[i]);
      }
    } else {
      // Each key at the place of its last occurrence, with that value.
      std::unordered_map<std::string_view, std::size_t> last;
      for (std::size_t i = 0; i < n; ++i) last[keys[i]] = i;
      obj.reserve(last.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (last[keys[i]] != i) continue;
        obj.emplace(keys[i], std::move(values_[first + i]));
        if (depth_ == 0) keepLeftInText(first + i, keys[i]);
      }
    }
    values_.resize(first);
    keys_.resize(firstKey);
    values_.emplace_back(std::move(obj));
    return true;
  }

  bool on_array_end(std::size_t n, boost::system::error_code&) {
    if (endSkipped()) {
      if (depth_ == 1) values_.emplace_back(json::array());
      return true;
    }
    json::array arr;
    arr.reserve(n);
    const std::size_t first = values_.size() - n;
    for (std::size_t i = first; i < values_.size(); ++i) arr.push_back(std::move(values_[i]));
    values_.resize(first);
    values_.emplace_back(std::move(arr));
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    if (skipping()) return true;
    text_.append(s.data(), s.size());
    if (!isValidUtf8(text_)) text_ = replaceInvalidUtf8(text_);
    keys_.push_back(std::move(text_));
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    if (skipping()) return true;
    std::string_view whole(s.data(), s.size());
    const bool inInput = text_.empty();
    if (!inInput) {
      text_.append(whole);
      whole = text_;
    }
    if (isValidUtf8(whole)) {
      if (inInput && mayLeaveInText(whole)) {
        pending_.push_back({values_.size(), whole});
        values_.emplace_back(json::string());
        return true;
      }
      values_.emplace_back(json::string_view(whole.data(), whole.size()));
    } else {
      const std::string fixed = replaceInvalidUtf8(whole);
      values_.emplace_back(json::string_view(fixed));
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    number_.clear();
    if (!skipping()) values_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    number_.clear();
    if (!skipping()) values_.emplace_back(u);
    return true;
  }
  bool on_double(double d, json::string_view s, boost::system::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    // Boost's own reading is not always correctly rounded; from_chars is.
    double exact = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (r.ec == std::errc()) d = exact;
    number_.clear();
    if (!std::isfinite(d) && !allowHugeNumbers_) {
      outOfRange = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    if (!skipping()) values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (!skipping()) values_.emplace_back(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (!skipping()) values_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  // A string value whose characters were left in the input: its slot in
  // values_ while its object is being read.
  struct Pending {
    std::size_t slot;
    std::string_view text;
  };

  // True while inside a container that is not kept.
  bool skipping() const { return topLevelOnly_ && depth_ > 1; }
  // Leaves the container that just ended; true when it was not kept.
  bool endSkipped() {
    const bool skipped = skipping();
    --depth_;
    return skipped;
  }
  // Whether a string value that arrived whole may stay in the input: a
  // member of the top-level object, long enough to be worth it, standing in
  // the input between its quotes (so with no escapes).
  bool mayLeaveInText(std::string_view s) const {
    if (!leaveInText_ || depth_ != 1 || !topIsObject_ || s.size() < leaveInTextFrom_) {
      return false;
    }
    const char* begin = input_.data();
    const char* end = begin + input_.size();
    return s.data() > begin && s.data() + s.size() < end && s.data()[-1] == '"' &&
           s.data()[s.size()] == '"';
  }
  // The value in `slot` became member `key` of the top-level object: note it
  // when its text was left in the input.
  void keepLeftInText(std::size_t slot, const std::string& key) {
    for (const Pending& p : pending_) {
      if (p.slot == slot) leftInText_.push_back({key, p.text});
    }
  }

  const bool allowHugeNumbers_;
  const bool topLevelOnly_;
  const bool leaveInText_;
  const std::size_t leaveInTextFrom_;
  const std::string_view input_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  std::vector<json::value> values_;
  std::vector<std::string> keys_;
  std::string text_;    // a string or key that arrives in parts
  std::string number_;  // a number that arrives in parts
  std::vector<Pending> pending_;
  std::vector<JsonTextStrings::Member> leftInText_;
};

std::string describeByte(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return "end of input";
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c >= 0x20 && c < 0x7F) return fmt::format("character '{}'", char(c));
  return fmt::format("byte 0x{:02x}", c);
}

}  // namespace

Result<json::value> parseJson(std::string_view text) { return parseJson(text, JsonParseOptions{}); }

Result<json::value> parseJson(std::string_view input, const JsonParseOptions& options) {
  // Boost refuses escapes of lone surrogates (JavaScript that cuts a string
  // inside an emoji writes them); they read as U+FFFD, as in other decoders.
  std::string repaired;
  std::string_view text = input;
  if (mayHoldSurrogateEscape(input)) {
    repaired = replaceLoneSurrogateEscapes(input);
    text = repaired;
  }
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;  // replaced by the builder, as a lenient decoder does
  // Strings are left only in the caller's own text, never in a repaired copy.
  JsonParseOptions own = options;
  if (!repaired.empty()) own.leftInText = nullptr;
  json::basic_parser<DomBuilder> p(opts, own, text);
  boost::system::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) {
    std::string msg;
    if (p.handler().outOfRange) {
      msg = "json: number out of range of float64";
    } else if (ec == json::error::incomplete || used >= text.size()) {
      msg = "unexpected end of JSON input";
    } else if (ec == json::error::extra_data) {
      msg = fmt::format("invalid {} after top-level value at offset {}", describeByte(text, used),
                        used);
    } else if (ec == json::error::too_deep) {
      msg = fmt::format("exceeded max depth at offset {}", used);
    } else {
      msg =
          fmt::format("invalid {} at offset {}: {}", describeByte(text, used), used, ec.message());
    }
    return std::unexpected(Error(std::move(msg), &kJsonSyntax));
  }
  if (options.leftInText != nullptr) options.leftInText->members = p.handler().takeLeftInText();
  return p.handler().release();
}

std::optional<std::string_view> JsonTextStrings::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

std::string loneSurrogatesReplaced(std::string_view text) {
  if (!mayHoldSurrogateEscape(text)) return std::string(text);
  return replaceLoneSurrogateEscapes(text);
}

std::string_view jsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// ---- Typed decoding -------------------------------------------------------------------

namespace {

Status typeMismatch(std::string_view what, std::string_view field, std::string_view type) {
  std::string msg =
      field.empty()
          ? fmt::format("json: cannot unmarshal {} into value of type {}", what, type)
          : fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type);
  return std::unexpected(Error(std::move(msg), &kJsonType));
}

// "number 8435.5": a number that does not fit an integer target, as written.
std::string numberText(const json::value& v) {
  if (v.is_uint64()) return fmt::format("number {}", v.get_uint64());
  if (v.is_int64()) return fmt::format("number {}", v.get_int64());
  std::string s = formatJsonNumber(v.get_double());
  // A double that holds an integer came from a literal with a fraction or
  // an exponent; show that it was not an integer literal.
  if (s.find_first_of(".e") == std::string::npos && s != "null") s += ".0";
  return "number " + s;
}

bool asciiIEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Status JsonDecoder::typeError(const json::value& v, std::string_view field, std::string_view type) {
  return typeMismatch(jsonKindName(v), field, type);
}

Status decodeJson(const json::value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return JsonDecoder::typeError(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status decodeJson(const json::value& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return JsonDecoder::typeError(v, field, "bool");
  out = v.get_bool();
  return {};
}

Status decodeJson(const json::value& v, std::int64_t& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = std::int64_t(v.get_uint64());
    return {};
  }
  if (v.is_number()) return typeMismatch(numberText(v), field, "int64");
  return JsonDecoder::typeError(v, field, "int64");
}

Status decodeJson(const json::value& v, int& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_int64() && v.get_int64() >= std::numeric_limits<int>::min() &&
      v.get_int64() <= std::numeric_limits<int>::max()) {
    out = int(v.get_int64());
    return {};
  }
  if (v.is_number()) return typeMismatch(numberText(v), field, "int32");
  return JsonDecoder::typeError(v, field, "int32");
}

Status decodeJson(const json::value& v, double& out, std::string_view field) {
  if (v.is_null()) return {};
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = double(v.get_int64());
  } else if (v.is_uint64()) {
    out = double(v.get_uint64());
  } else {
    return JsonDecoder::typeError(v, field, "float64");
  }
  return {};
}

Status decodeJson(const json::value& v, std::vector<std::string>& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return JsonDecoder::typeError(v, field, "[]string");
  Status st;
  std::vector<std::string> items;
  items.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    Status s = decodeJson(item, items.emplace_back(), field);
    if (!s && st) st = std::move(s);
  }
  out = std::move(items);
  return st;
}

Status decodeJson(const json::value& v, std::map<std::string, std::string>& out,
                  std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return JsonDecoder::typeError(v, field, "map[string]string");
  Status st;
  for (const auto& kv : v.get_object()) {
    std::string item;
    Status s = decodeJson(kv.value(), item, field);
    if (!s && st) st = std::move(s);
    out.insert_or_assign(std::string(kv.key()), std::move(item));
  }
  return st;
}

Status decodeJson(const json::value& v, json::object& out, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return JsonDecoder::typeError(v, field, "object");
  for (const auto& kv : v.get_object()) out.insert_or_assign(kv.key(), kv.value());
  return {};
}

Status decodeJson(const json::value& v, json::value& out, std::string_view) {
  out = v;
  return {};
}

std::vector<const json::value*> findMembers(const json::object& obj, std::string_view key) {
  std::vector<const json::value*> found;
  for (const auto& kv : obj) {
    if (kv.key() == key || asciiIEqual(kv.key(), key)) found.push_back(&kv.value());
  }
  return found;
}

JsonDecoder::JsonDecoder(const json::value& v, std::string path) : path_(std::move(path)) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    status_ = typeError(v, path_, "object");
  }
}

JsonDecoder::JsonDecoder(const json::object& obj, std::string path)
    : obj_(&obj), path_(std::move(path)) {}

JsonDecoder::JsonDecoder(const json::value& v, const JsonTextStrings& inText) : JsonDecoder(v) {
  if (obj_ == nullptr) return;
  for (const JsonTextStrings::Member& m : inText.members) {
    if (const json::value* at = obj_->if_contains(m.key)) inText_.emplace_back(at, m.value);
  }
}

bool JsonDecoder::has(std::string_view key) const {
  return obj_ != nullptr && !findMembers(*obj_, key).empty();
}

std::string JsonDecoder::path(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

}  // namespace quillor
