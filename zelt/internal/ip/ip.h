// IPv4 values for namespace addressing: IP4, an address as a 32-bit number,
// and IP4Net, an address with a prefix length, with their text and JSON forms.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tav/error.h"

namespace zelt::internal::ip {

// An IP address in network byte order: 4 bytes for an IPv4 text, 16 for an
// IPv6 text (IPv4-mapped addresses included).
struct Addr {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;

  std::span<const uint8_t> Bytes() const { return {bytes.data(), size}; }
};

// A network: its address with the host bits cleared, and a mask of the same
// size.
struct Network {
  Addr IP;
  Addr Mask;
};

// What a CIDR text says: the address as written and the network it lies in.
struct CIDR {
  Addr IP;
  Network Net;
};

// Parses dotted-decimal IPv4 or IPv6 text; fails with
// "Invalid IP address format".
tav::Result<Addr> ParseIP(std::string_view text);

// Parses address/prefix; fails with "invalid CIDR address: <text>".
tav::Result<CIDR> ParseCIDR(std::string_view text);

// An IPv4 address a.b.c.d as the number a<<24 | b<<16 | c<<8 | d.
struct IP4 {
  uint32_t value = 0;

  constexpr IP4() = default;
  constexpr explicit IP4(uint32_t v) : value(v) {}
  constexpr IP4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
      : value(uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d) {}

  // Dotted decimal, 10.0.0.1.
  std::string String() const;
  // String() in double quotes.
  std::string MarshalJSON() const;
  // Strips double quotes from both ends and parses the rest with ParseIP4.
  // On failure the value is left unchanged.
  tav::Status UnmarshalJSON(std::string_view data);

  friend constexpr auto operator<=>(IP4, IP4) = default;
};

// An address with a prefix length (0 to 32). The address is kept as given;
// nothing masks it.
struct IP4Net {
  IP4 IP;
  size_t PrefixLen = 0;

  // "a.b.c.d/p".
  std::string String() const;
  // String() in double quotes.
  std::string MarshalJSON() const;
  // Strips double quotes from both ends, parses a CIDR and stores its network
  // (host bits cleared). On failure the value is left unchanged.
  tav::Status UnmarshalJSON(std::string_view data);

  friend constexpr bool operator==(const IP4Net&, const IP4Net&) = default;
};

// Accepts a 4-byte address or a 16-byte IPv4-mapped one; anything else fails
// with "Address is not an IPv4 address".
tav::Result<IP4> FromIP(std::span<const uint8_t> address);

// ParseIP then FromIP; an unparsable text fails with
// "Invalid IP address format".
tav::Result<IP4> ParseIP4(std::string_view text);

// The network's address (FromIP) and the length of its mask when the mask is
// ones followed by zeros, 0 otherwise.
tav::Result<IP4Net> FromIPNet(const Network& network);

}  // namespace zelt::internal::ip
