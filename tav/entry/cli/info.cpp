/*
 * Converts between an instant with a zone offset and RFC 3339 text, and wraps that text as a JSON
 * string for the reflect reader and writer. The instant is kept in UTC: formatting adds the offset
 * to get the printed wall clock, and parsing subtracts it again. Parsing reads date and time at
 * fixed character positions, then moves a cursor through the optional fraction and the zone.
 * Failures come back as error results, and the JSON reader stores into its target only once the
 * whole text is accepted.
 */
#include "tav/entry/cli/info.h"

#include <cstdio>
#include <ctime>

#include "tav/reflect/json_reader.h"
#include "tav/reflect/json_writer.h"

namespace tav::entry::cli {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number written by the n digits at text[pos], or -1 when one of them
// is not a digit or the text is too short.
int digitsAt(std::string_view text, size_t pos, size_t n) {
  // Checked before any indexing, so callers may ask for positions past the end; -1 can't be
  // confused with a value, as digits never give a negative one.
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool charAt(std::string_view text, size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

ZonedTime ZonedNow() {
  const auto now = std::chrono::system_clock::now();
  // The offset is looked up for the very instant returned, so the two agree even around a zone
  // change.
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return ZonedTime{.time = now, .offset = static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string FormatRFC3339(const ZonedTime& t) {
  const auto local = std::chrono::time_point_cast<nanoseconds>(t.time) + seconds(t.offset);
  // Rounds down, not toward zero, so the time of day is never negative: 500 ms before 1970 becomes
  // the previous day at 23:59:59.5.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(local - day);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));

  // The zero test also keeps the loop below finite. For 250000000 it strips seven zeros, leaving
  // 25 with digits = 2, hence ".25"; 1 ns keeps all nine digits.
  if (long long frac = hms.subseconds().count(); frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    n = std::snprintf(buf, sizeof buf, ".%0*lld", digits, frac);
    out.append(buf, static_cast<size_t>(n));
  }

  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off before dividing, so both parts are positive: -19800 gives 330 minutes,
    // written "-05:30".
    const int minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail("parsing time \"" + std::string(text) + "\": " + std::string(why));
  };
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !charAt(text, 4, '-') || !charAt(text, 7, '-') || !(charAt(text, 10, 'T') || charAt(text, 10, 't')) ||
      !charAt(text, 13, ':') || !charAt(text, 16, ':')) {
    return fail("not an RFC 3339 time");
  }

  size_t pos = 19;
  long long frac = 0;
  if (charAt(text, pos, '.')) {
    ++pos;
    int digits = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos, ++digits) {
      // Later digits are still counted and stepped over, so that pos reaches the zone.
      if (digits < 9) frac = frac * 10 + (text[pos] - '0');
    }
    if (digits == 0) return fail("no digits after the decimal point");
    // Scales to nanoseconds: ".25" arrives as 25 and is multiplied by ten seven times, giving
    // 250000000.
    for (; digits < 9; ++digits) frac *= 10;
  }

  int offset = 0;
  if (charAt(text, pos, 'Z') || charAt(text, pos, 'z')) {
    ++pos;
  } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
    const int oh = digitsAt(text, pos + 1, 2);
    const int om = digitsAt(text, pos + 4, 2);
    if (oh < 0 || om < 0 || !charAt(text, pos + 3, ':')) return fail("bad zone offset");
    if (oh >= 24 || om >= 60) return fail("zone offset out of range");
    // The sign is read while pos still points at it; the six characters of "+hh:mm" are skipped
    // afterwards.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing zone offset");
  }
  if (pos != text.size()) return fail("extra text after the time");

  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Checks the day against its month and year, so 2026-02-29 is refused here.
  if (!ymd.ok()) return fail("day out of range");
  if (hour >= 24 || minute >= 60 || second >= 60) return fail("time of day out of range");

  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     seconds(second) + nanoseconds(frac);
  return ZonedTime{.time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(local - seconds(offset)),
                   .offset = offset};
}

// No escaping is needed: the text holds only digits, signs, colons, a dot, T and Z.
void AppendJson(std::string& out, const ZonedTime& t) {
  out.push_back('"');
  out.append(FormatRFC3339(t));
  out.push_back('"');
}

Status ParseJson(std::string_view json, ZonedTime& t) {
  Result<reflect::Json> value = reflect::ParseJsonValue(json);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return {};
  if (!value->is_string()) return Fail("time is not a JSON string: " + std::string(json));
  Result<ZonedTime> parsed = ParseRFC3339(value->get_ref<const std::string&>());
  if (!parsed) return std::unexpected(parsed.error());
  // Reached only after every check, so a failed read leaves t as it was.
  t = *parsed;
  return {};
}

}  // namespace tav::entry::cli
