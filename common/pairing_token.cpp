/*
 * Builds the pairing token: an HMAC keyed by the decoded shared secret over the label and the two
 * ids in direction order, encoded as unpadded URL-safe base64. pairTokenMatches recomputes that
 * token and compares it with the presented one. pairSharedSecret derives the shared secret from an
 * X25519 agreement, and pairAuthHeader formats the header that carries the token.
 */
#include "common/pairing_token.h"

#include <utility>

#include "common/crypto.h"

namespace quillor {

// Strict standard base64 is tried first. If it fails, every trailing "=" is stripped and the text
// is decoded again as unpadded, so both "Zg==" and "Zg" are accepted. The message for ids "MAC-ID"
// and "phone-1" is "QUILLOR-PAIR:MAC-ID:phone-1". The 32-byte HMAC encodes to 43 characters.
std::expected<std::string, std::string> derivePairToken(std::string_view sharedSecretB64,
                                                        std::string_view senderId,
                                                        std::string_view receiverId) {
  auto secret = base64Decode(sharedSecretB64, Base64::Std);
  if (!secret) {
    std::string_view trimmed = sharedSecretB64;
    while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
    secret = base64Decode(trimmed, Base64::RawStd);
  }
  if (!secret) return std::unexpected("decode shared secret: illegal base64 data");
  std::string message;
  message.reserve(kPairTokenLabel.size() + senderId.size() + 1 + receiverId.size());
  message.append(kPairTokenLabel).append(senderId).append(":").append(receiverId);
  return base64Encode(hmacSha256(*secret, message), Base64::RawUrl);
}

// A secret that does not decode gives false, with no error. The comparison takes time that depends
// only on the two lengths.
bool pairTokenMatches(std::string_view sharedSecretB64, std::string_view senderId,
                      std::string_view receiverId, std::string_view presentedToken) {
  const auto expected = derivePairToken(sharedSecretB64, senderId, receiverId);
  return expected && constantTimeEqual(*expected, presentedToken);
}

// Swapping the ids into ascending byte order means both devices build the same info: ids "B1" and
// "A7" give "A7B1" either way. If the HKDF fails, the result is an empty string.
std::string pairSharedSecret(std::string_view agreement, std::string_view deviceIdA,
                             std::string_view deviceIdB) {
  if (deviceIdB < deviceIdA) std::swap(deviceIdA, deviceIdB);
  std::string info;
  info.append(deviceIdA).append(deviceIdB);
  return hkdfSha256(agreement, kPairSecretSalt, info, 32).value_or(std::string());
}

// The header value has the form "QUILLOR-Pair <deviceId>:<token>".
std::string pairAuthHeader(std::string_view deviceId, std::string_view token) {
  std::string h = "QUILLOR-Pair ";
  h.append(deviceId).append(":").append(token);
  return h;
}

}  // namespace quillor
