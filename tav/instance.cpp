#include "tav/instance.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <boost/describe.hpp>
#include <future>

#include "tav/metrics/process.h"
#include "tav/entry/cli/client.h"
#include "tav/entry/cli/server.h"
#include "tav/entry/gateway.h"
#include "tav/entry/http/server.h"
#include "tav/util/duration.h"
#include "tav/value.h"
#include "tav/flags.h"
#include "tav/runtime.h"
#include "tav/pkg/log/log.h"
#include "tav/util/env.h"

namespace tav {
namespace {

// Registered before main parses the command line, beside the program's own.
bool* const cli_flag = flags::CommandLine().Bool("cli", false, "run as the interactive shell of a running server");

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Blocks the listed signals in the calling thread, so that threads started
// after it inherit the mask and the signals reach only the signalfd.
sigset_t BlockSignals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&set, s);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits until a signal of set arrives (true) or ctx is cancelled.
bool WaitForSignal(const sigset_t& set, const CancellationPtr& ctx) {
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  // Closed by whoever lets go of it last: a cancel that began before the
  // wait ended may still be writing to it after the subscription is gone,
  // and its number may by then name another descriptor.
  struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
  };
  auto efd = std::make_shared<Descriptor>(eventfd(0, EFD_CLOEXEC));
  Subscription sub = ctx->OnCancel([efd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd->fd, &one, sizeof one);
  });
  pollfd fds[2] = {{sfd, POLLIN, 0}, {efd->fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  sub.Reset();
  const bool signalled = (fds[0].revents & POLLIN) != 0;
  // The signal stays queued on the descriptor's set only while it is open;
  // later signals stay blocked and pending, so a second one is ignored.
  ::close(sfd);
  return signalled;
}

std::unique_ptr<Application>& Instance() {
  static std::unique_ptr<Application> app;
  return app;
}

std::once_flag& InitOnce() {
  static std::once_flag once;
  return once;
}

}  // namespace

Application::Application(Options options)
    : options_(std::move(options)),
      startTime_(std::chrono::system_clock::now()),
      started_(std::chrono::steady_clock::now()) {
  debug_.store(options_.EnableDebug);
}

Application::~Application() {
  // The gateway's sockets belong to the network threads: closed while
  // those still run.
  if (gateway_) (void)gateway_->Stop();
  if (io_) io_->Stop();
}

std::chrono::nanoseconds Application::Uptime() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_);
}

void Application::AddPlugin(std::shared_ptr<Plugin> plugin) {
  std::lock_guard lock(plugins_mu_);
  plugins_[plugin->Name()] = std::move(plugin);
}

Status Application::walkPlugins(Status (Plugin::*hook)()) {
  std::vector<std::shared_ptr<Plugin>> list;
  {
    std::lock_guard lock(plugins_mu_);
    for (auto& [name, p] : plugins_) list.push_back(p);
  }
  for (auto& p : list) {
    Status st = ((*p).*hook)();
    if (!st) return st;
  }
  return {};
}

void Application::buildInfo() {
  info_.ID = options_.Name;
  info_.Name = options_.Name;
  info_.Version = options_.Version;
  info_.Status = "Healthy";
  info_.Address = options_.Address;
  info_.Port = options_.Port;
  auto& md = options_.Metadata;
  md["os"] = "linux";
  md["numOfCPU"] = std::to_string(std::thread::hardware_concurrency());
  md["cppVersion"] = std::string("g++ ") + __VERSION__;
  md["shortName"] = options_.ShortName();
  md["upTime"] = LocalTimeText(startTime_);
  info_.Metadata = md;
}

std::string Application::Healthy() const {
  // The gateway's accept loop and sniffing side; both absent without it.
  bool accepting = false, processing = false;
  if (gateway_) {
    accepting = gateway_->state()->Accepting.load() == 1;
    processing = gateway_->state()->Processing.load() == 1;
  }
  if (accepting && processing) return "Healthy";
  if (processing) return "NoAccepting";
  if (accepting) return "NoProgress";
  return "Unavailable";
}

void Application::Handle(const std::string& path, HandleFunc handler, const std::vector<HandleOption>& options) {
  handle(path, std::move(handler), options, false);
}

