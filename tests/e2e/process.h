// Runs the real binary for end-to-end tests: captures its standard output
// line by line, sends it signals and collects its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace e2e {

class Process {
 public:
  // Starts the program with args and extra environment variables.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();

  // Waits until a line containing text has appeared (at any time since the
  // start); returns the first such line, or "" on timeout or end of output.
  std::string WaitLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits for the end and returns the exit status (128+n for a signal n).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  pid_t pid() const { return pid_; }

 private:
  bool ReadMore(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  bool exited_ = false;
  bool eof_ = false;
  int status_ = -1;
};

// The built program, from ZELT_BINARY.
std::string Binary();
using testkit::FreePort;
// Writes text to a new temporary file and returns its path.
std::string TempFile(const std::string& text, const std::string& suffix = ".yaml");
// Sends one HTTP/1.1 request to 127.0.0.1:port and returns the whole
// answer (status line, headers and body); empty on a connection failure.
std::string HttpRequest(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& headers = "");
// The body of an HTTP answer.
std::string BodyOf(const std::string& answer);
// Lines without their time and colour, e.g. "INFO server started".
std::string Plain(const std::string& line);

}  // namespace e2e
