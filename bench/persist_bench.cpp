// Preload time: 100 namespaces of 254 stored nodes each, loaded by a server
// start, against the store's unpipelined GET rate measured beside it.
// Usage: persist_bench host:port   (a private redis-server; its data is
// overwritten under the zelt:namespace:bench* keys and removed after)
#include <chrono>
#include <cstdio>
#include <string>

#include "tav/pkg/log/log.h"
#include "zelt/server.h"

using namespace zelt;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  constexpr int kNamespaces = 100, kNodes = 254;
  tav::log::Default().SetLevel(tav::log::kInfo);  // no per-node debug lines
  store::Options opts;
  opts.address = address;
  store::Client client(opts);
  if (auto st = client.Ping(); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  config::Config cfg = config::New();
  cfg.Tunnel.InternalIP = "127.0.0.1";
  cfg.Tunnel.Port = 0;
  cfg.SecretKey = "bench";
  cfg.Redis.Address = address;
  for (int n = 0; n < kNamespaces; ++n) {
    std::string name = "bench" + std::to_string(n);
    cfg.Namespaces.push_back({name, "10." + std::to_string(n) + ".0.1/24", ""});
    for (int i = 1; i <= kNodes; ++i) {
      std::string id = "node" + std::to_string(i);
      (void)client.HSet(NodeKey(name, id), {{"id", id},
                                            {"network", "10." + std::to_string(n) + ".0." + std::to_string(i) + "/24"},
                                            {"hostname", "host" + std::to_string(i)},
                                            {"internal_addr", "192.168.0." + std::to_string(i)},
                                            {"external_addr", "203.0.113." + std::to_string(i) + ":4000"},
                                            {"active", "1"}});
    }
  }
  // The command count of one preload: per namespace an HGET, an HSET and a
  // KEYS, then six HGETs for each node.
  const double commands = kNamespaces * (3.0 + 6.0 * kNodes);

  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    auto s = std::make_shared<Server>(cfg);
    auto st = s->Start(tav::Cancellation::Background(), {});
    auto t1 = Clock::now();
    if (!st) {
      std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
      return 1;
    }
    size_t loaded = 0;
    for (const auto& [name, ns] : s->Namespaces()) loaded += ns->GetNodes().size();
    double secs = std::chrono::duration<double>(t1 - t0).count();
    std::printf("preload round %d: %zu nodes in %.3f s, %.0f commands/s\n", round + 1, loaded, secs,
                commands / secs);
  }
  for (int n = 0; n < kNamespaces; ++n) {
    for (const auto& key : client.Keys("zelt:namespace:bench" + std::to_string(n) + ":*")) (void)client.Del(key);
  }
  return 0;
}
