#include "tav/entry/http/router/tree.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tav/entry/http/router/tree_internal.h"

namespace tav::entry::http::router {

void fatal(std::string_view message) {
  std::string line = "router: ";
  line.append(message);
  line.push_back('\n');
  // One write, so the line does not mix with other writers' lines.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

ParamsPool::ParamsPool() { idle_.reserve(kMaxIdle); }

void ParamsPool::setListCapacity(std::size_t n) {
  listCapacity_.store(n, std::memory_order_relaxed);
}

namespace {
// One idle list per thread spares the lock on every lookup with parameters.
// Lists are interchangeable between pools: the capacity is settled on get.
thread_local std::unique_ptr<Params> threadList;
}  // namespace

std::unique_ptr<Params> ParamsPool::get() {
  const std::size_t capacity = listCapacity_.load(std::memory_order_relaxed);
  std::unique_ptr<Params> list = std::move(threadList);
  if (!list) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      list = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!list) list = std::make_unique<Params>();
  list->reserve(capacity);
  return list;
}

void ParamsPool::put(std::unique_ptr<Params> list) {
  list->clear();
  if (!threadList) {
    threadList = std::move(list);
    return;
  }
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(list));
}

namespace {

std::size_t longestCommonPrefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

struct wildcard {
  std::string_view text;  // ":" or "*" and the name
  std::size_t pos = std::string_view::npos;
  bool valid = true;  // no second ":" or "*" in it
};

// The first wildcard of `path`; it runs to the next "/" or the end.
wildcard findWildcard(std::string_view path) {
  const std::size_t start = path.find_first_of(":*");
  if (start == std::string_view::npos) return {};
  std::size_t end = path.find('/', start + 1);
  if (end == std::string_view::npos) end = path.size();
  wildcard w{path.substr(start, end - start), start, true};
  w.valid = w.text.find_first_of(":*", 1) == std::string_view::npos;
  return w;
}

std::string quoted(std::string_view s) {
  std::string out = "'";
  out.append(s);
  out.push_back('\'');
  return out;
}

std::string_view upToSlash(std::string_view s) { return s.substr(0, s.find('/')); }

// ---- insertion steps ----

// Keeps the first `i` bytes of `n`'s path in `n` and moves the rest, with
// everything below, into a new only child.
void splitNode(node& n, std::size_t i) {
  auto child = std::make_unique<node>();
  child->path = n.path.substr(i);
  child->wildChild = n.wildChild;
  child->nType = NodeType::kStatic;
  child->indices = std::move(n.indices);
  child->children = std::move(n.children);
  child->handle = std::move(n.handle);
  child->priority = n.priority - 1;

  n.children.clear();
  n.children.push_back(std::move(child));
  n.indices.assign(1, n.path[i]);
  n.path.resize(i);
  n.handle = nullptr;
  n.wildChild = false;
}

// The error for a route whose segment `rest` begins where the wildcard node
// `wildNode` already stands.
std::string wildcardConflict(const node& wildNode, std::string_view rest,
                             std::string_view fullPath) {
  const std::string_view wild = wildNode.path;
  const std::string_view seg =
      wildNode.nType == NodeType::kCatchAll ? rest : upToSlash(rest);
  // The part of the new path in front of the conflicting segment.
  std::string prefix(fullPath.substr(0, fullPath.size() - rest.size()));
  prefix.append(wild);
  return quoted(seg) + " in new path " + quoted(fullPath) +
         " conflicts with existing wildcard " + quoted(wild) + " in existing prefix " +
         quoted(prefix);
}

// Whether the wildcard `w` may be inserted below `n`.
std::expected<void, std::string> checkWildcard(const wildcard& w, const node& n,
                                               std::string_view fullPath) {
  if (!w.valid) {
    return std::unexpected("only one wildcard per path segment is allowed, has: " +
                           quoted(w.text) + " in path " + quoted(fullPath));
  }
  if (w.text.size() < 2) {
    return std::unexpected("wildcards must be named with a non-empty name in path " +
                           quoted(fullPath));
  }
  if (!n.children.empty()) {
    return std::unexpected("wildcard segment " + quoted(w.text) +
                           " conflicts with existing children in path " + quoted(fullPath));
  }
  return {};
}

// Hangs the parameter `w` below `n`, which keeps the static bytes in front of
// it; `rest` then begins with the parameter. Returns the parameter's node.
node* addParamChild(node& n, std::string_view& rest, const wildcard& w) {
  if (w.pos > 0) {
    n.path = rest.substr(0, w.pos);
    rest.remove_prefix(w.pos);
  }
  n.wildChild = true;
  auto child = std::make_unique<node>();
  child->nType = NodeType::kParam;
  child->path = w.text;
  n.children.push_back(std::move(child));
  node* param = n.children[0].get();
  ++param->priority;
  return param;
}

// Ends the route `rest` below `n` with the catch-all `w`.
std::expected<void, std::string> addCatchAll(node& n, std::string_view rest,
                                             const wildcard& w, std::string_view fullPath,
                                             Handle h) {
  if (w.pos + w.text.size() != rest.size()) {
    return std::unexpected(
        "catch-all routes are only allowed at the end of the path in path " +
        quoted(fullPath));
  }
  if (!n.path.empty() && n.path.back() == '/') {
    return std::unexpected(
        "catch-all conflicts with existing handle for the path segment root in path " +
        quoted(fullPath));
  }
  if (w.pos == 0 || rest[w.pos - 1] != '/') {
    return std::unexpected("no / before catch-all in path " + quoted(fullPath));
  }
  const std::size_t slash = w.pos - 1;
  n.path = rest.substr(0, slash);

  auto holder = std::make_unique<node>();
  holder->wildChild = true;
  holder->nType = NodeType::kCatchAll;
  n.children.push_back(std::move(holder));
  n.indices = "/";
  node* catchAll = n.children[0].get();
  ++catchAll->priority;

  auto leaf = std::make_unique<node>();
  leaf->path = rest.substr(slash);
  leaf->nType = NodeType::kCatchAll;
  leaf->handle = std::move(h);
  leaf->priority = 1;
  catchAll->children.push_back(std::move(leaf));
  return {};
}

// ---- lookup steps ----

// The answer when the request path ends exactly at `n`.
LookupResult endsAtNode(const node& n, std::string_view rest) {
  if (n.handle) return {&n.handle, false};
  if (rest == "/" &&
      ((n.wildChild && n.nType != NodeType::kRoot) || n.nType == NodeType::kStatic)) {
    return {nullptr, true};
  }
  LookupResult res;
  if (const std::size_t k = childIndex(n.indices, '/'); k != std::string::npos) {
    const node* c = n.children[k].get();
    res.tsr = (c->path.size() == 1 && c->handle) ||
              (c->nType == NodeType::kCatchAll && c->children[0]->handle);
  }
  return res;
}

// The answer when the request path ends with the value of the parameter `n`.
LookupResult endsAtParam(const node& n) {
  LookupResult res;
  if (n.handle) {
    res.handle = &n.handle;
  } else if (n.children.size() == 1) {
    const node* c = n.children[0].get();
    res.tsr = (c->path == "/" && c->handle) || (c->path.empty() && c->indices == "/");
  }
  return res;
}

// Whether `rest`, which does not reach past `n`'s path, misses it only by a
// trailing slash.
bool missesBySlash(const node& n, std::string_view rest) {
  const std::string_view prefix = n.path;
  return rest == "/" || (prefix.size() == rest.size() + 1 && prefix[rest.size()] == '/' &&
                         prefix.starts_with(rest) && n.handle);
}

}  // namespace

