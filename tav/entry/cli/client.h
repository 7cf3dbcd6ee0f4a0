// The operator shell: connects to a running server's command service, shows
// its welcome banner, then sends each typed line as a command and prints the
// reply. TAB asks the server for completions.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tav/context.h"
#include "tav/entry/cli/editor.h"
#include "tav/error.h"

namespace tav::entry::cli {

// How long a completion request may take; independent of the command timeout.
inline constexpr std::chrono::seconds kCompletionWait{5};

class Client {
 public:
  // address is "kind://address" with kind tcp, tcp4, tcp6 or unix, or a plain
  // host:port for tcp (an empty host is this machine). The command timeout
  // comes from QEN_TIMEOUT (default 30s). out receives everything the shell
  // prints besides the editor's own echo.
  Client(CancellationPtr ctx, std::string address, std::unique_ptr<LineEditor> editor, FILE* out = stdout);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the shell until exit or quit (no error), the end of input ("EOF"),
  // Ctrl-C at the prompt ("prompt aborted"), the connection ending (no error),
  // or a failure to connect or to send. Closes the client on every way out.
  Status Shell();

  // Ends the shell: wakes every waiter and closes the connection. Taking
  // effect once; later calls return no error. Called while Shell runs on
  // another thread, it leaves the editor to the shell, which may be inside a
  // prompt and closes it on its way out.
  Status Close();

  // The prompt's name until the server's banner gives its own; by default
  // the base name of the program as it was started.
  void SetName(std::string name);

  std::chrono::nanoseconds Timeout() const { return timeout_; }
  void SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }

 private:
  struct State;

  uint16_t getSequence();
  Status dial();
  Result<uint16_t> send(uint8_t type, std::string data);
  bool waitReady();
  Status promptLoop();
  void ioLoop();
  void renderBanner(std::string_view json);
  void waitResponse(uint16_t seq, std::chrono::nanoseconds timeout);
  std::vector<std::string> completer(std::string_view line);
  Status closeEditor();
  void print(std::string_view text);
  std::string name();

  CancellationPtr ctx_;
  std::string address_;
  std::unique_ptr<LineEditor> lineEditor_;
  FILE* out_;
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<State> state_;  // what the shell shares with the reading thread
};

// The shell on the terminal's standard input and output.
std::unique_ptr<Client> NewClient(CancellationPtr ctx, std::string address);

}  // namespace tav::entry::cli
