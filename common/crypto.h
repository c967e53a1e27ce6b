// Small crypto and encoding helpers both programs use: base64 in its three
// forms, HMAC-SHA256, HKDF-SHA256 and a constant-time comparison. Pure
// functions over OpenSSL; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillor {

enum class Base64 {
  Std,     // standard alphabet, with "=" padding
  RawStd,  // standard alphabet, no padding
  Url,     // URL-safe alphabet, with "=" padding
  RawUrl,  // URL-safe alphabet, no padding
};

std::string base64Encode(std::string_view data, Base64 form = Base64::Std);
/// Strict decoding: the alphabet and the padding rule of `form`; any other
/// byte, a wrong length or non-zero trailing bits give none.
std::optional<std::string> base64Decode(std::string_view text, Base64 form = Base64::Std);

/// HMAC-SHA256 of `message` under `key`: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view message);
/// HKDF-SHA256 (extract and expand) of `length` bytes; none on failure.
std::optional<std::string> hkdfSha256(std::string_view secret, std::string_view salt,
                                      std::string_view info, size_t length);

/// Compares two texts in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quillor