// ---- insertion ----

std::size_t node::incrementChildPrio(std::size_t pos) {
  const std::uint32_t prio = ++children[pos]->priority;
  // Move towards the front past every lower priority, so lookups scan the
  // busiest subtrees first.
  std::size_t newPos = pos;
  while (newPos > 0 && children[newPos - 1]->priority < prio) {
    std::swap(children[newPos - 1], children[newPos]);
    --newPos;
  }
  if (newPos != pos) {
    std::rotate(indices.begin() + static_cast<std::ptrdiff_t>(newPos),
                indices.begin() + static_cast<std::ptrdiff_t>(pos),
                indices.begin() + static_cast<std::ptrdiff_t>(pos) + 1);
  }
  return newPos;
}

std::expected<void, std::string> node::addRoute(std::string_view route, Handle h,
                                                bool replace) {
  const std::string_view fullPath = route;
  std::string_view rest = route;
  node* n = this;
  ++n->priority;

  if (n->path.empty() && n->indices.empty()) {  // empty tree
    auto inserted = n->insertChild(rest, fullPath, std::move(h));
    n->nType = NodeType::kRoot;
    return inserted;
  }

  for (;;) {
    // Split: the common part stays, the rest moves into a new child.
    const std::size_t i = longestCommonPrefix(rest, n->path);
    if (i < n->path.size()) splitNode(*n, i);

    if (rest.size() <= i) {
      if (n->handle && !replace) {
        return std::unexpected("a handle is already registered for path " +
                               quoted(fullPath));
      }
      n->handle = std::move(h);
      return {};
    }
    rest.remove_prefix(i);

    if (n->wildChild) {
      n = n->children[0].get();
      ++n->priority;
      const std::string_view wild = n->path;
      if (rest.starts_with(wild) && n->nType != NodeType::kCatchAll &&
          (wild.size() >= rest.size() || rest[wild.size()] == '/')) {
        continue;
      }
      return std::unexpected(wildcardConflict(*n, rest, fullPath));
    }

    const char c = rest[0];

    // A "/" after a parameter.
    if (n->nType == NodeType::kParam && c == '/' && n->children.size() == 1) {
      n = n->children[0].get();
      ++n->priority;
      continue;
    }

    if (const std::size_t k = childIndex(n->indices, c); k != std::string::npos) {
      n = n->children[n->incrementChildPrio(k)].get();
      continue;
    }

    if (c != ':' && c != '*') {
      n->indices.push_back(c);
      n->children.push_back(std::make_unique<node>());
      n = n->children[n->incrementChildPrio(n->indices.size() - 1)].get();
    }
    return n->insertChild(rest, fullPath, std::move(h));
  }
}

