// Namespaces and nodes in the store: loaded at start, written through as
// they change, and written whole at a clean stop.
#include <charconv>

#include "tav/pkg/log/log.h"
#include "zelt/server.h"
#include "zelt/store/redis.h"
#include "zelt/store/writer.h"

namespace zelt {

std::string NamespaceInfoKey(std::string_view ns) { return "zelt:namespace:" + std::string(ns) + ":info"; }

std::string NodeKey(std::string_view ns, std::string_view id) {
  return "zelt:namespace:" + std::string(ns) + ":node:" + std::string(id);
}

namespace {

// The value as a whole decimal integer, or nothing.
std::optional<int64_t> Integer(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(text->data(), text->data() + text->size(), v);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size()) return std::nullopt;
  return v;
}

// Call with node.locker held.
store::Fields NodeFields(const Node& node) {
  return {{"id", node.ID},
          {"network", node.Network},
          {"hostname", node.Hostname},
          {"internal_addr", node.InternalAddr},
          {"external_addr", node.ExternalAddr},
          {"active", std::to_string(node.Active)}};
}

store::Fields InfoFields(const Namespace& ns, bool withCursor) {
  store::Fields f = {{"name", ns.Name}, {"cidr", ns.IPNet().String()}};
  if (withCursor) f.emplace_back("cursor", std::to_string(ns.Cursor()));
  return f;
}

}  // namespace

void Server::preloadNamespace(Namespace& ns) {
  if (!redis_) return;
  std::string info = NamespaceInfoKey(ns.Name);
  if (auto cursor = Integer(redis_->HGet(info, "cursor"))) ns.SetCursor(static_cast<int32_t>(*cursor));
  (void)redis_->HSet(info, InfoFields(ns, false));
  for (const std::string& key : redis_->Keys("zelt:namespace:" + ns.Name + ":node:*")) {
    auto node = std::make_shared<Node>();
    node->ID = redis_->HGet(key, "id").value_or("");
    node->Network = redis_->HGet(key, "network").value_or("");
    node->Hostname = redis_->HGet(key, "hostname").value_or("");
    node->InternalAddr = redis_->HGet(key, "internal_addr").value_or("");
    node->ExternalAddr = redis_->HGet(key, "external_addr").value_or("");
    node->Namespace = ns.Name;
    if (auto active = Integer(redis_->HGet(key, "active"))) node->Active = static_cast<uint8_t>(*active);
    if (node->ID.empty() || node->Network.empty()) continue;
    std::string stored = node->Network;
    auto added = ns.AddNode(node);
    if (!added) {
      tav::log::Warnf("namespace %s node %s@%s not loaded: %s", ns.Name, node->Hostname, node->ID,
                      added.error().text());
      continue;
    }
    // A stored address taken by an earlier node was replaced: keep the new one.
    if (added->get() == node.get() && node->Network != stored) PersistNode(ns, *node);
  }
  // The information hash with the cursor, so a crash leaves it complete.
  if (writer_) writer_->Enqueue(info, InfoFields(ns, true));
}

void Server::storeNamespace(Namespace& ns) {
  if (!writer_) return;
  writer_->Enqueue(NamespaceInfoKey(ns.Name), InfoFields(ns, true));
  for (const auto& node : ns.GetNodes()) PersistNode(ns, *node);
}

tav::Status Server::writeStore() {
  if (!writer_) return {};
  // Through the writer, behind everything queued before: per key the last
  // write queued is the one that lands, so an older one cannot follow it.
  for (const auto& [name, ns] : namespaces_) storeNamespace(*ns);
  // A store that is gone holds the stop up for a bounded time: the wait
  // here, then at most one write in flight (its time-outs).
  writer_->Flush(kStopWriteWait);
  std::vector<std::string> lost = writer_->Stop();
  if (lost.empty()) return {};
  std::string some;
  for (size_t i = 0; i < lost.size() && i < 5; ++i) some += (i > 0 ? " " : "") + lost[i];
  if (lost.size() > 5) some += " ...";
  tav::log::Warnf("store: %d writes not made at stop: %s", lost.size(), some);
  return tav::Fail("store: " + std::to_string(lost.size()) + " writes not made at stop");
}

void Server::PersistNode(const Namespace& ns, const Node& node) {
  if (!writer_) return;
  // Queued under the node's lock: a deletion marks the node under it and
  // then drops what is queued, so a write cannot slip in behind the DEL.
  std::lock_guard lock(node.locker);
  if (node.deleted) return;
  writer_->Enqueue(NodeKey(ns.Name, node.ID), NodeFields(node));
}

bool Server::FlushStore(std::chrono::milliseconds timeout) { return !writer_ || writer_->Flush(timeout); }

}  // namespace zelt
