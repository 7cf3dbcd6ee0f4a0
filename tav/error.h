// Error values: every fallible operation returns Result<T> or Status.
// An Error carries the exact text the system prints or sends.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tav {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Status is the result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace tav
