#include "zelt/recent_pings.h"

#include <algorithm>
#include <cstring>

namespace zelt {

void RecentPings::Slot::Keep(std::string_view source, const PingMessage& message) {
  Cold& c = *cold_;
  if (source.size() > c.text.size()) return;  // never for an address text
  std::memcpy(c.text.data(), source.data(), source.size());
  c.textSize = static_cast<uint8_t>(source.size());
  c.message = message;  // reuses the strings' storage
  target_ = {};
  kept_ = true;
}

RecentPings::RecentPings(size_t slots)
    : sets_(std::max<size_t>((slots + kWays - 1) / kWays, 1)),
      slots_(sets_ * kWays),
      cold_(sets_ * kWays),
      tags_(sets_ * kWays),
      used_(sets_ * kWays),
      filled_(sets_) {
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].cold_ = &cold_[i];
}

void RecentPings::Fit(size_t sources) {
  sources = std::min(sources, kMaxSlots - kMaxSlots / 5);
  if (sources * 10 <= Capacity() * 9) return;
  *this = RecentPings(sources + sources / 4);
}

namespace {

// Family, port and address of a sockaddr_in are its first eight bytes; the
// kernel zeroes the rest.
uint64_t FirstWord(const sockaddr_storage& source) {
  uint64_t w = 0;
  std::memcpy(&w, &source, sizeof w);
  return w;
}

// Every input bit reaches every output bit (the finalizer of MurmurHash3).
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

uint64_t HashSource(const sockaddr_storage& source, socklen_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(&source);
  uint64_t h = 0;
  if (size == sizeof(sockaddr_in)) {
    std::memcpy(&h, p, 8);
    return Mix(h);
  }
  for (size_t off = 0; off < size; off += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p + off, std::min<size_t>(8, size - off));
    h = Mix(h ^ word);
  }
  return h;
}

// A 32-bit hash mapped onto [0, n) without a division.
size_t Reduce(uint32_t h, size_t n) { return static_cast<size_t>((uint64_t{h} * n) >> 32); }

}  // namespace

RecentPings::Slot& RecentPings::Take(size_t i, uint32_t tag, const sockaddr_storage& source, socklen_t sourceSize,
                                     std::span<const uint8_t> datagram) {
  Slot& s = slots_[i];
  s.from_ = FirstWord(source);
  s.fromSize_ = static_cast<uint8_t>(sourceSize);
  if (sourceSize != sizeof(sockaddr_in)) std::memcpy(&s.cold_->from, &source, sourceSize);
  s.kept_ = false;
  s.target_ = {};
  s.size_ = static_cast<uint8_t>(datagram.size());
  const size_t head = std::min(datagram.size(), kInline);
  std::memcpy(s.bytes_.data(), datagram.data(), head);
  if (datagram.size() > head) std::memcpy(s.cold_->rest.data(), datagram.data() + head, datagram.size() - head);
  tags_[i] = tag;
  used_[i] = clock_;
  return s;
}

size_t RecentPings::Choose(size_t a, size_t b) {
  // The emptier set: the two-choice rule that keeps sets from overflowing
  // while the table has room.
  const size_t set = filled_[b] < filled_[a] ? b : a;
  if (filled_[set] < kWays) {
    for (size_t i = set * kWays; i < (set + 1) * kWays; ++i) {
      if (tags_[i] == 0) {
        ++filled_[set];
        return i;
      }
    }
  }
  size_t oldest = a * kWays;
  for (size_t s : {a, b}) {
    for (size_t i = s * kWays; i < (s + 1) * kWays; ++i) {
      if (clock_ - used_[i] > clock_ - used_[oldest]) oldest = i;
    }
  }
  return oldest;
}

RecentPings::Place RecentPings::Locate(const sockaddr_storage& source, socklen_t sourceSize) const {
  const uint64_t h = HashSource(source, sourceSize);
  return {Reduce(static_cast<uint32_t>(h >> 32), sets_), Reduce(static_cast<uint32_t>(h), sets_),
          static_cast<uint32_t>(h >> 16) | 1};
}

size_t RecentPings::Find(const Place& p, const sockaddr_storage& source, socklen_t sourceSize) const {
  for (size_t set : {p.a, p.b}) {
    for (size_t i = set * kWays; i < (set + 1) * kWays; ++i) {
      if (tags_[i] != p.tag) continue;
      const Slot& s = slots_[i];
      if (s.fromSize_ != sourceSize || s.from_ != FirstWord(source)) continue;
      // Past the first word, only an IPv6 source has more to compare.
      if (sourceSize == sizeof(sockaddr_in) ||
          std::memcmp(reinterpret_cast<const uint8_t*>(&s.cold_->from) + 8,
                      reinterpret_cast<const uint8_t*>(&source) + 8, sourceSize - 8) == 0) {
        return i;
      }
    }
  }
  return kNone;
}

RecentPings::Found RecentPings::Lookup(const sockaddr_storage& source, socklen_t sourceSize,
                                       std::span<const uint8_t> datagram) {
  if (sourceSize < sizeof(uint64_t) || sourceSize > sizeof(sockaddr_in6) || datagram.size() > kMaxDatagram) return {};
  const Place p = Locate(source, sourceSize);
  ++clock_;
  const size_t i = Find(p, source, sourceSize);
  if (i == kNone) return {&Take(Choose(p.a, p.b), p.tag, source, sourceSize, datagram), false};
  used_[i] = clock_;
  Slot& s = slots_[i];
  if (s.kept_ && s.size_ == datagram.size()) {
    const size_t head = std::min(datagram.size(), kInline);
    if (std::memcmp(s.bytes_.data(), datagram.data(), head) == 0 &&
        (datagram.size() == head ||
         std::memcmp(s.cold_->rest.data(), datagram.data() + head, datagram.size() - head) == 0)) {
      return {&s, true};
    }
  }
  // The source sent something else: its slot waits for these bytes.
  return {&Take(i, p.tag, source, sourceSize, datagram), false};
}

void RecentPings::Prefetch(int stage, const sockaddr_storage& source, socklen_t sourceSize) const {
  if (sourceSize < sizeof(uint64_t) || sourceSize > sizeof(sockaddr_in6)) return;
  const Place p = Locate(source, sourceSize);
  if (stage == 0) {
    __builtin_prefetch(&tags_[p.a * kWays]);
    __builtin_prefetch(&tags_[p.b * kWays]);
    return;
  }
  if (stage == 1) {
    // By the tags alone: reading the slot to be sure would wait for it.
    for (size_t set : {p.a, p.b}) {
      for (size_t i = set * kWays; i < (set + 1) * kWays; ++i) {
        if (tags_[i] != p.tag) continue;
        const char* s = reinterpret_cast<const char*>(&slots_[i]);
        for (size_t line = 0; line < kSlotBytes; line += 64) __builtin_prefetch(s + line);
        __builtin_prefetch(&used_[i], 1);
        return;
      }
    }
    return;
  }
  const size_t i = Find(p, source, sourceSize);
  if (i == kNone) return;
  // The record's lock, ping time, state and change count share a line.
  if (const Node* n = slots_[i].target_.node.get()) __builtin_prefetch(&n->locker, 1);
}

}  // namespace zelt
