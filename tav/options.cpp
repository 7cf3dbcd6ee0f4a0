/*
 * Gathers the application's settings into one Options value and derives the short name and listen
 * text from it. NewOptions runs the caller's functions last and on the same object, so each sees
 * what was set before it.
 */
#include "tav/options.h"

#include "tav/util/env.h"
#include "tav/util/ip.h"
#include "tav/util/sys.h"

namespace tav {

const std::string& Options::ShortName() {
  // An empty cache means not computed yet, so Name has to be final before the first call.
  if (shortName.empty()) {
    auto slash = Name.rfind('/');
    shortName = slash == std::string::npos ? Name : Name.substr(slash + 1);
  }
  return shortName;
}

std::string Options::ListenAddress() const {
  std::string port = std::to_string(Port);
  if (Address.find(':') != std::string::npos) return "[" + Address + "]:" + port;
  return Address + ":" + port;
}

Option WithName(std::string name, std::string version) {
  return [name = std::move(name), version = std::move(version)](Options& o) {
    // Copies instead of moving, so the same Option can be applied more than once.
    o.Name = name;
    o.Version = version;
  };
}

Option WithServer(std::shared_ptr<HostedServer> server) {
  return [server = std::move(server)](Options& o) { o.server = server; };
}

Options NewOptions(const std::vector<Option>& options) {
  namespace env = util::env;
  Options o;
  o.Name = env::Get("QEN_NAME", util::sys::Hostname());
  o.Version = env::Get("QEN_VERSION", "0.0.1");
  o.Context = Cancellation::Background();
  o.Signals = {SIGTERM, SIGINT, SIGQUIT, SIGKILL};
  o.Port = env::Integer(18080, {"QEN_PORT", "HTTP_PORT", "TAV_PORT"});
  // An empty text means no address was given; only then is the internal one looked up.
  if (auto a = env::Getter("", {"QEN_ADDRESS", "TAV_ADDRESS"}); !a.empty()) {
    o.Address = a;
  } else {
    o.Address = util::ip::Internal();
  }
  o.EnableDebug = env::Bool(env::Getter("false", {"QEN_DEBUG", "TAV_DEBUG"}));
  for (const Option& opt : options) opt(o);
  return o;
}

}  // namespace tav
