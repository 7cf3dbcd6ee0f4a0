/*
 * Runs a child program with its standard output on a pipe and gives the tests small helpers for
 * files and HTTP. Output moves only when WaitLine or Wait calls ReadMore, which cuts it into whole
 * lines in lines_; there is no reader thread, so Lines() shows what those calls have collected.
 * Wait records the exit in exited_, which tells the destructor whether a child is left to kill and
 * reap.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace e2e {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int fds[2];
  // Both pipe ends close on exec; the copy dup2 makes at descriptor 1 does not inherit the flag,
  // so the program keeps just its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. Wait then reports
    // 127 when the program could not be executed.
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file and eof_ would stay
  // false.
  close(fds[1]);
  out_ = fds[0];
}

Process::~Process() {
  // The pid_ > 0 test matters: kill with -1 addresses every process the caller may signal.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool Process::ReadMore(std::chrono::milliseconds timeout) {
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  partial_.append(buf, static_cast<size_t>(n));
  size_t nl;
  // A read may end in mid-line: "ab" followed by "c\nde" yields the line "abc" and leaves "de" in
  // partial_ for the next read.
  while ((nl = partial_.find('\n')) != std::string::npos) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return true;
}

std::string Process::WaitLine(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the scan, so a line already collected is found even when the output has ended
    // or no time is left.
    if (eof_ || left.count() <= 0) return "";
    ReadMore(left);
  }
}

void Process::Signal(int sig) { kill(pid_, sig); }

int Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by SIGKILL (9) gives 137, as in a shell.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Tested after waitpid, so a zero timeout still polls once; -1 means the child is still
    // running.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Reading while waiting keeps the child from blocking on a full pipe and never exiting.
    ReadMore(std::chrono::milliseconds(20));
  }
  // Collects output still in the pipe after the exit, until end of file or 50 ms of silence.
  while (ReadMore(std::chrono::milliseconds(50))) {
  }
  return status_;
}

std::string Binary() {
  const char* b = std::getenv("ZELT_BINARY");
  return b ? b : "zelt";
}

std::string TempFile(const std::string& text, const std::string& suffix) {
  std::string path = "/tmp/zelt-e2e-XXXXXX" + suffix;
  int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps");
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  close(fd);
  return path;
}

std::string HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                        const std::string& headers) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  // The caller's headers must each end in "\r\n", because Content-Length follows them directly.
  // "Connection: close" lets the read loop below end at end of file.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return "";
  }
  timeval tv{30, 0};
  // The limit applies to each read, not to the whole answer; on expiry, what has arrived so far is
  // returned.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::string BodyOf(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

std::string Plain(const std::string& line) {
  // "2024-01-31 17:05:09 INFO message" without colour: drop the time.
  if (line.size() > 20 && line[4] == '-' && line[13] == ':') return line.substr(20);
  return line;
}

}  // namespace e2e
