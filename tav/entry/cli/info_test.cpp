/*
 * Tests the RFC 3339 conversion in both directions, then the JSON form of the whole record built
 * on it. Most cases are offsets from one fixed instant, so the expected texts can be worked out by
 * hand and don't depend on the machine's zone. Only the last test reads the real clock and the
 * local zone.
 */
#include "tav/entry/cli/info.h"

#include <gtest/gtest.h>

#include "tav/reflect/json_reader.h"
#include "tav/reflect/json_writer.h"

namespace tav::entry::cli {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-14 09:05:00 UTC.
const system_clock::time_point kBase = sys_days(2026y / December / 14) + 9h + 5min;

TEST(ZonedTimeTest, WritesAndReadsBackRFC3339) {
  struct Case {
    ZonedTime time;
    std::string text;
  };
  // The time is the UTC instant and the text its local clock: 09:05 UTC with offset -19800 (five
  // and a half hours west) reads 03:35.
  const Case cases[] = {
      {{kBase, 0}, "2026-12-14T09:05:00Z"},
      {{kBase + 250ms, 3600}, "2026-12-14T10:05:00.25+01:00"},
      {{kBase + 1ns, -(5 * 3600 + 30 * 60)}, "2026-12-14T03:35:00.000000001-05:30"},
      {{kBase + 123456789ns, 8 * 3600}, "2026-12-14T17:05:00.123456789+08:00"},
      // The local day differs from the UTC one.
      {{kBase + 15h, 14 * 3600}, "2026-12-15T14:05:00+14:00"},
      // Before 1970 the fraction still counts forward from the second.
      {{system_clock::time_point() - 500ms, 0}, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRFC3339(c.time), c.text);
    Result<ZonedTime> back = ParseRFC3339(c.text);
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().text();
    // Equality compares the offset as well as the instant, so a result moved to another zone would
    // fail.
    EXPECT_EQ(*back, c.time);
  }
}

TEST(ZonedTimeTest, ReadsOtherSpellings) {
  struct Case {
    std::string text;
    ZonedTime want;
  };
  // These spellings are accepted but not reproduced by the formatter, so they are checked in the
  // reading direction only.
  const Case cases[] = {
      {"2026-12-14T09:05:00z", {kBase, 0}},
      {"2026-12-14t09:05:00Z", {kBase, 0}},
      {"2026-12-14T09:05:00+00:00", {kBase, 0}},
      {"2026-12-14T09:05:00.1000Z", {kBase + 100ms, 0}},
      {"2026-12-14T09:05:00.1234567899Z", {kBase + 123456789ns, 0}},  // digits past the ninth are cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ZonedTime> got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ZonedTimeTest, RefusesMalformedTimes) {
  const std::string bad[] = {
      "",
      "2026-12-14",
      "2026-12-14T09:05:00",          // no zone
      "2026-12-14 09:05:00Z",         // no T
      "2026-12-14T09:05:00.Z",        // dot without digits
      "2026-12-14T09:05:00+0100",     // offset without colon
      "2026-12-14T09:05:00+24:00",    // offset out of range
      "2026-12-14T09:05:00Zjunk",     // text after the zone
      "2026-13-14T09:05:00Z",         // month
      "2026-02-29T09:05:00Z",         // not a leap year
      "2026-12-14T24:00:00Z",         // hour
      "2026-12-14T09:60:00Z",         // minute
      "2026-12-14T09:05:60Z",         // second
      "20a6-12-14T09:05:00Z",
  };
  for (const std::string& text : bad) {
    Result<ZonedTime> got = ParseRFC3339(text);
    ASSERT_FALSE(got) << text;
    // Each message must quote the refused input; the reason after the colon is left open.
    EXPECT_TRUE(got.error().text().starts_with("parsing time \"" + text + "\": ")) << got.error().text();
  }
}

TEST(InfoTest, JsonRoundTrip) {
  const Info info{.ID = 7,
                  .OS = "linux",
                  .Name = "zelt",
                  .Version = "1.0.0",
                  .ServerTime = {kBase + 500ms, 3600},
                  .RemoteAddr = "[::1]:50412"};
  const std::string json = reflect::ToJson(info);
  // Keys follow the record's JSON tags, in field order; the time is shown at its own offset, 10:05
  // for 09:05 UTC.
  EXPECT_EQ(json,
            R"({"id":7,"os":"linux","name":"zelt","version":"1.0.0",)"
            R"("server_time":"2026-12-14T10:05:00.5+01:00","remote_addr":"[::1]:50412"})");

  for (bool indent : {false, true}) {
    Info back;
    ASSERT_TRUE(reflect::ReadJson(reflect::ToJson(info, {.indent = indent}), back));
    EXPECT_EQ(back, info);
  }
}

TEST(InfoTest, ReadErrorsAndNull) {
  Info info;
  // An offset of 60 differs from the default 0, so a null that reset the field would be noticed.
  info.ServerTime = {kBase, 60};
  ASSERT_TRUE(reflect::ReadJson(R"({"server_time":null,"id":3})", info));
  EXPECT_EQ(info.ServerTime, (ZonedTime{kBase, 60}));  // null leaves it as it was
  EXPECT_EQ(info.ID, 3);

  // The first input fails because it is not a string, the second because its text is not a time.
  EXPECT_FALSE(reflect::ReadJson(R"({"server_time":12})", info));
  EXPECT_FALSE(reflect::ReadJson(R"({"server_time":"yesterday"})", info));
}

TEST(InfoTest, NowCarriesTheLocalOffset) {
  const ZonedTime now = ZonedNow();
  // Recomputes the offset from the returned instant, not from a second clock reading, so a zone
  // change between the calls can't break the comparison.
  const std::time_t tt = system_clock::to_time_t(now.time);
  std::tm tm{};
  localtime_r(&tt, &tm);
  EXPECT_EQ(now.offset, tm.tm_gmtoff);
  EXPECT_LT(abs(system_clock::now() - now.time), 5s);
}

}  // namespace
}  // namespace tav::entry::cli
