/*
 * Builds log lines and writes them to a file descriptor. Console::Write drops messages below the
 * threshold, has Line put together time, level, prefix and message, and passes the finished buffer
 * to WriteAll. The default constructor reads the colour and time switches from the environment
 * once, so later changes there have no effect on that console.
 */
#include "tav/pkg/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tav/util/env.h"

namespace tav::log {
namespace {

struct LevelInfo {
  const char* name;
  int colour;
};

LevelInfo Describe(int level) {
  static constexpr LevelInfo kLevels[] = {{"TRACE", 37}, {"DEBUG", 34}, {"INFO", 32}, {"WARN", 35},
                                          {"ERROR", 31}, {"FATAL", 31}, {"PANIC", 31}};
  // Levels start at 1 and the table at 0, so kWarn (4) is entry 3. Any other number is shown as
  // TRACE with colour 0, the terminal's default.
  if (level >= 1 && level <= 7) return kLevels[level - 1];
  return {"TRACE", 0};
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // A signal may interrupt the write before any byte is out, and it is then repeated. On other
    // errors the rest of the line is dropped.
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void Logger::Exit() { std::exit(1); }

Console::Console()
    : disable_color_(util::env::Bool(util::env::Get("QEN_DISABLE_LOG_COLOR", "false"))),
      disable_time_(util::env::Bool(util::env::Get("QEN_DISABLE_LOG_DATETIME", "false"))) {}

std::string Console::Line(int level, std::string_view message) const {
  std::string line;
  line.reserve(48 + message.size());
  if (!disable_time_) {
    char buf[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's tm, so concurrent loggers share no buffer.
    localtime_r(&now, &tm);
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    line.append(buf, n);
    line += ' ';
  }
  LevelInfo info = Describe(level);
  if (disable_color_) {
    line += info.name;
  } else {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "\33[0m\33[%dm[%s]\33[0m", info.colour, info.name);
    line.append(buf, static_cast<size_t>(n));
  }
  if (!prefix_.empty()) {
    line += " [";
    line += prefix_;
    line += ']';
  }
  line += ' ';
  line += message;
  return line;
}

void Console::Write(int level, std::string_view message) {
  // The threshold starts at 0, which lets every named level through until SetLevel is called.
  // Relaxed order is enough, as the number guards no other data.
  if (level < level_.load(std::memory_order_relaxed)) return;
  std::string line = Line(level, message);
  line += '\n';
  WriteAll(fd_, line.data(), line.size());
}

Logger& Default() {
  // Built on first use, before any other task exists, and never destroyed:
  // threads that outlive main may still log while the process exits.
  static Console* console = new Console();
  return *console;
}

}  // namespace tav::log
