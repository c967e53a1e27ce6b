/*
 * Checks the pairing token against the openssl command-line tool as an independent implementation.
 * The tests also cover the token's length and alphabet, padded and unpadded secrets, the two
 * directions, the error text for a bad secret, the header form, the matcher, and a shared secret
 * that does not depend on the order of the ids. The tool, printf and tr must be on PATH.
 */
#include "common/pairing_token.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/crypto.h"

namespace quillor {
namespace {

// The token computed by the openssl command-line tool, as a phone would
// compute it with code of its own.
std::string opensslToken(const std::string& secret, const std::string& message) {
  // The key is passed to the tool as hex, so any byte value gets through the shell. The message
  // sits inside single quotes, so it must contain none. After the HMAC, -A keeps the base64 on one
  // line, and the two tr steps turn the output into the unpadded URL-safe form.
  std::string hexKey;
  static const char* d = "0123456789abcdef";
  for (unsigned char c : secret) {
    hexKey += d[c >> 4];
    hexKey += d[c & 15];
  }
  std::string cmd = "printf '%s' '" + message +
                    "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexKey +
                    " -binary | openssl base64 -A | tr '+/' '-_' | tr -d '='";
  FILE* p = popen(cmd.c_str(), "r");
  // An empty result makes the comparison that follows fail.
  if (p == nullptr) return "";
  std::array<char, 256> buf{};
  std::string out;
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  pclose(p);
  return out;
}

TEST(PairingToken, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(kPairTokenLabel.size(), 13u);
  EXPECT_EQ(kPairSecretSalt.size(), 15u);
}

TEST(PairingToken, MatchesAnIndependentComputation) {
  std::string secret(32, '\0');
  // Byte i is i * 7 + 1, giving 1, 8, 15 and so on up to 218. Thirty-two bytes encode to 44
  // characters ending in a single "=", so the assertion below confirms that the padded path is the
  // one tested.
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<char>(i * 7 + 1);
  std::string b64 = base64Encode(secret);
  ASSERT_EQ(b64.back(), '=');

  auto token = derivePairToken(b64, "MAC-ID", "phone-1");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, opensslToken(secret, std::string(kPairTokenLabel) + "MAC-ID:phone-1"));
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  // The same secret without its trailing "=" gives the same token.
  std::string unpadded = b64.substr(0, b64.find('='));
  EXPECT_EQ(derivePairToken(unpadded, "MAC-ID", "phone-1"), token);

  // The two directions differ.
  auto back = derivePairToken(b64, "phone-1", "MAC-ID");
  ASSERT_TRUE(back.has_value());
  EXPECT_NE(*back, *token);
  EXPECT_EQ(*back, opensslToken(secret, std::string(kPairTokenLabel) + "phone-1:MAC-ID"));
}

// The space and the "!" are outside every base64 alphabet, so both decode attempts fail. Only the
// prefix of the error text is checked.
TEST(PairingToken, BadSecretFails) {
  auto t = derivePairToken("not base64 !!", "a", "b");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().rfind("decode shared secret: ", 0), 0u);
}

TEST(PairingToken, HeaderForm) { EXPECT_EQ(pairAuthHeader("MAC", "tok"), "QUILLOR-Pair MAC:tok"); }

// The token must fail for the reversed direction, for a copy one character short, and under a
// secret that does not decode.
TEST(PairingToken, MatchesOnlyTheTokenOfThatDirection) {
  const std::string secret = base64Encode(std::string(32, '\x07'));
  const std::string token = derivePairToken(secret, "PHONE", "MAC").value();
  EXPECT_TRUE(pairTokenMatches(secret, "PHONE", "MAC", token));
  EXPECT_FALSE(pairTokenMatches(secret, "MAC", "PHONE", token));
  EXPECT_FALSE(pairTokenMatches(secret, "PHONE", "MAC", token.substr(1)));
  EXPECT_FALSE(pairTokenMatches("!!", "PHONE", "MAC", token));
}

TEST(PairingToken, SharedSecretIsTheSameForEitherOrderOfIds) {
  const std::string agreement(32, '\x42');
  const std::string a = pairSharedSecret(agreement, "B1", "A7");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, pairSharedSecret(agreement, "A7", "B1"));
  // The info is the sorted ids joined: "A7B1".
  EXPECT_EQ(a, hkdfSha256(agreement, kPairSecretSalt, "A7B1", 32).value());
  EXPECT_NE(a, pairSharedSecret(agreement, "A7", "B2"));
}

}  // namespace
}  // namespace quillor
