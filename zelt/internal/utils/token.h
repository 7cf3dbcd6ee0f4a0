// Access tokens: nodes and relays prove they hold the shared secret by
// sending the MD5 of their id, the datagram key and the current hour.
//
// A token is 32 lower-case hexadecimal digits:
//   md5hex(id || key || "YYYYMMDDHH")   hour stamp in the server's local zone
// It is accepted during its own hour, in the last nine minutes of the hour
// before it and in the first ten minutes of the hour after it, so that a
// client whose clock is a few minutes off still gets in.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelt::internal::utils {

using Clock = std::chrono::system_clock;

// The token of id and key for the current hour.
std::string BuildAccessToken(std::string_view id, std::span<const uint8_t> key);

// Whether token is acceptable for id and key now (see the top of this file).
// The comparison is exact: upper-case digits are refused.
bool ValidateAccessToken(std::string_view id, std::span<const uint8_t> key, std::string_view token);

// ValidateAccessToken as of the time now.
bool validateAccessTokenAt(std::string_view id, std::span<const uint8_t> key, std::string_view token,
                           Clock::time_point now);

// The token of id and key for the hour of t.
std::string buildTimeToken(std::string_view id, std::span<const uint8_t> key, Clock::time_point t);

// Whether token is the token of id and key for the hour of t.
bool validateTimeToken(std::string_view id, std::span<const uint8_t> key, Clock::time_point t,
                       std::string_view token);

// The MD5 digest of text as 32 lower-case hexadecimal digits.
std::string md5Sum(std::string_view text);

}  // namespace zelt::internal::utils
