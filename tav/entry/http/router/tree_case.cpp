// The case-insensitive search of a method's tree, behind the router's
// redirects to a route's own spelling.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "tav/entry/http/router/tree.h"
#include "tav/entry/http/router/tree_internal.h"

namespace tav::entry::http::router {

namespace {

// ---- UTF-8 and letter case ----

struct decodedRune {
  char32_t rune = 0;
  std::size_t width = 1;
  bool ok = false;
};

// The character at the front of `s` (not empty). Overlong forms, surrogates,
// values past Unicode and cut sequences are not characters.
decodedRune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  utf8proc_int32_t r = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(s.size()), &r);
  if (n < 1) return {};
  return {static_cast<char32_t>(r), static_cast<std::size_t>(n), true};
}

bool runeStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Length of the UTF-8 sequence a lead byte announces (0 for other bytes).
std::size_t sequenceLength(unsigned char b) {
  return static_cast<std::size_t>(utf8proc_utf8class[b]);
}

using RuneBytes = std::array<unsigned char, 4>;

RuneBytes encodeRune(char32_t r) {
  RuneBytes b{};
  utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), b.data());
  return b;
}

RuneBytes shiftRuneBytes(RuneBytes b, std::size_t n) {
  RuneBytes out{};
  for (std::size_t k = n; k < 4; ++k) out[k - n] = b[k];
  return out;
}

// Letters fold by Unicode's one-to-one case mappings.
char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // Unicode gives "ß" no one-to-one upper case; utf8proc answers "ẞ".
  if (r == U'ß') return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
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

// ---- the search ----
//
// The search walks the tree with the request path, trying the lower-case and
// then the upper-case form of each character. A character may be split over
// several nodes (siblings that share its first bytes); the bytes of the form
// being tried that still have to be matched below are kept in a rune buffer.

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

// Where the search stands: the node to match next, the request bytes not
// matched yet and, when the node's bytes begin inside a character, the bytes
// of the form being tried that are still to be matched.
struct cursor {
  const node* n;
  std::string_view path;
  RuneBytes rb;
};

// What one step settled: go on at the cursor's new node, or the answer.
enum class step : std::uint8_t { kDescend, kFound, kMissing };

step answer(bool found) { return found ? step::kFound : step::kMissing; }

step descendTo(cursor& c, const node* child) {
  if (!child) return step::kMissing;
  c.n = child;
  return step::kDescend;
}

bool findCaseInsensitive(const node* n, std::string_view path, PathBuffer& out, RuneBytes rb,
                         bool fixTrailingSlash);

// Picks the static child for the character at the current position. That
// character began here or up to three bytes back inside the node's path
// (never at its first byte, which belongs to the parent's choice); `oldPath`
// is the request from the node's first byte on. The lower-case form is tried
// below first, then the upper-case form.
step intoCharacter(cursor& c, std::string_view oldPath, PathBuffer& out,
                   bool fixTrailingSlash) {
  const std::size_t npLen = c.n->path.size();
  const std::size_t maxOff = npLen == 0 ? 0 : std::min<std::size_t>(npLen - 1, 3);
  std::size_t off = 0;
  while (off <= maxOff && !runeStart(oldPath[npLen - off])) ++off;
  if (off > maxOff) return step::kMissing;

  const decodedRune ch = decodeRune(oldPath.substr(npLen - off));
  if (!ch.ok) {
    // Not a character: only the byte itself can match.
    return descendTo(c, childByIndex(c.n, static_cast<unsigned char>(c.path[0])));
  }
  const char32_t lo = toLower(ch.rune);
  if (const auto rest = remainingBytes(lo, off, c.n->path)) {
    if (const node* child = childByIndex(c.n, (*rest)[0])) {
      const std::size_t mark = out.size();
      if (findCaseInsensitive(child, c.path, out, *rest, fixTrailingSlash)) {
        return step::kFound;
      }
      out.truncate(mark);
    }
  }
  const char32_t up = toUpper(ch.rune);
  if (up == lo) return step::kMissing;
  const auto rest = remainingBytes(up, off, c.n->path);
  if (!rest) return step::kMissing;
  const step s = descendTo(c, childByIndex(c.n, (*rest)[0]));
  if (s == step::kDescend) c.rb = *rest;
  return s;
}

