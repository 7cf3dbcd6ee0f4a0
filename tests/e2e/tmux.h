// Drives a program in a tmux session of its own, as a person at a terminal
// would: keys in, the screen out.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace e2e {

class Tmux {
 public:
  // Starts command (run by the shell) in a new detached session of 120x50
  // with env added to its environment.
  Tmux(const std::string& command, const std::map<std::string, std::string>& env = {});
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Types keys; tmux key names ("Enter", "Tab", "C-c") are sent as keys.
  void Keys(const std::string& keys);
  // Types text literally, then Enter.
  void Line(const std::string& text);
  // The screen and its scroll-back, lines joined by line feeds (tmux
  // drops the blanks at the end of each line).
  std::string Screen() const;
  // Waits until the screen contains text; false after timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Whether the program has ended (the session is gone).
  bool Ended() const;

 private:
  std::string name_;
};

// Whether tmux can be run here.
bool TmuxAvailable();

}  // namespace e2e
