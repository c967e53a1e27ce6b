#include "common/crypto.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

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
  for (const auto& c : bad) EXPECT_FALSE(base64Decode(c.in, c.form).has_value()) << c.in;
}

TEST(Hmac, MatchesPublishedVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hkdf, MatchesPublishedVector) {
  // RFC 5869 test case 1.
  auto okm = hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                        unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace quillor
