/*
 * Exercises the IPv4 parsers, converters and JSON forms, mostly through tables of inputs with the
 * expected value or the exact error text. Failures are checked by message because that is what
 * separates a text that does not parse from a valid IPv6 address that has no IPv4 form. JSON
 * failure cases start from a known value and check that it survives. Networks come from ParseCIDR
 * where text can express them and from Net4 where the mask must be irregular.
 */
#include "zelt/internal/ip/ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zelt::internal::ip {
namespace {

// Spelled out again here, so that a change of wording in the implementation fails these tests.
constexpr const char* kNotIPv4 = "Address is not an IPv4 address";
constexpr const char* kInvalid = "Invalid IP address format";

TEST(ParseIP4, Texts) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;  // nullopt: fails with error
    const char* error;
  };
  // The two ::ffff: rows write the same address in dotted and in hexadecimal form, and both must
  // unwrap to 192.168.1.9. The 2001:db8::1 and ::1 rows parse as IPv6 and fail later, in FromIP,
  // hence their different message. The rest are refused by ParseIP, including a leading zero, a
  // leading space and a zone suffix.
  const Case cases[] = {
      {"10.0.0.1", 167772161u, ""},
      {"0.0.0.0", 0u, ""},
      {"255.255.255.255", 4294967295u, ""},
      {"::ffff:192.168.1.9", 0xC0A80109u, ""},
      {"::ffff:c0a8:109", 0xC0A80109u, ""},
      {"2001:db8::1", std::nullopt, kNotIPv4},
      {"::1", std::nullopt, kNotIPv4},
      {"10.0.0.256", std::nullopt, kInvalid},
      {"10.0.0", std::nullopt, kInvalid},
      {"010.0.0.1", std::nullopt, kInvalid},
      {" 10.0.0.1", std::nullopt, kInvalid},
      {"10.0.0.1/24", std::nullopt, kInvalid},
      {"", std::nullopt, kInvalid},
      {"host.example", std::nullopt, kInvalid},
      {"fe80::1%eth0", std::nullopt, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseIP4(c.text);
    if (c.want) {
      // Must be an ASSERT: the next line dereferences the result, which holds no value on failure.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->value, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(FromIP, ByteForms) {
  const std::vector<uint8_t> v4 = {192, 168, 1, 9};
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 168, 1, 9};
  std::vector<uint8_t> v6 = mapped;
  // One nonzero byte among the ten leading zeros is enough to make this a plain IPv6 address
  // rather than a mapped one.
  v6[9] = 1;
  ASSERT_TRUE(FromIP(v4).has_value());
  EXPECT_EQ(FromIP(v4)->value, 0xC0A80109u);
  ASSERT_TRUE(FromIP(mapped).has_value());
  EXPECT_EQ(*FromIP(mapped), *FromIP(v4));
  // Besides that address, lengths 0, 3 and 5 cover the empty case and both neighbours of the valid
  // length 4.
  for (const std::vector<uint8_t>& bad : {v6, std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3},
                                          std::vector<uint8_t>{1, 2, 3, 4, 5}}) {
    auto r = FromIP(bad);
    ASSERT_FALSE(r.has_value()) << bad.size();
    EXPECT_EQ(r.error().text(), kNotIPv4);
  }
}

