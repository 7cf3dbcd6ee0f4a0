/*
 * Turns message records into enciphered datagrams and back. Packing measures the encoded record,
 * writes a clear header, encodes behind it and enciphers only the payload; unpacking checks the
 * header, deciphers the payload in the caller's buffer and decodes it into the variant. Both
 * directions need the same key bytes, which DeriveKey can make from a secret text. A failed call
 * leaves its out parameter empty: no bytes when packing, monostate when unpacking.
 */
#include "zelt/message.h"

#include <openssl/evp.h>

#include "zelt/internal/crypto/cipher.h"
#include "zelt/msgpack.h"

namespace zelt {

std::vector<uint8_t> DeriveKey(const std::string& secret) {
  std::vector<uint8_t> key(kKeyLength);
  PKCS5_PBKDF2_HMAC_SHA1(secret.data(), static_cast<int>(secret.size()), kKeySalt.data(),
                         static_cast<int>(kKeySalt.size()), kKeyIterations, static_cast<int>(key.size()),
                         key.data());
  return key;
}

namespace {

template <MessageRecord M>
tav::Status Unpack(std::span<const uint8_t> payload, Message& out) {
  // A variant already holding M keeps its record, so the old field values are still there when
  // Decode starts.
  if (!std::holds_alternative<M>(out)) out.emplace<M>();
  auto st = msgpack::Decode(payload, std::get<M>(out));
  // A decode can fail after some fields were filled, so the record is dropped rather than left
  // half new.
  if (!st) out.emplace<std::monostate>();
  return st;
}

}  // namespace

template <MessageRecord M>
tav::Status PackMessage(std::span<const uint8_t> key, const M& message, std::vector<uint8_t>& out) {
  out.clear();
  // Size first: the datagram is allocated once, at its final length, and an
  // oversized record is refused before anything is written.
  const size_t n = msgpack::EncodedSize(message);
  if (n > kMaxMessagePayload) return tav::Fail("message too large");
  out.resize(kMessageHeaderSize + n);
  out[0] = kMessageMarker;
  out[1] = kMessageType<M>;
  // High byte first: n = 300 is written as 01 2C. The limit check above keeps n within two bytes.
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  msgpack::EncodeTo(out.data() + kMessageHeaderSize, message);
  internal::crypto::XOR(std::span(out).subspan(kMessageHeaderSize), key);
  return {};
}

// The template's body is in this file, so each record kind is instantiated here for other files to
// link against.
template tav::Status PackMessage(std::span<const uint8_t>, const PingMessage&, std::vector<uint8_t>&);
template tav::Status PackMessage(std::span<const uint8_t>, const HoleMessage&, std::vector<uint8_t>&);
template tav::Status PackMessage(std::span<const uint8_t>, const EventMessage&, std::vector<uint8_t>&);
template tav::Status PackMessage(std::span<const uint8_t>, const DirectDataMessage&,
                                 std::vector<uint8_t>&);

tav::Status PackMessage(std::span<const uint8_t> key, const Message& message, std::vector<uint8_t>& out) {
  return std::visit(
      [&]<typename M>(const M& m) -> tav::Status {
        // The lambda is also instantiated for monostate, which has no type byte, so that case must
        // be split off at compile time.
        if constexpr (MessageRecord<M>) {
          return PackMessage(key, m, out);
        } else {
          out.clear();
          return tav::Fail("unsupported message type");
        }
      },
      message);
}

tav::Status UnpackMessage(std::span<const uint8_t> key, std::span<uint8_t> datagram, Message& out) {
  auto fail = [&](const char* text) {
    out.emplace<std::monostate>();
    return tav::Status(tav::Fail(text));
  };
  if (datagram.size() < kMessageHeaderSize) return fail("short buffer");
  if (datagram[0] != kMessageMarker) return fail("unknown message type");
  const uint8_t type = datagram[1];
  // Checked before deciphering, so a refused datagram keeps its bytes and the switch's default can
  // only mean DirectDataMessage.
  if (type != kMessageType<PingMessage> && type != kMessageType<HoleMessage> &&
      type != kMessageType<EventMessage> && type != kMessageType<DirectDataMessage>) {
    return fail("unsupported message type");
  }
  const size_t n = size_t{datagram[2]} << 8 | datagram[3];
  if (datagram.size() != kMessageHeaderSize + n) return fail("short buffer");

  std::span<uint8_t> payload = datagram.subspan(kMessageHeaderSize);
  internal::crypto::XOR(payload, key);
  switch (type) {
    case kMessageType<PingMessage>: return Unpack<PingMessage>(payload, out);
    case kMessageType<HoleMessage>: return Unpack<HoleMessage>(payload, out);
    case kMessageType<EventMessage>: return Unpack<EventMessage>(payload, out);
    default: return Unpack<DirectDataMessage>(payload, out);
  }
}

tav::Result<Message> UnpackMessage(std::span<const uint8_t> key, std::span<uint8_t> datagram) {
  Message out;
  if (auto st = UnpackMessage(key, datagram, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace zelt
