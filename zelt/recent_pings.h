// The receive loop's memory of the last ping datagram from each recent
// source. A node sends the same bytes with every ping; bytes equal to those
// remembered for their source decode to the remembered message, so the loop
// skips deciphering, decoding and formatting the source for them.
//
// Bounded: a fixed table of two-slot sets, chosen by a hash of the source;
// a third source in a set evicts the one used least recently. One thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zelt/message.h"
#include "zelt/namespace.h"

namespace zelt {

// Where the receive loop found a remembered ping's node record; good while
// the namespace's membership is still the one noted.
struct PingTarget {
  Namespace* ns = nullptr;
  std::shared_ptr<Node> node;
  uint64_t membership = 0;
};

class RecentPings {
 public:
  // Longer datagrams are not remembered; a ping is usually under 100 bytes.
  static constexpr size_t kMaxDatagram = 160;
  static constexpr size_t kDefaultSets = 1024;

  class Slot {
   public:
    // The source as "host:port" and the decoded ping, once Keep was called.
    std::string_view Source() const { return {text_.data(), textSize_}; }
    const PingMessage& Message() const { return message_; }
    // Where the ping's record was found; emptied by Keep.
    PingTarget& Target() { return target_; }

    // Remembers that the bytes given to Lookup came from source (its text)
    // and decoded to message.
    void Keep(std::string_view source, const PingMessage& message);

   private:
    friend class RecentPings;

    sockaddr_in6 from_{};  // a sockaddr_in fits in it too
    socklen_t fromSize_ = 0;
    bool kept_ = false;
    uint8_t textSize_ = 0;
    uint8_t size_ = 0;
    std::array<uint8_t, kMaxDatagram> bytes_{};
    std::array<char, 64> text_{};
    PingMessage message_;
    PingTarget target_;
  };

  // What Lookup found: the slot holding these very bytes (hit), or the slot
  // now set aside for them, to Keep once they decode as a ping (null when
  // they cannot be remembered).
  struct Found {
    Slot* slot = nullptr;
    bool hit = false;
  };

  // sets is rounded up to a power of two.
  explicit RecentPings(size_t sets = kDefaultSets);

  // Looks up datagram, still enciphered, received from source.
  Found Lookup(const sockaddr_storage& source, socklen_t sourceSize, std::span<const uint8_t> datagram);

 private:
  size_t SetOf(const sockaddr_storage& source, socklen_t sourceSize) const;

  size_t sets_;                 // a power of two
  std::vector<Slot> slots_;     // sets_ * 2
  std::vector<uint8_t> older_;  // per set: the slot to evict next
};

}  // namespace zelt
