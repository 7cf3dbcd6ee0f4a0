// Datagrams as the receive loop unpacks them, under the derived key and
// under none. The first byte picks the key; the rest is the datagram, whose
// payload the harness enciphers first, so that the fuzzer writes plain
// MessagePack either way.
//
// Checked: the error names what is wrong with the header; unpacking into a
// message that holds an earlier one gives what a fresh one gets; a decoded
// message packs, unpacks to itself and packs to the same bytes again; the
// payload is left deciphered in place.
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "zelt/internal/crypto/cipher.h"
#include "zelt/message.h"
#include "zelt/msgpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& Key(bool keyed) {
  static const Bytes derived = [] {
    Bytes key = zelt::DeriveKey("fuzz secret");
    FUZZ_CHECK(key.size() == zelt::kKeyLength);
    FUZZ_CHECK(key == zelt::DeriveKey("fuzz secret"));
    FUZZ_CHECK(key != zelt::DeriveKey("fuzz secreT"));
    return key;
  }();
  static const Bytes none;
  return keyed ? derived : none;
}

// The error the header alone calls for; empty when the payload decides.
std::string HeaderError(const Bytes& d) {
  if (d.size() < zelt::kMessageHeaderSize) return "short buffer";
  if (d[0] != zelt::kMessageMarker) return "unknown message type";
  if (d[1] != 1 && d[1] != 2 && d[1] != 3 && d[1] != 10) return "unsupported message type";
  if (d.size() != zelt::kMessageHeaderSize + (size_t{d[2]} << 8 | d[3])) return "short buffer";
  return {};
}

uint8_t TypeOf(const zelt::Message& m) {
  return std::visit(
      []<typename M>(const M&) -> uint8_t {
        if constexpr (zelt::MessageRecord<M>) {
          return zelt::kMessageType<M>;
        } else {
          return 0;
        }
      },
      m);
}

size_t PayloadSize(const zelt::Message& m) {
  return std::visit(
      []<typename M>(const M& record) -> size_t {
        if constexpr (zelt::MessageRecord<M>) {
          return zelt::msgpack::EncodedSize(record);
        } else {
          return 0;
        }
      },
      m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const Bytes& key = Key(data[0] & 1);
  const Bytes plain(data + 1, data + size);
  Bytes sealed = plain;
  if (sealed.size() > zelt::kMessageHeaderSize) {
    zelt::internal::crypto::XOR(std::span(sealed).subspan(zelt::kMessageHeaderSize), key);
  }

  Bytes fresh_bytes = sealed;
  zelt::Message fresh;
  const tav::Status fresh_status = zelt::UnpackMessage(key, fresh_bytes, fresh);

  // The receive loop decodes every datagram into the same message.
  static zelt::Message reused;
  Bytes reused_bytes = sealed;
  const tav::Status reused_status = zelt::UnpackMessage(key, reused_bytes, reused);
  FUZZ_CHECK(fresh_status.has_value() == reused_status.has_value());
  FUZZ_CHECK(fresh == reused);

  const std::string header_error = HeaderError(plain);
  if (!fresh_status) {
    const std::string& text = fresh_status.error().text();
    FUZZ_CHECK(std::holds_alternative<std::monostate>(fresh));
    FUZZ_CHECK(reused_status.error().text() == text);
    FUZZ_CHECK(header_error.empty() ? text.starts_with("msgpack: ") : text == header_error);
  } else {
    FUZZ_CHECK(header_error.empty());
    FUZZ_CHECK(TypeOf(fresh) == plain[1]);
  }
  if (header_error.empty()) FUZZ_CHECK(fresh_bytes == plain);  // deciphered in place
  if (!fresh_status) return 0;

  Bytes packed;
  const tav::Status pack_status = zelt::PackMessage(key, fresh, packed);
  if (!pack_status) {
    // Integers are written full width: a short payload can grow past 64 KiB.
    FUZZ_CHECK(pack_status.error().text() == "message too large");
    FUZZ_CHECK(PayloadSize(fresh) > zelt::kMaxMessagePayload);
    FUZZ_CHECK(packed.empty());
    return 0;
  }
  FUZZ_CHECK(packed.size() == zelt::kMessageHeaderSize + PayloadSize(fresh));
  FUZZ_CHECK(HeaderError(packed).empty() && packed[1] == plain[1]);

  Bytes copy = packed;
  zelt::Message back;
  FUZZ_CHECK(zelt::UnpackMessage(key, copy, back));
  FUZZ_CHECK(back == fresh);
  Bytes repacked;
  FUZZ_CHECK(zelt::PackMessage(key, back, repacked));
  FUZZ_CHECK(repacked == packed);
  return 0;
}
