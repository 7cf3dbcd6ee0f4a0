// Namespaces and nodes in the store: loaded at start, written through as
// they change, and written whole at a clean stop.
#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <type_traits>

#include "tav/pkg/log/log.h"
#include "tav/reflect/fields.h"
#include "zelt/server.h"
#include "zelt/store/redis.h"
#include "zelt/store/writer.h"
#include "zelt/ha.h"

namespace zelt {

std::string NamespaceInfoKey(std::string_view ns) { return "zelt:namespace:" + std::string(ns) + ":info"; }

std::string NodeKey(std::string_view ns, std::string_view id) {
  return "zelt:namespace:" + std::string(ns) + ":node:" + std::string(id);
}

namespace {

// The fields of a stored node, in the order they are read and written: the
// record's fields that have a store name, in declaration order.
constexpr size_t kStoredNodeFields = [] {
  size_t n = 0;
  tav::reflect::ForEachField<Node>([&](auto f) { n += decltype(f)::stored ? 1 : 0; });
  return n;
}();
constexpr std::array<std::string_view, kStoredNodeFields> kNodeFields = [] {
  std::array<std::string_view, kStoredNodeFields> keys{};
  size_t i = 0;
  tav::reflect::ForEachField<Node>([&](auto f) {
    if constexpr (decltype(f)::stored) keys[i++] = decltype(f)::tag.store;
  });
  return keys;
}();

// Calls f(field, i) for each stored field of Node, i counting them.
template <class F>
void ForEachStoredField(F&& f) {
  size_t i = 0;
  tav::reflect::ForEachField<Node>([&](auto field) {
    if constexpr (decltype(field)::stored) f(field, i++);
  });
}

// The value as a whole decimal integer, or nothing.
std::optional<int64_t> Integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A string reply's text; empty for a missing field or a failed read.
std::string Text(store::Reply& reply) {
  return reply.type == store::Reply::Type::kString ? std::move(reply.text) : std::string();
}

// A node from the replies to the HGETs of kNodeFields. An integer that
// does not read as one is left at its default.
std::shared_ptr<Node> NodeFromReplies(std::string_view ns, std::span<store::Reply> fields) {
  auto node = NewNode();
  ForEachStoredField([&](auto field, size_t i) {
    using Type = typename decltype(field)::Type;
    auto& member = (*node).*decltype(field)::pointer;
    if constexpr (std::is_same_v<Type, std::string>) {
      member = Text(fields[i]);
    } else {
      static_assert(std::is_integral_v<Type>, "a stored field is a text or an integer");
      if (auto v = Integer(Text(fields[i]))) member = static_cast<Type>(*v);
    }
  });
  node->Namespace = ns;
  return node;
}

// Call with node.locker held.
store::Fields NodeFields(const Node& node) {
  store::Fields out;
  out.reserve(kNodeFields.size());
  ForEachStoredField([&](auto field, size_t i) {
    const auto& member = node.*decltype(field)::pointer;
    if constexpr (std::is_same_v<typename decltype(field)::Type, std::string>) {
      out.emplace_back(kNodeFields[i], member);
    } else {
      out.emplace_back(kNodeFields[i], std::to_string(member));
    }
  });
  return out;
}

store::Fields InfoFields(const Namespace& ns, bool withCursor) {
  store::Fields f = {{"name", ns.Name}, {"cidr", ns.IPNet().String()}};
  if (withCursor) f.emplace_back("cursor", std::to_string(ns.Cursor()));
  return f;
}

}  // namespace

void Server::preloadNamespace(Namespace& ns) {
  if (!redis_) return;
  const std::string info = NamespaceInfoKey(ns.Name);
  // The commands go in batches, in the order they would go one by one; a
  // batch that fails reads as missing values, as failed single reads did.
  store::Batch batch;
  batch.HGet(info, "cursor");
  if (lease_) {
    batch.HSet(lease_->WriteGuard(), info, InfoFields(ns, false));
  } else {
    batch.HSet(info, InfoFields(ns, false));
  }
  batch.Keys("zelt:namespace:" + ns.Name + ":node:*");
  std::vector<std::string> keys;
  if (auto head = redis_->Pipeline(batch)) {
    if (auto cursor = Integer(Text((*head)[0]))) ns.SetCursor(static_cast<int32_t>(*cursor));
    keys = std::move((*head)[2].elements);
  }
  std::vector<store::Reply> missing(kPreloadBatchNodes * kNodeFields.size());
  for (size_t from = 0; from < keys.size(); from += kPreloadBatchNodes) {
    const size_t to = std::min(keys.size(), from + kPreloadBatchNodes);
    batch.Clear();
    for (size_t k = from; k < to; ++k) {
      for (std::string_view field : kNodeFields) batch.HGet(keys[k], field);
    }
    auto replies = redis_->Pipeline(batch);
    std::vector<store::Reply>& values = replies ? *replies : missing;
    for (size_t k = from; k < to; ++k) {
      std::span<store::Reply> fields(values.data() + (k - from) * kNodeFields.size(), kNodeFields.size());
      auto node = NodeFromReplies(ns.Name, fields);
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

namespace {

// What the replica's confirmation may take of the whole time allowed: the
// rest is for the write and the round trip.
constexpr std::chrono::milliseconds kReplicaWait = kAcknowledgedWrite * 3 / 4;

// The replies to a guarded write followed by WAIT: the write's refusal,
// or a replica that did not confirm it in time, is the error.
tav::Status Acknowledged(const tav::Result<std::vector<store::Reply>>& replies, LeaseKeeper& lease) {
  if (!replies) return std::unexpected(replies.error());
  const store::Reply& write = (*replies)[0];
  const store::Reply& wait = (*replies)[1];
  if (write.IsFenced()) lease.Fenced("a store write was refused as fenced");
  if (write.IsError()) return tav::Fail(write.text);
  if (wait.IsError()) return tav::Fail(wait.text);
  if (wait.type != store::Reply::Type::kInteger || wait.integer < 1) {
    return tav::Fail("no replica confirmed the write within " + std::to_string(kReplicaWait.count()) + "ms");
  }
  return {};
}

}  // namespace

tav::Status Server::StoreNode(const Namespace& ns, const Node& node) {
  if (!lease_) {
    PersistNode(ns, node);
    return {};
  }
  const std::string key = NodeKey(ns.Name, node.ID);
  std::lock_guard order(acknowledgedLocker_);
  // A queued write carries fields from before this change: dropped, so it
  // cannot land after this one. Writes queued from now on carry the change.
  writer_->Cancel(key);
  store::Batch batch;
  {
    std::lock_guard lock(node.locker);
    if (node.deleted) return {};
    batch.HSet(lease_->WriteGuard(), key, NodeFields(node));
  }
  batch.Wait(1, kReplicaWait);
  return Acknowledged(acknowledged_->Pipeline(batch), *lease_);
}

tav::Status Server::UnstoreNode(const Namespace& ns, const Node& node) {
  if (!lease_) return {};
  const std::string key = NodeKey(ns.Name, node.ID);
  std::lock_guard order(acknowledgedLocker_);
  writer_->Cancel(key);
  store::Batch batch;
  batch.Del(lease_->WriteGuard(), key).Wait(1, kReplicaWait);
  return Acknowledged(acknowledged_->Pipeline(batch), *lease_);
}

bool Server::FlushStore(std::chrono::milliseconds timeout) { return !writer_ || writer_->Flush(timeout); }

}  // namespace zelt