// Moves on below a node whose children are static.
step intoStaticChild(cursor& c, std::string_view oldPath, PathBuffer& out,
                     bool fixTrailingSlash) {
  c.rb = shiftRuneBytes(c.rb, c.n->path.size());
  // Still inside a character begun above, or at a new one.
  const step s = c.rb[0] != 0 ? descendTo(c, childByIndex(c.n, c.rb[0]))
                              : intoCharacter(c, oldPath, out, fixTrailingSlash);
  if (s != step::kMissing) return s;
  return answer(fixTrailingSlash && c.path == "/" && c.n->handle);
}

// Matches the parameter that the cursor's node stands for.
step intoParam(cursor& c, PathBuffer& out, bool fixTrailingSlash) {
  const node* n = c.n;
  std::size_t end = c.path.find('/');
  if (end == std::string_view::npos) end = c.path.size();
  out.append(c.path.substr(0, end));

  if (end < c.path.size()) {
    if (n->children.empty()) return answer(fixTrailingSlash && c.path.size() == end + 1);
    c.n = n->children[0].get();
    c.path.remove_prefix(end);
    return step::kDescend;
  }
  if (n->handle) return step::kFound;
  if (fixTrailingSlash && n->children.size() == 1) {
    const node* child = n->children[0].get();
    if (child->path == "/" && child->handle) {
      out.push_back('/');
      return step::kFound;
    }
  }
  return step::kMissing;
}

// Moves on to the wildcard child of the cursor's node.
step intoWildcard(cursor& c, PathBuffer& out, bool fixTrailingSlash) {
  // Wildcards begin at a character boundary.
  c.rb = RuneBytes{};
  c.n = c.n->children[0].get();
  switch (c.n->nType) {
    case NodeType::kParam:
      return intoParam(c, out, fixTrailingSlash);
    case NodeType::kCatchAll:
      out.append(c.path);
      return step::kFound;
    default:
      fatal("invalid node type");
  }
}

// The answer when the request path ends at `n`.
bool endsAtNode(const node* n, PathBuffer& out, bool fixTrailingSlash) {
  if (n->handle) return true;
  if (!fixTrailingSlash) return false;
  const node* c = childByIndex(n, '/');
  if (c && ((c->path.size() == 1 && c->handle) ||
            (c->nType == NodeType::kCatchAll && c->children[0]->handle))) {
    out.push_back('/');
    return true;
  }
  return false;
}

// The answer when the node's path does not match: only a trailing slash can
// still be fixed.
bool fixUnmatchedSlash(const cursor& c, PathBuffer& out, bool fixTrailingSlash) {
  if (!fixTrailingSlash) return false;
  if (c.path == "/") return true;
  const std::string_view np = c.n->path;
  if (!c.path.empty() && c.path.size() + 1 == np.size() && np.back() == '/' &&
      c.n->handle && spelledLike(c.path, np.substr(0, c.path.size()), c.rb)) {
    out.append(np);
    return true;
  }
  return false;
}

bool findCaseInsensitive(const node* n, std::string_view path, PathBuffer& out, RuneBytes rb,
                         bool fixTrailingSlash) {
  // Built here rather than passed in: a cursor argument travels through
  // memory, and the walk measurably slows.
  cursor c{n, path, rb};
  for (;;) {
    const std::size_t npLen = c.n->path.size();
    if (c.path.size() < npLen ||
        (npLen != 0 && !spelledLike(c.path.substr(0, npLen), c.n->path, c.rb))) {
      return fixUnmatchedSlash(c, out, fixTrailingSlash);
    }
    const std::string_view oldPath = c.path;
    c.path.remove_prefix(npLen);
    out.append(c.n->path);
    if (c.path.empty()) return endsAtNode(c.n, out, fixTrailingSlash);

    const step s = c.n->wildChild ? intoWildcard(c, out, fixTrailingSlash)
                                  : intoStaticChild(c, oldPath, out, fixTrailingSlash);
    if (s != step::kDescend) return s == step::kFound;
  }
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
