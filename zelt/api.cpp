// The coordination server's HTTP API.
#include "zelt/api.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "tav/entry/http/server.h"
#include "tav/metrics/metrics.h"
#include "tav/pkg/log/log.h"
#include "tav/reflect/json_writer.h"
#include "tav/util/addr.h"
#include "tav/bind.h"
#include "tav/value.h"
#include "zelt/internal/utils/token.h"
#include "zelt/relay.h"
#include "zelt/server.h"
#include "zelt/version/version.h"

namespace zelt {

namespace asio = boost::asio;
namespace addr = tav::util::addr;
using tav::entry::http::Context;
using tav::entry::http::Request;
using tav::entry::http::Response;

namespace {

constexpr const char* kNoPermission = "no permission to access resources";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The peer's address text, IPv4-mapped addresses in their IPv4 form.
std::string PeerAddress(const Request& r) {
  std::string host = tav::entry::http::HostOf(r.RemoteAddr());
  return addr::Canonical(host).value_or(host);
}

// The envelope, as the request context writes it, for answers completed
// after the handler has returned.
template <class T>
void WriteAnswer(Response& w, bool indent, int code, std::string_view reason, const T* data) {
  if (data == nullptr) {
    tav::entry::http::WriteEnvelope(w, code, reason, nullptr, {.indent = indent, .escape_html = false});
    return;
  }
  const tav::AnyValue value(*data);
  tav::entry::http::WriteEnvelope(w, code, reason, &value, {.indent = indent, .escape_html = false});
}

// "[a b c]": the endpoint list as the debug line shows it.
std::string ListText(const std::optional<std::vector<std::string>>& list) {
  std::string out = "[";
  if (list) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      out += (*list)[i];
    }
  }
  out += ']';
  return out;
}

// The answer to a relay's update once its record is known (or not).
struct RelayUpdateResult {
  int code = 0;
  std::string reason;
};
RelayUpdateResult ApplyRelayUpdate(RelayRegistry& relays, relayPeerInfo* peer, const relayEndpointRequest& request,
                                   std::string_view rid, std::string_view address) {
  if (peer == nullptr) {
    tav::log::Warnf("relay not match any peer, rid: %s, ip: %s", rid, address);
    return {kCodeNotFound, "relay peer not found"};
  }
  if (relays.updateRelayPeer(peer, request)) {
    tav::log::Debugf("relay peer %s updated %s", request.ID, ListText(request.Endpoints));
  }
  return {};
}

asio::awaitable<void> AdmitAndUpdateRelay(std::shared_ptr<RelayRegistry> relays, relayEndpointRequest request,
                                          std::string rid, std::string address, bool indent, Response& w) {
  std::vector<RelayAddress> candidates = co_await relays->relayAddresses();
  relayPeerInfo* peer = relays->getRelayPeer(request.ID, address, candidates);
  RelayUpdateResult r = ApplyRelayUpdate(*relays, peer, request, rid, address);
  if (r.code != 0) {
    WriteAnswer<int>(w, indent, r.code, r.reason, nullptr);
  } else {
    WriteAnswer(w, indent, 0, "", &request.ID);
  }
}

asio::awaitable<void> AnswerRelayList(std::shared_ptr<RelayRegistry> relays, tav::CancellationPtr done, int64_t sequence,
                                      bool indent, Response& w) {
  co_await relays->waitRelayChanged(std::move(done), sequence, 20);
  // The sequence first: the list is then never older than the sequence
  // it is sent with.
  relayInfoResponse answer;
  answer.Sequence = relays->relaySequence();
  answer.Data = relays->getRelayPeerInfos();
  WriteAnswer(w, indent, 0, "", &answer);
}

// The reply to an unregistration.
struct UnregisterAnswer {
  std::string ID{};
  std::string Namespace{};
};
BOOST_DESCRIBE_STRUCT(UnregisterAnswer, (), (ID, Namespace))
TAV_FIELD_TAGS(UnregisterAnswer, {.field = "ID", .json = "id"}, {.field = "Namespace", .json = "namespace"})

