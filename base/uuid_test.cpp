/*
 * Checks that generated ids in both cases have the right shape and fixed digits, that 20,000 ids
 * made on four threads are all distinct, and that every random bit takes both values across 500
 * ids.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quillor {
namespace {

// 8-4-4-4-12 hexadecimal digits of one case, version 4, variant 10xx.
bool wellFormed(const std::string& id, const std::string& digits) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Offsets 8, 13, 18 and 23 are where the dashes inserted before bytes 4, 6, 8 and 10 land.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : digits.find(id[i]) == std::string::npos) return false;
  }
  // Index 14 is the version digit; index 19 is the variant digit, whose top bits 10 allow only 8,
  // 9, a or b.
  return id[14] == '4' && std::string("89abAB").find(id[19]) != std::string::npos;
}

TEST(UUID, FormatAndVersionBits) {
  EXPECT_TRUE(wellFormed("3f2b8c1e-9a4d-4c6e-8f01-2b3c4d5e6f70", "0123456789abcdef"));
  EXPECT_FALSE(wellFormed("3f2b8c1e-9a4d-1c6e-8f01-2b3c4d5e6f70", "0123456789abcdef"));
  for (int i = 0; i < 200; ++i) {
    const std::string id = newUUID();
    EXPECT_TRUE(wellFormed(id, "0123456789abcdef")) << id;
    const std::string up = newUUIDUpper();
    EXPECT_TRUE(wellFormed(up, "0123456789ABCDEF")) << up;
  }
}

TEST(UUID, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // The jthreads join as this block ends, so every vector in made is complete before the set
    // reads it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(newUUID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
}

TEST(UUID, RandomBitsVary) {
  // Every one of the 122 random bits takes both values over a few hundred ids.
  std::string orAll(36, '\0'), andAll(36, '\xff');
  for (int i = 0; i < 500; ++i) {
    const std::string id = newUUID();
    for (std::size_t j = 0; j < id.size(); ++j) {
      // Dashes count as 0, and their positions are skipped below.
      const int nibble = id[j] == '-' ? 0 : std::stoi(std::string(1, id[j]), nullptr, 16);
      orAll[j] = char(orAll[j] | nibble);
      andAll[j] = char(andAll[j] & nibble);
    }
  }
  for (std::size_t j = 0; j < 36; ++j) {
    if (j == 8 || j == 13 || j == 18 || j == 23) continue;
    if (j == 14) {  // version nibble: always 4
      EXPECT_EQ(orAll[j], 4);
      EXPECT_EQ(andAll[j], 4);
    } else if (j == 19) {  // variant nibble: 10xx
      // Over many ids the variant digit's OR reaches binary 1011 (0xB) while its AND stays 1000
      // (0x8).
      EXPECT_EQ(orAll[j], 0xB);
      EXPECT_EQ(andAll[j], 0x8);
    } else {
      EXPECT_EQ(orAll[j], 0xF) << j;
      EXPECT_EQ(andAll[j], 0) << j;
    }
  }
}

}  // namespace
}  // namespace quillor
