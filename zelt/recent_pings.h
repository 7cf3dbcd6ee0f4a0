// The receive loop's memory of the last ping datagram from each recent
// source. A node sends the same bytes with every ping; bytes equal to those
// remembered for their source decode to the remembered message, so the loop
// skips deciphering, decoding and formatting the source for them.
//
// Bounded: sets of 16 slots; a source may sit in either of two sets chosen
// by its hash, and a new source takes the fuller set's free slot only when
// the other has none, so the sets fill evenly and every source fits until
// the table is nearly full. With both sets full, the slot used least
// recently of the two goes. A hit reads the set's tags, the slot's age and
// the slot's three cache lines (the datagram's first 133 bytes, more than
// a ping takes, and where it led); the rest of a slot lies apart, read only
// when a datagram is longer, comes from IPv6, or is decoded afresh. The
// receive loop sizes the table by the nodes registered (Fit), so each
// node's source keeps its slot while the nodes take turns; sources that are
// not nodes cannot make it grow. One thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tav/util/sys.h"
#include "zelt/message.h"
#include "zelt/namespace.h"

namespace zelt {

// Where the receive loop found a remembered ping's node record; good while
// the namespace's membership is still the one noted. changes is the
// record's Changes when its fields last matched the ping: while it still
// is, the ping's fields need no comparing.
struct PingTarget {
  Namespace* ns = nullptr;
  std::shared_ptr<Node> node;
  uint64_t membership = 0;
  uint64_t changes = 0;
};

class RecentPings {
 public:
  // Longer datagrams are not remembered; a ping is usually under 100 bytes.
  static constexpr size_t kMaxDatagram = 160;
  static constexpr size_t kWays = 16;
  static constexpr size_t kDefaultSlots = 2048;
  // Fit grows the table up to this many slots (about 480 bytes each).
  static constexpr size_t kMaxSlots = size_t{1} << 20;
  // What a hit reads of a slot, and the datagram's first bytes held there:
  // a ping with names of usual lengths takes 50 to 120 bytes, and a byte
  // past them costs a hit one more cold line.
  static constexpr size_t kSlotBytes = 192;
  static constexpr size_t kInline = kSlotBytes - 2 * sizeof(uint64_t) - sizeof(PingTarget) - 3;

 private:
  // What a hit does not read: the rest of a long datagram, the whole source
  // address (an IPv6 one is compared here), its text and the decoded ping.
  struct Cold {
    sockaddr_in6 from{};  // a sockaddr_in fits in it too
    uint8_t textSize = 0;
    std::array<char, 64> text{};
    std::array<uint8_t, kMaxDatagram - kInline> rest{};  // the datagram's bytes past kInline
    PingMessage message;
  };

 public:
  // Three cache lines, all that a hit on a datagram of up to kInline bytes
  // reads; the rest of the slot is kept apart (Cold).
  class alignas(64) Slot {
   public:
    // The source as "host:port" and the decoded ping, once Keep was called.
    std::string_view Source() const { return {cold_->text.data(), cold_->textSize}; }
    const PingMessage& Message() const { return cold_->message; }
    // Where the ping's record was found; emptied by Keep.
    PingTarget& Target() { return target_; }

    // Remembers that the bytes given to Lookup came from source (its text)
    // and decoded to message.
    void Keep(std::string_view source, const PingMessage& message);

   private:
    friend class RecentPings;

    uint64_t from_ = 0;  // the source's first 8 bytes: family, port, IPv4 address
    Cold* cold_ = nullptr;
    PingTarget target_;
    uint8_t fromSize_ = 0;
    uint8_t size_ = 0;
    bool kept_ = false;
    std::array<uint8_t, kInline> bytes_{};
  };
  static_assert(sizeof(Slot) == kSlotBytes);

  // What Lookup found: the slot holding these very bytes (hit), or the slot
  // now set aside for them, to Keep once they decode as a ping (null when
  // they cannot be remembered).
  struct Found {
    Slot* slot = nullptr;
    bool hit = false;
  };

  // slots is rounded up to whole sets.
  explicit RecentPings(size_t slots = kDefaultSlots);
  // Slots point at their cold parts: a move keeps them, a copy would not.
  RecentPings(const RecentPings&) = delete;
  RecentPings& operator=(const RecentPings&) = delete;
  RecentPings(RecentPings&&) = default;
  RecentPings& operator=(RecentPings&&) = default;

  size_t Capacity() const { return slots_.size(); }

  // Makes room for sources distinct sources (the nodes registered) with a
  // quarter to spare, for sources that moved: grows, dropping what it holds,
  // once they would fill more than 90 % of it. Never shrinks.
  void Fit(size_t sources);

  // Looks up datagram, still enciphered, received from source.
  Found Lookup(const sockaddr_storage& source, socklen_t sourceSize, std::span<const uint8_t> datagram);

  // Starts loading what a Lookup for source, and the ping after it, will
  // read: stage 0 the tags of its sets, stage 1 its slot and age, stage 2
  // the line of the node record that a hit on an unchanged record reads.
  // Each stage reads what the one before loaded, so a batch of datagrams
  // runs them a few datagrams apart: a node's slot and record are rarely in
  // the cache when the nodes take turns.
  void Prefetch(int stage, const sockaddr_storage& source, socklen_t sourceSize) const;

 private:
  struct Place {
    size_t a, b;  // the source's two sets
    uint32_t tag;
  };
  Place Locate(const sockaddr_storage& source, socklen_t sourceSize) const;
  // The slot holding source, or kNone.
  static constexpr size_t kNone = ~size_t{0};
  size_t Find(const Place& p, const sockaddr_storage& source, socklen_t sourceSize) const;

  // The slot at i, set aside for datagram from source.
  Slot& Take(size_t i, uint32_t tag, const sockaddr_storage& source, socklen_t sourceSize,
             std::span<const uint8_t> datagram);
  // A slot for a new source in set a or b.
  size_t Choose(size_t a, size_t b);

  // What a hit reads lies on huge pages once the table is large: the nodes
  // take turns, so every hit would otherwise walk the page tables.
  template <typename T>
  using HitVector = std::vector<T, tav::util::sys::LargeAllocator<T>>;

  size_t sets_;
  HitVector<Slot> slots_;   // sets_ * kWays
  std::vector<Cold> cold_;  // slots_[i]'s is cold_[i]
  // Per slot, apart from the slots so that a set's are a cache line or two:
  // the source's hash (0: free) and the clock at its last lookup.
  HitVector<uint32_t> tags_;
  HitVector<uint32_t> used_;
  std::vector<uint8_t> filled_;  // per set: slots in use
  uint32_t clock_ = 0;           // counts lookups; ages compare modulo 2^32
};

}  // namespace zelt
