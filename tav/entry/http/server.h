// The HTTP service: serves the connections the gateway hands it, dispatches
// each request through the path router to its handler, and answers with the
// JSON envelope, CORS headers and the 404/405 fallbacks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav/context.h"
#include "tav/entry/http/context.h"
#include "tav/entry/http/router/router.h"
#include "tav/entry/http/metrics.h"
#include "tav/entry/http/types.h"
#include "tav/entry/listener.h"

namespace tav::entry::http {

using HandleFunc = std::function<tav::Status(Context&)>;
using Middleware = std::function<HandleFunc(HandleFunc)>;

// The largest body a route takes unless it says otherwise, and the most any
// route may take.
inline constexpr uint64_t kDefaultMaxBody = 64 * 1024;
inline constexpr uint64_t kMaxBody = 32 * 1024 * 1024;

// What a request may hold: a larger head gets 431, a larger body 413.
struct Limits {
  size_t header = 8 * 1024;  // the request line and header fields together
  uint64_t body = kMaxBody;  // the most any route's body may be
};

// The gateway features of the HTTP service: the request-method names.
inline const std::vector<std::string> kFeatures = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                   "DELETE", "CONNECT", "OPTIONS", "TRACE"};

class Server {
 public:
  explicit Server(CancellationPtr ctx);
  ~Server();

  // Registers handler for method (empty: POST) and path ("/" put in front
  // when missing); the same method and path again replaces the handler.
  // Routes are registered before serving begins, so that lookups need no
  // lock.
  // The route's own middleware wraps outside the server-wide middleware,
  // its first entry outermost of all. A body larger than maxBody (at most
  // kMaxBody) is refused with 413 before it is read whole.
  void Handle(std::string method, std::string path, HandleFunc handler, std::vector<Middleware> middleware = {},
              uint64_t maxBody = kDefaultMaxBody);

  // The largest body the route of method and path takes; nothing when no
  // route takes the request (it is answered without its body being read).
  std::optional<uint64_t> BodyLimit(std::string_view method, std::string_view path) const;
  // Adds server-wide middleware around every route, registered or to come;
  // the first added is the outermost of these. Call before serving: each
  // route's handler is wrapped here, once, not per request, so the handler
  // a middleware returns serves concurrent requests.
  void Use(Middleware middleware);
  // Adds a hook run before every route's handler; hooks run from the last
  // added to the first, and the first that fails ends the request with
  // nothing further written. Call before serving.
  void Before(HandleFunc hook);

  // Counts requests into registry: by route pattern, method and status,
  // with durations. Call before serving.
  void SetMetrics(metrics::Registry& registry);

  // The connections' deadlines and the requests' limits; set before serving.
  void SetTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
  void SetLimits(const Limits& limits) { limits_ = limits; }

  // Serves connections accepted from listener until it is closed; returns
  // the listener's error.
  boost::asio::awaitable<tav::Status> Serve(std::shared_ptr<Listener> listener);
  // Stops accepting, closes every connection and waits, up to wait, for
  // their handlers to end; runs once. Not on a network thread.
  tav::Status Shutdown(std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Dispatches one request.
  void ServeHTTP(Response& w, const Request& r);

  router::Router& router() { return router_; }

 private:
  friend class Session;
  // A registered route: its handler, its own middleware, and the handler
  // wrapped by all middleware.
  struct Route {
    HandleFunc handler;
    std::vector<Middleware> middleware;
    HandleFunc composed;
    uint64_t maxBody = kDefaultMaxBody;
    std::shared_ptr<RouteMetrics> metrics;  // when the server counts requests
  };
  // What the router calls for a route; a named type, so that a lookup can
  // find the route behind it.
  struct RouteHandle {
    Server* server;
    std::shared_ptr<const Route> route;
    void operator()(Response& w, const Request& r, router::Params& params) const;
  };
  void handleOption(Response& w, const Request& r);
  void handleRequest(Response& w, const Request& r);
  void compose(Route& route) const;
  // Starts serving a handed-over connection on its own thread; called
  // from any network thread.
  void start(std::shared_ptr<Conn> conn);
  // A served connection in the server's list, so that Shutdown can reach
  // it. It lives in the connection's session (no allocation per
  // connection): linked when made, unless Shutdown has begun, and unlinked
  // when destroyed.
  struct Tracked {
    Tracked(Server* srv, const std::shared_ptr<Conn>* c);
    ~Tracked();
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    Server* server;
    const std::shared_ptr<Conn>* conn;
    Tracked* prev = nullptr;
    Tracked* next = nullptr;
    bool linked = false;
  };

  CancellationPtr ctx_;
  Timeouts timeouts_;
  Limits limits_;
  router::Router router_;
  std::vector<Middleware> middleware_;
  std::vector<HandleFunc> beforeRequests_;
  std::vector<std::pair<std::string, std::shared_ptr<Route>>> routes_;  // keyed "METHOD path"
  std::unique_ptr<HttpMetrics> metrics_;
  std::shared_ptr<Listener> listener_;
  std::mutex connsMu_;
  std::condition_variable connsGone_;  // the list became empty
  Tracked* conns_ = nullptr;  // the first of the list
  std::atomic<bool> shuttingDown_{false};  // Shutdown has begun
};

// The fallback answers: 404 and 405 with the envelope.
void NotFound(Response& w, const Request& r);
void NotAllowed(Response& w, const Request& r);

}  // namespace tav::entry::http
