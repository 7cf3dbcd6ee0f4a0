/*
 * Registers handles in one path tree per method and dispatches requests through them. Registration
 * checks the route, puts it into its method's tree and keeps two derived values in step: the list
 * capacity of the parameter pool and the server-wide "Allow" text. Dispatch tries the exact route,
 * then a redirect to a near miss in the same tree, then an answer naming other methods, and falls
 * back to 404. Dispatch only reads this state, so registration has to be finished before requests
 * arrive from several threads.
 */
#include "tav/entry/http/router/router.h"

#include <algorithm>
#include <limits>

#include "tav/entry/http/router/path.h"
#include "tav/entry/http/router/tree.h"

namespace tav::entry::http::router {

// A missing name and a parameter with an empty value give the same result.
std::string_view Params::ByName(std::string_view name) const {
  for (const Param& p : list_) {
    if (p.Key == name) return p.Value;
  }
  return {};
}

Router::Router() : paramsPool(std::make_unique<ParamsPool>()) {}
// Defined here because the header only forward-declares node and ParamsPool, and destroying the
// unique_ptrs needs the complete types.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router New() { return Router(); }

const node* Router::tree(std::string_view method) const {
  for (const auto& [name, root] : trees) {
    if (name == method) return root.get();
  }
  return nullptr;
}

// ---- registration ----

void Router::Replace(std::string_view method, std::string_view path, Handle handle) {
  if (auto added = addRoute(method, path, true, std::move(handle)); !added) {
    fatal(added.error());
  }
}

std::expected<void, std::string> Router::addRoute(std::string_view method,
                                                  std::string_view path, bool replace,
                                                  Handle handle) {
  // These three checks come before any change, so a route refused here leaves the router as it
  // was.
  if (method.empty()) return std::unexpected("method must not be empty");
  if (path.empty() || path[0] != '/') {
    return std::unexpected("path must begin with '/' in path '" + std::string(path) + "'");
  }
  if (!handle) return std::unexpected("handle must not be nil");

  std::size_t varsCount = 0;
  if (SaveMatchedRoutePath) {
    ++varsCount;
    // The wrapper holds the pool's address, not the router's, so it stays valid when the router is
    // moved. It owns a copy of the route because the pushed parameter only views that text.
    handle = [inner = std::move(handle), pool = paramsPool.get(),
              route = std::string(path)](Response& w, const Request& req,
                                         Params& ps) {
      if (!ps.empty()) {
        ps.push_back({kMatchedRoutePathParam, route});
        inner(w, req, ps);
        return;
      }
      // The route has no parameters, so the lookup borrowed no list.
      ParamsLease lease(pool);
      Params& own = lease.take();
      own.push_back({kMatchedRoutePathParam, route});
      inner(w, req, own);
    };
  }

  node* root = nullptr;
  for (auto& [name, r] : trees) {
    if (name == method) root = r.get();
  }
  if (!root) {
    trees.emplace_back(std::string(method), std::make_unique<node>());
    root = trees.back().second.get();
    // The text depends on the method names alone, so it is rebuilt only when a method gets its
    // first tree. The empty method makes allowed compute it instead of returning the stored one.
    globalAllowed = allowed("*", "");
  }

  if (auto inserted = root->addRoute(path, std::move(handle), replace); !inserted) {
    return inserted;
  }

  varsCount += static_cast<std::size_t>(std::count(path.begin(), path.end(), ':'));
  varsCount += static_cast<std::size_t>(std::count(path.begin(), path.end(), '*'));
  if (varsCount > maxParams) {
    maxParams = static_cast<std::uint16_t>(
        std::min<std::size_t>(varsCount, std::numeric_limits<std::uint16_t>::max()));
    paramsPool->setListCapacity(maxParams);
  }
  return {};
}

// ---- dispatch ----

namespace {

// Bytes from 0x80 up, '%' and '?' fall to the default and get escaped; a bare '?' would start the
// query too early.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// The Location of a redirect: the escaped path and the request's query.
std::string redirectTarget(std::string_view path, std::string_view rawQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + rawQuery.size() + 8);
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    // A leading "//" would read as a host name; escaping the second slash
    // keeps the target on this server.
    if (keptInPath(c) && !(i == 1 && c == '/' && path[0] == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: a space, 0x20, gives '2' and '0', so "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  if (!rawQuery.empty()) {
    out.push_back('?');
    out.append(rawQuery);
  }
  return out;
}

void redirect(Response& w, const Request& req, std::string_view path, int code) {
  w.SetHeader("Location", redirectTarget(path, req.RawQuery()));
  w.WriteHeader(code);
}

void plainError(Response& w, std::string_view text, int code) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace

void Router::ServeHTTP(Response& w, const Request& req) const {
  if (!PanicHandler) {
    serve(w, req);
    return;
  }
  // The try covers redirects and fallbacks as well as route handles. What was already written to
  // the response stays written when PanicHandler is called.
  try {
    serve(w, req);
  } catch (...) {
    PanicHandler(w, req, std::current_exception());
  }
}

const Handle* Router::Find(std::string_view method, std::string_view path) const {
  const node* root = tree(method);
  // No lease is passed, since only the handle is wanted and not the parameter values.
  return root ? root->getValue(path, nullptr).handle : nullptr;
}

bool Router::hasHandle(const node& root, std::string_view path) const {
  return root.getValue(path, nullptr).handle != nullptr;
}

void Router::serve(Response& w, const Request& req) const {
  // A method without any route has no tree, so it skips the redirects and goes straight to the
  // other methods.
  if (const node* root = tree(req.Method())) {
    bool tsr = false;
    if (serveRoute(*root, w, req, tsr)) return;
    if (redirectNearMiss(*root, w, req, tsr)) return;
  }
  if (answerOtherMethods(w, req)) return;
  if (NotFound) {
    NotFound(w, req);
  } else {
    plainError(w, "404 page not found", 404);
  }
}

bool Router::serveRoute(const node& root, Response& w, const Request& req, bool& tsr) const {
  // The lease is declared outside the call so that the list is still held while the handle runs.
  ParamsLease lease(paramsPool.get());
  const LookupResult found = root.getValue(req.Path(), &lease);
  if (!found.handle) {
    tsr = found.tsr;
    return false;
  }
  if (Params* ps = lease.list()) {
    (*found.handle)(w, req, *ps);
  } else {
    Params none;
    (*found.handle)(w, req, none);
  }
  return true;
}

bool Router::redirectNearMiss(const node& root, Response& w, const Request& req, bool tsr) const {
  const std::string_view method = req.Method();
  const std::string_view path = req.Path();
  if (method == "CONNECT" || path == "/") return false;
  // 308 makes the client repeat the same method and body, while after a 301 it may switch to GET.
  const int code = method == "GET" ? 301 : 308;

  // The tree's hint is a guess made from the shape of the tree; a
  // redirect is only worth sending to a path that has a handle.
  if (tsr && RedirectTrailingSlash) {
    PathBuffer buf;
    // Views either path or buf, so buf has to live as long as it does: "/user/42/" is just
    // shortened, "/files" is rebuilt as "/files/".
    std::string_view target;
    if (path.size() > 1 && path.back() == '/') {
      target = path.substr(0, path.size() - 1);
    } else {
      buf.reset(path.size() + 1);
      buf.append(path);
      buf.push_back('/');
      target = buf.view();
    }
    if (hasHandle(root, target)) {
      redirect(w, req, target, code);
      return true;
    }
  }

  if (RedirectFixedPath) {
    PathBuffer cleanBuf;
    // A second buffer is needed because clean may view cleanBuf while the corrected path is being
    // built.
    PathBuffer fixedBuf;
    const std::string_view clean = CleanPath(path, cleanBuf);
    const auto fixed = root.findCaseInsensitivePath(clean, RedirectTrailingSlash, fixedBuf);
    if (fixed && hasHandle(root, *fixed)) {
      redirect(w, req, *fixed, code);
      return true;
    }
  }
  return false;
}

bool Router::answerOtherMethods(Response& w, const Request& req) const {
  const std::string_view method = req.Method();
  if (method == "OPTIONS" && HandleOPTIONS) {
    std::string allow = allowed(req.Path(), "OPTIONS");
    // No 405 is tried after this: an OPTIONS request for an unknown path goes on to the 404.
    if (allow.empty()) return false;
    w.SetHeader("Allow", allow);
    if (GlobalOPTIONS) {
      GlobalOPTIONS(w, req);
    } else {
      w.WriteHeader(200);
    }
    return true;
  }
  if (!HandleMethodNotAllowed) return false;
  std::string allow = allowed(req.Path(), method);
  if (allow.empty()) return false;
  w.SetHeader("Allow", allow);
  if (MethodNotAllowed) {
    MethodNotAllowed(w, req);
  } else {
    plainError(w, "Method Not Allowed", 405);
  }
  return true;
}

std::string Router::allowed(std::string_view path, std::string_view reqMethod) const {
  std::vector<std::string_view> methods;
  if (path == "*") {
    // The server-wide path: every method the router has routes for.
    if (!reqMethod.empty()) return globalAllowed;
    for (const auto& [name, root] : trees) {
      if (name != "OPTIONS") methods.push_back(name);
    }
  } else {
    for (const auto& [name, root] : trees) {
      // The request's own tree has already missed, and OPTIONS is added once below.
      if (name == reqMethod || name == "OPTIONS") continue;
      if (hasHandle(*root, path)) methods.push_back(name);
    }
  }
  // Tested before OPTIONS is added, because callers read an empty text as "no other method has
  // this path".
  if (methods.empty()) return {};

  methods.push_back("OPTIONS");
  // Sorting makes the text independent of the order of registration.
  std::sort(methods.begin(), methods.end());
  std::string allow;
  for (std::string_view m : methods) {
    if (!allow.empty()) allow.append(", ");
    allow.append(m);
  }
  return allow;
}

}  // namespace tav::entry::http::router
