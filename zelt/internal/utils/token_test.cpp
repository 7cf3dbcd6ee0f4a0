#include "zelt/internal/utils/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace zelt::internal::utils {
namespace {

// A zone five hours east of UTC, so that a stamp taken in UTC instead of
// local time shows up as a wrong hour.
class LocalZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "<+05>-5", 1);
    tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

// A local civil time.
Clock::time_point At(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

const std::vector<uint8_t> kKey = [] {
  std::vector<uint8_t> k(2048);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}();

// The token computed from its definition, independently of the helpers.
std::string Expected(std::string_view id, const std::vector<uint8_t>& key, std::string_view stamp) {
  std::string input(id);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  input.append(stamp);
  return md5Sum(input);
}

TEST(Md5SumTest, KnownDigests) {
  EXPECT_EQ(md5Sum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5Sum("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(TimeTokenTest, HourStampIsLocalAndZeroPadded) {
  struct Case {
    Clock::time_point t;
    const char* stamp;
  };
  const Case cases[] = {
      {At(2024, 3, 4, 9, 41), "2024030409"},
      {At(2024, 12, 31, 23, 59, 59), "2024123123"},
      {At(2025, 1, 1, 0, 0), "2025010100"},
      // 19:30 UTC is 00:30 of the next day here.
      {Clock::from_time_t(1704051000), "2024010100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    std::string token = buildTimeToken("node-1", kKey, c.t);
    EXPECT_EQ(token, Expected("node-1", kKey, c.stamp));
    EXPECT_TRUE(validateTimeToken("node-1", kKey, c.t, token));
  }
}

TEST(TimeTokenTest, KnownAnswer) {
  // Computed apart from this code (Python's hashlib), with the key a node
  // derives from the secret "secret".
  std::vector<uint8_t> key(2048);
  const unsigned char salt[] = {'z', 'e', 'l', 't'};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1("secret", 6, salt, sizeof salt, 16, static_cast<int>(key.size()), key.data()), 1);
  auto t = At(2024, 3, 4, 9, 41);
  EXPECT_EQ(buildTimeToken("nodeA", key, t), "c064e67ba7e45b3d20dbc809724421f1");
  EXPECT_EQ(buildTimeToken("", key, t), "cfc098d94d23bb9ca0d8341db3f277ff");
}

TEST(TimeTokenTest, BindsIdKeyAndHour) {
  auto t = At(2024, 5, 6, 7, 8);
  std::string token = buildTimeToken("a", kKey, t);
  ASSERT_EQ(token.size(), 32u);
  for (char c : token) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << token;
  std::vector<uint8_t> other = kKey;
  other[2047] ^= 1;
  EXPECT_NE(buildTimeToken("b", kKey, t), token);
  EXPECT_NE(buildTimeToken("a", other, t), token);
  EXPECT_NE(buildTimeToken("a", kKey, t + std::chrono::hours(1)), token);
  // The empty id is an id like any other.
  EXPECT_EQ(buildTimeToken("", kKey, t), Expected("", kKey, "2024050607"));
}

TEST(ValidateAccessTokenTest, AcceptanceWindowAroundTheHour) {
  struct Case {
    const char* name;
    Clock::time_point now;
    const char* previous;  // stamps of the hour before, of, and after now
    const char* current;
    const char* next;
    bool want_previous, want_next;
  };
  const Case cases[] = {
      {"10:30", At(2024, 6, 1, 10, 30), "2024060109", "2024060110", "2024060111", false, false},
      {"10:50", At(2024, 6, 1, 10, 50, 59), "2024060109", "2024060110", "2024060111", false, false},
      {"10:51", At(2024, 6, 1, 10, 51), "2024060109", "2024060110", "2024060111", false, true},
      {"10:59", At(2024, 6, 1, 10, 59, 59), "2024060109", "2024060110", "2024060111", false, true},
      {"10:00", At(2024, 6, 1, 10, 0), "2024060109", "2024060110", "2024060111", true, false},
      {"10:09", At(2024, 6, 1, 10, 9, 59), "2024060109", "2024060110", "2024060111", true, false},
      {"10:10", At(2024, 6, 1, 10, 10), "2024060109", "2024060110", "2024060111", false, false},
      {"new year's eve 23:55", At(2024, 12, 31, 23, 55), "2024123122", "2024123123", "2025010100", false, true},
      {"new year 00:05", At(2025, 1, 1, 0, 5), "2024123123", "2025010100", "2025010101", true, false},
      {"leap day", At(2024, 2, 29, 23, 52), "2024022922", "2024022923", "2024030100", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(validateAccessTokenAt("n1", kKey, Expected("n1", kKey, c.current), c.now));
    EXPECT_EQ(validateAccessTokenAt("n1", kKey, Expected("n1", kKey, c.previous), c.now), c.want_previous);
    EXPECT_EQ(validateAccessTokenAt("n1", kKey, Expected("n1", kKey, c.next), c.now), c.want_next);
    // Another id's token for the same hour never passes.
    EXPECT_FALSE(validateAccessTokenAt("n2", kKey, Expected("n1", kKey, c.current), c.now));
  }
}

TEST(ValidateAccessTokenTest, RefusesAnythingButTheExactText) {
  auto now = At(2024, 6, 1, 10, 5);
  std::string good = buildTimeToken("n1", kKey, now);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, good);  // a digest with no letter at all is vanishingly unlikely
  const std::string refused[] = {"", upper, good.substr(0, 31), good + "0", " " + good,
                                 buildTimeToken("n1", kKey, now - std::chrono::hours(2))};
  for (const auto& token : refused) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(validateAccessTokenAt("n1", kKey, token, now));
  }
  EXPECT_TRUE(validateAccessTokenAt("n1", kKey, good, now));
}

TEST(ValidateAccessTokenTest, NowUsesTheClock) {
  // Built and checked within the same minute window: the current token is
  // always accepted, whatever the minute.
  EXPECT_TRUE(ValidateAccessToken("n1", kKey, BuildAccessToken("n1", kKey)));
  EXPECT_FALSE(ValidateAccessToken("n1", kKey, BuildAccessToken("n2", kKey)));
}

}  // namespace
}  // namespace zelt::internal::utils
