/*
 * Runs FlagSet over tables of argument lists, checking stored values, leftover arguments and exact
 * error texts. Each case registers its options on a new set, so nothing parsed in one case carries
 * into the next. A last test covers Seen and the usage layout.
 */
#include "tav/flags.h"

#include <gtest/gtest.h>

namespace tav::flags {
namespace {

TEST(FlagSetTest, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    std::string config;
    std::vector<std::string> rest;
  };
  // In the fourth case parsing stops at "extra", so the "-version" behind it stays in the rest and
  // version keeps its default, false.
  const Case cases[] = {
      {{}, false, "", {}},
      {{"-version"}, true, "", {}},
      {{"--version=false", "-config", "a.yaml"}, false, "a.yaml", {}},
      {{"-config=b.yaml", "extra", "-version"}, false, "b.yaml", {"extra", "-version"}},
      {{"-version=T", "--", "-config"}, true, "", {"-config"}},
      {{"-config="}, false, "", {}},
  };
  for (const auto& c : cases) {
    FlagSet set("zelt");
    bool* version = set.Bool("version", false, "show version and exit");
    std::string* config = set.String("config", "", "Config filename");
    ASSERT_TRUE(set.Parse(c.args)) << c.args.size();
    EXPECT_EQ(*version, c.version);
    EXPECT_EQ(*config, c.config);
    EXPECT_EQ(set.Args(), c.rest);
  }
}

TEST(FlagSetTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "-config" fails because it is last and has no argument to take; "---x" fails because a dash
  // remains after two are removed.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-h"}, "help requested"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    FlagSet set("zelt");
    set.Bool("version", false, "show version and exit");
    set.String("config", "", "Config filename");
    auto st = set.Parse(c.args);
    // Stops the test here on an unexpected success, since error() may only be read from a failed
    // Status.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(FlagSetTest, SeenAndUsage) {
  FlagSet set("zelt");
  set.Bool("cli", false, "interactive mode");
  set.String("config", "", "Config filename");
  ASSERT_TRUE(set.Parse({"-cli"}));
  EXPECT_TRUE(set.Seen("cli"));
  EXPECT_FALSE(set.Seen("config"));
  std::string usage = set.Usage();
  // The newline right after the name shows that a boolean gets no " string" suffix, unlike the
  // text option below.
  EXPECT_NE(usage.find("-cli\n"), std::string::npos);
  EXPECT_NE(usage.find("-config string\n    \tConfig filename"), std::string::npos);
}

}  // namespace
}  // namespace tav::flags