// How often a request whose event found the queue full tries again.
constexpr auto kQueueRetry = std::chrono::milliseconds(10);

// Queues event once the event queue has room, then answers. Gives up,
// answering nothing, when the client goes away (the sweep announces the
// node again) or the server is gone.
asio::awaitable<void> AnswerOnceQueued(std::weak_ptr<Server> server, EventMessage event, UnregisterAnswer answer,
                                       tav::CancellationPtr done, bool indent, Response& w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto s = server.lock();
    if (!s || (done && done->Cancelled())) co_return;
    if (s->TryQueueEvent(event)) break;
    s.reset();
    timer.expires_after(kQueueRetry);
    co_await timer.async_wait(asio::use_awaitable);
  }
  WriteAnswer(w, indent, 0, "", &answer);
}

// Answers a registration once the new node is stored and copied to a
// replica; withdraws the node and answers the failure when that does not
// happen in time. The wait runs on the server's own threads.
asio::awaitable<void> AnswerOnceStored(std::weak_ptr<Server> server, std::shared_ptr<Namespace> ns,
                                       std::shared_ptr<Node> node, bool indent, Response& w) {
  auto s = server.lock();
  if (!s) co_return;
  const tav::Status st = co_await asio::co_spawn(
      s->Acknowledgers(),
      [&]() -> asio::awaitable<tav::Status> {
        tav::Status stored = s->StoreNode(*ns, *node);
        // The write may have reached the master without a replica: taken
        // back, so that no later active loads a node nobody was told of.
        if (!stored) s->WithdrawNode(*ns, node);
        co_return stored;
      },
      asio::use_awaitable);
  if (!st) {
    WriteAnswer<int>(w, indent, kCodeStoreUnavailable, "store unavailable: " + st.error().text(), nullptr);
    co_return;
  }
  const Node reply(*node);
  WriteAnswer(w, indent, 0, "", &reply);
}

}  // namespace

// ---- addresses ----

AddressList AddressList::Parse(const std::vector<std::string>& texts, std::vector<std::string>* bad) {
  AddressList list;
  for (const std::string& text : texts) {
    size_t slash = text.find('/');
    auto a = addr::Parse(std::string_view(text).substr(0, slash));
    unsigned prefix = 0;
    bool ok = a.has_value();
    if (ok && slash != std::string::npos) {
      std::string_view bits = std::string_view(text).substr(slash + 1);
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      // Written over an IPv4-mapped address, the prefix counts the 96
      // bits of the mapping too.
      const bool mapped = a->is_v4() && text.find(':') != std::string::npos;
      const unsigned most = mapped ? 128 : a->is_v4() ? 32 : 128;
      ok = !bits.empty() && ec == std::errc() && end == bits.data() + bits.size() && prefix <= most &&
           (!mapped || prefix >= 96);
      if (mapped) prefix -= 96;
    } else if (ok) {
      prefix = a->is_v4() ? 32 : 128;
    }
    if (!ok) {
      if (bad) bad->push_back(text);
      continue;
    }
    list.entries_.push_back(Entry{*a, prefix});
  }
  return list;
}

namespace {

// Whether the first bits of a and b are the same; both of one family.
bool SamePrefix(const addr::ip::address& a, const addr::ip::address& b, unsigned bits) {
  auto bytes = [](const addr::ip::address& x) {
    std::array<uint8_t, 16> out{};
    if (x.is_v4()) {
      auto v4 = x.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), out.begin());
    } else {
      out = x.to_v6().to_bytes();
    }
    return out;
  };
  const auto x = bytes(a), y = bytes(b);
  const unsigned full = bits / 8, rest = bits % 8;
  if (!std::equal(x.begin(), x.begin() + full, y.begin())) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (x[full] & mask) == (y[full] & mask);
}

}  // namespace

bool AddressList::Contains(std::string_view address) const {
  if (entries_.empty()) return false;
  auto a = addr::Parse(address);
  if (!a) return false;
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.base.is_v4() == a->is_v4() && SamePrefix(e.base, *a, e.prefix);
  });
}

