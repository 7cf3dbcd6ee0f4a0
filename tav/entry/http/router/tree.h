// The router's internals: the prefix tree of one method's routes and the
// pool of parameter lists its lookups fill.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav/entry/http/router/path.h"
#include "tav/entry/http/router/router.h"

namespace tav::entry::http::router {

// Writes the message as one line on standard error and ends the process.
[[noreturn]] void fatal(std::string_view message);

// Recycles parameter lists between requests; safe for concurrent use. Each
// thread keeps one idle list of its own in front of the shared ones.
class ParamsPool {
 public:
  ParamsPool();
  // New lists get room for this many entries.
  void setListCapacity(std::size_t n);
  std::unique_ptr<Params> get();
  void put(std::unique_ptr<Params> list);

 private:
  // Idle lists beyond this are dropped.
  static constexpr std::size_t kMaxIdle = 64;
  std::atomic<std::size_t> listCapacity_ = 0;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Params>> idle_;
};

// A list borrowed from a pool on first use and given back on destruction.
class ParamsLease {
 public:
  explicit ParamsLease(ParamsPool* pool) : pool_(pool) {}
  ~ParamsLease() {
    if (list_) pool_->put(std::move(list_));
  }
  ParamsLease(const ParamsLease&) = delete;
  ParamsLease& operator=(const ParamsLease&) = delete;

  Params& take() {
    if (!list_) list_ = pool_->get();
    return *list_;
  }
  Params* list() const { return list_.get(); }

 private:
  ParamsPool* pool_;
  std::unique_ptr<Params> list_;
};

enum class NodeType : std::uint8_t { kStatic = 0, kRoot = 1, kParam = 2, kCatchAll = 3 };

struct LookupResult {
  const Handle* handle = nullptr;  // none when nothing matched
  bool tsr = false;  // a route exists with the trailing slash added or removed
};

// One node of a method's tree. A node has either static children (distinct
// first bytes, listed in `indices`) or exactly one wildcard child.
struct node {
  std::string path;     // the run of path bytes this node stands for
  std::string indices;  // first byte of each static child, in child order
  bool wildChild = false;
  NodeType nType = NodeType::kStatic;
  std::uint32_t priority = 0;  // registrations that passed through this node
  std::vector<std::unique_ptr<node>> children;
  Handle handle;

  // Inserts a route; returns the registration error's text on a conflict.
  std::expected<void, std::string> addRoute(std::string_view route, Handle handle,
                                            bool replace);

  // Finds the handle for `reqPath`. With `params`, parameter values are
  // appended to a list borrowed from it (once per lookup).
  LookupResult getValue(std::string_view reqPath, ParamsLease* params) const;

  // Finds the route spelling of `reqPath` ignoring letter case; the result views
  // `buf`. With `fixTrailingSlash` a missing or extra trailing slash is
  // corrected too.
  std::optional<std::string_view> findCaseInsensitivePath(
      std::string_view reqPath, bool fixTrailingSlash, PathBuffer& buf) const;

 private:
  std::size_t incrementChildPrio(std::size_t pos);
  std::expected<void, std::string> insertChild(std::string_view rest,
                                               std::string_view fullPath,
                                               Handle handle);
};

}  // namespace tav::entry::http::router
