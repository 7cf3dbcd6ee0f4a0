// Canonical URL paths, and the small buffer the router builds corrected
// paths in without touching the heap for ordinary lengths.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tav::entry::http::router {

// A byte buffer with 128 bytes inline; it moves to the heap only when a
// longer text is written into it. Views handed out stay valid until the
// buffer is written to again or destroyed.
class PathBuffer {
 public:
  static constexpr std::size_t kInline = 128;

  PathBuffer() = default;
  PathBuffer(const PathBuffer&) = delete;
  PathBuffer& operator=(const PathBuffer&) = delete;

  // Empties the buffer and makes room for `capacity` bytes.
  void reset(std::size_t capacity);
  void append(std::string_view text);
  void push_back(char c);
  // Shortens the content to `n` bytes (n <= size()).
  void truncate(std::size_t n) { size_ = n < size_ ? n : size_; }

  char& operator[](std::size_t i) { return data_[i]; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void reserve(std::size_t capacity);

  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

// CleanPath returns the canonical form of a URL path: it starts with "/",
// has no empty, "." or ".." elements, and keeps a trailing "/" (also the
// one a final "." stands for). When the canonical form is the input or a
// prefix of it, the result views `path` itself; otherwise it views `buf`.
std::string_view CleanPath(std::string_view path, PathBuffer& buf);

// CleanPath as an owned text.
std::string CleanPath(std::string_view path);

}  // namespace tav::entry::http::router
