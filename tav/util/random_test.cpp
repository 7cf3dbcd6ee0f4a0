/*
 * Checks the length, alphabet and variety of the random text.
 */
#include "tav/util/random.h"

#include <gtest/gtest.h>

#include <set>

namespace tav::util::random {
namespace {

TEST(RandomStringTest, LengthAndAlphabet) {
  EXPECT_EQ(String(0), "");
  std::string abc = String(10, {"ab", "c"});
  ASSERT_EQ(abc.size(), 10u);
  EXPECT_EQ(abc.find_first_not_of("abc"), std::string::npos);
  // 255 is the longest length a uint8_t can ask for.
  std::string def = String(255);
  ASSERT_EQ(def.size(), 255u);
  EXPECT_EQ(def.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

TEST(RandomStringTest, DrawsEveryCharacterAndDiffersPerCall) {
  std::set<char> seen;
  // 5100 draws over three characters make a missing one practically impossible, so the exact set
  // can be expected.
  for (int i = 0; i < 20; ++i) {
    for (char c : String(255, {"xyz"})) seen.insert(c);
  }
  EXPECT_EQ(seen, (std::set<char>{'x', 'y', 'z'}));
  EXPECT_NE(String(64), String(64));
}

}  // namespace
}  // namespace tav::util::random