TEST(IP4, TextAndJSON) {
  EXPECT_EQ(IP4(0).String(), "0.0.0.0");
  EXPECT_EQ(IP4(4294967295u).String(), "255.255.255.255");
  EXPECT_EQ(IP4(167772161u).String(), "10.0.0.1");
  EXPECT_EQ(IP4(10, 0, 0, 1).value, 167772161u);
  EXPECT_EQ(IP4(10, 0, 0, 1).MarshalJSON(), "\"10.0.0.1\"");

  struct Case {
    const char* json;
    std::optional<uint32_t> want;
    const char* error;
  };
  // Quotes are optional and need not balance, as the second and third rows show. There is no
  // special case for null: it is parsed as an address and refused. A pair of quotes alone trims to
  // an empty text, which ParseIP refuses.
  const Case cases[] = {
      {"\"10.0.0.1\"", 167772161u, ""},
      {"10.0.0.1", 167772161u, ""},
      {"\"\"10.0.0.1\"", 167772161u, ""},
      {"\"::ffff:10.0.0.1\"", 167772161u, ""},
      {"\"2001:db8::1\"", std::nullopt, kNotIPv4},
      {"\"10.0.0.256\"", std::nullopt, kInvalid},
      {"null", std::nullopt, kInvalid},
      {"\"\"", std::nullopt, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // 7 matches none of the expected values, so both a missing assignment and a stray one on
    // failure would show.
    IP4 v(7);
    auto st = v.UnmarshalJSON(c.json);
    if (c.want) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(v.value, *c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_EQ(v.value, 7u);  // unchanged on failure
    }
  }
}

// Builds an IPv4 network straight from bytes, without masking the address. This allows masks with
// gaps, which ParseCIDR cannot produce.
Network Net4(std::array<uint8_t, 4> ip, std::array<uint8_t, 4> mask) {
  Network n;
  n.IP.size = n.Mask.size = 4;
  std::copy(ip.begin(), ip.end(), n.IP.bytes.begin());
  std::copy(mask.begin(), mask.end(), n.Mask.bytes.begin());
  return n;
}

TEST(FromIPNet, PrefixOfMask) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4> mask;
    size_t want;
  };
  // /23 counts 8 + 8 + 7, as 254 has seven leading ones. The three irregular masks fail at
  // different points: {255, 0, 255, 0} and {255, 255, 0, 1} in the scan of the bytes after the
  // first one that is not 255, and 129 within its own byte, where a one follows zeros. Each is
  // reported as 0, not as an error.
  const Case cases[] = {
      {"/24", {255, 255, 255, 0}, 24},     {"/32", {255, 255, 255, 255}, 32},
      {"/0", {0, 0, 0, 0}, 0},             {"/23", {255, 255, 254, 0}, 23},
      {"/25", {255, 255, 255, 128}, 25},   {"/1", {128, 0, 0, 0}, 1},
      {"gap between bytes", {255, 0, 255, 0}, 0},
      {"gap inside a byte", {255, 255, 255, 129}, 0},
      {"ones after zero byte", {255, 255, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FromIPNet(Net4({10, 1, 2, 0}, c.mask));
    ASSERT_TRUE(got.has_value());
    // The address comes back whole even under /0 or /1: FromIPNet converts it and applies no mask.
    EXPECT_EQ(got->IP, IP4(10, 1, 2, 0));
    EXPECT_EQ(got->PrefixLen, c.want);
  }
}

TEST(FromIPNet, IPv6Networks) {
  // An IPv4-mapped network reports its IPv4 prefix, not its 128-bit one.
  auto mapped = ParseCIDR("::ffff:10.0.0.7/120");
  ASSERT_TRUE(mapped.has_value());
  auto got = FromIPNet(mapped->Net);
  ASSERT_TRUE(got.has_value());
  // 120 - 96 gives 24, and the final 7 is gone because ParseCIDR cleared the last 8 bits.
  EXPECT_EQ(got->String(), "10.0.0.0/24");

  // This parses well as a CIDR; the refusal comes from FromIPNet, because the 16 bytes lack the
  // mapped prefix.
  auto v6 = ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(v6.has_value());
  auto bad = FromIPNet(v6->Net);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), kNotIPv4);
}

TEST(ParseCIDR, Texts) {
  auto c = ParseCIDR("10.0.0.7/24");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*FromIP(c->IP.Bytes()), IP4(10, 0, 0, 7));  // as written
  EXPECT_EQ(FromIPNet(c->Net)->String(), "10.0.0.0/24");
  EXPECT_EQ(FromIPNet(ParseCIDR("10.8.0.0/16")->Net)->String(), "10.8.0.0/16");
  // The two extremes: /0 clears all four bytes, /32 keeps them all.
  EXPECT_EQ(FromIPNet(ParseCIDR("10.8.7.5/0")->Net)->String(), "0.0.0.0/0");
  EXPECT_EQ(FromIPNet(ParseCIDR("10.8.7.5/32")->Net)->String(), "10.8.7.5/32");

  // In turn: no slash, no digits, one past the IPv4 width, signs, spaces on either side, a bad and
  // a missing address, one past the IPv6 width, and empty text. The message repeats the whole
  // input, not just the part that failed.
  for (const char* bad : {"10.0.0.7", "10.0.0.7/", "10.0.0.7/33", "10.0.0.7/-1", "10.0.0.7/+8",
                          "10.0.0.7/ 24", "10.0.0.7/24 ", "x/24", "/24", "2001:db8::/129", ""}) {
    SCOPED_TRACE(bad);
    auto r = ParseCIDR(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(IP4Net, TextAndJSON) {
  const IP4Net n{IP4(10, 0, 0, 0), 24};
  EXPECT_EQ(n.String(), "10.0.0.0/24");
  EXPECT_EQ(n.MarshalJSON(), "\"10.0.0.0/24\"");  // eleven characters in quotes

  IP4Net back;
  ASSERT_TRUE(back.UnmarshalJSON(n.MarshalJSON()).has_value());
  EXPECT_EQ(back, n);

  IP4Net masked;
  ASSERT_TRUE(masked.UnmarshalJSON("\"10.0.0.7/24\"").has_value());
  EXPECT_EQ(masked, (IP4Net{IP4(10, 0, 0, 0), 24}));

  struct Case {
    const char* json;
    const char* error;
  };
  // The first row passes ParseCIDR and fails in FromIPNet; the other two fail in ParseCIDR for
  // want of a slash. Their messages quote the text after trimming, hence no quotes around
  // 10.0.0.0.
  const Case failures[] = {
      {"\"2001:db8::/32\"", kNotIPv4},
      {"\"10.0.0.0\"", "invalid CIDR address: 10.0.0.0"},
      {"null", "invalid CIDR address: null"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.json);
    // Starting from a nonzero network makes a reset to the default on failure visible.
    IP4Net v = n;
    auto st = v.UnmarshalJSON(c.json);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(v, n);
  }
}

}  // namespace
}  // namespace zelt::internal::ip
