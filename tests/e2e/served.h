// A running server on loopback for end-to-end tests: its own TCP and UDP
// ports, the namespace office, and helpers to talk HTTP to it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tests/e2e/process.h"

namespace e2e {

// The secret text every served test server uses.
inline constexpr const char* kSecret = "e2e secret";

class Served {
 public:
  // A server with the given extra YAML and environment.
  explicit Served(const std::string& extra, const std::map<std::string, std::string>& env = {});
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  bool started() const { return started_; }
  Process& process() { return *process_; }
  int port() const { return port_; }
  int udp() const { return udp_; }

  std::string Get(const std::string& target, const std::string& headers = "");
  std::string Post(const std::string& target, const std::string& body = "",
                   const std::string& type = "application/json", const std::string& headers = "");
  // Lines of the log that contain text.
  int Count(const std::string& text);

 private:
  int port_, udp_;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace e2e
