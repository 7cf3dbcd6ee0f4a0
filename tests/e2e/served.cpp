/*
 * Starts the server binary on free loopback ports with a generated configuration, and stops it
 * when the object goes away. Process carries the log, which the constructor watches for readiness
 * and Count searches; Get and Post open a new connection for each request and return only the
 * body.
 */
#include "tests/e2e/served.h"

#include <signal.h>
#include <sys/socket.h>

namespace e2e {

using namespace std::chrono_literals;

Served::Served(const std::string& extra, const std::map<std::string, std::string>& env)
    : port_(FreePort(SOCK_STREAM)), udp_(FreePort(SOCK_DGRAM)) {
  // extra lands after the namespaces list, so a top-level key in it must start at column 0.
  std::string yaml = "tunnel:\n  internalIP: \"127.0.0.1\"\n  port: " + std::to_string(udp_) + "\nsecretKey: \"" +
                     kSecret + "\"\nnamespaces:\n  - name: office\n    cidr: 10.8.0.1/24\n" + extra;
  std::map<std::string, std::string> all = {{"QEN_DISABLE_LOG_COLOR", "true"},
                                            {"QEN_DEBUG", "true"},
                                            {"QEN_ADDRESS", "127.0.0.1"},
                                            {"QEN_PORT", std::to_string(port_)}};
  // Applied last, so the caller's values replace the defaults above.
  for (const auto& [k, v] : env) all[k] = v;
  process_ = std::make_unique<Process>(Binary(), std::vector<std::string>{"-config", TempFile(yaml)}, all);
  // WaitLine searches from the first line, so the two messages may come in either order. Each wait
  // has its own 20 seconds.
  started_ = process_->WaitLine("server started") != "" && process_->WaitLine("udp serve listen on") != "";
}

Served::~Served() {
  // Signalled only while it has not been reaped: a reaped pid may be
  // someone else's by now.
  if (process_->Wait(0ms) == -1) {
    process_->Signal(SIGTERM);
    // If this times out, the Process destructor kills the child.
    process_->Wait();
  }
}

std::string Served::Get(const std::string& target, const std::string& headers) {
  return BodyOf(HttpRequest(port_, "GET", target, "", headers));
}

std::string Served::Post(const std::string& target, const std::string& body, const std::string& type,
                         const std::string& headers) {
  std::string h = headers;
  if (!body.empty()) h += "Content-Type: " + type + "\r\n";
  return BodyOf(HttpRequest(port_, "POST", target, body, h));
}

int Served::Count(const std::string& text) {
  process_->WaitLine("\x01", 200ms);  // reads what is there
  int n = 0;
  // A line counts once, however often it holds text.
  for (const auto& l : process_->Lines()) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace e2e
