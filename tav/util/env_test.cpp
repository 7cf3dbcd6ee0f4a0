/*
 * Checks reading, parsing and setting environment variables against the real process environment.
 * The fixture records each variable a test puts and unsets them all afterwards, so no value leaks
 * into a later test. Boolean parsing takes plain text, so its test needs no fixture.
 */
#include "tav/util/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tav::util::env {
namespace {

// Sets variables for one test and removes them after.
class EnvTest : public ::testing::Test {
 protected:
  void Put(const char* name, const char* value) {
    setenv(name, value, 1);
    names_.push_back(name);
  }
  void TearDown() override {
    for (auto* n : names_) unsetenv(n);
  }

 private:
  // Holds the pointers, not copies, so a name passed to Put must live until TearDown; string
  // literals do.
  std::vector<const char*> names_;
};

TEST_F(EnvTest, GetTrimsAndTreatsBlankAsUnset) {
  Put("ZT_A", "  9000 \t");
  Put("ZT_BLANK", "   ");
  EXPECT_EQ(Get("ZT_A", "x"), "9000");
  EXPECT_EQ(Get("ZT_BLANK", "def"), "def");
  EXPECT_EQ(Get("ZT_ABSENT", "def"), "def");
}

TEST_F(EnvTest, GetterTakesFirstSet) {
  Put("ZT_SECOND", "two");
  Put("ZT_THIRD", "three");
  EXPECT_EQ(Getter("def", {"ZT_FIRST", "ZT_SECOND", "ZT_THIRD"}), "two");
  EXPECT_EQ(Getter("def", {"ZT_FIRST"}), "def");
}

TEST_F(EnvTest, IntegerParsesOnlyTheFirstSet) {
  struct Case {
    const char* first;  // nullptr: unset
    const char* second;
    int64_t want;
  };
  // 18080 marks a fallback to the default. "x" is set but does not parse, so "9" is not tried; the
  // twenty-digit value overflows int64_t; an empty first value counts as unset, so "5" is used.
  const Case cases[] = {
      {"x", "9", 18080},   {nullptr, "9", 9},     {" 9000 ", nullptr, 9000}, {"-12", "1", -12},
      {"12abc", "1", 18080}, {"99999999999999999999", nullptr, 18080}, {"+7", nullptr, 7},
      {"", "5", 5},
  };
  for (const auto& c : cases) {
    // TearDown runs only after the whole table, so each row clears both names itself. Otherwise
    // "x" from the first row would still be set in the second, giving 18080 instead of 9.
    unsetenv("ZT_I1");
    unsetenv("ZT_I2");
    if (c.first) Put("ZT_I1", c.first);
    if (c.second) Put("ZT_I2", c.second);
    EXPECT_EQ(Integer(18080, {"ZT_I1", "ZT_I2"}), c.want) << (c.first ? c.first : "<unset>");
  }
}

TEST_F(EnvTest, SetNeverOverwritesContent) {
  Put("ZT_SET_BLANK", "  ");
  Set("ZT_SET_BLANK", "new");
  EXPECT_STREQ(getenv("ZT_SET_BLANK"), "  ");  // white space alone is content
  Put("ZT_SET_EMPTY", "");
  Set("ZT_SET_EMPTY", "new");
  EXPECT_STREQ(getenv("ZT_SET_EMPTY"), "new");
  unsetenv("ZT_SET_ABSENT");
  Set("ZT_SET_ABSENT", "v");
  EXPECT_STREQ(getenv("ZT_SET_ABSENT"), "v");
  // Set created this one without Put, so TearDown does not know of it.
  unsetenv("ZT_SET_ABSENT");
}

TEST(ParseBoolTest, Spellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* x : {"yes", "tRUE", "", "maybe", " 1"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

}  // namespace
}  // namespace tav::util::env
