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

namespace quillor {

/// An Ed25519 or X25519 private key held by OpenSSL. Move-only; thread-safe
/// for concurrent const use.
class Curve25519Key {
 public:
  enum class Kind { Ed25519, X25519 };

  Curve25519Key() = default;
  Curve25519Key(Curve25519Key&& o) noexcept;
  Curve25519Key& operator=(Curve25519Key&& o) noexcept;
  Curve25519Key(const Curve25519Key&) = delete;
  Curve25519Key& operator=(const Curve25519Key&) = delete;
  ~Curve25519Key();

  /// A new random key.
  static Curve25519Key generate(Kind kind);
  /// The key from its 32 raw private bytes; none for any other length.
  static std::optional<Curve25519Key> fromRaw(Kind kind, std::string_view raw);

  explicit operator bool() const { return key_ != nullptr; }
  Kind kind() const { return kind_; }
  /// The 32 raw private bytes.
  std::string rawPrivate() const;
  /// The 32 raw public bytes.
  std::string rawPublic() const;

  /// Ed25519 only: the 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  /// X25519 only: the 32-byte agreement with a peer's raw public key; none
  /// when the key is malformed or the result is all zeros (a degenerate key).
  std::optional<std::string> agree(std::string_view peerPublicRaw) const;

 private:
  Curve25519Key(Kind kind, void* key) : kind_(kind), key_(key) {}
  Kind kind_ = Kind::Ed25519;
  void* key_ = nullptr;  // EVP_PKEY*
};

/// Checks the Ed25519 `signature` of `message` under a raw 32-byte public key.
bool ed25519Verify(std::string_view publicRaw, std::string_view message,
                   std::string_view signature);

}  // namespace quillor
