// The connection information record: the command service's answer to an
// information request, which the shell turns into its welcome banner.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "tav/error.h"
#include "tav/reflect/fields.h"

namespace tav::entry::cli {

// An instant together with the zone offset it is shown in. In JSON it is an
// RFC 3339 text with up to nine fraction digits: 2026-12-14T09:05:00.25+01:00,
// or ...Z for offset 0.
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  int32_t offset = 0;  // seconds east of UTC

  bool operator==(const ZonedTime&) const = default;
};

// The current time with the local zone's current offset.
ZonedTime ZonedNow();

// t in RFC 3339 with the fraction's trailing zeros dropped (no dot when it
// is zero), "Z" for offset 0.
std::string FormatRFC3339(const ZonedTime& t);
// Reads the RFC 3339 forms: a fraction of any length (digits after the
// ninth are cut), "Z", "z" or a numeric offset.
Result<ZonedTime> ParseRFC3339(std::string_view text);

// JSON form of ZonedTime, found by the reflect writer and reader. null
// leaves the value unchanged.
void AppendJson(std::string& out, const ZonedTime& t);
Status ParseJson(std::string_view json, ZonedTime& t);

struct Info {
  int64_t ID = 0;
  std::string OS;
  std::string Name;
  std::string Version;
  ZonedTime ServerTime;
  std::string RemoteAddr;  // the client as the server sees it, host:port

  bool operator==(const Info&) const = default;
};
BOOST_DESCRIBE_STRUCT(Info, (), (ID, OS, Name, Version, ServerTime, RemoteAddr))
TAV_FIELD_TAGS(Info,
               {.field = "ID", .json = "id"},
               {.field = "OS", .json = "os"},
               {.field = "Name", .json = "name"},
               {.field = "Version", .json = "version"},
               {.field = "ServerTime", .json = "server_time"},
               {.field = "RemoteAddr", .json = "remote_addr"})

}  // namespace tav::entry::cli