std::expected<void, std::string> node::insertChild(std::string_view rest,
                                                   std::string_view fullPath,
                                                   Handle h) {
  node* n = this;
  for (;;) {
    const wildcard w = findWildcard(rest);
    if (w.pos == std::string_view::npos) {
      n->path = rest;
      n->handle = std::move(h);
      return {};
    }
    if (auto usable = checkWildcard(w, *n, fullPath); !usable) return usable;
    if (w.text[0] != ':') return addCatchAll(*n, rest, w, fullPath, std::move(h));

    node* param = addParamChild(*n, rest, w);
    if (w.text.size() >= rest.size()) {
      param->handle = std::move(h);
      return {};
    }
    // The route goes on after the parameter, with a "/".
    rest.remove_prefix(w.text.size());
    auto next = std::make_unique<node>();
    next->priority = 1;
    param->children.push_back(std::move(next));
    n = param->children[0].get();
  }
}

// ---- lookup ----

LookupResult node::getValue(std::string_view reqPath, ParamsLease* params) const {
  std::string_view rest = reqPath;
  const node* n = this;
  for (;;) {
    const std::string_view prefix = n->path;
    if (rest.size() > prefix.size()) {
      if (rest.starts_with(prefix)) {
        rest.remove_prefix(prefix.size());

        if (!n->wildChild) {
          if (const std::size_t k = childIndex(n->indices, rest[0]); k != std::string::npos) {
            n = n->children[k].get();
            continue;
          }
          return {nullptr, rest == "/" && n->handle};
        }

        n = n->children[0].get();
        switch (n->nType) {
          case NodeType::kParam: {
            std::size_t end = rest.find('/');
            if (end == std::string_view::npos) end = rest.size();
            if (params) {
              params->take().push_back(
                  {std::string_view(n->path).substr(1), rest.substr(0, end)});
            }
            if (end == rest.size()) return endsAtParam(*n);
            if (n->children.empty()) return {nullptr, rest.size() == end + 1};
            rest.remove_prefix(end);
            n = n->children[0].get();
            continue;
          }
          case NodeType::kCatchAll:
            if (params) params->take().push_back({std::string_view(n->path).substr(2), rest});
            return {&n->handle, false};
          default:
            fatal("invalid node type");
        }
      }
    } else if (rest == prefix) {
      return endsAtNode(*n, rest);
    }
    return {nullptr, missesBySlash(*n, rest)};
  }
}

}  // namespace tav::entry::http::router
