/*
 * Turns address and CIDR text into bytes, and bytes into IPv4 numbers with prefix lengths. Text
 * goes through inet_pton into an Addr of 4 or 16 bytes; FromIP then narrows that to an IP4,
 * unwrapping IPv4-mapped addresses and refusing other IPv6 ones. ParseCIDR builds the mask and the
 * masked address, and FromIPNet counts the mask back into a prefix length. The JSON readers strip
 * quotes, run the same parsers and assign to the object last, so an error leaves it untouched.
 */
#include "zelt/internal/ip/ip.h"

#include <arpa/inet.h>

#include <bit>
#include <cstring>

namespace zelt::internal::ip {
namespace {

constexpr std::string_view kNotIPv4 = "Address is not an IPv4 address";
constexpr std::string_view kInvalidIP = "Invalid IP address format";

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsMapped(std::span<const uint8_t> a) {
  // The size test must come first: memcmp reads 12 bytes, more than a 4-byte address has.
  return a.size() == 16 && std::memcmp(a.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Leading one bits of a canonical mask (ones, then zeros); -1 otherwise.
int MaskOnes(std::span<const uint8_t> mask) {
  int ones = 0;
  size_t i = 0;
  for (; i < mask.size() && mask[i] == 0xFF; ++i) ones += 8;
  // Returning here keeps mask[i] below from reading past the end when all bytes are 0xFF or the
  // mask is empty.
  if (i == mask.size()) return ones;
  const uint8_t b = mask[i];
  const int lead = std::countl_one(b);
  // Shifting out the leading ones must leave nothing: 0xFE has 7 and leaves 0, while 0x81 has 1
  // and leaves 0x02, so it is refused.
  if (static_cast<uint8_t>(b << lead) != 0) return -1;  // a one after a zero
  ones += lead;
  for (++i; i < mask.size(); ++i) {
    if (mask[i] != 0) return -1;
  }
  return ones;
}

// Reads a prefix length of plain decimal digits.
bool ParsePrefix(std::string_view s, int& out) {
  // Four digits at most keep n within 9999, so it cannot overflow; the caller checks it against
  // the address width.
  if (s.empty() || s.size() > 4) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

}  // namespace

tav::Result<Addr> ParseIP(std::string_view text) {
  // Longest IPv6 text is 45 characters; inet_pton wants a terminated copy.
  char buf[64];
  // A text of 64 characters or more would leave no room for the terminator.
  if (text.empty() || text.size() >= sizeof buf) return tav::Fail(std::string(kInvalidIP));
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Addr a;
  const bool v6 = text.find(':') != std::string_view::npos;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, buf, a.bytes.data()) != 1) {
    return tav::Fail(std::string(kInvalidIP));
  }
  a.size = v6 ? 16 : 4;
  return a;
}

tav::Result<CIDR> ParseCIDR(std::string_view text) {
  auto fail = [&] { return tav::Fail("invalid CIDR address: " + std::string(text)); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto addr = ParseIP(text.substr(0, slash));
  int prefix = 0;
  // The order matters: addr->size may be read only once addr is known to hold a value.
  if (!addr || !ParsePrefix(text.substr(slash + 1), prefix) ||
      prefix > static_cast<int>(addr->size * 8)) {
    return fail();
  }
  CIDR c;
  c.IP = *addr;
  c.Net.IP.size = c.Net.Mask.size = addr->size;
  for (size_t i = 0; i < addr->size; ++i) {
    // Number of mask bits that fall in byte i, clamped to 0..8. For /23, byte 2 gets 7 and 0xFF00
    // >> 7 is 0x1FE, cut to 0xFE; byte 3 gets 0 and the cut leaves 0x00.
    const int bits = std::min(8, std::max(0, prefix - static_cast<int>(i) * 8));
    const uint8_t m = static_cast<uint8_t>(0xFF00u >> bits);
    c.Net.Mask.bytes[i] = m;
    c.Net.IP.bytes[i] = addr->bytes[i] & m;
  }
  return c;
}

std::string IP4::String() const {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xFF,
                              (value >> 8) & 0xFF, value & 0xFF);
  return std::string(buf, static_cast<size_t>(n));
}

std::string IP4::MarshalJSON() const { return '"' + String() + '"'; }

tav::Status IP4::UnmarshalJSON(std::string_view data) {
  auto v = ParseIP4(TrimQuotes(data));
  if (!v) return std::unexpected(v.error());
  *this = *v;
  return {};
}

std::string IP4Net::String() const { return IP.String() + '/' + std::to_string(PrefixLen); }

std::string IP4Net::MarshalJSON() const { return '"' + String() + '"'; }

tav::Status IP4Net::UnmarshalJSON(std::string_view data) {
  auto c = ParseCIDR(TrimQuotes(data));
  if (!c) return std::unexpected(c.error());
  auto n = FromIPNet(c->Net);
  if (!n) return std::unexpected(n.error());
  *this = *n;
  return {};
}

tav::Result<IP4> FromIP(std::span<const uint8_t> a) {
  if (a.size() == 16 && IsMapped(a)) a = a.subspan(12);
  if (a.size() != 4) return tav::Fail(std::string(kNotIPv4));
  return IP4(a[0], a[1], a[2], a[3]);
}

tav::Result<IP4> ParseIP4(std::string_view text) {
  auto a = ParseIP(text);
  if (!a) return std::unexpected(a.error());
  return FromIP(a->Bytes());
}

tav::Result<IP4Net> FromIPNet(const Network& network) {
  // A mapped CIDR with a prefix below 96 fails here, since masking has already cleared some of the
  // 0xFF bytes that mark it as mapped.
  auto ip = FromIP(network.IP.Bytes());
  if (!ip) return std::unexpected(ip.error());
  int ones = MaskOnes(network.Mask.Bytes());
  // An IPv4-mapped network written in IPv6 form counts its mask over 128
  // bits; the IPv4 prefix is what lies past the 96-bit mapping prefix.
  if (network.Mask.size == 16) ones = ones >= 96 ? ones - 96 : -1;
  // A mask with a gap arrives as -1 and becomes 0, so the caller cannot tell it from a real /0.
  return IP4Net{*ip, ones < 0 ? 0 : static_cast<size_t>(ones)};
}

}  // namespace zelt::internal::ip
