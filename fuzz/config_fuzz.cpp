// The YAML configuration read over the defaults.
//
// Checked: a text that fails leaves the configuration as it was and says
// why on one line starting "yaml: "; a text that reads gives the same
// configuration when read again over its own result; the result written
// back as YAML (when the text is UTF-8, as YAML must be) reads to itself.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "zelt/config/config.h"

namespace config = zelt::config;

namespace {

std::string Show(const config::Config& c) {
  YAML::Emitter out;
  out << YAML::DoubleQuoted << YAML::BeginMap;
  out << YAML::Key << "tunnel" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "network" << YAML::Value << c.Tunnel.Network;
  out << YAML::Key << "externalIP" << YAML::Value << c.Tunnel.ExternalIP;
  out << YAML::Key << "internalIP" << YAML::Value << c.Tunnel.InternalIP;
  out << YAML::Key << "port" << YAML::Value << c.Tunnel.Port;
  out << YAML::EndMap;
  out << YAML::Key << "redis" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "network" << YAML::Value << c.Redis.Network;
  out << YAML::Key << "address" << YAML::Value << c.Redis.Address;
  out << YAML::Key << "password" << YAML::Value << c.Redis.Password;
  out << YAML::Key << "db" << YAML::Value << c.Redis.DB;
  out << YAML::Key << "sentinels" << YAML::Value << YAML::Flow << c.Redis.Sentinels;
  out << YAML::Key << "masterName" << YAML::Value << c.Redis.MasterName;
  out << YAML::EndMap;
  out << YAML::Key << "ha" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << c.Ha.Enabled;
  out << YAML::Key << "onActive" << YAML::Value << YAML::Flow << c.Ha.OnActive;
  out << YAML::Key << "onStandby" << YAML::Value << YAML::Flow << c.Ha.OnStandby;
  out << YAML::EndMap;
  out << YAML::Key << "secretKey" << YAML::Value << c.SecretKey;
  out << YAML::Key << "timeout" << YAML::Value << c.Timeout;
  if (c.RelayUrls) out << YAML::Key << "relayUrls" << YAML::Value << YAML::Flow << *c.RelayUrls;
  out << YAML::Key << "trustedProxies" << YAML::Value << YAML::Flow << c.TrustedProxies;
  out << YAML::Key << "adminNetworks" << YAML::Value << YAML::Flow << c.AdminNetworks;
  out << YAML::Key << "namespaces" << YAML::Value << YAML::BeginSeq;
  for (const config::Namespace& n : c.Namespaces) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << n.Name << YAML::Key << "cidr" << YAML::Value
        << n.Cidr << YAML::Key << "description" << YAML::Value << n.Description << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return out.c_str();
}

bool Same(const config::Config& a, const config::Config& b) {
  auto same_namespaces = [](const std::vector<config::Namespace>& x, const std::vector<config::Namespace>& y) {
    return std::ranges::equal(x, y, [](const config::Namespace& m, const config::Namespace& n) {
      return m.Name == n.Name && m.Cidr == n.Cidr && m.Description == n.Description;
    });
  };
  return a.Tunnel.Network == b.Tunnel.Network && a.Tunnel.ExternalIP == b.Tunnel.ExternalIP &&
         a.Tunnel.InternalIP == b.Tunnel.InternalIP && a.Tunnel.Port == b.Tunnel.Port &&
         a.Redis.Network == b.Redis.Network && a.Redis.Address == b.Redis.Address &&
         a.Redis.Password == b.Redis.Password && a.Redis.DB == b.Redis.DB && a.Redis.Sentinels == b.Redis.Sentinels &&
         a.Redis.MasterName == b.Redis.MasterName && a.Ha.Enabled == b.Ha.Enabled && a.Ha.OnActive == b.Ha.OnActive &&
         a.Ha.OnStandby == b.Ha.OnStandby && a.SecretKey == b.SecretKey &&
         a.Timeout == b.Timeout && a.RelayUrls == b.RelayUrls && same_namespaces(a.Namespaces, b.Namespaces) &&
         a.TrustedProxies == b.TrustedProxies && a.AdminNetworks == b.AdminNetworks;
}

// Whether text is well-formed UTF-8: YAML text is Unicode, and the writer
// replaces what is not.
bool Utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Outside YAML's printable set, and replaced by its writer.
    if (cp == 0xFFFE || cp == 0xFFFF) return false;
    i += n;
  }
  return true;
}

// The defaults without the machine's address, which New looks up.
config::Config Defaults() {
  config::Config c;
  c.Tunnel.InternalIP = "192.0.2.1";
  return c;
}

// Whether every text the configuration holds is UTF-8.
bool Utf8Values(const config::Config& c) {
  std::vector<std::string_view> texts = {c.Tunnel.Network, c.Tunnel.ExternalIP, c.Tunnel.InternalIP, c.Redis.Network,
                                         c.Redis.Address,  c.Redis.Password,    c.Redis.MasterName,  c.SecretKey,
                                         c.Timeout};
  for (const auto* list : {&c.Redis.Sentinels, &c.Ha.OnActive, &c.Ha.OnStandby, &c.TrustedProxies, &c.AdminNetworks}) {
    texts.insert(texts.end(), list->begin(), list->end());
  }
  if (c.RelayUrls) texts.insert(texts.end(), c.RelayUrls->begin(), c.RelayUrls->end());
  for (const config::Namespace& n : c.Namespaces) texts.insert(texts.end(), {n.Name, n.Cidr, n.Description});
  return std::ranges::all_of(texts, Utf8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = zelt::fuzz::Text(data, size);
  static const config::Config defaults = Defaults();
  config::Config cfg = defaults;
  const tav::Status status = config::Parse(text, cfg);
  if (!status) {
    const std::string& error = status.error().text();
    FUZZ_CHECK(error.starts_with("yaml: "));
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    FUZZ_CHECK(Same(cfg, defaults));
    return 0;
  }
  const config::Config first = cfg;
  FUZZ_CHECK(config::Parse(text, cfg));
  FUZZ_CHECK(Same(cfg, first));

  // yaml-cpp may read a valid text into a value that is not UTF-8 (a NUL
  // followed by "N" comes back as the byte 0x85), which its writer replaces,
  // and so it does with U+FFFE and U+FFFF, which YAML cannot print.
  if (!Utf8(text) || !Utf8Values(first)) return 0;
  const std::string shown = Show(first);
  config::Config back = defaults;
  FUZZ_CHECK(config::Parse(shown, back));
  FUZZ_CHECK(Same(back, first));
  return 0;
}
