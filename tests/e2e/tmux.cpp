/*
 * Drives a terminal program by running one tmux command per action, each as a child process
 * through RunTmux. The constructor starts a detached session under a unique name, which the other
 * methods use as their target and the destructor kills. WaitFor polls the captured screen, since
 * nothing here is notified of changes.
 */
#include "tests/e2e/tmux.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// Runs tmux with args; its standard output, or nothing on failure.
std::string RunTmux(const std::vector<std::string>& args, bool* ok = nullptr) {
  // If the pipe fails, ok is left untouched, so callers set it to false first.
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv{const_cast<char*>("tmux")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("tmux", argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (ok) *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return text;
}

// Makes one shell word of s. A single quote cannot stand inside single quotes, so it closes them,
// adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

bool TmuxAvailable() {
  bool ok = false;
  RunTmux({"-V"}, &ok);
  return ok;
}

Tmux::Tmux(const std::string& command, const std::map<std::string, std::string>& env) {
  static std::atomic<int> counter{0};
  // The pid separates test processes running at once, the counter the sessions within one process.
  name_ = "zelt-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::string line = "env";
  // The session runs under the tmux server's environment, which need not be
  // ours: the sanitizers' settings go along explicitly.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) line += " " + std::string(name) + "=" + Quote(v);
  }
  // Follows the sanitizer settings, so an entry of the same name wins: env applies its assignments
  // from left to right.
  for (const auto& [k, v] : env) line += " " + k + "=" + Quote(v);
  // Left unquoted for the shell to split; env therefore covers only the first simple command in
  // it.
  line += " " + command;
  RunTmux({"new-session", "-d", "-s", name_, "-x", "120", "-y", "50", line});
}

Tmux::~Tmux() { RunTmux({"kill-session", "-t", name_}); }

void Tmux::Keys(const std::string& keys) { RunTmux({"send-keys", "-t", name_, keys}); }

void Tmux::Line(const std::string& text) {
  // With -l tmux looks up no key names, so the text "Tab" is typed as three letters. Enter must be
  // a key and needs its own call.
  RunTmux({"send-keys", "-t", name_, "-l", text});
  RunTmux({"send-keys", "-t", name_, "Enter"});
}

std::string Tmux::Screen() const { return RunTmux({"capture-pane", "-p", "-t", name_, "-S", "-200"}); }

bool Tmux::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, even with a zero timeout. The capture includes scroll-back, so text from
  // before the call can match too.
  do {
    if (Screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool Tmux::Ended() const {
  bool ok = false;
  RunTmux({"has-session", "-t", name_}, &ok);
  return !ok;
}

}  // namespace e2e
