/*
 * Provides base64 in padded or unpadded forms with the standard or URL alphabet, HMAC-SHA256,
 * HKDF-SHA256, a string comparison whose time does not depend on content, and Curve25519 keys over
 * OpenSSL for Ed25519 signing and verification and X25519 key agreement. The functions take and
 * return raw bytes in std::string or string_view. They report failure by an empty string, nullopt
 * or false. Curve25519Key owns one OpenSSL key behind an opaque pointer, hands it over on move and
 * frees it on destruction; a key that failed to generate is held as null, and its methods then
 * give empty results.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <array>
#include <cstdint>
#include <utility>

namespace quillor {
namespace {

// The two alphabets differ only at indices 62 and 63.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Url and RawUrl use the URL alphabet; Std and Url carry '=' padding.
bool isUrl(Base64 f) { return f == Base64::Url || f == Base64::RawUrl; }
bool isPadded(Base64 f) { return f == Base64::Std || f == Base64::Url; }

}  // namespace

std::string base64Encode(std::string_view data, Base64 form) {
  const char* alphabet = isUrl(form) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Every 3 input bytes give 4 characters, rounded up; for example, 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Packs 3 bytes into 24 bits and emits four 6-bit indices, high to low.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One or two trailing bytes are zero-filled into a partial group. For example, "M" (0x4D) gives
  // indices 19 and 16, "TQ", plus "==" when padded; two bytes give three characters and one '='.
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (isPadded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, Base64 form) {
  // Reverse lookup in which -1 marks every byte outside the chosen alphabet, including '=' and the
  // other alphabet's two characters.
  std::array<int, 256> value;
  value.fill(-1);
  const char* alphabet = isUrl(form) ? kUrlAlphabet : kStdAlphabet;
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = k;

  size_t len = text.size();
  // Padded input must come in whole 4-character groups. At most two trailing '=' are stripped, and
  // any other '=' fails the lookup. Unpadded input may end with 2 or 3 characters in its last
  // group, never 1.
  if (isPadded(form)) {
    if (len % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && len > pad && text[len - 1 - pad] == '=') ++pad;
    len -= pad;
  } else if (len % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(len * 3 / 4);
  // acc may overflow its 32 bits, but only its low bits, fewer than 14, are ever read.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < len; ++k) {
    int v = value[static_cast<unsigned char>(text[k])];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // Each time 8 bits are available, the top 8 of them become a byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // The leftover bits of the last group must be zero, as a strict decoder
  // requires; a single leftover character cannot encode a byte.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // For example, "TR==" yields 'M' but leaves the bits 0001, so it is refused, while "TQ==" is
  // accepted.
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // SHA-256 makes macLen 32; the key length is passed as an int.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLen);
  return std::string(reinterpret_cast<char*>(mac), macLen);
}

// Derives exactly length bytes with OpenSSL's HKDF. Any failing setup step or a short output gives
// nullopt, and the context is freed either way.
std::optional<std::string> hkdfSha256(std::string_view secret, std::string_view salt,
                                      std::string_view info, size_t length) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return std::nullopt;
  std::string out(length, '\0');
  size_t outLen = length;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The && chain stops at the first failing step, so no later step runs on a half-configured
  // context.
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, u(salt), static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, u(secret), static_cast<int>(secret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, u(info), static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &outLen) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || outLen != length) return std::nullopt;
  return out;
}

// Different lengths return at once, so timing can reveal only the length; equal-length contents go
// to CRYPTO_memcmp, whose time does not depend on where they differ. Two empty inputs are equal
// without calling it.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillor

namespace quillor {

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Maps the key kind to OpenSSL's key type; any kind other than Ed25519 maps to X25519.
int nid(Curve25519Key::Kind kind) {
  return kind == Curve25519Key::Kind::Ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519;
}

// The class stores its key as void*; this recovers the OpenSSL type.
EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

constexpr size_t kKeyBytes = 32;

// The raw bytes of a key through one of OpenSSL's raw-key getters; empty on failure.
std::string rawKey(void* key, int (*get)(const EVP_PKEY*, unsigned char*, size_t*)) {
  // Both raw key forms are 32 bytes. The getter sets len to the bytes it wrote, and a null key or
  // a failing getter gives an empty string.
  std::string out(kKeyBytes, '\0');
  size_t len = out.size();
  if (key == nullptr || get(pkey(key), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0) {
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace

// Takes the key and leaves the source holding null, so its destructor frees nothing.
Curve25519Key::Curve25519Key(Curve25519Key&& o) noexcept
    : kind_(o.kind_), key_(std::exchange(o.key_, nullptr)) {}

// Frees the current key before taking the other's; assigning an object to itself changes nothing.
Curve25519Key& Curve25519Key::operator=(Curve25519Key&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(pkey(key_));
    kind_ = o.kind_;
    key_ = std::exchange(o.key_, nullptr);
  }
  return *this;
}

Curve25519Key::~Curve25519Key() { EVP_PKEY_free(pkey(key_)); }

// On any failure key stays null, and the returned object holds no key.
Curve25519Key Curve25519Key::generate(Kind kind) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(nid(kind), nullptr);
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) > 0) EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Curve25519Key(kind, key);
}

// Only 32-byte private keys are accepted; OpenSSL derives the public half from them.
std::optional<Curve25519Key> Curve25519Key::fromRaw(Kind kind, std::string_view raw) {
  if (raw.size() != kKeyBytes) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(nid(kind), nullptr, bytes(raw), raw.size());
  if (key == nullptr) return std::nullopt;
  return Curve25519Key(kind, key);
}

std::string Curve25519Key::rawPrivate() const { return rawKey(key_, EVP_PKEY_get_raw_private_key); }

std::string Curve25519Key::rawPublic() const { return rawKey(key_, EVP_PKEY_get_raw_public_key); }

// Only an Ed25519 key signs. Ed25519 signs the whole message in one pass, hence no digest in the
// init call. Any failure returns an empty string; a signature is 64 bytes.
std::string Curve25519Key::sign(std::string_view message) const {
  if (key_ == nullptr || kind_ != Kind::Ed25519) return {};
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr &&
                  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_)) > 0 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 bytes(message), message.size()) > 0;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  sig.resize(len);
  return sig;
}

// Needs an X25519 key and a 32-byte peer key. The peer is wrapped in a temporary OpenSSL key that
// is freed on every path after its creation.
std::optional<std::string> Curve25519Key::agree(std::string_view peerPublicRaw) const {
  if (key_ == nullptr || kind_ != Kind::X25519 || peerPublicRaw.size() != kKeyBytes) {
    return std::nullopt;
  }
  EVP_PKEY* peer =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicRaw), kKeyBytes);
  if (peer == nullptr) return std::nullopt;
  std::string out(kKeyBytes, '\0');
  size_t len = out.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey(key_), nullptr);
  // OpenSSL refuses an all-zero result (a low-order peer key) in derive.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
                  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) > 0 &&
                  len == kKeyBytes;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // An all-zero shared secret is refused here as well, whatever OpenSSL returned.
  if (!ok || out == std::string(kKeyBytes, '\0')) return std::nullopt;
  return out;
}

bool ed25519Verify(std::string_view publicRaw, std::string_view message,
                   std::string_view signature) {
  // A wrong key or signature length is refused before OpenSSL is called.
  if (publicRaw.size() != kKeyBytes || signature.size() != 64) return false;
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicRaw), publicRaw.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // DigestVerify returns 1 only for a valid signature; 0 and negative error values both give
  // false.
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) > 0 &&
                  EVP_DigestVerify(ctx, bytes(signature), signature.size(), bytes(message),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace quillor
