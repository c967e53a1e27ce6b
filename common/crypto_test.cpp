/*
 * Checks each helper of crypto.h against fixed hex vectors and against the other helpers. Base64
 * must round trip in every form and refuse malformed text, HMAC, HKDF, Ed25519 and X25519 must
 * reproduce the expected bytes, and generated keys must survive a trip through their raw bytes.
 * The hex and unhex helpers let byte results be written and compared as readable text.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

// Each byte becomes two lowercase digits, high nibble first, so byte 0xfb gives "fb". Lowercase
// matches how the expected values are spelled, so results can be compared as plain strings.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reads two digits at a time and turns each pair into one byte. The bound i + 1 < size drops a
// trailing odd digit rather than reading past the end, and "" gives "", which is how an empty
// message is written in the vectors.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Each case is checked in both directions, so decoding must accept what encoding produces in the
// same form. "\xfb\xff" encodes to the two characters where the alphabets differ: "+/" in the
// standard form and "-_" in the URL-safe form.
TEST(Base64, EncodesEveryForm) {
  struct Case {
    std::string in;
    Base64 form;
    std::string out;
  } cases[] = {
      {"", Base64::Std, ""},
      {"f", Base64::Std, "Zg=="},
      {"fo", Base64::Std, "Zm8="},
      {"foo", Base64::Std, "Zm9v"},
      {"f", Base64::RawStd, "Zg"},
      {"\xfb\xff", Base64::Std, "+/8="},
      {"\xfb\xff", Base64::Url, "-_8="},
      {"\xfb\xff", Base64::RawUrl, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in, c.form), c.out) << c.out;
    EXPECT_EQ(base64Decode(c.out, c.form), c.in) << c.out;
  }
}

// Every input here must decode to none. "Z" in RawStd leaves only 6 bits, too few for a byte, and
// "Z===" carries more padding than any length needs.
TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string in;
    Base64 form;
  } bad[] = {
      {"Zg", Base64::Std},                              // padding missing
      {"Zg==", Base64::RawStd},                         // padding where none belongs
      {"Zh==", Base64::Std},                            // non-zero trailing bits
      {"Z===", Base64::Std},    {"-_8=", Base64::Std},  // URL alphabet in the standard form
      {"+/8=", Base64::Url},    {"Zm9v\n", Base64::Std}, {"Z", Base64::RawStd},
  };
  // Checking has_value, rather than comparing with some expected text, fails the test whatever the
  // decoder returns for a bad input.
  for (const auto& c : bad) EXPECT_FALSE(base64Decode(c.in, c.form).has_value()) << c.in;
}

// HMAC-SHA256 gives 32 bytes, so the expected value is 64 hex digits.
TEST(Hmac, MatchesPublishedVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A length of 42 is more than one 32-byte SHA-256 block, so the expand step needs a second block
// and keeps only part of it.
TEST(Hkdf, MatchesPublishedVector) {
  // RFC 5869 test case 1.
  auto okm = hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                        unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  // ASSERT stops the test here so that *okm is never read when the result is none.
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// For each vector, the raw secret must give the listed public key, give back its own private
// bytes, sign to exactly the listed signature, and verify. A one-bit change to the signature or a
// different message must then fail to verify.
TEST(Ed25519, MatchesPublishedVectors) {
  // RFC 8032 section 7.1, tests 1 and 2.
  struct Case {
    const char* secret;
    const char* pub;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9"
       "b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "1"
       "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    auto key = Curve25519Key::fromRaw(Curve25519Key::Kind::Ed25519, unhex(c.secret));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->rawPublic()), c.pub);
    EXPECT_EQ(hex(key->rawPrivate()), c.secret);
    const std::string sig = key->sign(unhex(c.message));
    EXPECT_EQ(hex(sig), c.signature);
    EXPECT_TRUE(ed25519Verify(unhex(c.pub), unhex(c.message), sig));
    std::string bad = sig;
    // Flips the lowest bit of the signature's eleventh byte.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(unhex(c.pub), unhex(c.message), bad));
    EXPECT_FALSE(ed25519Verify(unhex(c.pub), "other", sig));
  }
  // A 31-byte secret is refused as a key, and a 31-byte public key makes verification fail instead
  // of succeeding.
  EXPECT_FALSE(Curve25519Key::fromRaw(Curve25519Key::Kind::Ed25519, std::string(31, 'a')));
  EXPECT_FALSE(ed25519Verify(std::string(31, 'a'), "", std::string(64, 'b')));
}

// Both sides must reach the same shared value. value_or("") turns a none into "" in the hex
// comparison, so a failure shows as a mismatch and nothing throws.
TEST(X25519, MatchesPublishedVector) {
  // RFC 7748 section 6.1.
  auto alice = Curve25519Key::fromRaw(
      Curve25519Key::Kind::X25519,
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = Curve25519Key::fromRaw(
      Curve25519Key::Kind::X25519,
      unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex(alice->rawPublic()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob->rawPublic()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(alice->agree(bob->rawPublic()).value_or("")), shared);
  EXPECT_EQ(hex(bob->agree(alice->rawPublic()).value_or("")), shared);
  // A low-order peer key (all zeros) and a short key give no secret.
  EXPECT_FALSE(alice->agree(std::string(32, '\0')).has_value());
  EXPECT_FALSE(alice->agree(std::string(31, 'x')).has_value());
  // Keys of one kind do not do the other's work.
  EXPECT_TRUE(alice->sign("m").empty());
}

// Rebuilding an Ed25519 key from its private bytes must give the same public key and signatures
// the original verifies. Two generated X25519 keys must agree in both directions, and two
// generated keys must differ.
TEST(Curve25519Key, GeneratedKeysRoundTrip) {
  auto ed = Curve25519Key::generate(Curve25519Key::Kind::Ed25519);
  auto again = Curve25519Key::fromRaw(Curve25519Key::Kind::Ed25519, ed.rawPrivate());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rawPublic(), ed.rawPublic());
  EXPECT_TRUE(ed25519Verify(ed.rawPublic(), "hello", again->sign("hello")));
  auto x1 = Curve25519Key::generate(Curve25519Key::Kind::X25519);
  auto x2 = Curve25519Key::generate(Curve25519Key::Kind::X25519);
  EXPECT_EQ(x1.agree(x2.rawPublic()), x2.agree(x1.rawPublic()));
  EXPECT_NE(x1.rawPrivate(), x2.rawPrivate());
}

// Covers equal texts, two empty texts, texts that differ only in the last byte, and texts of
// different length.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace quillor
