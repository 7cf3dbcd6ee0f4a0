#include "tav/util/pool.h"

#include <array>
#include <mutex>
#include <utility>

namespace tav::util::pool {
namespace {

// Idle entries beyond this many per pool are dropped, so a burst of puts
// cannot pin memory for the life of the process.
constexpr size_t kMaxIdle = 256;

template <typename T>
class FreeList {
 public:
  bool Take(T& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    out = std::move(items_.back());
    items_.pop_back();
    return true;
  }
  void Give(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() < kMaxIdle) items_.push_back(std::move(item));
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

FreeList<std::string>& Buffers() {
  static auto* list = new FreeList<std::string>();  // outlives threads at exit
  return *list;
}

FreeList<Bytes>& Slices(SizeClass c) {
  static auto* lists = new std::array<FreeList<Bytes>, 4>();  // outlives threads at exit
  return (*lists)[static_cast<size_t>(c)];
}

}  // namespace

SizeClass ClassOf(size_t n) {
  if (n < 1024) return SizeClass::kSmall;
  if (n < 2048) return SizeClass::kMedium;
  if (n < 5120) return SizeClass::kLarge;
  return SizeClass::kHuge;
}

std::string GetBuffer() {
  std::string b;
  Buffers().Take(b);
  return b;
}

void PutBuffer(std::string buffer) {
  buffer.clear();
  Buffers().Give(std::move(buffer));
}

Bytes GetBytes(int64_t n) {
  if (n < 1) return {};
  size_t want = static_cast<size_t>(n);
  Bytes b;
  if (Slices(ClassOf(want)).Take(b) && b.capacity() >= want) {
    // Pooled slices are kept at full capacity, so shrinking keeps old bytes.
    b.resize(want);
    return b;
  }
  Bytes fresh;
  fresh.reserve(want);
  fresh.resize(want);
  return fresh;
}

void PutBytes(Bytes bytes) {
  if (bytes.capacity() == 0) return;
  bytes.resize(bytes.capacity());
  SizeClass c = ClassOf(bytes.capacity());
  Slices(c).Give(std::move(bytes));
}

}  // namespace tav::util::pool
