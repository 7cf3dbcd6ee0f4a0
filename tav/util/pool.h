// Byte pools: growable buffers and byte slices by size class, so that the
// datagram paths do not allocate per message. An idle entry may be dropped at
// any time, so a Get never depends on an earlier Put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tav/bytes.h"

namespace tav::util::pool {

// A byte slice: size() is its length, capacity() its capacity.
using tav::Bytes;

// A growable buffer from the pool, empty.
std::string GetBuffer();
// Empties the buffer and returns it, with its storage, to the pool.
void PutBuffer(std::string buffer);

// A slice of length n (empty for n < 1). A pooled slice of n's size class is
// reused with its old contents when its capacity is at least n; otherwise a
// new zero-filled slice of capacity n is made.
Bytes GetBytes(int64_t n);
// Returns the slice, at its full capacity, to the pool of its capacity's class.
void PutBytes(Bytes bytes);

// A slice borrowed from the pool (GetBytes) and given back (PutBytes) when
// the holder goes out of scope, however that happens.
class BorrowedBytes {
 public:
  explicit BorrowedBytes(int64_t n) : bytes_(GetBytes(n)) {}
  ~BorrowedBytes() { PutBytes(std::move(bytes_)); }
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;
  BorrowedBytes(BorrowedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  BorrowedBytes& operator=(BorrowedBytes&&) = delete;

  Bytes& operator*() { return bytes_; }
  Bytes* operator->() { return &bytes_; }

 private:
  Bytes bytes_;
};

// Size classes: small 1-1023, medium 1024-2047, large 2048-5119, huge 5120+.
enum class SizeClass { kSmall, kMedium, kLarge, kHuge };
SizeClass ClassOf(size_t n);

}  // namespace tav::util::pool
