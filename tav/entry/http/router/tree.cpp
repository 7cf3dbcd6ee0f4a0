#include "tav/entry/http/router/tree.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdlib>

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

// ---- UTF-8 and letter case ----

struct decodedRune {
  char32_t rune = 0;
  std::size_t width = 1;
  bool ok = false;
};

decodedRune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t r;
  char32_t least;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {};
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not characters.
  if (r < least || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, n, true};
}

bool runeStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

using RuneBytes = std::array<unsigned char, 4>;

RuneBytes encodeRune(char32_t r) {
  RuneBytes b{};
  if (r < 0x80) {
    b[0] = static_cast<unsigned char>(r);
  } else if (r < 0x800) {
    b[0] = static_cast<unsigned char>(0xC0 | (r >> 6));
    b[1] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    b[0] = static_cast<unsigned char>(0xE0 | (r >> 12));
    b[1] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  } else {
    b[0] = static_cast<unsigned char>(0xF0 | (r >> 18));
    b[1] = static_cast<unsigned char>(0x80 | ((r >> 12) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | ((r >> 6) & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (r & 0x3F));
  }
  return b;
}

RuneBytes shiftRuneBytes(RuneBytes b, std::size_t n) {
  RuneBytes out{};
  for (std::size_t k = n; k < 4; ++k) out[k - n] = b[k];
  return out;
}

// The C library's Unicode tables, through a locale of our own so that the
// process locale does not matter.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = unicodeLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  const locale_t loc = unicodeLocale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

bool sameLetter(char32_t a, char32_t b) {
  return a == b || toLower(a) == toLower(b) || toUpper(a) == toUpper(b);
}

// Compares two texts under Unicode case folding. Bytes that are not part of
// a valid character (a text cut inside one, or invalid UTF-8) must be equal.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const decodedRune ra = decodeRune(a.substr(i));
    const decodedRune rb = decodeRune(b.substr(j));
    if (!ra.ok || !rb.ok) {
      if (a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    if (!sameLetter(ra.rune, rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

// ---- small helpers ----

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

// Position of the static child starting with `c`. A plain scan: `indices`
// holds a few bytes, too few for a library search to pay off.
std::size_t childIndex(const std::string& indices, char c) {
  for (std::size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] == c) return k;
  }
  return std::string::npos;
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
    const std::size_t i = longestCommonPrefix(rest, n->path);

    // Split: the common part stays, the rest moves into a new child.
    if (i < n->path.size()) {
      auto child = std::make_unique<node>();
      child->path = n->path.substr(i);
      child->wildChild = n->wildChild;
      child->nType = NodeType::kStatic;
      child->indices = std::move(n->indices);
      child->children = std::move(n->children);
      child->handle = std::move(n->handle);
      child->priority = n->priority - 1;

      n->children.clear();
      n->children.push_back(std::move(child));
      n->indices.assign(1, n->path[i]);
      n->path.resize(i);
      n->handle = nullptr;
      n->wildChild = false;
    }

    if (rest.size() > i) {
      rest.remove_prefix(i);

      if (n->wildChild) {
        n = n->children[0].get();
        ++n->priority;
        const std::string_view wild = n->path;
        if (rest.starts_with(wild) && n->nType != NodeType::kCatchAll &&
            (wild.size() >= rest.size() || rest[wild.size()] == '/')) {
          continue;
        }
        const std::string_view seg =
            n->nType == NodeType::kCatchAll ? rest : upToSlash(rest);
        // The part of the new path in front of the conflicting segment.
        std::string prefix(fullPath.substr(0, fullPath.size() - rest.size()));
        prefix.append(wild);
        return std::unexpected(quoted(seg) + " in new path " + quoted(fullPath) +
                               " conflicts with existing wildcard " + quoted(wild) +
                               " in existing prefix " + quoted(prefix));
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

    if (n->handle && !replace) {
      return std::unexpected("a handle is already registered for path " +
                             quoted(fullPath));
    }
    n->handle = std::move(h);
    return {};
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
    if (!w.valid) {
      return std::unexpected("only one wildcard per path segment is allowed, has: " +
                             quoted(w.text) + " in path " + quoted(fullPath));
    }
    if (w.text.size() < 2) {
      return std::unexpected("wildcards must be named with a non-empty name in path " +
                             quoted(fullPath));
    }
    if (!n->children.empty()) {
      return std::unexpected("wildcard segment " + quoted(w.text) +
                             " conflicts with existing children in path " +
                             quoted(fullPath));
    }

    if (w.text[0] == ':') {
      if (w.pos > 0) {
        n->path = rest.substr(0, w.pos);
        rest.remove_prefix(w.pos);
      }
      n->wildChild = true;
      auto child = std::make_unique<node>();
      child->nType = NodeType::kParam;
      child->path = w.text;
      n->children.push_back(std::move(child));
      n = n->children[0].get();
      ++n->priority;

      if (w.text.size() < rest.size()) {
        // The route goes on after the parameter, with a "/".
        rest.remove_prefix(w.text.size());
        auto next = std::make_unique<node>();
        next->priority = 1;
        n->children.push_back(std::move(next));
        n = n->children[0].get();
        continue;
      }
      n->handle = std::move(h);
      return {};
    }

    // A catch-all.
    if (w.pos + w.text.size() != rest.size()) {
      return std::unexpected(
          "catch-all routes are only allowed at the end of the path in path " +
          quoted(fullPath));
    }
    if (!n->path.empty() && n->path.back() == '/') {
      return std::unexpected(
          "catch-all conflicts with existing handle for the path segment root in path " +
          quoted(fullPath));
    }
    if (w.pos == 0 || rest[w.pos - 1] != '/') {
      return std::unexpected("no / before catch-all in path " + quoted(fullPath));
    }
    const std::size_t slash = w.pos - 1;
    n->path = rest.substr(0, slash);

    auto holder = std::make_unique<node>();
    holder->wildChild = true;
    holder->nType = NodeType::kCatchAll;
    n->children.push_back(std::move(holder));
    n->indices = "/";
    n = n->children[0].get();
    ++n->priority;

    auto leaf = std::make_unique<node>();
    leaf->path = rest.substr(slash);
    leaf->nType = NodeType::kCatchAll;
    leaf->handle = std::move(h);
    leaf->priority = 1;
    n->children.push_back(std::move(leaf));
    return {};
  }
}

// ---- lookup ----

LookupResult node::getValue(std::string_view reqPath, ParamsLease* params) const {
  std::string_view rest = reqPath;
  const node* n = this;
  LookupResult res;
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
          res.tsr = rest == "/" && n->handle;
          return res;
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
            if (end < rest.size()) {
              if (!n->children.empty()) {
                rest.remove_prefix(end);
                n = n->children[0].get();
                continue;
              }
              res.tsr = rest.size() == end + 1;
              return res;
            }
            if (n->handle) {
              res.handle = &n->handle;
            } else if (n->children.size() == 1) {
              const node* c = n->children[0].get();
              res.tsr = (c->path == "/" && c->handle) ||
                        (c->path.empty() && c->indices == "/");
            }
            return res;
          }
          case NodeType::kCatchAll:
            if (params) {
              params->take().push_back({std::string_view(n->path).substr(2), rest});
            }
            res.handle = &n->handle;
            return res;
          default:
            fatal("invalid node type");
        }
      }
    } else if (rest == prefix) {
      if (n->handle) {
        res.handle = &n->handle;
        return res;
      }
      if (rest == "/" && ((n->wildChild && n->nType != NodeType::kRoot) ||
                          n->nType == NodeType::kStatic)) {
        res.tsr = true;
        return res;
      }
      if (const std::size_t k = childIndex(n->indices, '/'); k != std::string::npos) {
        const node* c = n->children[k].get();
        res.tsr = (c->path.size() == 1 && c->handle) ||
                  (c->nType == NodeType::kCatchAll && c->children[0]->handle);
      }
      return res;
    }

    res.tsr = rest == "/" || (prefix.size() == rest.size() + 1 &&
                              prefix[rest.size()] == '/' && prefix.starts_with(rest) &&
                              n->handle);
    return res;
  }
}

