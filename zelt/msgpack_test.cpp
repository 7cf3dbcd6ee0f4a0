/*
 * Checks the codec in both directions against bytes written out by hand, so a mistake shared by
 * writer and reader cannot cancel itself out. Write tests collect single values through Written,
 * or whole records through Encode, which sizes a buffer and then fills it. Read tests assemble
 * payloads with Cat and Text and hand them to Decoded, which expects success, or straight to
 * Decode where a failure or a reused record is being tested. Comparisons of whole records rely on
 * the defaulted equality of Inner and Sample, so a field left stale or unread shows up.
 */
#include "zelt/msgpack.h"

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace zelt::msgpack {
namespace {

using B = std::vector<uint8_t>;

struct Inner {
  std::string Name{};
  int32_t N = 0;
  // Sample's own defaulted comparison needs this one, because it compares the optional Inner by
  // value.
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The last list is what the codec walks: it sets the order on the wire, and a member left out
// would be neither written, read nor zeroed.
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, N))

// Every field kind the codec knows, named by C++ names.
struct Sample {
  std::string S{};
  // The member hides the alias B only inside Sample. In an initialiser such as .B = B{1, 2} the
  // second B is still the vector type.
  OptionalBytes B{};
  int64_t I64 = 0;
  int32_t I32 = 0;
  uint8_t U8 = 0;
  std::optional<Inner> R{};
  friend bool operator==(const Sample&, const Sample&) = default;
};
BOOST_DESCRIBE_STRUCT(Sample, (), (S, B, I64, I32, U8, R))

// The same field kinds under single-letter keys.
struct Keyed {
  std::string S{};
  uint8_t U8 = 0;
};
BOOST_DESCRIBE_STRUCT(Keyed, (), (S, U8))
TAV_FIELD_TAGS(Keyed, {.field = "S", .msgpack = "x"}, {.field = "U8", .msgpack = "y"})

struct VectorSink {
  // Grows as it is written to, so one pass is enough; MemorySink needs the size worked out
  // beforehand.
  B out;
  void Put(uint8_t b) { out.push_back(b); }
  // An empty byte string may come with a null p and n of 0; the range is then empty and nothing is
  // appended.
  void Put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

// The callback must take the sink by reference, otherwise the bytes land in a copy and the result
// is empty.
template <typename F>
B Written(F write) {
  VectorSink s;
  write(s);
  return s.out;
}

// Runs the same writer twice, first counting and then storing. MemorySink checks no bounds, so the
// two passes must agree on the length to the byte.
template <typename T>
B Encode(const T& record) {
  B out(EncodedSize(record));
  EncodeTo(out.data(), record);
  return out;
}

B Cat(std::initializer_list<B> parts) {
  B out;
  for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a fixstr, so s must be shorter than 32 bytes. The length shares the byte with the 0xA0
// marker: 2 gives 0xA2, but 32 would give 0xA0 again, an empty text.
B Text(std::string_view s) {
  B out(1 + s.size());
  out[0] = static_cast<uint8_t>(0xA0 | s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

TEST(MsgpackWrite, TextHeaders) {
  struct Case {
    size_t len;
    B header;
  };
  // Lengths sit on both sides of each switch of form: 31 is the last to fit in the code byte, 255
  // the last with one length byte, 65535 the last with two. Lengths are big-endian, so 65536 is 00
  // 01 00 00.
  const Case cases[] = {
      {0, {0xA0}},
      {31, {0xBF}},
      {32, {0xD9, 0x20}},
      {255, {0xD9, 0xFF}},
      {256, {0xDA, 0x01, 0x00}},
      {65535, {0xDA, 0xFF, 0xFF}},
      {65536, {0xDB, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string text(c.len, 'q');
    B got = Written([&](VectorSink& s) { WriteText(s, text); });
    // Stops the test on a wrong size, since the iterator arithmetic below would otherwise run past
    // the end of got.
    ASSERT_EQ(got.size(), c.header.size() + c.len);
    EXPECT_EQ(B(got.begin(), got.begin() + c.header.size()), c.header);
    EXPECT_EQ(std::string(got.begin() + c.header.size(), got.end()), text);
  }
}

TEST(MsgpackWrite, ByteStringHeaders) {
  struct Case {
    size_t len;
    B header;
  };
  // Byte strings have no form with the length inside the code byte, so even an empty one takes two
  // bytes.
  const Case cases[] = {
      {0, {0xC4, 0x00}},
      {255, {0xC4, 0xFF}},
      {256, {0xC5, 0x01, 0x00}},
      {65535, {0xC5, 0xFF, 0xFF}},
      {65536, {0xC6, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const B bytes(c.len, 0x5A);
    B got = Written([&](VectorSink& s) { WriteValue(s, OptionalBytes(bytes)); });
    ASSERT_EQ(got.size(), c.header.size() + c.len);
    EXPECT_EQ(B(got.begin(), got.begin() + c.header.size()), c.header);
  }
  // An absent byte string is nil, unlike the empty one above. Braces make B{0xC0} a single byte;
  // parentheses would make it 192 zero bytes.
  EXPECT_EQ(Written([](VectorSink& s) { WriteValue(s, OptionalBytes()); }), B{0xC0});
}

TEST(MsgpackWrite, IntegersKeepFullWidth) {
  // The parentheses around the expected B keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, int64_t{1}); }),
            (B{0xD3, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, int64_t{-1}); }),
            (B{0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, int32_t{1}); }), (B{0xD2, 0, 0, 0, 1}));
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, INT32_MIN); }), (B{0xD2, 0x80, 0, 0, 0}));
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, uint8_t{0}); }), (B{0xCC, 0x00}));
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, uint8_t{255}); }), (B{0xCC, 0xFF}));
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, uint16_t{258}); }), (B{0xCD, 0x01, 0x02}));
  // The value is sign-extended to 64 bits and only its low two bytes are written, so -2 ends up as
  // FF FE.
  EXPECT_EQ(Written([](VectorSink& s) { WriteInt(s, int16_t{-2}); }), (B{0xD1, 0xFF, 0xFE}));
}

