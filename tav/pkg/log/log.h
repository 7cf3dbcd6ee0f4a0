// The console logger and the process-wide instance every module writes
// through. A line is formatted whole and written with a single write(2), so
// concurrent writers never interleave within a line.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "tav/pkg/log/format.h"

namespace tav::log {

enum Level : int { kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5, kFatal = 6, kPanic = 7 };

// Logger is what a module needs of a logger; Console is the one in use.
class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one already formatted message at the given level.
  virtual void Write(int level, std::string_view message) = 0;
  virtual void Prefix(std::string prefix) = 0;
  virtual void SetLevel(int level) = 0;

  template <typename... A> void Debugf(std::string_view f, const A&... a) { Write(kDebug, Sprintf(f, a...)); }
  template <typename... A> void Infof(std::string_view f, const A&... a) { Write(kInfo, Sprintf(f, a...)); }
  template <typename... A> void Warnf(std::string_view f, const A&... a) { Write(kWarn, Sprintf(f, a...)); }
  template <typename... A> void Errorf(std::string_view f, const A&... a) { Write(kError, Sprintf(f, a...)); }
  // Fatalf writes its line and ends the process with status 1.
  template <typename... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    Write(kFatal, Sprintf(f, a...));
    Exit();
  }

 private:
  [[noreturn]] static void Exit();
};

class Console final : public Logger {
 public:
  // Colour and time follow QEN_DISABLE_LOG_COLOR and QEN_DISABLE_LOG_DATETIME.
  Console();
  Console(bool disable_color, bool disable_time, int fd = 1)
      : disable_color_(disable_color), disable_time_(disable_time), fd_(fd) {}

  void Write(int level, std::string_view message) override;
  void Prefix(std::string prefix) override { prefix_ = std::move(prefix); }
  void SetLevel(int level) override { level_.store(level, std::memory_order_relaxed); }

  // Line builds the text Write would print, without the trailing newline.
  std::string Line(int level, std::string_view message) const;

 private:
  std::atomic<int> level_{0};
  bool disable_color_ = false;
  bool disable_time_ = false;
  int fd_ = 1;
  std::string prefix_;
};

// The process-wide logger.
Logger& Default();

template <typename... A> void Debugf(std::string_view f, const A&... a) { Default().Write(kDebug, Sprintf(f, a...)); }
template <typename... A> void Infof(std::string_view f, const A&... a) { Default().Write(kInfo, Sprintf(f, a...)); }
template <typename... A> void Warnf(std::string_view f, const A&... a) { Default().Write(kWarn, Sprintf(f, a...)); }
template <typename... A> void Errorf(std::string_view f, const A&... a) { Default().Write(kError, Sprintf(f, a...)); }
template <typename... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) { Default().Fatalf(f, a...); }

}  // namespace tav::log
