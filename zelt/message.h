// Datagrams between nodes and the server: a 4-byte header (marker 0xFB, type
// byte, 16-bit big-endian payload length) and a MessagePack payload
// enciphered with the 2048-byte datagram key. Every byte is shared with the
// node side, so the forms are fixed (see zelt/msgpack.h).
#pragma once

#include <boost/describe/class.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tav/error.h"
#include "zelt/types.h"

namespace zelt {

inline constexpr uint8_t kMessageMarker = 0xFB;
inline constexpr size_t kMessageHeaderSize = 4;
inline constexpr size_t kMaxMessagePayload = 0xFFFF;

// Salt of the datagram key derivation; nodes must use the same four bytes.
inline constexpr std::array<unsigned char, 4> kKeySalt = {0x7A, 0x65, 0x6C, 0x74};  // "zelt"
inline constexpr int kKeyIterations = 16;
inline constexpr size_t kKeyLength = 2048;

// Derives the 2048-byte datagram key from the shared secret text
// (PBKDF2-HMAC-SHA1).
std::vector<uint8_t> DeriveKey(const std::string& secret);

// Sent by a node to announce itself.
struct PingMessage {
  std::string ID{};
  std::string Namespace{};
  std::string Hostname{};
  std::string InternalAddr{};
  OptionalBytes HardwareAddr{};  // normally 6 bytes

  friend bool operator==(const PingMessage&, const PingMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(PingMessage, (), (ID, Namespace, Hostname, InternalAddr, HardwareAddr))
TAV_FIELD_TAGS(PingMessage,
               {.field = "ID", .json = "id", .omitempty = true, .msgpack = "a"},
               {.field = "Namespace", .json = "namespace", .omitempty = true, .msgpack = "b"},
               {.field = "Hostname", .json = "hostname", .omitempty = true, .msgpack = "c"},
               {.field = "InternalAddr", .json = "internal_addr", .omitempty = true, .msgpack = "d"},
               {.field = "HardwareAddr", .json = "hardware_addr", .omitempty = true, .msgpack = "e"})

// Hole punching between nodes.
struct HoleMessage {
  std::string ID{};
  std::string Source{};
  int64_t Timestamp = 0;
  uint8_t Reply = 0;

  friend bool operator==(const HoleMessage&, const HoleMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(HoleMessage, (), (ID, Source, Timestamp, Reply))
TAV_FIELD_TAGS(HoleMessage,
               {.field = "ID", .json = "id", .msgpack = "a"},
               {.field = "Source", .json = "source", .msgpack = "b"},
               {.field = "Timestamp", .json = "timestamp", .msgpack = "c"},
               {.field = "Reply", .json = "reply", .msgpack = "d"})

// Sent by the server: a node was updated or deleted.
struct EventMessage {
  std::string Action{};  // "update" or "delete"
  std::string Namespace{};
  std::optional<zelt::NodeValue> NodeValue{};

  friend bool operator==(const EventMessage&, const EventMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(EventMessage, (), (Action, Namespace, NodeValue))
TAV_FIELD_TAGS(EventMessage,
               {.field = "Action", .json = "action", .msgpack = "a"},
               {.field = "Namespace", .json = "namespace", .msgpack = "b"},
               {.field = "NodeValue", .json = "value", .msgpack = "c"})

// A data packet between nodes.
struct DirectDataMessage {
  std::string Source{};
  std::string Destination{};
  OptionalBytes Buffer{};

  friend bool operator==(const DirectDataMessage&, const DirectDataMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(DirectDataMessage, (), (Source, Destination, Buffer))
TAV_FIELD_TAGS(DirectDataMessage,
               {.field = "Source", .json = "source", .msgpack = "a"},
               {.field = "Destination", .json = "destination", .msgpack = "b"},
               {.field = "Buffer", .json = "buffer", .msgpack = "c"})

// A decoded datagram; monostate is "no message" and cannot be packed.
using Message = std::variant<std::monostate, PingMessage, HoleMessage, EventMessage, DirectDataMessage>;

template <typename M>
concept MessageRecord = std::same_as<M, PingMessage> || std::same_as<M, HoleMessage> ||
                        std::same_as<M, EventMessage> || std::same_as<M, DirectDataMessage>;

// The type byte of each message kind.
template <MessageRecord M>
inline constexpr uint8_t kMessageType = std::same_as<M, PingMessage>    ? 1
                                        : std::same_as<M, HoleMessage>  ? 2
                                        : std::same_as<M, EventMessage> ? 3
                                                                        : 10;

// Packs message into out (its storage is reused): header, then the payload
// enciphered with key. Fails with "unsupported message type" for an empty
// Message and "message too large" when the payload exceeds 65535 bytes; out
// is then left empty.
template <MessageRecord M>
tav::Status PackMessage(std::span<const uint8_t> key, const M& message, std::vector<uint8_t>& out);
tav::Status PackMessage(std::span<const uint8_t> key, const Message& message, std::vector<uint8_t>& out);

// Packs message into a new datagram.
template <typename M>
  requires MessageRecord<M> || std::same_as<M, Message>
tav::Result<std::vector<uint8_t>> PackMessage(std::span<const uint8_t> key, const M& message) {
  std::vector<uint8_t> out;
  if (auto st = PackMessage(key, message, out); !st) return std::unexpected(st.error());
  return out;
}

// Unpacks a datagram into out, deciphering it in place (the bytes are no
// longer ciphertext afterwards). When out already holds a message of the
// datagram's kind, its storage is reused, so a steady stream of pings decodes
// without allocating. The decoded message refers to nothing in datagram. On
// failure out holds no message. Errors: "short buffer" (under 4 bytes, or a
// length other than 4 + declared), "unknown message type" (bad marker),
// "unsupported message type" (bad type byte), or the decoder's own text.
tav::Status UnpackMessage(std::span<const uint8_t> key, std::span<uint8_t> datagram, Message& out);

// As above, into a new message.
tav::Result<Message> UnpackMessage(std::span<const uint8_t> key, std::span<uint8_t> datagram);

}  // namespace zelt