TEST(MsgpackWrite, MapHeaders) {
  EXPECT_EQ(Written([](VectorSink& s) { WriteMapHeader(s, 0); }), B{0x80});
  EXPECT_EQ(Written([](VectorSink& s) { WriteMapHeader(s, 15); }), B{0x8F});
  // 16 is the first count that does not fit in the low four bits of the code byte, so it moves to
  // a two-byte count. Calling the header writer directly reaches counts far beyond Sample's six
  // fields.
  EXPECT_EQ(Written([](VectorSink& s) { WriteMapHeader(s, 16); }), (B{0xDE, 0x00, 0x10}));
  EXPECT_EQ(Written([](VectorSink& s) { WriteMapHeader(s, 65536); }),
            (B{0xDF, 0x00, 0x01, 0x00, 0x00}));
}

TEST(MsgpackWrite, RecordIsMapOfEveryFieldInOrder) {
  const Sample zero;
  // Nothing is left out for being zero: the map still announces six entries, absent B and R are
  // nil, and each integer keeps its full width.
  EXPECT_EQ(Encode(zero),
            Cat({{0x86}, Text("S"), {0xA0}, Text("B"), {0xC0}, Text("I64"),
                 {0xD3, 0, 0, 0, 0, 0, 0, 0, 0}, Text("I32"), {0xD2, 0, 0, 0, 0}, Text("U8"),
                 {0xCC, 0}, Text("R"), {0xC0}}));

  Sample full;
  full.S = "hi";
  full.B = B{1, 2};
  full.I64 = -2;
  full.I32 = 7;
  full.U8 = 9;
  full.R = Inner{"n", 3};
  // The nested record brings its own map header, 0x82 for its two fields, straight after the key
  // R.
  EXPECT_EQ(Encode(full),
            Cat({{0x86}, Text("S"), Text("hi"), Text("B"), {0xC4, 2, 1, 2}, Text("I64"),
                 {0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, Text("I32"),
                 {0xD2, 0, 0, 0, 7}, Text("U8"), {0xCC, 9}, Text("R"), {0x82}, Text("Name"),
                 Text("n"), Text("N"), {0xD2, 0, 0, 0, 3}}));

  // The tagged keys x and y replace the C++ names on the wire.
  EXPECT_EQ(Encode(Keyed{"a", 1}), Cat({{0x82}, Text("x"), Text("a"), Text("y"), {0xCC, 1}}));
}

// Uses EXPECT because a fatal ASSERT can only be used in a function returning void. The streamed
// error() is evaluated only when the check fails, so it is not touched on success.
Sample Decoded(const B& data) {
  Sample s;
  auto st = Decode(data, s);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  return s;
}

TEST(MsgpackRead, RecordForms) {
  Sample want;
  want.S = "hi";
  want.I32 = 7;

  struct Case {
    const char* name;
    B data;
    Sample want;
  };
  // In the unknown-key row the header 0x84 counts four entries: zz with a nested array, S, the
  // integer key 1 with an extension value, and I32. Each skipped value must end on its exact last
  // byte or the next key is misread. The last two rows differ on purpose: nil leaves R absent,
  // while an empty map gives a present Inner with zero fields.
  const Case cases[] = {
      {"map in field order", Encode(want), want},
      {"map in another order, missing keys zero",
       Cat({{0x82}, Text("I32"), {0x07}, Text("S"), Text("hi")}), want},
      {"unknown keys skipped with their values",
       Cat({{0x84}, Text("zz"), {0x92, 0x81, 0xA1, 'k', 0xC3, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0},
            Text("S"), Text("hi"), {0x01}, {0xD4, 0x05, 0xAA}, Text("I32"), {0x07}}),
       want},
      {"keys are case-sensitive", Cat({{0x82}, Text("s"), Text("x"), Text("I32"), {0x07}}),
       Sample{.I32 = 7}},
      {"array of every field",
       Cat({{0x96}, Text("hi"), {0xC0}, {0x00}, {0x07}, {0x00}, {0xC0}}), want},
      {"empty array", {0x90}, Sample{}},
      {"nil", {0xC0}, Sample{}},
      {"empty map", {0x80}, Sample{}},
      {"map 16", Cat({{0xDE, 0x00, 0x01}, Text("S"), Text("hi")}), Sample{.S = "hi"}},
      {"array 16", Cat({{0xDC, 0x00, 0x06}, Text("hi"), {0xC0, 0, 7, 0, 0xC0}}), want},
      {"trailing bytes ignored", Cat({Encode(want), {0xC1, 0xFF, 0x00}}), want},
      {"nested record as array",
       Cat({{0x81}, Text("R"), {0x92}, Text("n"), {0x03}}), Sample{.R = Inner{"n", 3}}},
      {"nested record as nil", Cat({{0x81}, Text("R"), {0xC0}}), Sample{}},
      {"nested record as empty map", Cat({{0x81}, Text("R"), {0x80}}), Sample{.R = Inner{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decoded(c.data), c.want);
  }
}

TEST(MsgpackRead, TextAndBytesAcceptStrBinNil) {
  const std::string hello = "hello";
  struct Case {
    const char* name;
    B value;
    std::optional<std::string> want{};  // nullopt: nil
  };
  // The empty str and nil rows both give an empty S, but B is present and empty for the first and
  // absent for the second.
  const Case cases[] = {
      {"fixstr", Text(hello), hello},
      {"str 8", Cat({{0xD9, 5}, B(hello.begin(), hello.end())}), hello},
      {"str 16", Cat({{0xDA, 0, 5}, B(hello.begin(), hello.end())}), hello},
      {"str 32", Cat({{0xDB, 0, 0, 0, 5}, B(hello.begin(), hello.end())}), hello},
      {"bin 8", Cat({{0xC4, 5}, B(hello.begin(), hello.end())}), hello},
      {"bin 16", Cat({{0xC5, 0, 5}, B(hello.begin(), hello.end())}), hello},
      {"bin 32", Cat({{0xC6, 0, 0, 0, 5}, B(hello.begin(), hello.end())}), hello},
      {"empty str", {0xA0}, ""},
      {"nil", {0xC0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the same encoded value under a text field and a byte field, so one row covers both
    // readers.
    Sample s = Decoded(Cat({{0x82}, Text("S"), c.value, Text("B"), c.value}));
    EXPECT_EQ(s.S, c.want.value_or(""));
    ASSERT_EQ(s.B.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(std::string(s.B->begin(), s.B->end()), *c.want);
    }
  }
}

TEST(MsgpackRead, IntegersAcceptEveryForm) {
  struct Case {
    const char* name;
    B value;
    int64_t want;
  };
  // The code does not decide the sign of the result: 0xD0 0x05 is a signed form holding 5. 0xE0 is
  // a whole value in one byte, -32, and nil reads as 0.
  const Case cases[] = {
      {"positive fixint", {0x7F}, 127},
      {"negative fixint", {0xE0}, -32},
      {"uint 8", {0xCC, 0xFF}, 255},
      {"uint 16", {0xCD, 0x01, 0x00}, 256},
      {"uint 32", {0xCE, 0x00, 0x01, 0x00, 0x00}, 65536},
      {"uint 64", {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}, 4294967296},
      {"int 8", {0xD0, 0x80}, -128},
      {"int 16", {0xD1, 0xFF, 0x00}, -256},
      {"int 32", {0xD2, 0x7F, 0xFF, 0xFF, 0xFF}, 2147483647},
      {"int 64", {0xD3, 0x80, 0, 0, 0, 0, 0, 0, 0}, INT64_MIN},
      {"positive int 8", {0xD0, 0x05}, 5},
      {"nil", {0xC0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decoded(Cat({{0x81}, Text("I64"), c.value})).I64, c.want);
  }
}

TEST(MsgpackRead, Errors) {
  struct Case {
    const char* name;
    B data;
    const char* error;
  };
  // Range rows lie just past the limit: 0xCE 80 00 00 00 is 2147483648, one above int32, and the
  // 0xD3 row is -2147483649, one below. Rows with a length or count of 0xFFFFFFFF must fail once
  // the input runs out, whatever size they claim. Messages are compared whole, so rewording one
  // breaks its row.
  const Case cases[] = {
      {"empty input", {}, "msgpack: unexpected end of data"},
      {"not a record", {0x05}, "msgpack: invalid code 05 decoding record"},
      {"text is not a record", Text("x"), "msgpack: invalid code a1 decoding record"},
      {"array of the wrong count", {0x93, 0xC0, 0xC0, 0xC0},
       "msgpack: array of 3 elements for a record of 6 fields"},
      {"integer in a text field", Cat({{0x81}, Text("S"), {0x01}}),
       "msgpack: invalid code 01 decoding text"},
      {"map in a byte field", Cat({{0x81}, Text("B"), {0x80}}),
       "msgpack: invalid code 80 decoding bytes"},
      {"float in an integer field", Cat({{0x81}, Text("I64"), {0xCA, 0, 0, 0, 0}}),
       "msgpack: invalid code ca decoding integer"},
      {"text in an integer field", Cat({{0x81}, Text("I32"), Text("1")}),
       "msgpack: invalid code a1 decoding integer"},
      {"uint8 field above 255", Cat({{0x81}, Text("U8"), {0xCD, 0x01, 0x00}}),
       "msgpack: integer out of range for its field"},
      {"uint8 field negative", Cat({{0x81}, Text("U8"), {0xFF}}),
       "msgpack: integer out of range for its field"},
      {"int32 field above its range", Cat({{0x81}, Text("I32"), {0xCE, 0x80, 0, 0, 0}}),
       "msgpack: integer out of range for its field"},
      {"int32 field below its range", Cat({{0x81}, Text("I32"), {0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}}),
       "msgpack: integer out of range for its field"},
      {"int64 field above its range",
       Cat({{0x81}, Text("I64"), {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       "msgpack: integer out of range for its field"},
      {"reserved code in a skipped value", Cat({{0x81}, Text("zz"), {0xC1}}),
       "msgpack: invalid code c1 decoding value"},
      {"text length past the end", Cat({{0x81}, Text("S"), {0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}}),
       "msgpack: unexpected end of data"},
      {"map count past the end", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 'S', 0xA0},
       "msgpack: unexpected end of data"},
      {"huge skipped container", Cat({{0x81}, Text("zz"), {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}),
       "msgpack: unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, because fields read before a failure keep their new values.
    Sample s;
    auto st = Decode(c.data, s);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(MsgpackRead, EveryTruncationFails) {
  // The sizes select longer headers, str 8 for 40 characters and bin 16 for 300 bytes, so cuts
  // fall inside headers as well as data. The whole encoding is 398 bytes.
  Sample full{.S = std::string(40, 's'), .B = B(300, 7), .I64 = -5, .I32 = 9, .U8 = 1,
              .R = Inner{"inner", 4}};
  const B data = Encode(full);
  ASSERT_EQ(Decoded(data), full);
  // Stops one short of the full length, which decodes. Any shorter prefix must fail, as the map
  // header promises six entries.
  for (size_t n = 0; n < data.size(); ++n) {
    Sample s;
    auto st = Decode(std::span(data).first(n), s);
    ASSERT_FALSE(st.has_value()) << "prefix of " << n << " bytes";
    EXPECT_EQ(st.error().text(), "msgpack: unexpected end of data");
  }
}

TEST(MsgpackRead, DeeplyNestedUnknownValueIsSkipped) {
  // Hostile nesting under an unknown key must not exhaust the stack.
  B data = Cat({{0x82}, Text("zz")});
  // Every 0x91 opens an array whose only element is the next one, and the nil pushed afterwards
  // completes them all. Finding S after that shows that the skip stopped exactly there.
  data.insert(data.end(), 200000, 0x91);  // arrays of one element, nested
  data.push_back(0xC0);
  B tail = Cat({Text("S"), Text("ok")});
  data.insert(data.end(), tail.begin(), tail.end());
  EXPECT_EQ(Decoded(data).S, "ok");
}

TEST(MsgpackRead, ReusedRecordForgetsEarlierValues) {
  // Every field starts out non-zero, so each one missing from the payload must be actively
  // cleared, not merely left alone.
  Sample s{.S = "stale", .B = B{1, 2, 3}, .I64 = 1, .I32 = 2, .U8 = 3, .R = Inner{"old", 1}};
  ASSERT_TRUE(Decode(Cat({{0x81}, Text("I32"), {0x05}}), s).has_value());
  EXPECT_EQ(s, Sample{.I32 = 5});

  s = Sample{.S = "stale", .B = B{1}, .R = Inner{"old", 1}};
  // R already holds a value and is decoded in place, so the nested read itself must clear Name
  // when only N is given.
  ASSERT_TRUE(Decode(Cat({{0x82}, Text("R"), {0x81}, Text("N"), {0x02}, Text("S"), Text("new")}), s)
                  .has_value());
  EXPECT_EQ(s, (Sample{.S = "new", .R = Inner{"", 2}}));

  s = Sample{.S = "stale"};
  ASSERT_TRUE(Decode(B{0xC0}, s).has_value());
  EXPECT_EQ(s, Sample{});
}

TEST(MsgpackRoundTrip, SampleRecords) {
  // Covers a present but empty B, which must not come back absent, the integer limits, and 70000
  // bytes, which needs four-byte lengths both ways.
  const Sample cases[] = {
      Sample{},
      Sample{.S = std::string(31, 'a'), .B = B{}, .I64 = INT64_MAX, .I32 = INT32_MIN, .U8 = 255},
      Sample{.S = std::string(70000, 'b'), .B = B(70000, 1), .I64 = INT64_MIN, .R = Inner{}},
      Sample{.S = "\xE2\x82\xAC utf-8", .R = Inner{std::string(300, 'c'), -1}},
  };
  for (const Sample& c : cases) EXPECT_EQ(Decoded(Encode(c)), c);
}

}  // namespace
}  // namespace zelt::msgpack
