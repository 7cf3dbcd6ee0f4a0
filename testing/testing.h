// What tests of every module share: waiting on observable state, free
// ports, a logger that keeps its lines, and running under CI. The Redis
// servers of the store's tests are in testing/redis.h.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav/pkg/log/log.h"

namespace testkit {

// A Redis server is required under CI and optional elsewhere.
#define ZELT_SKIP_OR_FAIL(why)                \
  do {                                        \
    if (::testkit::InCI()) {     \
      FAIL() << (why);                        \
    } else {                                  \
      GTEST_SKIP() << (why);                  \
    }                                         \
  } while (0)

bool InCI();

// A loopback port of the socket type nobody uses right now (0 when none
// could be found).
int FreePort(int type = SOCK_STREAM);

// Polls pred every 10 ms until it holds or timeout passes; returns pred().
// Tests wait on what they can observe, never for a guessed while.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Keeps every line written to it.
class CaptureLogger final : public tav::log::Logger {
 public:
  void Write(int level, std::string_view message) override;
  void Prefix(std::string) override {}
  void SetLevel(int) override {}

  std::vector<std::pair<int, std::string>> Lines() const;
  // Lines at level that contain text.
  int Count(int level, std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace testkit