void Application::handle(const std::string& path, HandleFunc handler, const std::vector<HandleOption>& options,
                         bool answersFromMemory) {
  HandleOptions ho;
  for (const auto& o : options) o(ho);
  if (http_) {
    http_->Handle("POST", path, [handler](entry::http::Context& c) { return handler(c); });
  }
  if (command_) {
    auto command = [handler](entry::cli::Context& c) { return handler(c); };
    if (answersFromMemory) {
      command_->HandleInline(path, ho.description, command);
    } else {
      command_->Handle(path, ho.description, command);
    }
  }
}

namespace {

// The answer of "/-/run/state".
struct StateAnswer {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Uptime;
  reflect::RawJson Gateway;
};
BOOST_DESCRIBE_STRUCT(StateAnswer, (), (ID, Name, Version, Uptime, Gateway))
TAV_FIELD_TAGS(StateAnswer, {.field = "ID", .json = "id"}, {.field = "Name", .json = "name"},
               {.field = "Version", .json = "version"}, {.field = "Uptime", .json = "uptime"},
               {.field = "Gateway", .json = "gateway"})

}  // namespace

void Application::registerGatewayMetrics() {
  // The gateway is made after this and gone before the last scrape could
  // come; without one every value reads 0.
  auto read = [this](auto field) {
    return [this, field] {
      return gateway_ ? static_cast<double>(field(gateway_->state()->Read(), *gateway_)) : 0.0;
    };
  };
  using Snap = entry::State::Snapshot;
  metrics_.AddGaugeCallback("tav_gateway_accepting", "1 while the gateway accepts connections.",
                            read([](const Snap& s, const entry::Gateway&) { return s.Accepting; }));
  metrics_.AddGaugeCallback("tav_gateway_processing", "1 while the gateway hands connections to services.",
                            read([](const Snap& s, const entry::Gateway&) { return s.Processing; }));
  metrics_.AddGaugeCallback("tav_gateway_connections", "Connections open: being sniffed, or served.",
                            read([](const Snap& s, const entry::Gateway&) { return s.Concurrency; }));
  metrics_.AddCounterCallback("tav_gateway_connections_accepted_total", "Connections accepted.",
                              read([](const Snap& s, const entry::Gateway&) { return s.Request.Total; }));
  metrics_.AddCounterCallback("tav_gateway_connections_processed_total",
                              "Connections handed to a service and closed by it.",
                              read([](const Snap& s, const entry::Gateway&) { return s.Request.Processed; }));
  metrics_.AddCounterCallback("tav_gateway_connections_discarded_total",
                              "Connections the gateway closed: no service took them.",
                              read([](const Snap& s, const entry::Gateway&) { return s.Request.Discarded; }));
  metrics_.AddCounterCallback("tav_gateway_received_bytes_total", "Bytes read from connections.",
                              read([](const Snap& s, const entry::Gateway&) { return s.Traffic.In; }));
  metrics_.AddCounterCallback("tav_gateway_sent_bytes_total", "Bytes written to connections.",
                              read([](const Snap& s, const entry::Gateway&) { return s.Traffic.Out; }));
  metrics_.AddCounterCallback("tav_gateway_accept_failures_total",
                              "Accepts that failed for want of resources or by the peer.",
                              read([](const Snap&, const entry::Gateway& g) { return g.AcceptFailures(); }));
}

void Application::registerStateApi() {
  // They answer from memory: as commands they run inline.
  handle(
      "/-/run/state",
      [this](Context& c) {
        std::string gateway = gateway_ ? gateway_->state()->Json() : "null";
        StateAnswer s{options_.Name, options_.Name, options_.Version, util::FormatDuration(Uptime()),
                      reflect::RawJson{gateway}};
        return c.Success(s);
      },
      {WithHandleDescription("Display application state")}, true);
  handle(
      "/-/healthy", [this](Context& c) { return c.Success(Healthy()); },
      {WithHandleDescription("Display application healthy")}, true);
  if (command_ && !options_.DisableCommand) {
    command_->HandleInline("/-/debug", "Toggle debug model", [this](entry::cli::Context& c) {
      if (auto value = util::env::ParseBool(c.Argument(0))) debug_.store(*value);
      return c.Success(debug_.load());
    });
  }
}

