/*
 * Splits JSON texts that parseJson has accepted into the raw text of their members and elements,
 * compacts raw values for output, builds JSON-RPC records by string concatenation and writes each
 * as one line. rawObjectMembers and rawArrayElements parse first, then let the small scanners find
 * token boundaries in the same text. collectNumberTexts walks a DOM and its source text side by
 * side. encodeJsonRPC sends each raw member through appendRawMember, appendCompactJson and
 * appendStringToken, keeping only the first failure in a Status. JsonLineWriter hands each line
 * either to a sink or to writev.
 */
#include "base/json_line_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "base/json.h"
#include "base/text_format.h"

namespace quillor {

namespace json = boost::json;

namespace {

// The scanners below walk text that parseJson has already accepted, so they
// only need to find token boundaries; every index is still bounds-checked.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// `s[i]` is the opening quote; returns the index after the closing one. A
// quote ends the string when an even number of backslashes comes before it.
size_t skipString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) break;
    const size_t j = size_t(static_cast<const char*>(q) - s.data());
    // Counts the backslashes just before the quote, never looking before the string's first
    // character: in `"a\\"` the quote follows two and ends the string, while in `"a\"` it follows
    // one and is escaped.
    size_t k = j;
    while (k > i && s[k - 1] == '\\') --k;
    if ((j - k) % 2 == 0) return j + 1;
    i = j + 1;
  }
  // A string with no closing quote runs to the end of the text.
  return s.size();
}

// Returns the index after the value that starts at `s[i]`.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  const char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    // Depth counts brackets of either kind, which is enough for checked text. Strings are skipped
    // whole so brackets inside them are not counted. The opener at `i` raises depth to 1 on the
    // first pass.
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// The texts of the elements of the array whose text is `text` (checked JSON).
std::vector<std::string_view> scanRawArrayElements(std::string_view text) {
  std::vector<std::string_view> items;
  size_t i = skipSpace(text, 0);
  // Anything that is not an array, null included, yields no elements.
  if (i >= text.size() || text[i] != '[') return items;
  ++i;
  while (true) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] == ']') break;
    const size_t end = skipValue(text, i);
    items.push_back(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return items;
}

std::string_view trimJsonSpace(std::string_view s) {
  size_t b = skipSpace(s, 0);
  size_t e = s.size();
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Status notA(const json::value& v, std::string_view type) {
  // Passes an empty field path, for a value that is not the member of any record.
  return JsonDecoder::typeError(v, "", type);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A–Z are folded; all other bytes, UTF-8 included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t r) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

// Bytes of a string token that end a run copied as it is: the backslash,
// every byte >= 0x80 (checked as UTF-8) and, when HTML-safe, < > &.
struct TokenStops {
  bool stop[256] = {};
  constexpr explicit TokenStops(bool htmlSafe) {
    for (int c = 0; c < 256; ++c) {
      // Both tables are built at compile time, one for each htmlSafe setting, so the inner scan is
      // a single lookup per byte.
      stop[c] = c == '\\' || c >= 0x80 || (htmlSafe && (c == '<' || c == '>' || c == '&'));
    }
  }
};
constexpr TokenStops kTokenStopsHtml(true);
constexpr TokenStops kTokenStopsPlain(false);

// Copies the string token `tok` (quotes included), escaping what the output
// rules ask for and replacing invalid UTF-8.
void appendStringToken(std::string& out, std::string_view tok, bool htmlSafe) {
  const bool* stop = htmlSafe ? kTokenStopsHtml.stop : kTokenStopsPlain.stop;
  const auto* p = reinterpret_cast<const unsigned char*>(tok.data());
  const size_t n = tok.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (true) {
    while (i < n && !stop[p[i]]) ++i;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c == '\\') {  // an escape stays as written
      i = std::min(i + 2, n);
      continue;
    }
    // Only < > & can reach here, since the backslash was handled above.
    if (c < 0x80) {  // < > & when HTML-safe
      out.append(tok.data() + run, i - run);
      appendUnicodeEscape(out, c);
      run = ++i;
      continue;
    }
    const DecodedRune d = decodeRune(tok, i);
    if (d.rune == 0xFFFD && d.width == 1) {
      out.append(tok.data() + run, i - run);
      out.append("\\ufffd");
      run = i + 1;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(tok.data() + run, i - run);
      appendUnicodeEscape(out, d.rune);
      run = i + d.width;
    }
    // Valid runes other than U+2028 and U+2029 stay in the pending run and are copied later in one
    // piece.
    i += d.width;
  }
  out.append(tok.data() + run, n - run);
}

