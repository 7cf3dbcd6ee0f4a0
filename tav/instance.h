// The application host: one per process. It opens the shared TCP port,
// attaches the HTTP and command services, starts the hosted server, waits for
// a termination signal and then stops everything in a fixed order.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tav/context.h"
#include "tav/options.h"
#include "tav/service.h"
#include "tav/metrics/metrics.h"
#include "tav/util/waitgroup.h"

namespace tav {

// Services attached to the gateway; defined by their own modules.
class IoPool;
namespace entry {
class Gateway;
namespace http {
class Server;
}
namespace cli {
class Server;
}
}  // namespace entry
using HttpService = entry::http::Server;
using CommandService = entry::cli::Server;

struct Info {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string VcsVersion;
  std::string Status;
  std::string Address;
  int64_t Port = 0;
  std::map<std::string, std::string> Metadata;
};

class Application {
 public:
  explicit Application(Options options);
  ~Application();

  // Start-up, wait for a signal or the parent context, shutdown.
  Status Run();

  HttpService* Http() const { return http_.get(); }
  CommandService* Command() const { return command_.get(); }
  // Registers handler for HTTP POST path and as a command; a service that
  // does not exist yet is skipped.
  void Handle(const std::string& path, HandleFunc handler, const std::vector<HandleOption>& options = {});
  const Info& GetInfo() const { return info_; }
  // "Healthy", "NoAccepting", "NoProgress" or "Unavailable", from the gateway.
  std::string Healthy() const;
  Options& options() { return options_; }
  // The debug flag, readable and writable from any thread.
  std::atomic<bool>& debug() { return debug_; }
  // Plug-ins are walked in name order.
  void AddPlugin(std::shared_ptr<Plugin> plugin);
  std::chrono::nanoseconds Uptime() const;
  // The network threads; present from start-up until Run returns.
  IoPool* io() const { return io_.get(); }
  entry::Gateway* gateway() const { return gateway_.get(); }
  // The process's metrics: the host's own, and those the hosted server adds.
  metrics::Registry& metrics() { return metrics_; }

 private:
  Status start(const sigset_t& signals);
  Status listen(const std::string& address);
  // Waits until the hosted server may serve, or a signal arrives.
  Status awaitActive();
  Status stop();
  void abandonStart();
  void buildInfo();
  // Attach the HTTP and the command service to the gateway and start
  // serving; a service that ends within 200 ms fails the start.
  Status httpServe();
  Status commandServe();
  // Runs the interactive shell against a running server; returns its
  // outcome.
  Status gotoInteractive();
  void registerStateApi();
  // The gateway's counters as metrics, read at each scrape.
  void registerGatewayMetrics();
  // Handle; a handler that answers from memory runs, as a command, on the
  // connection's own thread.
  void handle(const std::string& path, HandleFunc handler, const std::vector<HandleOption>& options,
              bool answersFromMemory);
  // Calls hook on each plug-in, stopping at the first error.
  Status walkPlugins(Status (Plugin::*hook)());

  // First, so it outlives everything its callbacks read.
  metrics::Registry metrics_;
  CancellationPtr ctx_;
  Cancellation::CancelFunc cancel_;
  Options options_;
  std::unique_ptr<IoPool> io_;
  std::unique_ptr<entry::Gateway> gateway_;
  std::shared_ptr<HttpService> http_;
  std::shared_ptr<CommandService> command_;
  std::chrono::system_clock::time_point startTime_;
  std::chrono::steady_clock::time_point started_;
  Info info_;
  std::mutex plugins_mu_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  bool serverStarted_ = false;
  std::atomic<bool> stoppedBeforeActive_ = false;  // a signal ended the start, or the wait for our turn
  std::atomic<bool> stopping_{false};  // the shutdown has begun
  std::atomic<bool> debug_{false};
  util::WaitGroup waitGroup_;
};

// Constructs the application on the first call; later calls do nothing.
void Init(const std::vector<Option>& options = {});
// The process-wide application (made by Init() if needed).
Application& App();
std::unique_ptr<Application> New(const std::vector<Option>& options = {});

HttpService* Http();
CommandService* Command();
// With a value, sets the debug flag; returns the flag.
bool Debug(std::optional<bool> value = std::nullopt);

}  // namespace tav