namespace {

// Starts serve as a task of the wait group and gives it 200 ms: a service
// whose serving ends by then fails the start with its outcome.
template <class Serve>
Status StartServing(asio::io_context& io, util::WaitGroup& group, Serve serve, const char* what) {
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> served = done->get_future();
  group.Add();
  asio::co_spawn(io, std::move(serve), [&group, done, what](std::exception_ptr e, Status st) {
    if (e) {
      LogTaskEnd(what, e);
      st = Fail(std::string(what) + " failed");
    }
    done->set_value(st);
    group.Finish();
  });
  if (served.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
    Status st = served.get();
    if (!st) return st;
    return Fail(std::string(what) + " ended");
  }
  return {};
}

}  // namespace

Status Application::httpServe() {
  auto listener = gateway_->Apply(entry::http::kFeatures);
  if (Status st = StartServing(io_->At(0), waitGroup_, http_->Serve(listener), "http serve"); !st) return st;
  if (options_.EnableDirectHttp) gateway_->Direct(listener);
  return {};
}

Status Application::commandServe() {
  auto listener = gateway_->Apply(entry::cli::kFeatures);
  if (Status st = StartServing(io_->At(0), waitGroup_, command_->Serve(listener), "command serve"); !st) return st;
  if (options_.EnableDirectCommand) gateway_->Direct(listener);
  return {};
}

Status Application::gotoInteractive() {
  auto client = entry::cli::NewClient(options_.Context, options_.ListenAddress());
  Status st = client->Shell();
  client.reset();  // the reading thread ends before the process does
  return st;
}

namespace {

// Connections are descriptors: a soft limit of 1024 is reached by a
// thousand clients waiting on a long poll. The hard limit is ours to take.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) log::Warnf("open file limit stays at its soft value: %s", std::strerror(errno));
}

}  // namespace

// Start-up, top to bottom. The gateway listens before anything else, so a
// port in use fails the start at once; clients wait in the backlog until
// the hosted server has registered its routes and commands and the state
// endpoints are in place, and only then does the gateway accept.
Status Application::start(const sigset_t& signals) {
  auto [ctx, cancel] = Cancellation::WithCancel(options_.Context ? options_.Context : Cancellation::Background());
  ctx_ = ctx;
  cancel_ = cancel;

  buildInfo();
  log::Infof("server starting");
  // A signal during the start ends it: a standby waits for its turn, and
  // an active may wait 15 s for a port that the instance it replaces still
  // holds. The signal stays pending, so a start that still completes stops
  // at once.
  auto [watching, endWatch] = Cancellation::WithCancel(ctx_);
  std::thread watcher([this, &signals, watching = watching] {
    if (WaitForSignal(signals, watching)) {
      stoppedBeforeActive_ = true;
      cancel_(Error("signal received"));
    }
  });
  struct EndWatch {
    Cancellation::CancelFunc end;
    std::thread& watcher;
    ~EndWatch() {
      end(Error("started"));
      watcher.join();
    }
  } endWatchOnReturn{endWatch, watcher};
  if (Status st = awaitActive(); !st) return st;
  util::env::Set("QEN_NAME", options_.ShortName());
  util::env::Set("QEN_VERSION", options_.Version);
  RaiseOpenFileLimit();

  io_ = std::make_unique<IoPool>();
  http_ = std::make_shared<entry::http::Server>(ctx_);
  command_ = std::make_shared<entry::cli::Server>(ctx_);
  http_->SetMetrics(metrics_);
  command_->SetMetrics(metrics_);
  metrics::RegisterProcessMetrics(metrics_);
  registerGatewayMetrics();
  if (!options_.DisableGateway) {
    std::string address = options_.ListenAddress();
    log::Infof("server listen on: %s", address);
    if (Status st = listen(address); !st) return st;
  }

  Status result = walkPlugins(&Plugin::BeforeStart);
  if (options_.server) {
    Status st = options_.server->Start(ctx_, Services{.http = http_.get(), .command = command_.get(), .metrics = &metrics_});
    if (!st) {
      log::Warnf("server start error: %s", st.error().text());
      return st;
    }
    serverStarted_ = true;
    result = st;
  }
  if (!options_.DisableStateApi) registerStateApi();

  if (gateway_) {
    if (!options_.DisableHttp) {
      if (Status st = httpServe(); !st) return st;
    }
    if (!options_.DisableCommand) {
      if (Status st = commandServe(); !st) return st;
    }
    gateway_->Accept();
  }
  Status after = walkPlugins(&Plugin::AfterStart);
  log::Infof("server started");
  if (!after) return after;
  return result;
}