std::string Access::ClientAddress(const Request& r) const {
  std::string peer = PeerAddress(r);
  if (!trusted_.Contains(peer)) return peer;
  // Each proxy appends the address it was reached from, so the entries on
  // the right are the trustworthy ones: the client is the first one, from
  // the right, that is not itself a trusted proxy. What lies left of it was
  // written by the client and proves nothing.
  if (auto xff = r.Header("X-Forwarded-For"); xff && !Trim(*xff).empty()) {
    std::string_view rest = *xff;
    std::string_view piece;
    while (!rest.empty()) {
      size_t comma = rest.rfind(',');
      piece = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (!trusted_.Contains(piece)) break;
    }
    return addr::Canonical(piece).value_or(std::string(piece));
  }
  if (auto real = r.Header("X-Real-Ip"); real && !Trim(*real).empty()) {
    std::string_view v = Trim(*real);
    return addr::Canonical(v).value_or(std::string(v));
  }
  return peer;
}

bool Access::IsOperator(const Request& r) const {
  return IsOperatorAddress(ClientAddress(r), tav::entry::http::HostOf(r.LocalAddr()));
}

bool Access::IsOperatorAddress(std::string_view client, std::string_view localHost) const {
  if (admin_.Contains(client)) return true;
  auto a = addr::Parse(client);
  if (!a) return false;
  if (a->is_loopback()) return true;
  auto local = addr::Parse(localHost);
  return local && *a == *local;
}

Access AccessFromConfig(const config::Config& cfg) {
  std::vector<std::string> bad;
  AddressList trusted = AddressList::Parse(cfg.TrustedProxies, &bad);
  for (const auto& text : bad) tav::log::Warnf("trustedProxies: %s is not an address or CIDR, ignored", text);
  bad.clear();
  AddressList admin = AddressList::Parse(cfg.AdminNetworks, &bad);
  for (const auto& text : bad) tav::log::Warnf("adminNetworks: %s is not an address or CIDR, ignored", text);
  return Access(std::move(trusted), std::move(admin));
}

// ---- handlers ----

struct Api::EncodedRoutes {
  uint64_t revision = 0;  // of the namespace, read before the values were taken
  std::string json;
};

Api::Api(Server& server, std::shared_ptr<RelayRegistry> relays, Access access, tav::metrics::Registry* metrics)
    : server_(server), relays_(std::move(relays)), access_(std::move(access)), metrics_(metrics) {
  for (const auto& [name, ns] : server_.Namespaces()) routes_.try_emplace(name);
}

void Api::Register(tav::entry::http::Server& http) {
  auto bind = [self = shared_from_this()](tav::Status (Api::*h)(Context&)) {
    return [self, h](Context& ctx) { return ((*self).*h)(ctx); };
  };
  http.Handle("GET", "/server-info", bind(&Api::handleGetServerInfo));
  http.Handle("GET", "/-/ready", bind(&Api::handleReady));
  if (metrics_ != nullptr) http.Handle("GET", "/metrics", bind(&Api::handleMetrics));
  http.Handle("GET", "/namespace/:namespace/nodes", bind(&Api::handleListNodes));
  http.Handle("GET", "/namespace/:namespace/routes", bind(&Api::handleListRoutes));
  // A registration and a relay's endpoints are a few fields of at most 255
  // bytes each: a larger body is refused before it is read.
  http.Handle("POST", "/namespace/:namespace/register", bind(&Api::handleRegisterPeer), {}, kRegistrationBody);
  http.Handle("POST", "/namespace/:namespace/unregister/:id", bind(&Api::handleUnRegisterPeer));
  http.Handle("POST", "/relay/endpoints", bind(&Api::handleSetEndpoints), {}, kRelayBody);
  http.Handle("GET", "/relay/endpoints", bind(&Api::handleGetEndpoints));
  http.Handle("GET", "/cgi/namespace/list", bind(&Api::handleListNamespaces));
  http.Handle("GET", "/cgi/namespace/nodes/:namespace", bind(&Api::handleListNamespaceNodes));
  http.Handle("GET", "/cgi/namespace/routes/:namespace", bind(&Api::handleListNamespaceRoutes));
}

