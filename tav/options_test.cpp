/*
 * Checks how defaults, environment variables and option functions combine in NewOptions, and the
 * texts derived from the result. The environment belongs to the whole process, so the fixture
 * clears the variables before and after each test. The last test works on the process-wide
 * application instead, which the fixture does not reset.
 */
#include "tav/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tav/instance.h"
#include "tav/util/ip.h"
#include "tav/util/sys.h"

namespace tav {
namespace {

// Lists each variable NewOptions reads. One added there belongs here too, or a value from the
// shell that starts the tests could change their results.
constexpr const char* kVars[] = {"QEN_NAME",    "QEN_VERSION", "QEN_PORT",  "HTTP_PORT", "TAV_PORT",
                                 "QEN_ADDRESS", "TAV_ADDRESS", "QEN_DEBUG", "TAV_DEBUG"};

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* v : kVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(OptionsTest, Defaults) {
  Options o = NewOptions();
  // Host name and address differ between machines, so the expected values come from the same
  // helpers NewOptions uses.
  EXPECT_EQ(o.Name, util::sys::Hostname());
  EXPECT_EQ(o.Version, "0.0.1");
  EXPECT_EQ(o.Port, 18080);
  EXPECT_EQ(o.Address, util::ip::Internal());
  EXPECT_FALSE(o.EnableDebug);
  EXPECT_EQ(o.ListenAddress(), util::ip::Internal() + ":18080");
  EXPECT_EQ(o.Signals, (std::vector<int>{SIGTERM, SIGINT, SIGQUIT, SIGKILL}));
  ASSERT_TRUE(o.Context);
  EXPECT_FALSE(o.Context->Cancelled());
}

TEST_F(OptionsTest, Environment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    int64_t port;
    std::string listen;
    bool debug;
  };
  // The rows pin which variable wins. The first one set decides even if its value is unusable:
  // "abc" in QEN_PORT leads to the default 18080, not to 9001 from HTTP_PORT, and "yes" in
  // QEN_DEBUG means false and hides TAV_DEBUG.
  const Case cases[] = {
      {{{"QEN_PORT", " 9000 "}, {"QEN_ADDRESS", "10.1.2.3"}}, 9000, "10.1.2.3:9000", false},
      {{{"QEN_PORT", "abc"}, {"HTTP_PORT", "9001"}, {"QEN_ADDRESS", "10.1.2.3"}}, 18080, "10.1.2.3:18080", false},
      {{{"HTTP_PORT", "9001"}, {"TAV_PORT", "9002"}, {"TAV_ADDRESS", "::1"}}, 9001, "[::1]:9001", false},
      {{{"TAV_PORT", "9002"}, {"QEN_ADDRESS", "::1"}, {"QEN_DEBUG", "True"}}, 9002, "[::1]:9002", true},
      {{{"QEN_ADDRESS", "h"}, {"QEN_DEBUG", "yes"}, {"TAV_DEBUG", "1"}}, 18080, "h:18080", false},
      {{{"QEN_ADDRESS", "h"}, {"TAV_DEBUG", "1"}}, 18080, "h:18080", true},
  };
  for (const auto& c : cases) {
    // The rows share one test, so the variables of the previous row must go first.
    SetUp();
    for (auto [k, v] : c.env) setenv(k, v, 1);
    Options o = NewOptions();
    EXPECT_EQ(o.Port, c.port);
    EXPECT_EQ(o.ListenAddress(), c.listen);
    EXPECT_EQ(o.EnableDebug, c.debug);
  }
}

TEST_F(OptionsTest, EmptyAddressListensEverywhere) {
  Options o = NewOptions({[](Options& o) { o.Address.clear(); }});
  EXPECT_EQ(o.ListenAddress(), ":18080");
}

TEST_F(OptionsTest, OptionsWinOverEnvironmentInOrder) {
  setenv("QEN_NAME", "from-env", 1);
  setenv("QEN_VERSION", "9.9", 1);
  // WithName sets version 1.2.3 and the lambda after it replaces that, which shows the order among
  // options as well.
  Options o = NewOptions({WithName("a/b/c", "1.2.3"), [](Options& o) { o.Version = "last"; }});
  EXPECT_EQ(o.Name, "a/b/c");
  EXPECT_EQ(o.Version, "last");
  EXPECT_EQ(o.ShortName(), "c");
}

TEST_F(OptionsTest, ShortName) {
  // In "trailing/" the last slash is the final character, so nothing is left after it.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b/c", "c"}, {"zelt", "zelt"}, {"zelt.dev/zelt", "zelt"}, {"trailing/", ""}};
  for (const auto& [name, want] : cases) {
    Options o = NewOptions({WithName(name, "1")});
    EXPECT_EQ(o.ShortName(), want) << name;
  }
}

TEST_F(OptionsTest, InitIsOnceOnly) {
  // The first name can only stick if nothing in this test process called Init earlier.
  Init({WithName("first/app", "1")});
  Init({WithName("second/app", "2")});
  EXPECT_EQ(App().options().Name, "first/app");
  EXPECT_EQ(Http(), nullptr);  // no service before start-up
  EXPECT_FALSE(Debug());
  EXPECT_TRUE(Debug(true));
  EXPECT_TRUE(Debug());
  // Switches debug off again, so that tests running later don't inherit it.
  EXPECT_FALSE(Debug(false));
}

}  // namespace
}  // namespace tav
