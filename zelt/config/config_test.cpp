/*
 * Checks the defaults, how YAML text is laid over them and the wording of errors. The tests start
 * from New() and pass short inline texts to Parse, so no file is needed.
 */
#include "zelt/config/config.h"

#include <gtest/gtest.h>

#include "tav/util/ip.h"

namespace zelt::config {
namespace {

TEST(ConfigTest, Defaults) {
  Config c = New();
  EXPECT_EQ(c.Tunnel.Network, "udp");
  // The address depends on the machine, so it is compared with the same lookup New uses.
  EXPECT_EQ(c.Tunnel.InternalIP, tav::util::ip::Internal());
  EXPECT_EQ(c.Tunnel.ExternalIP, "");
  EXPECT_EQ(c.Tunnel.Port, 10489);
  EXPECT_EQ(c.Redis.Address, "");
  EXPECT_EQ(c.Redis.DB, 0);
  EXPECT_TRUE(c.Namespaces.empty());
  // Unset, which is not the same as an empty list.
  EXPECT_FALSE(c.RelayUrls.has_value());
}

TEST(ConfigTest, ReadsOverDefaults) {
  Config c = New();
  // An entry from before shows whether the text's list replaces or extends: two entries must
  // remain, not three.
  c.Namespaces = {{"old", "10.0.0.1/24", ""}};
  // Leaves out the tunnel's network on purpose and ends with a key no reader asks for, which must
  // not make Parse fail.
  const char* yaml = R"(
tunnel:
  externalIP: 203.0.113.7
  internalIP: 127.0.0.1
  port: 20000
redis:
  address: 127.0.0.1:6379
  password: pw
  db: 3
secretKey: s3cret
timeout: 2m
relayUrls: [http://relay-a:8080, http://relay-b:8080]
trustedProxies: [127.0.0.1]
adminNetworks: [10.0.0.0/8]
namespaces:
  - name: office
    cidr: 10.8.0.1/24
    description: main office
  - name: lab
    cidr: 10.9.0.1/16
unknownKey: ignored
)";
  ASSERT_TRUE(Parse(yaml, c));
  EXPECT_EQ(c.Tunnel.Network, "udp");  // absent key keeps its default
  EXPECT_EQ(c.Tunnel.ExternalIP, "203.0.113.7");
  EXPECT_EQ(c.Tunnel.InternalIP, "127.0.0.1");
  EXPECT_EQ(c.Tunnel.Port, 20000);
  EXPECT_EQ(c.Redis.Address, "127.0.0.1:6379");
  EXPECT_EQ(c.Redis.Password, "pw");
  EXPECT_EQ(c.Redis.DB, 3);
  EXPECT_EQ(c.SecretKey, "s3cret");
  EXPECT_EQ(c.Timeout, "2m");
  ASSERT_TRUE(c.RelayUrls.has_value());
  EXPECT_EQ(c.RelayUrls->size(), 2u);
  EXPECT_EQ(c.TrustedProxies, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(c.AdminNetworks, std::vector<std::string>{"10.0.0.0/8"});
  ASSERT_EQ(c.Namespaces.size(), 2u);  // the file's list replaces the old one
  EXPECT_EQ(c.Namespaces[0].Name, "office");
  EXPECT_EQ(c.Namespaces[0].Description, "main office");
  EXPECT_EQ(c.Namespaces[1].Cidr, "10.9.0.1/16");
}

TEST(ConfigTest, RedisBehindSentinels) {
  Config c = New();
  ASSERT_TRUE(Parse("redis:\n  sentinels: [\"10.0.0.1:26379\", \"10.0.0.2:26379\"]\n  masterName: zelt\n", c));
  EXPECT_EQ(c.Redis.Address, "");
  EXPECT_EQ(c.Redis.Sentinels, (std::vector<std::string>{"10.0.0.1:26379", "10.0.0.2:26379"}));
  EXPECT_EQ(c.Redis.MasterName, "zelt");
  // A single address is not accepted as a list of one.
  EXPECT_FALSE(Parse("redis:\n  sentinels: 10.0.0.1:26379\n", c));  // a list, not a text
}

TEST(ConfigTest, HighAvailability) {
  Config c = New();
  EXPECT_FALSE(c.Ha.Enabled);
  ASSERT_TRUE(Parse("ha:\n  enabled: true\n  onActive: [ip, addr, add, 10.0.0.9/24, dev, eth0]\n"
                    "  onStandby: [ip, addr, del, 10.0.0.9/24, dev, eth0]\n", c));
  EXPECT_TRUE(c.Ha.Enabled);
  EXPECT_EQ(c.Ha.OnActive, (std::vector<std::string>{"ip", "addr", "add", "10.0.0.9/24", "dev", "eth0"}));
  // The list keeps the order of the arguments: index 0 is "ip", 1 is "addr" and 2 is "del".
  EXPECT_EQ(c.Ha.OnStandby.at(2), "del");
}

TEST(ConfigTest, EmptyTextKeepsDefaults) {
  Config c = New();
  ASSERT_TRUE(Parse("", c));
  ASSERT_TRUE(Parse("# only a comment\n", c));
  EXPECT_EQ(c.Tunnel.Port, 10489);
}

// Checks exact texts, positions included: in "tunnel: [1, 2]" the value begins at the ninth
// character, hence column 9. A null error marks a row whose wording belongs to the YAML library,
// so only its form is checked. In the row with "a\nb" the reader turns the escape into a real line
// break, which the message must show escaped again.
TEST(ConfigTest, Errors) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"tunnel:\n  port: abc\n", "yaml: line 2, column 9: \"port\" must be an integer, not \"abc\""},
      {"tunnel: [1, 2]\n", "yaml: line 1, column 9: \"tunnel\" must be a mapping, not a list"},
      {"namespaces: office\n", "yaml: line 1, column 13: \"namespaces\" must be a list, not \"office\""},
      {"secretKey: {a: b}\n", "yaml: line 1, column 12: \"secretKey\" must be a text, not a mapping"},
      {"redis:\n  db: 1.5\n", "yaml: line 2, column 7: \"db\" must be an integer, not \"1.5\""},
      {"ha:\n  enabled: maybe\n", "yaml: line 2, column 12: \"enabled\" must be true or false, not \"maybe\""},
      {"ha:\n  onActive: ip addr add\n", "yaml: line 2, column 13: \"onActive\" must be a list, not \"ip addr add\""},
      {"just text\n", "yaml: line 1, column 1: the configuration must be a mapping"},
      {"a: [1, 2\n", nullptr},  // a syntax error: its text comes from the reader
      // Texts the error quotes keep it on one line.
      {"tunnel:\n  port: \"a\\nb\"\n", "yaml: line 2, column 9: \"port\" must be an integer, not \"a\\nb\""},
      {"a: \"\\\x01\"\n", "yaml: line 1, column 7: unknown escape character: \\x01"},
  };
  for (const auto& c : cases) {
    // A new Config for each row, so no row can be affected by the one before.
    Config cfg = New();
    auto st = Parse(c.yaml, cfg);
    ASSERT_FALSE(st) << c.yaml;
    if (c.error) {
      EXPECT_EQ(st.error().text(), c.error);
    }
    // These two checks hold for all rows, the library's own error included: one line, starting
    // with "yaml: ".
    EXPECT_EQ(st.error().text().find('\n'), std::string::npos);
    EXPECT_EQ(st.error().text().rfind("yaml: ", 0), 0u) << st.error().text();
    EXPECT_EQ(cfg.Tunnel.Port, 10489);  // nothing changes on failure
  }
}

}  // namespace
}  // namespace zelt::config