// ---- case-insensitive search ----
//
// The search walks the tree with the request path, trying the lower-case and
// then the upper-case form of each character. A character may be split over
// several nodes (siblings that share its first bytes); the bytes of the form
// being tried that still have to be matched below are kept in a rune buffer.

namespace {

// Length of the UTF-8 sequence a lead byte announces (0 for other bytes).
std::size_t sequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether the request bytes `req` spell the node bytes `np` (equally long)
// from the second byte on, ignoring letter case. The first byte was matched
// through the parent's index. Bytes of a character that began above the node
// must equal the form held in `rb`; a character that goes on below the node
// only needs to begin here in the request too: which of its forms fits is
// settled when the search moves on to the children.
bool spelledLike(std::string_view req, std::string_view np, const RuneBytes& rb) {
  std::size_t j = 1;
  if (rb[0] != 0) {
    for (; j < np.size() && j < rb.size() && rb[j] != 0; ++j) {
      if (static_cast<unsigned char>(np[j]) != rb[j] || runeStart(req[j])) return false;
    }
  }

  std::size_t tail = np.size();
  for (std::size_t back = 1; back <= 3 && back <= np.size() - j; ++back) {
    const std::size_t s = np.size() - back;
    if (!runeStart(np[s])) continue;
    if (sequenceLength(static_cast<unsigned char>(np[s])) > back) tail = s;
    break;
  }

  if (!equalFold(req.substr(j, tail - j), np.substr(j, tail - j))) return false;
  if (tail == np.size()) return true;
  if (sequenceLength(static_cast<unsigned char>(req[tail])) < 2) return false;
  for (std::size_t k = tail + 1; k < np.size(); ++k) {
    if (runeStart(req[k])) return false;
  }
  return true;
}

// The form `r` of the character that began `off` bytes back, inside the
// node's path: usable when its first `off` bytes are the node's last ones.
// Returns the bytes still to be matched below, or nothing.
std::optional<RuneBytes> remainingBytes(char32_t r, std::size_t off, std::string_view np) {
  const RuneBytes enc = encodeRune(r);
  for (std::size_t k = 0; k < off; ++k) {
    if (enc[k] != static_cast<unsigned char>(np[np.size() - off + k])) return std::nullopt;
  }
  return shiftRuneBytes(enc, off);
}

const node* childByIndex(const node* n, unsigned char c) {
  const std::size_t k = childIndex(n->indices, static_cast<char>(c));
  return k == std::string::npos ? nullptr : n->children[k].get();
}

bool findCaseInsensitive(const node* n, std::string_view path, PathBuffer& out,
                         RuneBytes rb, bool fixTrailingSlash) {
  std::size_t npLen = n->path.size();

  while (path.size() >= npLen &&
         (npLen == 0 || spelledLike(path.substr(0, npLen), n->path, rb))) {
    const std::string_view oldPath = path;
    path.remove_prefix(npLen);
    out.append(n->path);

    if (!path.empty()) {
      if (!n->wildChild) {
        rb = shiftRuneBytes(rb, npLen);

        if (rb[0] != 0) {
          // Still inside a character begun above.
          if (const node* c = childByIndex(n, rb[0])) {
            n = c;
            npLen = n->path.size();
            continue;
          }
        } else {
          // The character holding the current position began here or up to
          // three bytes back inside this node's path (never at its first
          // byte, which belongs to the parent's choice).
          const std::size_t maxOff = npLen == 0 ? 0 : std::min<std::size_t>(npLen - 1, 3);
          std::size_t off = 0;
          bool started = false;
          for (; off <= maxOff; ++off) {
            if (runeStart(oldPath[npLen - off])) {
              started = true;
              break;
            }
          }
          const decodedRune ch =
              started ? decodeRune(oldPath.substr(npLen - off)) : decodedRune{};

          if (started && !ch.ok) {
            // Not a character: only the byte itself can match.
            if (const node* c = childByIndex(n, static_cast<unsigned char>(path[0]))) {
              n = c;
              npLen = n->path.size();
              continue;
            }
          } else if (started) {
            const char32_t lo = toLower(ch.rune);
            if (const auto rest = remainingBytes(lo, off, n->path)) {
              if (const node* c = childByIndex(n, (*rest)[0])) {
                const std::size_t mark = out.size();
                if (findCaseInsensitive(c, path, out, *rest, fixTrailingSlash)) return true;
                out.truncate(mark);
              }
            }
            if (const char32_t up = toUpper(ch.rune); up != lo) {
              if (const auto rest = remainingBytes(up, off, n->path)) {
                if (const node* c = childByIndex(n, (*rest)[0])) {
                  rb = *rest;
                  n = c;
                  npLen = n->path.size();
                  continue;
                }
              }
            }
          }
        }

        return fixTrailingSlash && path == "/" && n->handle;
      }

      // Wildcards begin at a character boundary.
      rb = RuneBytes{};
      n = n->children[0].get();
      switch (n->nType) {
        case NodeType::kParam: {
          std::size_t end = path.find('/');
          if (end == std::string_view::npos) end = path.size();
          out.append(path.substr(0, end));

          if (end < path.size()) {
            if (!n->children.empty()) {
              n = n->children[0].get();
              npLen = n->path.size();
              path.remove_prefix(end);
              continue;
            }
            return fixTrailingSlash && path.size() == end + 1;
          }
          if (n->handle) return true;
          if (fixTrailingSlash && n->children.size() == 1) {
            const node* c = n->children[0].get();
            if (c->path == "/" && c->handle) {
              out.push_back('/');
              return true;
            }
          }
          return false;
        }
        case NodeType::kCatchAll:
          out.append(path);
          return true;
        default:
          fatal("invalid node type");
      }
    }

    // The path ends at this node.
    if (n->handle) return true;
    if (fixTrailingSlash) {
      if (const node* c = childByIndex(n, '/')) {
        if ((c->path.size() == 1 && c->handle) ||
            (c->nType == NodeType::kCatchAll && c->children[0]->handle)) {
          out.push_back('/');
          return true;
        }
      }
    }
    return false;
  }

  // Nothing matched; only a trailing slash can still be fixed.
  if (fixTrailingSlash) {
    if (path == "/") return true;
    if (!path.empty() && path.size() + 1 == npLen && n->path.back() == '/' && n->handle &&
        spelledLike(path, std::string_view(n->path).substr(0, path.size()), rb)) {
      out.append(n->path);
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> node::findCaseInsensitivePath(
    std::string_view reqPath, bool fixTrailingSlash, PathBuffer& buf) const {
  buf.reset(std::max(PathBuffer::kInline, reqPath.size() + 1));
  if (findCaseInsensitive(this, reqPath, buf, RuneBytes{}, fixTrailingSlash)) {
    return buf.view();
  }
  return std::nullopt;
}

}  // namespace tav::entry::http::router
