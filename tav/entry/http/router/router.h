// The path router maps a request's method and path to one registered handle
// and the values of the path's parameters, with redirects for near misses,
// automatic OPTIONS answers and the 405/404 fallbacks.
//
// Its handles take the HTTP service's own Request and Response
// (tav/entry/http/types.h).
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav/entry/http/types.h"

namespace tav::entry::http::router {

// One path parameter. Key views the route's text (alive as long as the
// router), Value views the request's path.
struct Param {
  std::string_view Key;
  std::string_view Value;
};

// The key under which the matched route's pattern is saved.
inline constexpr std::string_view kMatchedRoutePathParam = "$matchedRoutePath";

// The parameters of one matched request, in the order they occur in the
// path. A handle must not keep the list or its views past its return.
class Params {
 public:
  // Value of the first parameter named `name`, or empty text.
  std::string_view ByName(std::string_view name) const;
  std::string_view MatchedRoutePath() const { return ByName(kMatchedRoutePathParam); }

  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const Param& operator[](std::size_t i) const { return list_[i]; }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

  void push_back(Param p) { list_.push_back(p); }
  void clear() { list_.clear(); }
  void reserve(std::size_t n) { list_.reserve(n); }
  std::size_t capacity() const { return list_.capacity(); }

 private:
  std::vector<Param> list_;
};

// A route's handler. It may take the list as `const Params&`.
using Handle = std::function<void(Response&, const Request&, Params&)>;
// A fallback handler (not found, method not allowed, OPTIONS).
using Handler = std::function<void(Response&, const Request&)>;
// Called with the exception that escaped a handler.
using PanicFunc =
    std::function<void(Response&, const Request&, std::exception_ptr)>;

struct node;
class ParamsPool;

class Router {
 public:
  // A router with the redirects, 405 answers and automatic OPTIONS on.
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handle` for method and path; registering the same method and
  // path again replaces the handle. A malformed or conflicting route is a
  // programming error: the message is written to standard error and the
  // process ends.
  void Replace(std::string_view method, std::string_view path, Handle handle);

  // Registers a route and returns the registration error's text instead of
  // ending the process. With `replace` false a second registration of the
  // same method and path fails. After a failure the router's trees may be
  // partly changed; it is meant for tests and for Replace.
  std::expected<void, std::string> addRoute(std::string_view method,
                                            std::string_view path, bool replace,
                                            Handle handle);

  // The handle registered for method and exactly this path, or null: no
  // redirect, OPTIONS or fallback is considered.
  const Handle* Find(std::string_view method, std::string_view path) const;

  // Dispatches one request. Safe to call from many threads at once once
  // registration is over.
  void ServeHTTP(Response& w, const Request& req) const;

  // Append the matched route's pattern as the parameter "$matchedRoutePath";
  // it applies to routes registered while it is on.
  bool SaveMatchedRoutePath = false;
  // Redirect when the path differs from a route only by a trailing slash.
  bool RedirectTrailingSlash = true;
  // Redirect to the cleaned, case-corrected path when that names a route.
  bool RedirectFixedPath = true;
  // Answer 405 with "Allow" when other methods have the path.
  bool HandleMethodNotAllowed = true;
  // Answer OPTIONS requests with "Allow".
  bool HandleOPTIONS = true;
  // Called after the automatic OPTIONS answer has set "Allow".
  Handler GlobalOPTIONS;
  Handler NotFound;
  Handler MethodNotAllowed;
  // When set, an exception escaping dispatch is handed to it instead of
  // propagating.
  PanicFunc PanicHandler;

 private:
  const node* tree(std::string_view method) const;
  void serve(Response& w, const Request& req) const;
  // The steps of serve, each true when it answered: the route itself
  // (setting tsr, the tree's trailing-slash hint, when there is none), a
  // redirect to a near miss, the answer that names the other methods.
  bool serveRoute(const node& root, Response& w, const Request& req, bool& tsr) const;
  bool redirectNearMiss(const node& root, Response& w, const Request& req, bool tsr) const;
  bool answerOtherMethods(Response& w, const Request& req) const;
  bool hasHandle(const node& root, std::string_view path) const;
  std::string allowed(std::string_view path, std::string_view reqMethod) const;

  std::vector<std::pair<std::string, std::unique_ptr<node>>> trees;
  std::unique_ptr<ParamsPool> paramsPool;
  std::uint16_t maxParams = 0;
  std::string globalAllowed;
};

// New returns a router with the defaults of Router().
Router New();

}  // namespace tav::entry::http::router