void appendRawMember(std::string& out, std::string_view name, const RawJson& v, Status& st) {
  // The leading comma means a member must already have been written, which is why encodeJsonRPC
  // always writes jsonrpc first.
  out.push_back(',');
  appendJsonString(out, name);
  out.push_back(':');
  if (v.isEncoded()) {  // already compact and HTML-safe
    out.append(v.text());
    return;
  }
  // Writing goes on after a failure; only the first error is kept, and the caller discards `out`.
  if (Status s = appendCompactJson(out, v.text()); !s && st) st = std::move(s);
}

}  // namespace

// ---- RawJson ---------------------------------------------------------------------

RawJson RawJson::of(const json::value& v) { return RawJson(toJson(v)); }

Result<json::value> RawJson::parse() const { return parseJson(text_); }

Result<RawMembers> rawObjectMembers(std::string_view text) {
  // Checks the text once, then scans that same checked text.
  auto v = parseJson(text);
  if (!v) return std::unexpected(v.error());
  return rawObjectMembers(text, *v);
}

Result<RawMembers> rawObjectMembers(std::string_view text, const json::value& parsed) {
  if (parsed.is_null()) return RawMembers{};
  if (!parsed.is_object()) return std::unexpected(notA(parsed, "object").error());

  RawMembers members;
  // The scan yields one entry for each occurrence, repeated keys included, so the result can be
  // longer than the DOM object, which keeps one value per key.
  members.reserve(parsed.get_object().size());
  for (RawMemberSpan& m : scanRawObjectMembers(text)) {
    members.push_back(RawMember{std::move(m.key), RawJson(std::string(text.substr(
                                                      m.valueBegin, m.valueEnd - m.valueBegin)))});
  }
  return members;
}

std::vector<RawMemberSpan> scanRawObjectMembers(std::string_view text) {
  std::vector<RawMemberSpan> members;
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return members;
  ++i;
  while (true) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') break;  // '}'
    const size_t keyEnd = skipString(text, i);
    auto key = parseJson(text.substr(i, keyEnd - i));
    // The +1 steps over the colon without checking it, relying on the text being valid.
    i = skipSpace(text, keyEnd) + 1;  // past ':'
    i = skipSpace(text, i);
    // Keeps the value's start inside the text when the text ends early.
    const size_t valueBegin = std::min(i, text.size());
    const size_t valueEnd = skipValue(text, valueBegin);
    RawMemberSpan m;
    if (key && key->is_string()) m.key = std::string(key->get_string());
    m.valueBegin = valueBegin;
    m.valueEnd = valueEnd;
    members.push_back(std::move(m));
    i = skipSpace(text, valueEnd);
    if (i >= text.size() || text[i] != ',') break;
    ++i;
  }
  return members;
}

Result<std::vector<RawJson>> rawArrayElements(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::vector<RawJson>{};
  if (!v->is_array()) return std::unexpected(notA(*v, "array").error());

  std::vector<RawJson> items;
  items.reserve(v->get_array().size());
  for (std::string_view item : scanRawArrayElements(text)) items.emplace_back(std::string(item));
  return items;
}

void collectNumberTexts(const json::value& v, std::string_view text, JsonNumberTexts& out) {
  text = trimJsonSpace(text);
  switch (v.kind()) {
    case json::kind::double_: {
      const double stored = v.get_double();
      double d = 0;
      // Records the text only when it reads, bit for bit, as the stored double and differs from
      // what the writer would give. "7.0" reads as 7, which formatJsonNumber writes as "7", so it
      // is noted; "1.5" is not. memcmp tells -0.0 from 0.0.
      const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
      // Only a text that reads as this very value stands for it.
      if (r.ec == std::errc() && r.ptr == text.data() + text.size() &&
          std::memcmp(&d, &stored, sizeof d) == 0 && text != formatJsonNumber(d)) {
        // A value reached again, through a repeated key, takes the later text.
        out.insert_or_assign(&v, std::string(text));
      }
      break;
    }
    case json::kind::object: {
      const json::object& obj = v.get_object();
      // A repeated key's value is its last occurrence's.
      for (const RawMemberSpan& m : scanRawObjectMembers(text)) {
        // Each occurrence of a repeated key is tried, but only a text that reads as the DOM's last
        // value passes the check above.
        if (const json::value* member = obj.if_contains(m.key)) {
          collectNumberTexts(*member, text.substr(m.valueBegin, m.valueEnd - m.valueBegin), out);
        }
      }
      break;
    }
    case json::kind::array: {
      const json::array& arr = v.get_array();
      const std::vector<std::string_view> items = scanRawArrayElements(text);
      // Both bounds are checked, so a DOM changed after parsing never indexes past either list.
      for (size_t i = 0; i < items.size() && i < arr.size(); ++i) {
        collectNumberTexts(arr[i], items[i], out);
      }
      break;
    }
    default:
      break;
  }
}

