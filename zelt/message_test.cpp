/*
 * Pins the datagram format byte by byte and checks the packing and unpacking rules around it.
 * Expected datagrams are put together by hand from hex codes and text, then compared with what
 * PackMessage writes under an all-zero key, where XOR changes nothing. Patterned keys cover the
 * enciphering itself, since there a wrong key position shows up as a wrong byte. The unpacking
 * tests feed in good, reordered, short and mislabelled datagrams and look at the error text as
 * well as at what is left in the output message.
 */
#include "zelt/message.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelt {
namespace {

using B = std::vector<uint8_t>;

// Hand-written bytes: H("83 A1 61") for codes, A("update") for text.
B H(std::string_view hex) {
  B out;
  std::istringstream in{std::string(hex)};
  // Reading into an unsigned number makes the stream parse "A1" as one hex value; a uint8_t would
  // be read as a single character.
  unsigned v = 0;
  while (in >> std::hex >> v) out.push_back(static_cast<uint8_t>(v));
  return out;
}
B A(std::string_view text) { return B(text.begin(), text.end()); }
// The left operand is taken by value and extended, so a chain of + builds the datagram from left
// to right.
B operator+(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const B kZeroKey(2048, 0);  // leaves payloads readable

TEST(DeriveKeyTest, KnownVectorAndShape) {
  std::vector<uint8_t> a = DeriveKey("secret");
  ASSERT_EQ(a.size(), 2048u);
  EXPECT_EQ(a, DeriveKey("secret"));
  // One changed letter in the secret must change the key.
  EXPECT_NE(a, DeriveKey("secreT"));
  // PBKDF2-HMAC-SHA1, salt "zelt", 16 iterations: the first bytes nodes must
  // derive for the secret "secret" (computed independently with Python's
  // hashlib.pbkdf2_hmac).
  const std::vector<uint8_t> want = {0x35, 0x94, 0x62, 0x93};
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 4), want);
  // The last four bytes are checked too, so the whole 2048-byte output has to be derived, not just
  // its first block.
  const std::vector<uint8_t> tail = {0xbb, 0x31, 0xe5, 0x75};
  EXPECT_EQ(std::vector<uint8_t>(a.end() - 4, a.end()), tail);
}

B PatternKey(uint8_t seed) {
  B key(2048);
  // Multiplying by 31 alone would repeat every 256 bytes; the i / 256 term shifts each block by
  // one. With seed 5, key[0] is 5, key[1] is 36 and key[256] is 6.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 31 + seed + i / 256);
  return key;
}

// HardwareAddr is left absent, so this node encodes it as nil (C0), not as an empty byte string.
NodeValue EventNode() {
  return NodeValue{.ID = "nodeA", .IP = "10.0.0.2", .Address = "198.51.100.4:999", .State = 1,
                   .HardwareAddr = std::nullopt};
}

TEST(PackMessage, EventExampleToTheByte) {
  const EventMessage event{.Action = "update", .Namespace = "ns1", .NodeValue = EventNode()};
  // The event is a map of three (83) under the short keys a, b and c, while the node inside is a
  // map of five (85) under its full field names. State takes a four-byte integer (D2) even for the
  // value 1.
  const B payload = H("83 A1 61 A6") + A("update") + H("A1 62 A3") + A("ns1") + H("A1 63 85") +
                    H("A2") + A("ID") + H("A5") + A("nodeA") + H("A2") + A("IP") + H("A8") +
                    A("10.0.0.2") + H("A7") + A("Address") + H("B0") + A("198.51.100.4:999") +
                    H("A5") + A("State") + H("D2 00 00 00 01") + H("AC") + A("HardwareAddr") +
                    H("C0");
  ASSERT_EQ(payload.size(), 90u);

  auto plain = PackMessage(kZeroKey, event);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  // The payload's 90 bytes appear in the header as 00 5A, after the marker and type 3.
  EXPECT_EQ(*plain, H("FB 03 00 5A") + payload);

  // Under a real key the header stays clear and the payload is enciphered.
  const B key = PatternKey(5);
  auto sealed = PackMessage(key, event);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), 94u);
  EXPECT_EQ(B(sealed->begin(), sealed->begin() + 4), H("FB 03 00 5A"));
  for (size_t i = 0; i < payload.size(); ++i) {
    // Key position 0 falls on the first payload byte, not on the marker, so datagram byte 4 + i
    // goes with key[i].
    ASSERT_EQ((*sealed)[4 + i], payload[i] ^ key[i]) << "payload byte " << i;
  }
}

