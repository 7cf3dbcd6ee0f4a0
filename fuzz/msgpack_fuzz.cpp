// The MessagePack reader, on each record of the datagrams and on one with
// every field kind. The first byte picks the record; the rest is the value.
//
// Checked: decoding into a record that holds other values gives what a
// fresh record gets; a decoded record encodes to EncodedSize bytes, decodes
// back to itself and encodes to the same bytes again; bytes after the value
// change nothing; whatever decodes as a record skips as a value.
#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "zelt/message.h"
#include "zelt/msgpack.h"
#include "zelt/types.h"

namespace {

using zelt::msgpack::OptionalBytes;

struct Leaf {
  std::string Text{};
  int8_t I8 = 0;
  uint16_t U16 = 0;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
BOOST_DESCRIBE_STRUCT(Leaf, (), (Text, I8, U16))

struct Branch {
  OptionalBytes Blob{};
  std::optional<Leaf> Child{};
  friend bool operator==(const Branch&, const Branch&) = default;
};
BOOST_DESCRIBE_STRUCT(Branch, (), (Blob, Child))
TAV_FIELD_TAGS(Branch, {.field = "Blob", .msgpack = "b"}, {.field = "Child", .msgpack = "l"})

// Every field kind the codec knows.
struct Every {
  std::string S{};
  OptionalBytes B{};
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  std::optional<Branch> R{};
  friend bool operator==(const Every&, const Every&) = default;
};
BOOST_DESCRIBE_STRUCT(Every, (), (S, B, I8, I16, I32, I64, U8, U16, U32, U64, R))

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes Encode(const T& record) {
  Bytes out(zelt::msgpack::EncodedSize(record));
  zelt::msgpack::EncodeTo(out.data(), record);
  return out;
}

// A record holding something in every field, to decode over.
template <typename T>
T Dirty() {
  T record{};
  if constexpr (std::same_as<T, Every>) {
    record = Every{.S = "dirty", .B = Bytes{1, 2}, .I8 = -1, .I16 = -1, .I32 = -1, .I64 = -1, .U8 = 1,
                   .U16 = 1, .U32 = 1, .U64 = 1,
                   .R = Branch{.Blob = Bytes{3}, .Child = Leaf{.Text = "leaf", .I8 = 2, .U16 = 3}}};
  } else if constexpr (std::same_as<T, zelt::PingMessage>) {
    record = zelt::PingMessage{.ID = "dirty", .Namespace = "ns", .Hostname = "h", .InternalAddr = "a",
                               .HardwareAddr = Bytes{1}};
  } else if constexpr (std::same_as<T, zelt::EventMessage>) {
    record = zelt::EventMessage{.Action = "update", .Namespace = "ns",
                                .NodeValue = zelt::NodeValue{.ID = "n", .State = 1, .HardwareAddr = Bytes{}}};
  } else if constexpr (std::same_as<T, zelt::HoleMessage>) {
    record = zelt::HoleMessage{.ID = "dirty", .Source = "s", .Timestamp = -5, .Reply = 1};
  } else if constexpr (std::same_as<T, zelt::NodeValue>) {
    record = zelt::NodeValue{.ID = "n", .IP = "10.0.0.1", .Address = "a:1", .State = 1, .HardwareAddr = Bytes{7}};
  } else {
    record = zelt::DirectDataMessage{.Source = "s", .Destination = "d", .Buffer = Bytes{9}};
  }
  return record;
}

template <typename T>
void Check(const Bytes& data) {
  T fresh{};
  const tav::Status status = zelt::msgpack::Decode(data, fresh);
  T dirty = Dirty<T>();
  const tav::Status over = zelt::msgpack::Decode(data, dirty);
  FUZZ_CHECK(status.has_value() == over.has_value());
  zelt::msgpack::Reader skipper(data);
  const bool skipped = skipper.Skip();
  if (!status) {
    FUZZ_CHECK(status.error().text().starts_with("msgpack: "));
    FUZZ_CHECK(over.error().text() == status.error().text());
    return;
  }
  FUZZ_CHECK(dirty == fresh);
  FUZZ_CHECK(skipped);

  Bytes longer = data;
  longer.insert(longer.end(), {0xC1, 0x00, 0xDF});
  T extended{};
  FUZZ_CHECK(zelt::msgpack::Decode(longer, extended) && extended == fresh);

  const Bytes encoded = Encode(fresh);
  T back{};
  FUZZ_CHECK(zelt::msgpack::Decode(encoded, back));
  FUZZ_CHECK(back == fresh);
  FUZZ_CHECK(Encode(back) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const Bytes value(data + 1, data + size);
  switch (data[0] % 6) {
    case 0: Check<zelt::PingMessage>(value); break;
    case 1: Check<zelt::HoleMessage>(value); break;
    case 2: Check<zelt::EventMessage>(value); break;
    case 3: Check<zelt::DirectDataMessage>(value); break;
    case 4: Check<zelt::NodeValue>(value); break;
    default: Check<Every>(value); break;
  }
  return 0;
}