bool Api::tokenValid(Context& ctx, const char* idParam) const {
  return internal::utils::ValidateAccessToken(ctx.Query(idParam), server_.SecretKey(), ctx.Query("access_token"));
}

tav::Status Api::handleGetServerInfo(Context& ctx) {
  if (tav::entry::http::Indented(ctx.request())) return ctx.Success(serverInfo());
  // Every node asks at start; the answer is fixed once the port is known.
  std::shared_ptr<const std::string> json;
  {
    std::lock_guard lock(infoMu_);
    json = infoJson_;
  }
  if (!json) {
    const ServerInfo info = serverInfo();
    auto text = std::make_shared<std::string>();
    tav::reflect::WriteJson(*text, info, {.escape_html = false});
    if (info.Port != 0) {
      std::lock_guard lock(infoMu_);
      infoJson_ = text;
    }
    json = std::move(text);
  }
  return ctx.Success(tav::reflect::RawJson{*json});
}

tav::Status Api::handleReady(Context& ctx) {
  const std::string reason = server_.NotReadyReason();
  if (reason.empty()) return ctx.Success(std::string("Ready"));
  auto& w = ctx.response();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(503);
  tav::entry::http::WriteEnvelope(w, 503, reason, nullptr, {.escape_html = false}, false);
  return {};
}

tav::Status Api::handleMetrics(Context& ctx) {
  if (!access_.IsOperator(ctx.request())) return ctx.Error(kCodeNoPermission, kNoPermission);
  auto& w = ctx.response();
  w.SetHeader("Content-Type", tav::metrics::kContentType);
  w.Write(metrics_->Write());
  return {};
}

ServerInfo Api::serverInfo() const {
  const config::Config& cfg = server_.Configuration();
  ServerInfo info;
  info.Version = version::Version;
  info.IP = cfg.Tunnel.ExternalIP;
  // The bound port: port 0 in the configuration asks the kernel for one.
  info.Port = server_.UdpPort();
  info.SecretKey = cfg.SecretKey;
  if (cfg.RelayUrls && !cfg.RelayUrls->empty()) info.RelayUrls = cfg.RelayUrls;
  return info;
}

std::shared_ptr<Namespace> Api::checkNodeAccess(Context& ctx) const {
  auto ns = server_.getNamespace(ctx.Param("namespace"));
  if (!ns) {
    ctx.Error(kCodeNotFound, "namespace not found");
    return nullptr;
  }
  if (!tokenValid(ctx, "sid")) {
    ctx.Error(kCodeNoPermission, kNoPermission);
    return nullptr;
  }
  auto node = ns->GetNode(ctx.Query("sid"));
  if (!node) {
    ctx.Error(kCodeNotFound, "node not found");
    return nullptr;
  }
  uint8_t active;
  {
    std::lock_guard lock(node->locker);
    active = node->Active;
  }
  if (active != 1) {
    ctx.Error(kCodeNoPermission, "node not activated");
    return nullptr;
  }
  return ns;
}

tav::Status Api::handleListNodes(Context& ctx) {
  auto ns = checkNodeAccess(ctx);
  if (!ns) return {};
  // Copies taken under the namespace's lock: a ping may change a record
  // while it is being written out.
  return ctx.Success(ns->CopyNodes());
}

tav::Status Api::handleListRoutes(Context& ctx) {
  auto ns = checkNodeAccess(ctx);
  if (!ns) return {};
  return replyRoutes(ctx, *ns);
}

tav::Status Api::replyRoutes(Context& ctx, const Namespace& ns) {
  auto slot = routes_.find(ns.Name);
  // Pretty-printed answers are rare (curl): written each time.
  if (slot == routes_.end() || tav::entry::http::Indented(ctx.request())) return ctx.Success(ns.GetNodeValues());
  // Nodes poll their routes, which change far less often than they are
  // read. Taking the values locks every member, and the request threads
  // then fight over those locks: the text written at the namespace's
  // current revision is sent instead. Read before the values are taken, so
  // a change made meanwhile has the next reader write them again.
  const uint64_t revision = ns.Revision();
  std::shared_ptr<const EncodedRoutes> last;
  {
    std::lock_guard lock(slot->second.mu);
    last = slot->second.last;
  }
  if (!last || last->revision != revision) {
    auto fresh = std::make_shared<EncodedRoutes>();
    fresh->revision = revision;
    tav::reflect::WriteJson(fresh->json, ns.GetNodeValues(), {.escape_html = false});
    last = fresh;
    std::lock_guard lock(slot->second.mu);
    if (!slot->second.last || slot->second.last->revision < revision) slot->second.last = last;
  }
  return ctx.Success(tav::reflect::RawJson{last->json});
}

