// The store through our client: pipelined HSET and HGET rates at a depth of
// 16 (bench/persist_bench.sh sets them beside redis-benchmark -P 16 on the
// same server), and a server start that preloads 100 namespaces of 254
// stored nodes each, then its stop, which writes them all back.
// Usage: persist_bench seed|start|single|per-node|client|clean host:port
//   seed      writes the zelt:namespace:bench* keys; clean removes them
//   start     one server start and stop over the seeded keys
//   single    the start's reads one command per round trip, as before
//   per-node  the start's reads one round trip per node
//   client    the pipelined rates
// Use a private redis-server: its zelt:namespace:bench* and zelt-bench:*
// keys are overwritten.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "tav/pkg/log/log.h"
#include "zelt/server.h"
#include "zelt/store/redis.h"

using namespace zelt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNamespaces = 100, kNodes = 254;
// Each rate's bounds: this many commands, or this long.
constexpr int kClientCommands = 400000;
constexpr std::chrono::seconds kClientLimit{20};
constexpr int kDepth = 16;

std::string NamespaceName(int n) { return "bench" + std::to_string(n); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Failed(std::string_view what, const tav::Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.text().c_str());
  return 1;
}

config::Config BenchConfig(const std::string& address) {
  config::Config cfg = config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.SecretKey = "bench";
  cfg.Redis.Address = address;
  for (int n = 0; n < kNamespaces; ++n) {
    cfg.Namespaces.push_back({NamespaceName(n), "10." + std::to_string(n) + ".0.1/24", ""});
  }
  return cfg;
}

int Seed(store::Client& client) {
  store::Batch batch;
  for (int n = 0; n < kNamespaces; ++n) {
    batch.Clear();
    const std::string ns = NamespaceName(n);
    for (int i = 1; i <= kNodes; ++i) {
      const std::string id = "node" + std::to_string(i);
      batch.HSet(NodeKey(ns, id), {{"id", id},
                                   {"network", "10." + std::to_string(n) + ".0." + std::to_string(i) + "/24"},
                                   {"hostname", "host" + std::to_string(i)},
                                   {"internal_addr", "192.168.0." + std::to_string(i)},
                                   {"external_addr", "203.0.113." + std::to_string(i) + ":4000"},
                                   {"active", "1"}});
    }
    auto replies = client.Pipeline(batch);
    if (!replies) return Failed("seed", replies.error());
    for (const auto& r : *replies) {
      if (r.IsError()) return Failed("seed", tav::Error(r.text));
    }
  }
  return 0;
}

int Clean(store::Client& client) {
  for (int n = 0; n < kNamespaces; ++n) {
    store::Batch batch;
    for (const auto& key : client.Keys("zelt:namespace:" + NamespaceName(n) + ":*")) batch.Del(key);
    if (!batch.Empty()) (void)client.Pipeline(batch);
  }
  (void)client.Del("zelt-bench:pipeline");
  return 0;
}

// One server start that loads every node, then its stop, which writes them
// all back; one line each.
int StartAndStop(const std::string& address) {
  auto t0 = Clock::now();
  auto s = std::make_shared<Server>(BenchConfig(address));
  auto st = s->Start(tav::Cancellation::Background(), {});
  auto t1 = Clock::now();
  if (!st) return Failed("start", st.error());
  size_t loaded = 0;
  for (const auto& [name, ns] : s->Namespaces()) loaded += ns->GetNodes().size();
  if (loaded != static_cast<size_t>(kNamespaces) * kNodes) {
    std::fprintf(stderr, "loaded %zu nodes, want %d (seed first)\n", loaded, kNamespaces * kNodes);
    return 1;
  }
  // The namespaces' information written at start is not the stop's work.
  if (!s->FlushStore(std::chrono::seconds(30))) return Failed("start", tav::Error("store writes did not end"));
  auto t2 = Clock::now();
  st = s->Stop();
  auto t3 = Clock::now();
  if (!st) return Failed("stop", st.error());
  std::printf("preload %zu nodes %.3f s\n", loaded, Seconds(t1 - t0));
  std::printf("stop-write %zu nodes %.3f s\n", loaded, Seconds(t3 - t2));
  return 0;
}

// The start's reads without its pipelining: one command per round trip, as
// before, or one round trip per node (its six HGETs together). Less the
// building of the nodes.
int UnbatchedReads(store::Client& client, bool perNode) {
  constexpr std::string_view kFields[] = {"id", "network", "hostname", "internal_addr", "external_addr", "active"};
  auto t0 = Clock::now();
  size_t loaded = 0;
  store::Batch node;
  for (int n = 0; n < kNamespaces; ++n) {
    const std::string ns = NamespaceName(n);
    const std::string info = NamespaceInfoKey(ns);
    (void)client.HGet(info, "cursor");
    (void)client.HSet(info, {{"name", ns}, {"cidr", "10." + std::to_string(n) + ".0.0/24"}});
    for (const std::string& key : client.Keys("zelt:namespace:" + ns + ":node:*")) {
      node.Clear();
      for (std::string_view field : kFields) {
        if (perNode) node.HGet(key, field);
        else (void)client.HGet(key, field);
      }
      if (perNode) (void)client.Pipeline(node);
      ++loaded;
    }
  }
  std::printf("%s %zu nodes %.3f s\n", perNode ? "per-node" : "single", loaded, Seconds(Clock::now() - t0));
  return 0;
}

// Commands per second through Pipeline, the batch over and over.
tav::Result<double> Rate(store::Client& client, const store::Batch& batch) {
  const auto start = Clock::now();
  int sent = 0;
  while (sent < kClientCommands && Clock::now() - start < kClientLimit) {
    auto replies = client.Pipeline(batch);
    if (!replies) return std::unexpected(replies.error());
    sent += static_cast<int>(batch.Size());
  }
  return sent / Seconds(Clock::now() - start);
}

// The commands redis-benchmark is given in bench/persist_bench.sh.
int ClientRates(store::Client& client) {
  store::Batch hset, hget;
  for (int i = 0; i < kDepth; ++i) {
    hset.HSet("zelt-bench:pipeline", {{"f", "xxx"}});
    hget.HGet("zelt-bench:pipeline", "f");
  }
  auto writes = Rate(client, hset);
  if (!writes) return Failed("hset", writes.error());
  auto reads = Rate(client, hget);
  if (!reads) return Failed("hget", reads.error());
  std::printf("client hset -P%d %.0f /s\n", kDepth, *writes);
  std::printf("client hget -P%d %.0f /s\n", kDepth, *reads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 3 ? argv[1] : "";
  constexpr std::string_view kModes[] = {"seed", "start", "single", "per-node", "client", "clean"};
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
    std::fprintf(stderr, "usage: %s seed|start|single|per-node|client|clean host:port\n", argv[0]);
    return 2;
  }
  const std::string address = argv[2];
  tav::log::Default().SetLevel(tav::log::kInfo);  // no per-node debug lines
  if (mode == "start") return StartAndStop(address);
  store::Options opts;
  opts.address = address;
  store::Client client(opts);
  if (auto st = client.Ping(); !st) return Failed("ping", st.error());
  if (mode == "seed") return Seed(client);
  if (mode == "single" || mode == "per-node") return UnbatchedReads(client, mode == "per-node");
  if (mode == "client") return ClientRates(client);
  return Clean(client);
}
