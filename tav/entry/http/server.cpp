#include "tav/entry/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "tav/entry/http/session.h"
#include "tav/pkg/log/log.h"
#include "tav/reflect/json_writer.h"
#include "tav/runtime.h"

namespace tav::entry::http {

Server::Server(CancellationPtr ctx) : ctx_(std::move(ctx)) {
  router_.RedirectTrailingSlash = true;
  router_.RedirectFixedPath = true;
  router_.HandleMethodNotAllowed = true;
  router_.HandleOPTIONS = true;
}

Server::~Server() {
  // Sessions the network threads never finished are destroyed with their
  // contexts, possibly after this server: they must find themselves
  // unlinked already.
  std::lock_guard lock(connsMu_);
  for (Tracked* t = conns_; t; t = t->next) t->linked = false;
  conns_ = nullptr;
}

void Server::Handle(std::string method, std::string path, HandleFunc handler, std::vector<Middleware> middleware,
                    uint64_t maxBody) {
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  if (method.empty()) method = "POST";
  auto route = std::make_shared<Route>(Route{std::move(handler), std::move(middleware), {}, maxBody, nullptr});
  compose(*route);
  if (metrics_) route->metrics = metrics_->ForRoute(path, method);
  std::string key = method + " " + path;
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const auto& r) { return r.first == key; });
  if (it != routes_.end()) {
    it->second = route;
  } else {
    routes_.emplace_back(std::move(key), route);
  }
  router_.Replace(method, path, RouteHandle{this, std::move(route)});
}

std::optional<uint64_t> Server::BodyLimit(std::string_view method, std::string_view path) const {
  const router::Handle* handle = router_.Find(method, path);
  if (handle == nullptr) return std::nullopt;
  const auto* route = handle->target<RouteHandle>();
  return std::min(route ? route->route->maxBody : kDefaultMaxBody, limits_.body);
}

void Server::SetMetrics(metrics::Registry& registry) {
  metrics_ = std::make_unique<HttpMetrics>(registry);
  for (auto& [key, route] : routes_) {
    const size_t space = key.find(' ');
    route->metrics = metrics_->ForRoute(key.substr(space + 1), key.substr(0, space));
  }
}

void Server::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  for (auto& [key, route] : routes_) compose(*route);
}

void Server::Before(HandleFunc hook) {
  beforeRequests_.push_back(std::move(hook));
}

void Server::compose(Route& route) const {
  // Built from the inside out: the handler, the server's middleware last to
  // first, then the route's own last to first.
  HandleFunc h = route.handler;
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  for (auto it = route.middleware.rbegin(); it != route.middleware.rend(); ++it) h = (*it)(std::move(h));
  route.composed = std::move(h);
}

namespace {

// Request contexts are reused per thread rather than made per request.
thread_local std::vector<std::unique_ptr<Context>> contextPool;

std::unique_ptr<Context> applyContext() {
  if (contextPool.empty()) return std::make_unique<Context>();
  auto c = std::move(contextPool.back());
  contextPool.pop_back();
  return c;
}

void releaseContext(std::unique_ptr<Context> c) {
  if (contextPool.size() < 64) contextPool.push_back(std::move(c));
}

}  // namespace

void Server::RouteHandle::operator()(Response& w, const Request& r,
                                     router::Params& params) const {
  std::unique_ptr<Context> ctx = applyContext();
  struct Release {
    std::unique_ptr<Context>& c;
    ~Release() { releaseContext(std::move(c)); }
  } release{ctx};
  ctx->reset(r, w, params);
  if (route->metrics) w.CountAs(route->metrics.get());
  for (auto it = server->beforeRequests_.rbegin(); it != server->beforeRequests_.rend(); ++it) {
    if (!(*it)(*ctx)) {
      ctx->SetStatus(503);
      return;
    }
  }
  if (!route->composed(*ctx)) ctx->SetStatus(503);
  if (Context::Deferred work = ctx->TakeDeferred()) {
    auto& res = w;
    if (!res.Defer(work)) {
      log::Errorf("http: %s %s: this connection cannot finish deferred work", r.Method(), r.Path());
      ctx->Error(500, "request cannot be finished");
    }
  }
}