// Opens the gateway's port. One still in use is tried again for as long as
// the hosted server asks: the instance it replaces may yet let go of it.
Status Application::listen(const std::string& address) {
  const auto giveUp = std::chrono::steady_clock::now() +
                      (options_.server ? options_.server->PortWait() : std::chrono::milliseconds(0));
  for (;;) {
    gateway_ = std::make_unique<entry::Gateway>(*io_, address);
    gateway_->SetPortHandover(options_.server && options_.server->PortHandover());
    Status st = gateway_->Listen(ctx_);
    const bool inUse = !st && st.error().text().find(std::strerror(EADDRINUSE)) != std::string::npos;
    if (!inUse || std::chrono::steady_clock::now() >= giveUp || ctx_->WaitFor(std::chrono::milliseconds(100))) {
      return st;
    }
  }
}

// A standby binds nothing and waits here; a signal ends the wait and the
// process, quietly.
Status Application::awaitActive() {
  if (!options_.server) return {};
  Status result = options_.server->AwaitActive(ctx_);
  if (stoppedBeforeActive_) return Fail("stopped before becoming active");
  return result;
}

// Shutdown, the start-up in reverse: no new connection, then the requests
// and commands end, then the hosted server stops (its last writes follow
// everything a request could have changed), then the tasks are waited for.
// Every step runs whatever the one before did; the first failure is the
// one returned.
Status Application::stop() {
  if (stopping_.exchange(true)) return {};
  log::Infof("server stopping");
  Status result;
  auto note = [&result](Status st, const char* warning) {
    if (st) return;
    if (warning != nullptr) log::Warnf(warning, st.error().text());
    if (result) result = std::move(st);
  };
  note(walkPlugins(&Plugin::BeforeStop), nullptr);
  if (gateway_) {
    note(gateway_->Stop(), "server gateway shutdown error: %s");
    note(http_->Shutdown(), "server http shutdown error: %s");
    note(command_->Shutdown(), "server command shutdown error: %s");
  }
  if (options_.server && serverStarted_) note(options_.server->Stop(), "app server stop error: %s");
  cancel_(Error("stopping"));
  note(walkPlugins(&Plugin::AfterStop), nullptr);
  waitGroup_.Wait();
  // Nothing runs on the network threads after this.
  io_->Stop();
  log::Infof("server stopped");
  return result;
}

// Undoes a start that failed, quietly, so that the process can end: the
// hosted server if it started, then the port, then the threads.
void Application::abandonStart() {
  stopping_.store(true);
  if (options_.server && serverStarted_) (void)options_.server->Stop();
  if (gateway_) (void)gateway_->Stop();
  if (http_) (void)http_->Shutdown(std::chrono::seconds(1));
  if (command_) (void)command_->Shutdown(std::chrono::seconds(1));
  if (cancel_) cancel_(Error("stopping"));
  if (io_) io_->Stop();
  if (options_.server && !serverStarted_) options_.server->Abandon();
}

Status Application::Run() {
  if (*cli_flag && !options_.DisableCommand) {
    // Before the signals are blocked: the shell gives the terminal back
    // when one ends it.
    Status st = gotoInteractive();
    if (!st) {
      std::printf("%s\n", st.error().text().c_str());
      std::fflush(stdout);
      std::exit(1);
    }
    std::exit(0);
  }
  std::vector<int> signals = options_.Signals;
  if (signals.empty()) signals = {SIGTERM, SIGINT, SIGQUIT, SIGKILL};
  // Blocked before any task starts, so every thread leaves them to the wait.
  sigset_t set = BlockSignals(signals);
  if (Status st = start(set); !st) {
    abandonStart();
    if (stoppedBeforeActive_) {
      log::Infof("server stopped");
      return {};
    }
    return st;
  }
  WaitForSignal(set, ctx_);
  return stop();
}

std::unique_ptr<Application> New(const std::vector<Option>& options) {
  return std::make_unique<Application>(NewOptions(options));
}

void Init(const std::vector<Option>& options) {
  std::call_once(InitOnce(), [&] { Instance() = New(options); });
}

Application& App() {
  Init();
  return *Instance();
}

HttpService* Http() { return App().Http(); }
CommandService* Command() { return App().Command(); }

bool Debug(std::optional<bool> value) {
  Application& app = App();
  if (value) app.debug().store(*value);
  return app.debug().load();
}

}  // namespace tav
