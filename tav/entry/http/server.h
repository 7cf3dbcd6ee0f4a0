// The HTTP service: serves the connections the gateway hands it, dispatches
// each request through the path router to its handler, and answers with the
// JSON envelope, CORS headers and the 404/405 fallbacks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tav/context.h"
#include "tav/entry/http/context.h"
#include "tav/entry/http/router/router.h"
#include "tav/entry/http/types.h"
#include "tav/entry/listener.h"

namespace tav::entry::http {

using HandleFunc = std::function<tav::Status(Context&)>;
using Middleware = std::function<HandleFunc(HandleFunc)>;

// The gateway features of the HTTP service: the request-method names.
inline const std::vector<std::string> kFeatures = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                   "DELETE", "CONNECT", "OPTIONS", "TRACE"};

class Server {
 public:
  explicit Server(ContextPtr ctx);
  ~Server();

  // Registers handler for method (empty: POST) and path ("/" put in front
  // when missing); the same method and path again replaces the handler.
  void Handle(std::string method, std::string path, HandleFunc handler, std::vector<Middleware> middleware = {});

  // Serves connections accepted from listener until it is closed; returns
  // the listener's error.
  boost::asio::awaitable<tav::Status> Serve(std::shared_ptr<Listener> listener);
  // Stops accepting and closes every connection; runs once.
  tav::Status Shutdown();

  // Dispatches one request.
  void ServeHTTP(Response& w, const Request& r);

  router::Router& router() { return router_; }

 private:
  friend class Session;
  void handleOption(Response& w, const Request& r);
  void handleRequest(Response& w, const Request& r);
  router::Handle wrapHandle(HandleFunc handler, std::vector<Middleware> middleware);
  void track(const std::shared_ptr<Conn>& conn);
  void untrack(const std::shared_ptr<Conn>& conn);

  ContextPtr ctx_;
  router::Router router_;
  std::vector<Middleware> middleware_;
  std::chrono::system_clock::time_point uptime_;
  std::shared_ptr<Listener> listener_;
  std::mutex connsMu_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::atomic<int32_t> exitFlag_{0};
};

// The fallback answers: 404 and 405 with the envelope.
void NotFound(router::ResponseWriter& w, const router::Request& r);
void NotAllowed(router::ResponseWriter& w, const router::Request& r);

}  // namespace tav::entry::http
