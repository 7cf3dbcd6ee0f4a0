// The coordination server's HTTP API: server information, node
// registration and listings, relay endpoints, and the operator listings
// under "/cgi/". Every answer is the JSON envelope with HTTP status 200.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav/entry/http/context.h"
#include "tav/reflect/fields.h"
#include "zelt/config/config.h"

namespace tav::metrics {
class Registry;
}
namespace tav::entry::http {
class Server;
}

namespace zelt {

class Server;
class Namespace;
class RelayRegistry;
struct NodeValue;

// What a node needs to join: where to send pings, the secret text the
// datagram key and access tokens derive from, and the relays.
struct ServerInfo {
  std::string Version{};
  std::string IP{};
  int64_t Port = 0;
  std::string SecretKey{};
  std::optional<std::vector<std::string>> RelayUrls{};  // null when none are configured
};
BOOST_DESCRIBE_STRUCT(ServerInfo, (), (Version, IP, Port, SecretKey, RelayUrls))
TAV_FIELD_TAGS(ServerInfo,
               {.field = "Version", .json = "version"},
               {.field = "IP", .json = "ip"},
               {.field = "Port", .json = "port"},
               {.field = "SecretKey", .json = "secret_key"},
               {.field = "RelayUrls", .json = "relay_urls"})

// The largest bodies of a registration and of a relay's update.
inline constexpr uint64_t kRegistrationBody = 16 * 1024;
inline constexpr uint64_t kRelayBody = 32 * 1024;

// Answer codes of the API.
inline constexpr int kCodeNoPermission = 4004;   // token refused, node not admitted, not an operator
inline constexpr int kCodeBadRequest = 4006;     // binding failed, id or hostname missing
inline constexpr int kCodeNotFound = 4104;       // namespace, node or relay unknown
inline constexpr int kCodeNodeRejected = 4202;   // unregister of an unknown id, no free address
// With ha: the change could not be stored and copied to a replica in time,
// so it was not made.
inline constexpr int kCodeStoreUnavailable = 5003;

// Addresses and networks of a configuration list ("10.0.0.1",
// "192.168.0.0/16", "2001:db8::/32"); IPv4-mapped IPv6 counts as IPv4.
class AddressList {
 public:
  AddressList() = default;
  // The entries that parse; the texts of the others go to bad.
  static AddressList Parse(const std::vector<std::string>& texts, std::vector<std::string>* bad = nullptr);
  // Whether address (an address text, without port) lies in an entry.
  bool Contains(std::string_view address) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    boost::asio::ip::address base;  // unmapped
    unsigned prefix = 0;            // leading bits that must match
  };
  std::vector<Entry> entries_;
};

// Who is asking. Forwarding headers name the client only when the
// connection comes from a trusted proxy; the operator listings answer only
// this machine and the admin networks.
class Access {
 public:
  Access(AddressList trustedProxies, AddressList adminNetworks)
      : trusted_(std::move(trustedProxies)), admin_(std::move(adminNetworks)) {}

  // The client's address: the connection's peer; or, when the peer is a
  // trusted proxy, the address X-Forwarded-For names, read from the right
  // past the trusted proxies (X-Real-Ip when there is no X-Forwarded-For).
  std::string ClientAddress(const tav::entry::http::Request& request) const;
  // Whether the client may read the operator listings: it is on this
  // machine (loopback, or the address the connection was accepted on) or in
  // an admin network.
  bool IsOperator(const tav::entry::http::Request& request) const;
  // The same rule for a client met directly, by address texts without
  // ports: the operator shell's connections, which no proxy forwards.
  bool IsOperatorAddress(std::string_view client, std::string_view local) const;

 private:
  AddressList trusted_;
  AddressList admin_;
};

// The API's handlers, bound to the coordination server and its relay
// registry.
class Api : public std::enable_shared_from_this<Api> {
 public:
  // With metrics, "/metrics" serves them to operators.
  Api(Server& server, std::shared_ptr<RelayRegistry> relays, Access access,
      tav::metrics::Registry* metrics = nullptr);

  // Registers the routes on http.
  void Register(tav::entry::http::Server& http);

  tav::Status handleGetServerInfo(tav::entry::http::Context& ctx);
  // 200 "Ready", or 503 with the reason, for load balancers and probes.
  tav::Status handleReady(tav::entry::http::Context& ctx);
  // The metrics text, to the same callers as the "/cgi/" listings.
  tav::Status handleMetrics(tav::entry::http::Context& ctx);
  tav::Status handleListNodes(tav::entry::http::Context& ctx);
  tav::Status handleListRoutes(tav::entry::http::Context& ctx);
  tav::Status handleRegisterPeer(tav::entry::http::Context& ctx);
  tav::Status handleUnRegisterPeer(tav::entry::http::Context& ctx);
  tav::Status handleSetEndpoints(tav::entry::http::Context& ctx);
  tav::Status handleGetEndpoints(tav::entry::http::Context& ctx);
  tav::Status handleListNamespaces(tav::entry::http::Context& ctx);
  tav::Status handleListNamespaceNodes(tav::entry::http::Context& ctx);
  tav::Status handleListNamespaceRoutes(tav::entry::http::Context& ctx);

 private:
  // Whether the query's access_token is good for the id in query parameter
  // idParam ("sid" for nodes, "rid" for relays).
  bool tokenValid(tav::entry::http::Context& ctx, const char* idParam) const;
  // The checks of the node listings, in order: the namespace exists, the
  // token is good for sid, sid is a member, and it is admitted. The
  // namespace when they pass; null, after answering, when one fails.
  std::shared_ptr<Namespace> checkNodeAccess(tav::entry::http::Context& ctx) const;
  // What GET /server-info answers.
  ServerInfo serverInfo() const;
  // Answers with ns's routes.
  tav::Status replyRoutes(tav::entry::http::Context& ctx, const Namespace& ns);

  // The last routes list written for a namespace, as JSON text, with the
  // namespace's revision it was written at.
  struct EncodedRoutes;
  struct RoutesSlot {
    std::mutex mu;
    std::shared_ptr<const EncodedRoutes> last;
  };

  Server& server_;
  std::shared_ptr<RelayRegistry> relays_;
  Access access_;
  tav::metrics::Registry* metrics_;
  // One per served namespace, made with the Api: the namespaces are fixed
  // by then.
  std::map<std::string, RoutesSlot, std::less<>> routes_;
  // The text of serverInfo(), once the UDP port is known.
  std::mutex infoMu_;
  std::shared_ptr<const std::string> infoJson_;
};

// The access rules of the configuration's "trustedProxies" and
// "adminNetworks"; entries that do not parse are warned about and left out.
Access AccessFromConfig(const config::Config& cfg);

// The seq query parameter: a signed decimal number, 0 when missing or
// malformed.
int64_t ParseSequence(std::string_view text);

}  // namespace zelt
