// The pairing token that authenticates requests between the Mac and a paired
// phone, in both directions. Both sides share these labels; a phone must use
// the same bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillor {

/// Prefix of the token's HMAC message (13 ASCII bytes).
inline constexpr std::string_view kPairTokenLabel = "QUILLOR-PAIR:";
/// Salt of the HKDF that turns the X25519 agreement into the shared secret
/// (15 ASCII bytes); used by the desktop app's pairing.
inline constexpr std::string_view kPairSecretSalt = "QUILLOR-PAIR-V1";

/// The token of `sender` toward `receiver`: URL-safe base64 without padding
/// (43 characters) of HMAC-SHA256(secret, label + sender + ":" + receiver).
/// `sharedSecretB64` is standard base64, with or without its trailing "=".
/// Fails with "decode shared secret: ..." when the secret does not decode.
std::expected<std::string, std::string> derivePairToken(std::string_view sharedSecretB64,
                                                        std::string_view senderId,
                                                        std::string_view receiverId);

/// Whether `presentedToken` is the token of `senderId` toward `receiverId`
/// under the shared secret, compared in constant time. False when the secret
/// does not decode.
bool pairTokenMatches(std::string_view sharedSecretB64, std::string_view senderId,
                      std::string_view receiverId, std::string_view presentedToken);

/// The 32-byte shared secret of a pairing: HKDF-SHA256 over the X25519
/// agreement, salt kPairSecretSalt, info the two device ids sorted ascending
/// by byte and joined with no separator (so both sides get the same bytes).
std::string pairSharedSecret(std::string_view agreement, std::string_view deviceIdA,
                             std::string_view deviceIdB);

/// "QUILLOR-Pair <deviceId>:<token>", the Authorization header value.
std::string pairAuthHeader(std::string_view deviceId, std::string_view token);

}  // namespace quillor