RawJson takeRawMember(RawMembers& members, std::string_view key) {
  // Searching from the back makes the last matching member win, whether it matched exactly or only
  // apart from case.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key || equalsIgnoringAsciiCase(it->key, key)) return std::move(it->value);
  }
  return RawJson();
}

RawJson rawMember(const RawMembers& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key || equalsIgnoringAsciiCase(it->key, key)) return it->value;
  }
  return RawJson();
}

Status appendCompactJson(std::string& out, std::string_view raw, bool htmlSafe) {
  // Passed-on values keep numbers a double cannot hold as they were written.
  if (auto v = parseJson(raw, {.allowHugeNumbers = true}); !v) return std::unexpected(v.error());
  std::string repaired;
  if (raw.find("\\u") != std::string_view::npos) {
    // `repaired` owns the new text for as long as `raw` refers to it.
    repaired = loneSurrogatesReplaced(raw);
    raw = repaired;
  }
  const std::string_view s = trimJsonSpace(raw);
  std::string& buf = out;  // the text is JSON, so nothing below fails
  buf.reserve(buf.size() + s.size());
  size_t i = 0;
  // Drops whitespace between tokens and copies other bytes one at a time: `{ "a" : [1, 2] }`
  // becomes `{"a":[1,2]}`.
  while (i < s.size()) {
    const char c = s[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '"') {
      const size_t end = skipString(s, i);
      appendStringToken(buf, s.substr(i, end - i), htmlSafe);
      i = end;
    } else {
      buf.push_back(c);
      ++i;
    }
  }
  return {};
}

// ---- JSON-RPC records ----------------------------------------------------------

Result<std::string> encodeJsonRPC(const jsonRPCResponse& r) {
  Status st;
  std::string out = "{\"jsonrpc\":";
  appendJsonString(out, r.jsonrpc);
  if (!r.result.empty()) appendRawMember(out, "result", r.result, st);
  if (r.error) {
    out.append(",\"error\":{\"code\":");
    // The code is written as a plain decimal integer.
    out.append(std::to_string(r.error->code));
    out.append(",\"message\":");
    appendJsonString(out, r.error->message);
    if (!r.error->data.empty()) appendRawMember(out, "data", r.error->data, st);
    out.push_back('}');
  }
  // An absent id is written as null, so id is always present.
  appendRawMember(out, "id", r.id.empty() ? RawJson::null() : r.id, st);
  out.push_back('}');
  // On failure the partly built text is dropped.
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::string> encodeJsonRPC(const jsonRPCNotification& n) {
  Status st;
  std::string out = "{\"jsonrpc\":";
  appendJsonString(out, n.jsonrpc);
  out.append(",\"method\":");
  appendJsonString(out, n.method);
  if (!n.params.empty()) appendRawMember(out, "params", n.params, st);
  out.push_back('}');
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- Line writer ---------------------------------------------------------------

void JsonLineWriter::setFd(int fd) {
  fd_ = fd;
  // Clearing the sink makes the new descriptor take effect.
  sink_ = nullptr;
}

void JsonLineWriter::setSink(Sink sink) { sink_ = std::move(sink); }

Status JsonLineWriter::writeLine(std::string_view json) {
  if (sink_) {
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json);
    line.push_back('\n');
    // The sink always receives a copy of the line with its line feed added.
    sink_(line);
    return {};
  }
  // The text and its line feed go out in one call without being copied
  // into one buffer first.
  static const char kNewline = '\n';
  const size_t total = json.size() + 1;
  size_t done = 0;
  while (done < total) {
    iovec iov[2];
    int count = 0;
    if (done < json.size()) {
      // After a partial write, only the part of `json` not yet written is sent again. With 10
      // bytes of json, a writev returning 6 leaves bytes 6–9 plus the line feed; a second
      // returning 4 leaves only the line feed.
      iov[count++] = {const_cast<char*>(json.data()) + done, json.size() - done};
    }
    iov[count++] = {const_cast<char*>(&kNewline), 1};
    const ssize_t n = ::writev(fd_, iov, count);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // Bytes already written stay written; the message carries the errno text.
    return failf("write: {}", std::generic_category().message(errno));
  }
  return {};
}

}  // namespace quillor
