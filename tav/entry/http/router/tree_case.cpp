// The case-insensitive search of a method's tree, behind the router's
// redirects to a route's own spelling.
#include <utf8proc.h>

#include <algorithm>
#include <array>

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

// Whether two bytes are the same ASCII character up to letter case.
bool sameAscii(char a, char b) {
  const auto x = static_cast<unsigned char>(a);
  const auto y = static_cast<unsigned char>(b);
  if (x >= 0x80 || y >= 0x80) return false;
  return toLower(x) == toLower(y);
}

// The UTF-8 bytes of one character, or a single byte that is not one.
struct runeBytes {
  std::array<char, 4> b{};
  std::size_t n = 0;

  std::string_view view() const { return {b.data(), n}; }
};

runeBytes encodeRune(char32_t r) {
  runeBytes out;
  if (r < 0x80) {
    out.b[0] = static_cast<char>(r);
    out.n = 1;
    return out;
  }
  out.n = static_cast<std::size_t>(utf8proc_encode_char(
      static_cast<utf8proc_int32_t>(r), reinterpret_cast<utf8proc_uint8_t*>(out.b.data())));
  return out;
}

// How the tree may spell the request's next character, in the order tried:
// its lower-case form, its upper-case form, itself. The forms may differ in
// length from the request's spelling and from each other.
struct spellings {
  std::array<runeBytes, 3> form;
  std::size_t count = 0;
  std::size_t width = 1;  // request bytes the character takes
};

// The spellings of the character at the front of `req` (not empty). A byte
// that is not part of a character matches only itself.
spellings spellingsOf(std::string_view req) {
  spellings s;
  const decodedRune r = decodeRune(req);
  if (!r.ok) {
    s.form[0].b[0] = req[0];
    s.form[0].n = 1;
    s.count = 1;
    return s;
  }
  s.width = r.width;
  const char32_t lo = toLower(r.rune);
  const char32_t up = toUpper(r.rune);
  s.form[s.count++] = encodeRune(lo);
  if (up != lo) s.form[s.count++] = encodeRune(up);
  // A title-case letter is neither of its case forms.
  if (r.rune != lo && r.rune != up) s.form[s.count++] = encodeRune(r.rune);
  return s;
}

// ---- the search ----
//
// The search walks the tree with the request path one character at a time,
// trying each spelling of the character in the tree. Tree and request are
// followed by positions of their own: a spelling can be longer or shorter
// than the request's, and a tree node can end inside a character.

const node* childByIndex(const node* n, char c) {
  const std::size_t k = childIndex(n->indices, c);
  return k == std::string::npos ? nullptr : n->children[k].get();
}

// A place in the tree: before byte `i` of the path of node `n`.
struct spot {
  const node* n;
  std::size_t i;
};

// Moves `at` past the bytes `s` when the tree spells them from there, across
// static nodes only.
bool follow(spot& at, std::string_view s) {
  for (const char c : s) {
    if (at.i == at.n->path.size()) {
      const node* child = at.n->wildChild ? nullptr : childByIndex(at.n, c);
      // A child with an empty path leads to a catch-all: the search enters it
      // itself, with the request's "/".
      if (!child || child->path.empty()) return false;
      at = {child, 0};
    }
    if (at.n->path[at.i] != c) return false;
    ++at.i;
  }
  return true;
}

// The answer when the request path ends at the end of `n`'s path.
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

// The answer when the request path ends inside `at`'s node: only a missing
// trailing slash can still be fixed.
bool endsInsideNode(spot at, PathBuffer& out, bool fixTrailingSlash) {
  const node* n = at.n;
  if (!fixTrailingSlash || !n->handle || at.i + 1 != n->path.size() || n->path[at.i] != '/') {
    return false;
  }
  out.push_back('/');
  return true;
}

