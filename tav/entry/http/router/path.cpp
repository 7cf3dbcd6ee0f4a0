#include "tav/entry/http/router/path.h"

#include <cstring>

namespace tav::entry::http::router {

void PathBuffer::reset(std::size_t capacity) {
  size_ = 0;
  reserve(capacity);
}

void PathBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::size_t grown = capacity_ * 2 > capacity ? capacity_ * 2 : capacity;
  auto bigger = std::make_unique<char[]>(grown);
  std::memcpy(bigger.get(), data_, size_);
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = grown;
}

void PathBuffer::append(std::string_view text) {
  reserve(size_ + text.size());
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

void PathBuffer::push_back(char c) {
  reserve(size_ + 1);
  data_[size_++] = c;
}

namespace {

// Writes the cleaned path over a virtual copy of the input: as long as every
// byte written equals the input byte at the same place, nothing is copied,
// and the result is a prefix of the input.
class lazyWriter {
 public:
  lazyWriter(std::string_view in, PathBuffer& buf) : in_(in), buf_(buf) {}

  char at(std::size_t i) const { return copied_ ? buf_[i] : in_[i]; }

  void put(std::size_t i, char c) {
    if (!copied_) {
      if (i < in_.size() && in_[i] == c) return;
      buf_.reset(in_.size() + 1 > PathBuffer::kInline ? in_.size() + 1
                                                      : PathBuffer::kInline);
      buf_.append(in_.substr(0, i));
      copied_ = true;
    }
    buf_.truncate(i);
    buf_.push_back(c);
  }

  std::string_view result(std::size_t w) const {
    return copied_ ? buf_.view().substr(0, w) : in_.substr(0, w);
  }

 private:
  std::string_view in_;
  PathBuffer& buf_;
  bool copied_ = false;
};

}  // namespace

std::string_view CleanPath(std::string_view p, PathBuffer& buf) {
  if (p.empty()) return "/";

  const std::size_t n = p.size();
  lazyWriter out(p, buf);

  // r reads p; w is the length written so far. A path without its leading
  // "/" differs from the result at byte 0, so the writer copies at once.
  std::size_t r = 1;
  std::size_t w = 1;
  if (p[0] != '/') {
    r = 0;
    out.put(0, '/');
  }

  bool trailing = n > 1 && p[n - 1] == '/';

  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && r + 1 == n) {
      trailing = true;  // a final "." stands for its directory
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '/') {
      r += 2;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 3;
      // Remove the last element written; at the root there is none.
      if (w > 1) {
        --w;
        while (w > 1 && out.at(w) != '/') --w;
      }
    } else {
      if (w > 1) out.put(w++, '/');
      for (; r < n && p[r] != '/'; ++r) out.put(w++, p[r]);
    }
  }

  if (trailing && w > 1) out.put(w++, '/');
  return out.result(w);
}

std::string CleanPath(std::string_view path) {
  PathBuffer buf;
  return std::string(CleanPath(path, buf));
}

}  // namespace tav::entry::http::router