TEST(PackMessage, RecordForms) {
  struct Case {
    const char* name;
    Message message;
    B want;  // whole datagram under the zero key
  };
  // These cases fix the encoder's choices. Empty texts are still written (A0), an absent byte
  // field is C0 while an empty one is C4 00, and integers keep the width of their field: Reply 0
  // is CC 00 and Timestamp 1 takes all eight bytes after D3. A fixstr holds at most 31 bytes, so a
  // 32-byte id moves to D9 20.
  const Case cases[] = {
      {"ping without hardware address",
       PingMessage{.ID = "n1", .Namespace = "ns", .Hostname = "h", .InternalAddr = "",
                   .HardwareAddr = std::nullopt},
       H("FB 01 00 15 85 A1 61 A2") + A("n1") + H("A1 62 A2") + A("ns") + H("A1 63 A1") + A("h") +
           H("A1 64 A0 A1 65 C0")},
      {"ping with empty hardware address", PingMessage{.HardwareAddr = B{}},
       H("FB 01 00 11 85 A1 61 A0 A1 62 A0 A1 63 A0 A1 64 A0 A1 65 C4 00")},
      {"ping with hardware address",
       PingMessage{.HardwareAddr = H("00 1A 2B 3C 4D 5E")},
       H("FB 01 00 17 85 A1 61 A0 A1 62 A0 A1 63 A0 A1 64 A0 A1 65 C4 06 00 1A 2B 3C 4D 5E")},
      {"hole", HoleMessage{.ID = "x", .Source = "", .Timestamp = 1, .Reply = 0},
       H("FB 02 00 17 84 A1 61 A1") + A("x") +
           H("A1 62 A0 A1 63 D3 00 00 00 00 00 00 00 01 A1 64 CC 00")},
      {"event without node", EventMessage{.Action = "delete", .Namespace = "", .NodeValue = {}},
       H("FB 03 00 10 83 A1 61 A6") + A("delete") + H("A1 62 A0 A1 63 C0")},
      {"event with hardware address and state 0",
       EventMessage{.Action = "", .Namespace = "",
                    .NodeValue = NodeValue{.HardwareAddr = H("01 02")}},
       H("FB 03 00 37 83 A1 61 A0 A1 62 A0 A1 63 85 A2") + A("ID") + H("A0 A2") + A("IP") +
           H("A0 A7") + A("Address") + H("A0 A5") + A("State") + H("D2 00 00 00 00 AC") +
           A("HardwareAddr") + H("C4 02 01 02")},
      {"direct data", DirectDataMessage{.Source = "a", .Destination = "b", .Buffer = H("FF")},
       H("FB 0A 00 0E 83 A1 61 A1") + A("a") + H("A1 62 A1") + A("b") + H("A1 63 C4 01 FF")},
      {"direct data without buffer", DirectDataMessage{},
       H("FB 0A 00 0A 83 A1 61 A0 A1 62 A0 A1 63 C0")},
      {"text of 32 bytes takes str 8", PingMessage{.ID = std::string(32, 'i')},
       H("FB 01 00 31 85 A1 61 D9 20") + A(std::string(32, 'i')) +
           H("A1 62 A0 A1 63 A0 A1 64 A0 A1 65 C0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PackMessage(kZeroKey, c.message);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PackMessage, Failures) {
  // The buffer starts with bytes in it, so the emptiness check below proves that a failed pack
  // clears old content.
  std::vector<uint8_t> out = {1, 2, 3};
  auto st = PackMessage(kZeroKey, Message{}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unsupported message type");
  EXPECT_TRUE(out.empty());

  // A ping's payload is 18 bytes plus its id when the id takes str 16.
  const PingMessage largest{.ID = std::string(65535 - 18, 'x')};
  auto fits = PackMessage(kZeroKey, largest);
  ASSERT_TRUE(fits.has_value()) << fits.error().text();
  EXPECT_EQ(fits->size(), 4u + 65535u);
  EXPECT_EQ(B(fits->begin(), fits->begin() + 4), H("FB 01 FF FF"));

  PingMessage too_large = largest;
  // One more byte makes the payload 65536, which the two-byte length could only carry as 0.
  too_large.ID += 'x';
  out = {1};
  st = PackMessage(kZeroKey, too_large, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "message too large");
  EXPECT_TRUE(out.empty());
}

TEST(UnpackMessage, HeaderChecks) {
  struct Case {
    const char* name;
    B datagram;
    const char* error;
  };
  // The order of the checks shows in the errors: three bytes with a bad marker count as short,
  // because size is tested before the marker. Types 0, 4 and 5 lie in the gaps around the valid 1,
  // 2, 3 and 10. A declared length of 0 passes the header checks, so there the decoder reports the
  // missing data.
  const Case cases[] = {
      {"empty", {}, "short buffer"},
      {"three bytes, bad marker", H("FA 01 00"), "short buffer"},
      {"bad marker", H("FA 01 00 00"), "unknown message type"},
      {"type 5", H("FB 05 00 00"), "unsupported message type"},
      {"type 0", H("FB 00 00 00"), "unsupported message type"},
      {"type 4", H("FB 04 00 00"), "unsupported message type"},
      {"declared 10, carries 11", H("FB 01 00 0A") + B(11, 0xC0), "short buffer"},
      {"declared 10, carries 9", H("FB 01 00 0A") + B(9, 0xC0), "short buffer"},
      {"declared 0, carries 0", H("FB 01 00 00"), "msgpack: unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, and UnpackMessage needs bytes it may overwrite.
    B datagram = c.datagram;
    // Starting with a ping in place shows that each failure removes the earlier message.
    Message out = PingMessage{.ID = "left over"};
    auto st = UnpackMessage(kZeroKey, datagram, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(out));
  }
}

// Takes the datagram by value, so deciphering in place changes only the copy. On failure it
// returns an empty ping, which differs from the pings the callers expect.
PingMessage UnpackPing(B datagram, const B& key = kZeroKey) {
  auto m = UnpackMessage(key, datagram);
  EXPECT_TRUE(m.has_value()) << m.error().text();
  if (!m || !std::holds_alternative<PingMessage>(*m)) return {};
  return std::get<PingMessage>(*m);
}

TEST(UnpackMessage, PingPayloadForms) {
  const PingMessage want{.ID = "n1", .Namespace = "ns", .Hostname = "h", .InternalAddr = "",
                         .HardwareAddr = H("AA BB")};
  // An array carries the fields by position without keys. The C0 in fourth place reads as an empty
  // InternalAddr.
  const B array = H("95 A2") + A("n1") + H("A2") + A("ns") + H("A1") + A("h") + H("C0 C4 02 AA BB");
  // A map is matched by key, so order is free. The sixth entry, key 7A with the array 92 01 02,
  // names no field and must be skipped whole for the next key to line up.
  const B reordered = H("86 A1 65 C4 02 AA BB A1 7A 92 01 02 A1 63 A1") + A("h") + H("A1 62 A2") +
                      A("ns") + H("A1 61 A2") + A("n1") + H("A1 64 C0");

  EXPECT_EQ(UnpackPing(H("FB 01 00 0E") + array), want);
  EXPECT_EQ(UnpackPing(H("FB 01 00 1D") + reordered), want);

  // Four elements give no fifth field. An array has to match the record's field count, whereas a
  // map may leave fields out.
  B four = H("FB 01 00 0A 94 A2") + A("n1") + H("A2") + A("ns") + H("A1") + A("h") + H("C0");
  auto st = UnpackMessage(kZeroKey, four);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "msgpack: array of 4 elements for a record of 5 fields");
}

TEST(UnpackMessage, DeciphersInPlace) {
  const B key = PatternKey(9);
  const PingMessage ping{.ID = "n1", .Namespace = "ns", .HardwareAddr = H("00 11 22 33 44 55")};
  B datagram = *PackMessage(key, ping);
  const B plain = *PackMessage(kZeroKey, ping);
  // If both were equal, the comparison after unpacking would pass without any deciphering.
  ASSERT_NE(datagram, plain);

  // UnpackPing works on a copy, so this call leaves the caller's datagram enciphered.
  EXPECT_EQ(UnpackPing(datagram, key), ping);
  datagram = *PackMessage(key, ping);
  auto m = UnpackMessage(key, datagram);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(datagram, plain);  // the caller's buffer now holds the plain payload

  // The decoded record owns its bytes: scribbling on the buffer changes nothing.
  std::fill(datagram.begin(), datagram.end(), 0);
  EXPECT_EQ(std::get<PingMessage>(*m), ping);
}

// The header is sent in clear and passes its checks under either key, so the mismatch first shows
// when the decoder meets the payload: 85 ^ 40 gives C5, which cannot start a record.
TEST(UnpackMessage, WrongKeyFailsInDecoder) {
  const B key = PatternKey(1);
  B wrong = key;
  wrong[0] ^= 0x40;  // turns the leading fixmap 85 into bin 16 (C5)
  B datagram = *PackMessage(key, PingMessage{.ID = "n1"});
  auto m = UnpackMessage(wrong, datagram);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "msgpack: invalid code c5 decoding record");
}

TEST(UnpackMessage, LongPayloadUsesKeyCyclically) {
  // A 2049-byte payload: its last byte is enciphered with key byte 0 again.
  const B key = PatternKey(3);
  // The other 12 bytes are 1 for the map code, 3 for each of the two empty texts with their keys,
  // 2 for the buffer's key and 3 for its bin 16 header.
  const DirectDataMessage data{.Source = "", .Destination = "", .Buffer = B(2049 - 12, 0x77)};
  B datagram = *PackMessage(key, data);
  ASSERT_EQ(datagram.size(), 4u + 2049u);
  EXPECT_EQ(datagram.back(), 0x77 ^ key[0]);
  auto m = UnpackMessage(key, datagram);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(std::get<DirectDataMessage>(*m), data);
}

TEST(UnpackMessage, RoundTripsEveryRecord) {
  const B key = PatternKey(77);
  // Covers each record kind with edge values: a negative timestamp, the largest Reply, byte fields
  // that are empty rather than absent, a 300-byte text that needs str 16, and a 5000-byte buffer
  // that runs through the key more than twice.
  const Message cases[] = {
      PingMessage{},
      PingMessage{.ID = "node-1", .Namespace = "office", .Hostname = std::string(40, 'h'),
                  .InternalAddr = "192.168.1.4", .HardwareAddr = H("00 1A 2B 3C 4D 5E")},
      HoleMessage{.ID = "a", .Source = "1.2.3.4:5", .Timestamp = -1700000000000, .Reply = 255},
      EventMessage{.Action = "update", .Namespace = "ns1", .NodeValue = EventNode()},
      EventMessage{.Action = "delete", .Namespace = "ns1",
                   .NodeValue = NodeValue{.ID = "x", .State = 0, .HardwareAddr = B{}}},
      EventMessage{},
      DirectDataMessage{.Source = "s", .Destination = "d", .Buffer = B(5000, 0xAB)},
      DirectDataMessage{.Source = std::string(300, 's'), .Buffer = B{}},
  };
  for (const Message& c : cases) {
    SCOPED_TRACE(c.index());
    auto packed = PackMessage(key, c);
    ASSERT_TRUE(packed.has_value()) << packed.error().text();
    auto back = UnpackMessage(key, *packed);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Comparing variants checks the kind as well as the fields.
    EXPECT_EQ(*back, c);
  }
}

TEST(UnpackMessage, ReusedMessageHoldsOnlyTheNewDatagram) {
  const B key = PatternKey(2);
  // One message is used throughout, so each step starts from what the step before left in it.
  Message out;
  const PingMessage first{.ID = "n1", .Namespace = "ns", .Hostname = "host",
                          .InternalAddr = "10.0.0.9", .HardwareAddr = H("01 02 03 04 05 06")};
  B datagram = *PackMessage(key, first);
  ASSERT_TRUE(UnpackMessage(key, datagram, out).has_value());
  EXPECT_EQ(std::get<PingMessage>(out), first);

  // A ping naming only its id and namespace leaves nothing of the first.
  B sparse = H("FB 01 00 0A 82 A1 61 A2") + A("n2") + H("A1 62 A1") + A("x");
  // The variant already holds a ping here, so it is decoded into without being rebuilt; the
  // missing hostname and addresses must still come out empty.
  ASSERT_TRUE(UnpackMessage(kZeroKey, sparse, out).has_value());
  EXPECT_EQ(std::get<PingMessage>(out), (PingMessage{.ID = "n2", .Namespace = "x"}));

  // Another kind replaces the held one.
  const EventMessage event{.Action = "update", .Namespace = "ns", .NodeValue = EventNode()};
  datagram = *PackMessage(key, event);
  ASSERT_TRUE(UnpackMessage(key, datagram, out).has_value());
  EXPECT_EQ(std::get<EventMessage>(out), event);

  // A failed decode leaves no message behind.
  B bad = H("FB 01 00 01 05");
  ASSERT_FALSE(UnpackMessage(kZeroKey, bad, out).has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out));
}

}  // namespace
}  // namespace zelt
