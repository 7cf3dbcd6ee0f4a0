/*
 * Supplies the default configuration and lays YAML text over it. Parse works on a copy of the
 * caller's Config, and small readers fill one field each, leaving it alone when its key is absent.
 * A value of the wrong kind throws KindError out of the readers; Parse catches that and the YAML
 * library's own exceptions and turns both into a one-line failure that gives the position when it
 * is known. Callers start from New and then call Parse, since Parse itself sets no defaults.
 */
#include "zelt/config/config.h"

#include <yaml-cpp/yaml.h>

#include "tav/util/ip.h"

namespace zelt::config {
namespace {

// Error texts are one line, but they quote the text's own characters (a
// scalar of the wrong kind, the character the reader stopped at): control
// bytes are shown escaped.
std::string OneLine(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // A plain char may be signed. Without the cast, bytes from 0x80 up could be negative and taken
    // for control bytes, which would break up UTF-8 text.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      // The high and low halves each give one digit: 0x1b becomes \x1b.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "yaml: ";
  return "yaml: line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

// A value that cannot be read as what its key needs.
struct KindError {
  std::string text;
};

// Never returns, so readers can use the value after the check. The scalar is quoted raw here and
// escaped later, where Parse catches the error.
[[noreturn]] void Wrong(const YAML::Node& n, const std::string& key, const char* want) {
  std::string got = n.IsScalar() ? "\"" + n.Scalar() + "\"" : n.IsSequence() ? "a list" : "a mapping";
  throw KindError{Where(n) + "\"" + key + "\" must be " + want + ", not " + got};
}

// A bare "key:" is null and keeps the old value, while a quoted empty text is a scalar and clears
// it. Numbers are taken as they are written.
void ReadText(const YAML::Node& parent, const char* key, std::string& out) {
  YAML::Node n = parent[key];
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) Wrong(n, key, "a text");
  out = n.Scalar();
}

void ReadBool(const YAML::Node& parent, const char* key, bool& out) {
  YAML::Node n = parent[key];
  if (!n || n.IsNull()) return;
  bool v = false;
  // Decodes into a local first, so out keeps its value when the text is refused.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) Wrong(n, key, "true or false");
  out = v;
}

void ReadInt(const YAML::Node& parent, const char* key, int64_t& out) {
  YAML::Node n = parent[key];
  if (!n || n.IsNull()) return;
  int64_t v = 0;
  // The whole scalar has to be an integer: "1.5" is refused, not cut to 1.
  if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, v)) Wrong(n, key, "an integer");
  out = v;
}

// May return an absent or null node, so callers still ask IsMap before reading from it.
YAML::Node Section(const YAML::Node& parent, const char* key) {
  YAML::Node n = parent[key];
  if (n && !n.IsNull() && !n.IsMap()) Wrong(n, key, "a mapping");
  return n;
}

// Tells three cases apart: nullopt for an absent key, an empty list for a bare "key:", and
// otherwise the items. A bare key therefore clears a list, whereas ReadText keeps its value.
std::optional<std::vector<std::string>> ReadTextList(const YAML::Node& parent, const char* key) {
  YAML::Node n = parent[key];
  if (!n) return std::nullopt;
  std::vector<std::string> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) Wrong(n, key, "a list");
  for (const YAML::Node& item : n) {
    if (!item.IsScalar()) Wrong(item, key, "a list of texts");
    out.push_back(item.Scalar());
  }
  return out;
}

}  // namespace

// The other defaults come from the member initializers; only this address has to be found at run
// time.
Config New() {
  Config c;
  c.Tunnel.InternalIP = tav::util::ip::Internal();
  return c;
}

tav::Status Parse(std::string_view yaml, Config& cfg) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // Empty text, or text with only comments, loads as null and counts as success with nothing
    // changed.
    if (!root || root.IsNull()) return {};
    if (!root.IsMap()) return tav::Fail(Where(root) + "the configuration must be a mapping");
    Config c = cfg;  // nothing changes unless the whole text reads
    if (YAML::Node t = Section(root, "tunnel"); t && t.IsMap()) {
      ReadText(t, "network", c.Tunnel.Network);
      ReadText(t, "externalIP", c.Tunnel.ExternalIP);
      ReadText(t, "internalIP", c.Tunnel.InternalIP);
      ReadInt(t, "port", c.Tunnel.Port);
    }
    if (YAML::Node r = Section(root, "redis"); r && r.IsMap()) {
      ReadText(r, "network", c.Redis.Network);
      ReadText(r, "address", c.Redis.Address);
      ReadText(r, "password", c.Redis.Password);
      ReadInt(r, "db", c.Redis.DB);
      if (auto v = ReadTextList(r, "sentinels")) c.Redis.Sentinels = std::move(*v);
      ReadText(r, "masterName", c.Redis.MasterName);
    }
    if (YAML::Node h = Section(root, "ha"); h && h.IsMap()) {
      ReadBool(h, "enabled", c.Ha.Enabled);
      if (auto v = ReadTextList(h, "onActive")) c.Ha.OnActive = std::move(*v);
      if (auto v = ReadTextList(h, "onStandby")) c.Ha.OnStandby = std::move(*v);
    }
    ReadText(root, "secretKey", c.SecretKey);
    ReadText(root, "timeout", c.Timeout);
    // Assigned as an optional, so a list given empty stays distinct from one never given.
    if (auto urls = ReadTextList(root, "relayUrls")) c.RelayUrls = std::move(urls);
    if (auto v = ReadTextList(root, "trustedProxies")) c.TrustedProxies = std::move(*v);
    if (auto v = ReadTextList(root, "adminNetworks")) c.AdminNetworks = std::move(*v);
    // Unlike the text lists, a bare "namespaces:" keeps the present entries; "[]" clears them.
    if (YAML::Node ns = root["namespaces"]; ns && !ns.IsNull()) {
      if (!ns.IsSequence()) Wrong(ns, "namespaces", "a list");
      c.Namespaces.clear();
      for (const YAML::Node& item : ns) {
        if (!item.IsMap()) Wrong(item, "namespaces", "a list of mappings");
        // A fresh entry for each item, so a field left out is empty and not carried over from the
        // item before.
        Namespace n;
        ReadText(item, "name", n.Name);
        ReadText(item, "cidr", n.Cidr);
        ReadText(item, "description", n.Description);
        c.Namespaces.push_back(std::move(n));
      }
    }
    cfg = std::move(c);
    return {};
  } catch (const KindError& e) {
    return tav::Fail(OneLine(e.text));
  } catch (const YAML::Exception& e) {
    // Puts the library's errors into the same form as Where, built from the exception's mark
    // because there is no node to ask.
    std::string where = e.mark.is_null() ? "yaml: "
                                         : "yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                                               std::to_string(e.mark.column + 1) + ": ";
    return tav::Fail(where + OneLine(e.msg));
  }
}

}  // namespace zelt::config
