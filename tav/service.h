// What the host runs and what handlers see: the hosted Server, the Context
// shared by HTTP and command handlers, and plug-ins.
#pragma once

#include <functional>
#include <string>

#include "tav/context.h"
#include "tav/error.h"

namespace tav {

// The hosted server: started once the host's services exist, stopped first
// on the way down.
class Server {
 public:
  virtual ~Server() = default;
  virtual Status Start(ContextPtr ctx) = 0;
  virtual Status Stop() = 0;
};

// The request as a handler sees it, on either surface (HTTP or command).
class Context {
 public:
  virtual ~Context() = default;
  // Answers with a failure; returns the error the handler should return.
  virtual Status Error(int code, const std::string& reason) = 0;
  // A path or command parameter, empty when absent.
  virtual std::string Param(const std::string& name) = 0;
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
  virtual Status Mount(ContextPtr) { return {}; }
  virtual std::string Name() const = 0;
  virtual Status Umount() { return {}; }
};

}  // namespace tav
