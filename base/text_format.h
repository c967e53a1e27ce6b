// Text formats shared by the whole bridge: quoting, the escaping of texts
// from outside in log lines, durations, RFC 3339 timestamps, local-time
// formatting, leading integers and UTF-8 helpers.
//
// All functions are pure (apart from reading the process's time zone for the
// local-time helpers) and thread-safe. None of them throws on malformed
// input: invalid UTF-8 is escaped or replaced, unparsable text yields an
// Error or an empty optional.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillor {

// ---- UTF-8 -----------------------------------------------------------------

/// One decoded code point and the number of bytes it took. An invalid or
/// truncated sequence decodes as {U+FFFD, 1}: exactly one byte is consumed,
/// so every byte that is not part of a well-formed sequence is seen once.
/// Surrogates (ED A0..BF ..) and overlong forms count as invalid.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
/// Decodes the code point at `s[pos]`; `pos` must be < s.size().
DecodedRune decodeRune(std::string_view s, std::size_t pos);

/// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past
/// U+10FFFF).
void appendUtf8(std::string& out, char32_t r);

/// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

/// `s` with every byte that is not part of a well-formed sequence replaced by
/// U+FFFD (one replacement per byte, as a JSON decoder does).
std::string replaceInvalidUtf8(std::string_view s);

/// The longest prefix of `s` of at most `maxBytes` bytes that does not end in
/// the middle of a well-formed UTF-8 sequence. Stray bytes that were already
/// invalid are kept as they are.
std::string truncateUtf8(std::string_view s, std::size_t maxBytes);

/// `s` when it has at most `maxBytes` bytes; otherwise truncateUtf8 of it
/// followed by "..." (for log lines and messages).
std::string excerpt(std::string_view s, std::size_t maxBytes);

// ---- Quoting -----------------------------------------------------------------

/// `s` in double quotes with backslash escapes, so that a log line or a
/// message shows any text unambiguously on one line:
/// \a \b \f \n \r \t \v \\ \" for those characters, \xNN for other control
/// bytes, DEL and bytes of invalid UTF-8, \uXXXX or \UXXXXXXXX for other
/// non-printable code points; printable Unicode (letters, marks, numbers,
/// punctuation, symbols and the ASCII space) is kept as it is.
std::string quote(std::string_view s);

/// True for the code points that `quote` keeps as they are.
bool isPrintableRune(char32_t r);

// ---- Log text ----------------------------------------------------------------

/// True for the characters that a log line never holds as they are, because
/// a reader may take them for the end of a line (ASCII controls, C1 controls
/// U+0080..U+009F such as NEL, the line and paragraph separators U+2028 and
/// U+2029), a terminal for the start of an escape sequence (ESC, CSI U+009B)
/// or a viewer as an order to turn the text around (the bidirectional
/// controls U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069); DEL too.
bool isLogUnsafeRune(char32_t r);

/// `text` fit to stand in one log line, the one escaping of every text from
/// outside (a path, a header, a peer's or a model's words, a file name, a
/// child's output): each character of isLogUnsafeRune and each byte of
/// invalid UTF-8 is written as `quote` writes it ("\n", "\x01", "\u0085",
/// "\u202e"; "\xc2" for a stray byte), whatever else the text holds. All
/// else stands as it is, `\` and `"` included, so that ordinary text reads
/// the same and logSafe of its own result changes nothing.
std::string logSafe(std::string_view text);

/// Appends logSafe(text) to `out`; with `keepLineFeeds`, line feeds are kept
/// as they are (for the logger's messages that span lines on purpose).
void appendLogSafe(std::string& out, std::string_view text, bool keepLineFeeds = false);

/// logSafe of the longest start of `text` whose escaped form takes at most
/// `maxBytes` bytes (never cut inside a character or an escape), followed by
/// "..." when `text` was cut.
std::string logSafeExcerpt(std::string_view text, std::size_t maxBytes);

// ---- Durations -----------------------------------------------------------------

/// A duration with unit letters and without leading zero units: "0s",
/// "850ms", "1.5µs", "4.5s", "1m20s", "5m0s", "1h0m0s", "-2s". Below one
/// second the largest unit that fits is used (ns, µs, ms) with a fraction.
std::string formatDuration(std::chrono::nanoseconds d);

/// `n` in decimal with its digits grouped by threes with commas: "12,345".
std::string groupDigits(std::uint64_t n);

// ---- Time stamps ---------------------------------------------------------------

/// UTC, RFC 3339 with up to nine fraction digits and trailing zeros dropped
/// (no point when the fraction is zero): "2026-12-14T15:07:24.123456789Z".
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);

/// UTC, RFC 3339 with whole seconds: "2026-12-14T15:07:24Z".
std::string formatRFC3339(std::chrono::system_clock::time_point t);

/// Local time, RFC 3339 with whole seconds and the local UTC offset
/// ("2026-12-14T16:07:24+01:00"; "Z" when the offset is zero).
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);

/// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". The fraction
/// needs at least one digit; digits past the ninth are dropped. Fails on any
/// other shape, on out-of-range fields (month 13, February 30, second 60)
/// and on times the system clock cannot hold.
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);

/// `t` in local time formatted with strftime(3) `format` (C locale names,
/// glibc flags such as "%-d" allowed): formatLocal(t, "%Y-%m-%d_%H-%M-%S").
std::string formatLocal(std::chrono::system_clock::time_point t, const char* format);

// ---- Numbers -------------------------------------------------------------------

/// Reads a decimal integer at the start of `s`: leading blanks (space, tab,
/// line breaks) are skipped, then an optional sign and one or more digits;
/// whatever follows the digits is ignored. Empty when there are no digits or
/// the value does not fit in a signed 64-bit integer.
std::optional<std::int64_t> parseLeadingInt(std::string_view s);

/// `s` without leading and trailing ASCII white space (" \t\r\n\v\f").
std::string_view trimSpace(std::string_view s);

/// `c` with A-Z turned into a-z; every other byte as it is.
inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with A-Z turned into a-z; every other byte as it is.
std::string asciiLower(std::string_view s);

/// True when `a` and `b` are equal but for the case of A-Z.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace quillor