void Server::ServeHTTP(Response& w, const Request& r) {
  if (r.Method() == "OPTIONS") {
    handleOption(w, r);
    return;
  }
  handleRequest(w, r);
}

void Server::handleOption(Response& w, const Request& r) {
  w.AddHeader("Vary", "Origin");
  w.AddHeader("Vary", "Access-Control-Request-Method");
  w.AddHeader("Vary", "Access-Control-Request-Headers");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.SetHeader("Access-Control-Allow-Credentials", "true");
  w.SetHeader("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
  if (auto h = r.Header("Access-Control-Request-Headers"); h && !h->empty()) {
    w.SetHeader("Access-Control-Allow-Headers", *h);
  }
  w.WriteHeader(204);
}

void Server::handleRequest(Response& w, const Request& r) {
  w.AddHeader("Vary", "Origin");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.SetHeader("Access-Control-Allow-Credentials", "true");
  if (auto h = r.Header("Access-Control-Request-Headers"); h && !h->empty()) {
    w.SetHeader("Access-Control-Allow-Headers", *h);
  }
  router_.ServeHTTP(w, r);
}

namespace {

// The fallbacks label nothing themselves and escape HTML in their texts.
void Fallback(Response& w, int code, const std::string& reason) {
  w.WriteHeader(code);
  WriteEnvelope(w, code, reason, nullptr, {.indent = false, .escape_html = true}, false);
}

}  // namespace

void NotFound(Response& w, const Request& r) {
  Fallback(w, 404, "requested URL " + std::string(r.Path()) + " was not found on this server");
}

void NotAllowed(Response& w, const Request& r) {
  Fallback(w, 405, std::string(r.Method()) + " URL " + std::string(r.Path()) + " was not allow on this server");
}

Server::Tracked::Tracked(Server* srv, const std::shared_ptr<Conn>* c) : server(srv), conn(c) {
  std::lock_guard lock(srv->connsMu_);
  // Shutdown sets the flag before it walks the list: a connection linked
  // after that walk sees the flag here.
  if (srv->shuttingDown_.load()) return;
  next = srv->conns_;
  if (next) next->prev = this;
  srv->conns_ = this;
  linked = true;
}

Server::Tracked::~Tracked() {
  if (!linked) return;
  std::lock_guard lock(server->connsMu_);
  if (prev) {
    prev->next = next;
  } else {
    server->conns_ = next;
  }
  if (next) next->prev = prev;
  if (server->conns_ == nullptr) server->connsGone_.notify_all();
}

void Server::start(std::shared_ptr<Conn> conn) {
  // The session closes it at once when Shutdown has begun.
  auto ex = conn->get_executor();
  // A handler without captures keeps the task's own frame small, which
  // every open connection holds.
  asio::co_spawn(ex, ServeConnection(this, std::move(conn)), [](std::exception_ptr e) {
    if (e) LogTaskEnd("http session", e);
  });
}

asio::awaitable<tav::Status> Server::Serve(std::shared_ptr<Listener> listener) {
  router_.NotFound = NotFound;
  router_.MethodNotAllowed = NotAllowed;
  listener_ = listener;
  shuttingDown_.store(false);
  // Connections start on their own thread as the gateway hands them over;
  // the queue holds only those handed over before this point.
  listener->SetHandoff([this](std::shared_ptr<Conn> conn) { start(std::move(conn)); });
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return std::unexpected(conn.error());
    auto ex = (*conn)->get_executor();
    asio::post(ex, [this, c = std::move(*conn)]() mutable { start(std::move(c)); });
  }
}

tav::Status Server::Shutdown(std::chrono::milliseconds wait) {
  if (shuttingDown_.exchange(true) || !listener_) return {};
  listener_->Close();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(connsMu_);
    for (Tracked* t = conns_; t; t = t->next) conns.push_back(*t->conn);
  }
  // Deferred work sees its connection end and stops.
  for (auto& c : conns) ShutDownOnItsThread(std::move(c));
  // Their handlers end with their sessions: once none is left, nothing a
  // request does can follow the shutdown.
  std::unique_lock lock(connsMu_);
  if (!connsGone_.wait_for(lock, wait, [&] { return conns_ == nullptr; })) {
    return tav::Fail("http shutdown: connections still open after " + std::to_string(wait.count()) + "ms");
  }
  return {};
}

}  // namespace tav::entry::http