// The answer when the request path ends with the value of the parameter `p`.
bool endsAtParam(const node* p, PathBuffer& out, bool fixTrailingSlash) {
  if (p->handle) return true;
  if (fixTrailingSlash && p->children.size() == 1) {
    const node* child = p->children[0].get();
    if (child->path == "/" && child->handle) {
      out.push_back('/');
      return true;
    }
  }
  return false;
}

bool findCaseInsensitive(spot at, std::string_view req, PathBuffer& out,
                         bool fixTrailingSlash) {
  for (;;) {
    const node* n = at.n;
    const bool atEnd = at.i == n->path.size();
    if (req.empty()) {
      return atEnd ? endsAtNode(n, out, fixTrailingSlash)
                   : endsInsideNode(at, out, fixTrailingSlash);
    }

    if (atEnd && n->wildChild) {
      // Wildcards begin at a character boundary of both paths and take the
      // request's own spelling.
      const node* w = n->children[0].get();
      if (w->nType == NodeType::kCatchAll) {
        out.append(req);
        return true;
      }
      if (w->nType != NodeType::kParam) fatal("invalid node type");
      const std::size_t end = std::min(req.find('/'), req.size());
      out.append(req.substr(0, end));
      req.remove_prefix(end);
      if (req.empty()) return endsAtParam(w, out, fixTrailingSlash);
      if (w->children.empty()) return fixTrailingSlash && req == "/";
      at = {w->children[0].get(), 0};
      if (fixTrailingSlash && req == "/" && w->handle) {
        // A route may go on below; if not, the slash is one too many.
        const std::size_t mark = out.size();
        if (!findCaseInsensitive(at, req, out, fixTrailingSlash)) out.truncate(mark);
        return true;
      }
      continue;
    }

    if (atEnd && req[0] == '/') {
      const node* c = childByIndex(n, '/');
      if (c && c->path.empty()) {  // on the way to a catch-all
        at = {c, 0};
        continue;
      }
    }

    if (!atEnd) {
      // ASCII has only ASCII case forms: a run of it is compared in place.
      const std::size_t room = std::min(n->path.size() - at.i, req.size());
      std::size_t k = 0;
      while (k < room && sameAscii(req[k], n->path[at.i + k])) ++k;
      if (k != 0) {
        out.append(std::string_view(n->path).substr(at.i, k));
        at.i += k;
        req.remove_prefix(k);
        continue;
      }
    }

    // A route that the request passes by one "/" too many.
    const bool extraSlash = fixTrailingSlash && atEnd && req == "/" && n->handle;
    const spellings sp = spellingsOf(req);
    std::array<spot, 3> reached{};
    std::array<std::size_t, 3> form{};
    std::size_t ways = 0;
    for (std::size_t f = 0; f < sp.count; ++f) {
      spot s = at;
      if (follow(s, sp.form[f].view())) {
        reached[ways] = s;
        form[ways] = f;
        ++ways;
      }
    }
    req.remove_prefix(sp.width);

    if (ways == 1 && !extraSlash) {
      out.append(sp.form[form[0]].view());
      at = reached[0];
      continue;
    }
    // The tree goes on with several spellings, or a slash may be dropped.
    // Each try goes one tree byte deeper at least, so the recursion is never
    // deeper than the longest route.
    const std::size_t mark = out.size();
    for (std::size_t k = 0; k < ways; ++k) {
      out.append(sp.form[form[k]].view());
      if (findCaseInsensitive(reached[k], req, out, fixTrailingSlash)) return true;
      out.truncate(mark);
    }
    return extraSlash;
  }
}

}  // namespace

std::optional<std::string_view> node::findCaseInsensitivePath(
    std::string_view reqPath, bool fixTrailingSlash, PathBuffer& buf) const {
  buf.reset(std::max(PathBuffer::kInline, reqPath.size() + 1));
  if (findCaseInsensitive({this, 0}, reqPath, buf, fixTrailingSlash)) {
    return buf.view();
  }
  return std::nullopt;
}

}  // namespace tav::entry::http::router
