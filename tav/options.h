// The application's options: built-in defaults, then environment variables,
// then option functions in the order given (so an option always wins).
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tav/context.h"
#include "tav/service.h"

namespace tav {

struct Options {
  std::string Name;
  std::string Version;
  std::string Address;
  int64_t Port = 18080;
  bool EnableDebug = false;
  bool DisableGateway = false;
  bool DisableHttp = false;
  bool EnableDirectHttp = false;
  bool DisableCommand = false;
  bool EnableDirectCommand = false;
  bool DisableStateApi = false;
  std::map<std::string, std::string> Metadata;
  CancellationPtr Context;
  std::vector<int> Signals;
  std::shared_ptr<HostedServer> server;

  // The text after the last "/" of Name (all of Name without one), cached.
  const std::string& ShortName();
  // Address and Port as a listen text: [addr]:port for IPv6, addr:port else.
  std::string ListenAddress() const;

 private:
  std::string shortName;
};

using Option = std::function<void(Options&)>;

Option WithName(std::string name, std::string version);
Option WithServer(std::shared_ptr<HostedServer> server);

Options NewOptions(const std::vector<Option>& options = {});

}  // namespace tav
