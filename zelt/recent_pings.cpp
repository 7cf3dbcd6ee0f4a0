#include "zelt/recent_pings.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zelt {

void RecentPings::Slot::Keep(std::string_view source, const PingMessage& message) {
  if (source.size() > text_.size()) return;  // never for an address text
  std::memcpy(text_.data(), source.data(), source.size());
  textSize_ = static_cast<uint8_t>(source.size());
  message_ = message;  // reuses the strings' storage
  target_ = {};
  kept_ = true;
}

RecentPings::RecentPings(size_t sets)
    : sets_(std::bit_ceil(std::max<size_t>(sets, 1))), slots_(sets_ * 2), older_(sets_) {}

namespace {

// Multiplicative hashing; the top bits mix every input bit.
constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;

bool SameSource(const sockaddr_in6& kept, const sockaddr_storage& source, socklen_t size) {
  if (size == sizeof(sockaddr_in)) {
    // Family, port and address are the first eight bytes; the kernel zeroes the rest.
    uint64_t a = 0, b = 0;
    std::memcpy(&a, &kept, 8);
    std::memcpy(&b, &source, 8);
    return a == b;
  }
  return std::memcmp(&kept, &source, size) == 0;
}

}  // namespace

size_t RecentPings::SetOf(const sockaddr_storage& source, socklen_t sourceSize) const {
  uint64_t h = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(&source);
  if (sourceSize == sizeof(sockaddr_in)) {
    std::memcpy(&h, p, 8);
    h *= kMix;
  } else {
    for (size_t off = 0; off < sourceSize; off += 8) {
      uint64_t word = 0;
      std::memcpy(&word, p + off, std::min<size_t>(8, sourceSize - off));
      h = (h ^ word) * kMix;
    }
  }
  return static_cast<size_t>(h >> 32) & (sets_ - 1);
}

RecentPings::Found RecentPings::Lookup(const sockaddr_storage& source, socklen_t sourceSize,
                                       std::span<const uint8_t> datagram) {
  if (sourceSize > sizeof(sockaddr_in6) || datagram.size() > kMaxDatagram) return {};
  const size_t set = SetOf(source, sourceSize);
  Slot* pair = &slots_[set * 2];
  int chosen = older_[set];  // the slot to evict, unless the source has one
  for (int i = 0; i < 2; ++i) {
    Slot& s = pair[i];
    if (s.fromSize_ != sourceSize || !SameSource(s.from_, source, sourceSize)) continue;
    older_[set] = static_cast<uint8_t>(1 - i);
    if (s.kept_ && s.size_ == datagram.size() && std::memcmp(s.bytes_.data(), datagram.data(), datagram.size()) == 0) {
      return {&s, true};
    }
    chosen = i;  // the source sent something else
    break;
  }
  // The slot now waits for these bytes to decode.
  Slot& s = pair[chosen];
  std::memcpy(&s.from_, &source, sourceSize);
  s.fromSize_ = sourceSize;
  s.kept_ = false;
  s.target_ = {};
  s.size_ = static_cast<uint8_t>(datagram.size());
  std::memcpy(s.bytes_.data(), datagram.data(), datagram.size());
  older_[set] = static_cast<uint8_t>(1 - chosen);
  return {&s, false};
}

}  // namespace zelt
