// What the host runs and what handlers see: the hosted Server, the Context
// shared by HTTP and command handlers, and plug-ins.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tav/context.h"
#include "tav/error.h"

namespace tav {

namespace metrics {
class Registry;
}
namespace entry::http {
class Server;
}
namespace entry::cli {
class Server;
}

// The services the host hands the hosted server at start, to register its
// routes and commands on; absent when switched off.
struct Services {
  entry::http::Server* http = nullptr;
  entry::cli::Server* command = nullptr;
  // Where the hosted server registers its metrics.
  metrics::Registry* metrics = nullptr;
};

// The hosted server: the application the host runs. Start does its work
// before it returns: it registers with the services, opens what it serves
// and starts its loops; on error it undoes what it did. Nothing is served
// until Start has returned. Stop ends what Start began, in the reverse
// order, and writes what must be written.
class HostedServer {
 public:
  virtual ~HostedServer() = default;
  // Called before the host opens any port. An instance that must wait for
  // its turn (a standby) returns once it may serve; when ctx is cancelled
  // first (a signal arrived), it returns an error and nothing starts.
  virtual Status AwaitActive(CancellationPtr) { return {}; }
  virtual Status Start(CancellationPtr ctx, const Services& services) = 0;
  // Called when the start fails or is stopped after AwaitActive returned
  // (Start failed or was never called): gives back what AwaitActive took.
  virtual void Abandon() {}
  // How long the host tries again to listen on a port in use (by an
  // instance this one replaces, say): none by default.
  virtual std::chrono::milliseconds PortWait() const { return std::chrono::milliseconds(0); }
  // Whether a predecessor frozen on this machine may hold the ports: they
  // are then shared with it, and what arrives is steered to this instance.
  virtual bool PortHandover() const { return false; }
  virtual Status Stop() = 0;
};

class AnyValue;
class AnyTarget;

// The request as a handler sees it, on either surface (HTTP or command).
// Success and Bind take any described record; their bodies are in
// tav/value.h and tav/bind.h, which a handler calling them includes.
class Context {
 public:
  virtual ~Context() = default;
  // Fills target from the request.
  template <typename T>
  Status Bind(T& target);
  // Answers with a failure; returns the error of writing the answer.
  virtual Status Error(int code, const std::string& reason) = 0;
  // A path or command parameter, empty when absent.
  virtual std::string Param(const std::string& name) = 0;
  // Answers with value; returns the error of writing the answer.
  template <typename T>
  Status Success(const T& value);
  // Answers success without a value.
  Status Success() { return success(nullptr); }

 protected:
  virtual Status success(const AnyValue* value) = 0;
  virtual Status bind(const AnyTarget& target) = 0;
};

using HandleFunc = std::function<Status(Context&)>;

struct HandleOptions {
  std::string description;
};
using HandleOption = std::function<void(HandleOptions&)>;

inline HandleOption WithHandleDescription(std::string text) {
  return [text = std::move(text)](HandleOptions& o) { o.description = text; };
}

// A plug-in's hooks, called in the host's start-up and shutdown sequences.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Status AfterStart() { return {}; }
  virtual Status AfterStop() { return {}; }
  virtual Status BeforeStart() { return {}; }
  virtual Status BeforeStop() { return {}; }
  virtual Status Mount(CancellationPtr) { return {}; }
  virtual std::string Name() const = 0;
  virtual Status Umount() { return {}; }
};

}  // namespace tav