namespace {

// The most a field a client sends may hold: ids, names, addresses and
// endpoints are short, and every listing and the store carry them.
constexpr size_t kFieldLimit = 255;
constexpr size_t kRelayEndpoints = 64;

bool FieldsFit(std::initializer_list<std::string_view> fields) {
  return std::all_of(fields.begin(), fields.end(), [](std::string_view f) { return f.size() <= kFieldLimit; });
}

// The host part of a host:port endpoint, in canonical form; empty when it
// does not split.
std::string EndpointHost(std::string_view endpoint) {
  std::string host = tav::entry::http::HostOf(endpoint);
  return addr::Canonical(host).value_or(host);
}

}  // namespace

tav::Status Api::handleRegisterPeer(Context& ctx) {
  auto ns = server_.getNamespace(ctx.Param("namespace"));
  if (!ns) return ctx.Error(kCodeNotFound, "namespace not found");
  auto node = NewNode();
  if (auto st = ctx.Bind(*node); !st) return ctx.Error(kCodeBadRequest, st.error().text());
  if (node->ID.empty() || node->Hostname.empty()) return ctx.Error(kCodeBadRequest, "invalid argument");
  if (!FieldsFit({node->ID, node->Hostname, node->Network, node->InternalAddr, node->ExternalAddr})) {
    return ctx.Error(kCodeBadRequest, "invalid argument");
  }
  // A node asks for an address of the namespace that nobody else holds, or
  // is given one: the namespace's size bounds its members.
  if (!node->Network.empty()) {
    auto network = ns->CheckRequestedNetwork(node->Network, node->ID);
    if (!network) return ctx.Error(kCodeBadRequest, "invalid argument");
    node->Network = std::move(*network);
  }
  // Events go where a node's pings come from. An endpoint named in the body
  // is believed only on the registering client's own address: anything else
  // would point the server's datagrams at a third party.
  if (!node->ExternalAddr.empty() &&
      EndpointHost(node->ExternalAddr) != access_.ClientAddress(ctx.request())) {
    node->ExternalAddr.clear();
  }
  // Admission is the operator's: registering never admits.
  node->Active = 0;
  auto stored = ns->AddNode(node);
  if (!stored) {
    if (stored.error() == ErrNoFreeAddress) {
      return ctx.Error(kCodeNodeRejected, "no free address in namespace " + ns->Name);
    }
    return ctx.Error(kCodeNodeRejected, stored.error().text());
  }
  // A known id leaves the stored node as it was: nothing to write.
  if (stored->get() == node.get()) {
    if (server_.AcknowledgesWrites()) {
      ctx.Defer([server = server_.weak_from_this(), ns, node,
                 indent = tav::entry::http::Indented(ctx.request())](Response& w) {
        return AnswerOnceStored(server, ns, node, indent, w);
      });
      return {};
    }
    server_.PersistNode(*ns, *node);
  }
  // A copy: once stored, pings may change the record while it is written.
  const Node reply(*node);
  return ctx.Success(reply);
}

tav::Status Api::handleUnRegisterPeer(Context& ctx) {
  auto ns = server_.getNamespace(ctx.Param("namespace"));
  if (!ns) return ctx.Error(kCodeNotFound, "namespace not found");
  std::string id = ctx.Param("id");
  auto node = ns->GetNode(id);
  if (!node) return ctx.Error(kCodeNodeRejected, "node " + id + " not found");
  UnregisterAnswer answer{.ID = id, .Namespace = ns->Name};
  auto event = server_.MarkNodeUnavailable(*ns, *node);
  if (!event || server_.TryQueueEvent(*event)) return ctx.Success(answer);
  // A sweep of many nodes can keep the queue full for seconds: wait for
  // room without holding up this thread's other connections.
  ctx.Defer([server = server_.weak_from_this(), event = std::move(*event), answer = std::move(answer),
             done = ctx.RequestCancellation(), indent = tav::entry::http::Indented(ctx.request())](Response& w) {
    return AnswerOnceQueued(server, event, answer, done, indent, w);
  });
  return {};
}

