// The command service: answers the framed requests of the operator shell on
// the connections the gateway hands over because they begin with "CLI".
// Information and completion are answered on the connection's thread;
// commands run on a small pool of workers, since a handler may block (a
// store round trip, a wait for room in a queue), and a connection's
// requests are answered one after the other, in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tav/context.h"
#include "tav/entry/cli/context.h"
#include "tav/entry/cli/frame.h"
#include "tav/entry/cli/router.h"
#include "tav/entry/listener.h"
#include "tav/metrics/metrics.h"
#include "tav/util/waitgroup.h"

namespace tav::entry::cli {

// The gateway feature of the command service.
inline const std::vector<std::string> kFeatures = {"CLI"};

// The answer code of a line that names no command, and of commands refused
// to a connection.
inline constexpr int kCodeNotFound = 4004;
inline constexpr int kCodeUsage = 4005;

class Server {
 public:
  // Who may run commands: remote is the client, local the address its
  // connection was accepted on.
  using Authorizer = std::function<bool(const tcp::endpoint& remote, const tcp::endpoint& local)>;

  // A server whose commands run under ctx; "/help" is its first command.
  explicit Server(CancellationPtr ctx);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a command; an empty description becomes the path's words.
  // The given middleware runs first, in order, then the server's. Commands
  // are registered before serving begins, so that lookups need no lock.
  void Handle(const std::string& path, std::string description, HandleFunc handler,
              std::vector<Middleware> middleware = {});
  // Registers a command whose handler never blocks (it answers from memory):
  // it runs on the connection's own thread, without the hop to a worker.
  void HandleInline(const std::string& path, std::string description, HandleFunc handler);
  // Middleware around every command, registered or to come.
  void Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }
  // Counts the commands run, by command and outcome ("ok", "error": it
  // answered an error, "failed": it threw). Call before serving.
  void SetMetrics(metrics::Registry& registry);
  // The connections' deadlines; set before serving.
  void SetTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
  // By default commands are served to this machine only: loopback, or the
  // address the connection was accepted on. Others get their information
  // answer, [] to completions and a refusal to every command.
  void SetAuthorizer(Authorizer authorizer) { authorizer_ = std::move(authorizer); }

  // Serves connections from listener until it is closed.
  boost::asio::awaitable<Status> Serve(std::shared_ptr<Listener> listener);
  // Stops accepting, closes every connection and waits, up to wait, for
  // their tasks and the commands they run to end; runs once. Not on a
  // network thread.
  Status Shutdown(std::chrono::milliseconds wait = std::chrono::seconds(5));

  const Router& router() const { return router_; }

 private:
  void add(const std::string& path, std::string description, HandleFunc handler, std::vector<Middleware> middleware,
           bool runsInline);
  // Serves one connection until it closes.
  boost::asio::awaitable<void> process(std::shared_ptr<Conn> conn);
  // Answers one request into reply; false when a handler failed
  // unexpectedly and the connection must end.
  boost::asio::awaitable<bool> answer(Context& ctx, Frame& frame, bool allowed, std::string& reply,
                                      const Conn& conn);
  // Runs a command line: lookup, parameters, then run.
  boost::asio::awaitable<bool> execute(Context& ctx, const Frame& frame, bool allowed);
  // Runs the command's handler, on a worker unless it answers from memory,
  // with the client's timeout (ns, 0 for none) as its deadline; false when
  // it failed unexpectedly.
  boost::asio::awaitable<bool> run(Context& ctx, const Command& command, int64_t timeout);
  void info(Context& ctx, const Conn& conn);
  bool authorized(const Conn& conn) const;
  int64_t nextSequence();
  std::unique_ptr<Context> applyContext();
  void releaseContext(std::unique_ptr<Context> ctx);

  CancellationPtr ctx_;
  Router router_;
  std::vector<Middleware> middleware_;
  Timeouts timeouts_;
  Authorizer authorizer_;
  std::mutex sequenceLocker_;
  int64_t sequence_ = 0;
  std::mutex connsMu_;
  std::map<int64_t, std::shared_ptr<Conn>> conns_;  // open connections by id
  std::vector<std::unique_ptr<Context>> pool_;       // recycled contexts, under connsMu_
  util::WaitGroup waitGroup_;                        // connection tasks
  std::shared_ptr<Listener> listener_;
  boost::asio::thread_pool workers_{2};
  std::atomic<bool> shutDown_{false};
  metrics::Family<metrics::Counter>* commandsRun_ = nullptr;
};

}  // namespace tav::entry::cli