tav::Status Api::handleSetEndpoints(Context& ctx) {
  if (!tokenValid(ctx, "rid")) return ctx.Error(kCodeNoPermission, kNoPermission);
  relayEndpointRequest request;
  if (auto st = ctx.Bind(request); !st) return ctx.Error(kCodeBadRequest, st.error().text());
  bool fits = FieldsFit({request.ID, request.Name, ctx.Query("rid")});
  if (request.Endpoints) {
    fits = fits && request.Endpoints->size() <= kRelayEndpoints &&
           std::all_of(request.Endpoints->begin(), request.Endpoints->end(),
                       [](const std::string& e) { return e.size() <= kFieldLimit; });
  }
  if (!fits) return ctx.Error(kCodeBadRequest, "invalid argument");
  std::string rid = ctx.Query("rid");
  std::string address = access_.ClientAddress(ctx.request());

  relayPeerInfo* peer = relays_->findRelayPeer(request.ID);
  if (peer == nullptr && relays_->needsResolution()) {
    // Admission must resolve host names: finish off the network thread's
    // critical path, without blocking it.
    ctx.Defer([relays = relays_, request = std::move(request), rid = std::move(rid), address = std::move(address),
               indent = tav::entry::http::Indented(ctx.request())](Response& w) {
      return AdmitAndUpdateRelay(relays, request, rid, address, indent, w);
    });
    return {};
  }
  if (peer == nullptr) peer = relays_->getRelayPeer(request.ID, address, relays_->literalAddresses());
  RelayUpdateResult r = ApplyRelayUpdate(*relays_, peer, request, rid, address);
  if (r.code != 0) return ctx.Error(r.code, r.reason);
  return ctx.Success(request.ID);
}

int64_t ParseSequence(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

tav::Status Api::handleGetEndpoints(Context& ctx) {
  if (!tokenValid(ctx, "rid")) return ctx.Error(kCodeNoPermission, kNoPermission);
  const int64_t sequence = ParseSequence(ctx.Query("seq"));
  ctx.Defer([relays = relays_, done = ctx.RequestCancellation(), sequence, indent = tav::entry::http::Indented(ctx.request())](Response& w) {
    return AnswerRelayList(relays, done, sequence, indent, w);
  });
  return {};
}

tav::Status Api::handleListNamespaces(Context& ctx) {
  if (!access_.IsOperator(ctx.request())) return ctx.Error(kCodeNoPermission, kNoPermission);
  return ctx.Success(server_.Namespaces());
}

tav::Status Api::handleListNamespaceNodes(Context& ctx) {
  if (!access_.IsOperator(ctx.request())) return ctx.Error(kCodeNoPermission, kNoPermission);
  auto ns = server_.getNamespace(ctx.Param("namespace"));
  if (!ns) return ctx.Error(kCodeNotFound, "namespace not found");
  return ctx.Success(ns->CopyNodes());
}

tav::Status Api::handleListNamespaceRoutes(Context& ctx) {
  if (!access_.IsOperator(ctx.request())) return ctx.Error(kCodeNoPermission, kNoPermission);
  auto ns = server_.getNamespace(ctx.Param("namespace"));
  if (!ns) return ctx.Error(kCodeNotFound, "namespace not found");
  return replyRoutes(ctx, *ns);
}

// ---- registration ----

void Server::routes(tav::entry::http::Server* http, const Access& access, tav::metrics::Registry& metrics) {
  if (http == nullptr) return;
  auto api = std::make_shared<Api>(*this, relays_, access, &metrics);
  api->Register(*http);
}

}  // namespace zelt
