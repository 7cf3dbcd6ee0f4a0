/*
 * Checks the exact text the JSON writer produces for scalars, strings, byte strings, records, maps
 * and lists. Small local types are described to the reflection layer with field tags, or given a
 * custom JSON form, and then serialised through ToJson. Tables of got and want pairs go through
 * ExpectCases; longer records are compared directly. One test drives the writer's object and array
 * helpers by hand, and the last needs its codec specialisation declared before the first use that
 * would pick it.
 */
#include "tav/reflect/json_writer.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>
#include <gtest/gtest.h>

namespace tav::reflect {
namespace {

struct Address {  // stands for a type with its own JSON form
  uint32_t value = 0;
};
// Value tries this hook before its built-in forms and adds nothing around the result, so the
// quotes have to be written here.
void AppendJson(std::string& out, const Address& a) {
  out += '"';
  out += std::to_string(a.value >> 24) + "." + std::to_string((a.value >> 16) & 255) + "." +
         std::to_string((a.value >> 8) & 255) + "." + std::to_string(a.value & 255);
  out += '"';
}

struct Node {
  std::string ID;
  std::string Namespace;
  std::string Network;
  std::string Hostname;
  std::string InternalAddr;
  std::string ExternalAddr;
  // An atomic member makes Node neither copyable nor movable, so helpers must fill one in place
  // through a reference.
  std::atomic<int32_t> State{0};
  std::optional<Bytes> HardwareAddr;
  uint8_t Active = 0;
};
BOOST_DESCRIBE_STRUCT(Node, (),
                      (ID, Namespace, Network, Hostname, InternalAddr, ExternalAddr, State,
                       HardwareAddr, Active))
TAV_FIELD_TAGS(Node,
               {.field = "ID", .json = "id"},
               {.field = "Namespace", .json = "namespace"},
               {.field = "Network", .json = "network", .omitempty = true},
               {.field = "Hostname", .json = "hostname"},
               {.field = "InternalAddr", .json = "internal_addr", .omitempty = true},
               {.field = "ExternalAddr", .json = "external_addr", .omitempty = true},
               {.field = "State", .json = "state"},
               {.field = "HardwareAddr", .json = "-"},
               {.field = "Active", .json = "active"})

struct Envelope {
  int Code = 0;
  std::string Reason;
  // Two levels of absence: omitempty asks only whether the optional holds a value, so nullopt
  // drops the member while a held empty vector is written as [].
  std::optional<std::vector<std::string>> Data;
};
BOOST_DESCRIBE_STRUCT(Envelope, (), (Code, Reason, Data))
TAV_FIELD_TAGS(Envelope,
               {.field = "Code", .json = "code"},
               {.field = "Reason", .json = "reason", .omitempty = true},
               {.field = "Data", .json = "data", .omitempty = true})

struct Empties {
  bool B = false;
  int I = 0;
  double F = 0;
  std::string S;
  std::vector<int> L;
  std::map<std::string, int> M;
  std::optional<int> O;
  std::unique_ptr<int> P;
  Address Custom;  // custom forms are never empty
  Envelope Inner;  // nor are records
};
// The tags below give no .json name, and the expected keys are then the field names themselves.
BOOST_DESCRIBE_STRUCT(Empties, (), (B, I, F, S, L, M, O, P, Custom, Inner))
TAV_FIELD_TAGS(Empties,
               {.field = "B", .omitempty = true}, {.field = "I", .omitempty = true},
               {.field = "F", .omitempty = true}, {.field = "S", .omitempty = true},
               {.field = "L", .omitempty = true}, {.field = "M", .omitempty = true},
               {.field = "O", .omitempty = true}, {.field = "P", .omitempty = true},
               {.field = "Custom", .omitempty = true}, {.field = "Inner", .omitempty = true})

struct Odd {
  int Value = 1;
};
// The quote and '<' in this key make KeyNeedsNoEscaping false, so WriteRecord takes the Key path,
// which escapes at run time, instead of the prebuilt quoted key.
BOOST_DESCRIBE_STRUCT(Odd, (), (Value))
TAV_FIELD_TAGS(Odd, {.field = "Value", .json = "a<b\""})  // a key that needs escaping

struct Case {
  // Owns its text because ToJson returns a temporary; want can be a view since the tables fill it
  // from string literals.
  std::string got;
  std::string_view want;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A table shares this one assertion, so the index is what identifies the failing row;
    // EXPECT_EQ lets later rows still run.
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// The rows around 1e-6 and 1e21 pin the switch between plain and exponent form. 1e-7 is first
// formatted as 1e-07 and loses its padding zero, while 1.25e-10 has none to lose. Zero is kept out
// of the exponent form, so -0.0 comes out as "-0".
TEST(JsonWriterTest, Numbers) {
  ExpectCases({
      {ToJson(0), "0"},
      {ToJson(int8_t{-5}), "-5"},
      {ToJson(uint8_t{200}), "200"},
      {ToJson(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {ToJson(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {ToJson(0.5), "0.5"},
      {ToJson(2.5), "2.5"},
      {ToJson(123456789.0), "123456789"},
      {ToJson(1e20), "100000000000000000000"},
      {ToJson(1e21), "1e+21"},
      {ToJson(1.5e300), "1.5e+300"},
      {ToJson(0.000001), "0.000001"},
      {ToJson(1e-7), "1e-7"},
      {ToJson(1.25e-10), "1.25e-10"},
      {ToJson(5e-324), "5e-324"},
      {ToJson(-0.0), "-0"},
      {ToJson(0.1f), "0.1"},  // shortest for a float, not for its double
      {ToJson(static_cast<double>(0.1f)), "0.10000000149011612"},
      {ToJson(1e21f), "1e+21"},
      {ToJson(std::nan("")), "null"},  // JSON has no NaN nor infinities
      {ToJson(-std::numeric_limits<double>::infinity()), "null"},
      {ToJson(std::numeric_limits<float>::infinity()), "null"},
  });
}

// The underlying type is a byte, which must still print as the number 3 and not as a character.
enum class Color : uint8_t { kRed = 3 };

TEST(JsonWriterTest, ScalarsAndAbsentValues) {
  std::atomic<int32_t> state{1};
  ExpectCases({
      {ToJson(true), "true"},
      {ToJson(false), "false"},
      {ToJson(nullptr), "null"},
      {ToJson(std::optional<int>()), "null"},
      {ToJson(std::optional<int>(3)), "3"},
      {ToJson(std::unique_ptr<std::string>()), "null"},
      {ToJson(std::make_shared<std::string>("x")), "\"x\""},
      {ToJson(static_cast<const char*>(nullptr)), "null"},
      {ToJson(Color::kRed), "3"},
      {ToJson(state), "1"},
      {ToJson(RawJson{"{\"pre\":1}"}), "{\"pre\":1}"},
      {ToJson(Address{0x0a000001}), "\"10.0.0.1\""},
      {ToJson(std::variant<std::monostate, int>()), "null"},
      {ToJson(std::variant<std::monostate, int>(7)), "7"},
  });
}

TEST(JsonWriterTest, ByteStringsAsBase64) {
  // Six bytes fill two groups of four characters with no padding; one byte left over needs "=="
  // and two need "=". The bytes fb ff split into the values 62, 63 and 60, which shows the
  // alphabet uses '+' and '/'.
  ExpectCases({
      {ToJson(Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), "\"ABEiM0RV\""},
      {ToJson(Bytes{}), "\"\""},
      {ToJson(Bytes{0x01}), "\"AQ==\""},
      {ToJson(Bytes{0x01, 0x02}), "\"AQI=\""},
      {ToJson(Bytes{0xfb, 0xff}), "\"+/8=\""},
      {ToJson(std::optional<Bytes>()), "null"},
      {ToJson(std::vector<uint16_t>{1, 2}), "[1,2]"},  // other lists stay lists
      {ToJson(std::vector<bool>{true, false}), "[true,false]"},
  });
}

TEST(JsonWriterTest, StringEscaping) {
  const JsonOptions plain{.escape_html = false};
  // After an invalid byte the scan moves on by one, so e2 82 yields two replacements: e2 lacks its
  // third byte, then 82 cannot start a sequence. Texts holding a NUL are built with an explicit
  // length, or they would end there.
  ExpectCases({
      {ToJson("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {ToJson("a<b>&c", plain), R"("a<b>&c")"},
      {ToJson(std::string("q\"b\\s/")), R"("q\"b\\s/")"},
      {ToJson(std::string("\n\r\t\b\f")), R"("\n\r\t\b\f")"},
      {ToJson(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\""},
      {ToJson(std::string("nul\0x", 5)), R"("nul\u0000x")"},
      {ToJson("é€😀"), "\"é€😀\""},
      {ToJson("a\u2028b\u2029c", plain), R"("a\u2028b\u2029c")"},
      // Invalid UTF-8: each byte that starts no valid sequence becomes U+FFFD.
      {ToJson("a\xff" "b"), R"("a\ufffdb")"},
      {ToJson("\xe2\x82"), R"("\ufffd\ufffd")"},          // cut short
      {ToJson("\xc0\xaf"), R"("\ufffd\ufffd")"},          // overlong
      {ToJson("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
      {ToJson("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {ToJson("\xf0\x9f\x98"), R"("\ufffd\ufffd\ufffd")"},
  });
}

void FillNode(Node& n) {
  n.ID = "n1";
  n.Namespace = "office";
  n.Network = "10.8.0.1/24";
  n.Hostname = "box<1>";
  n.State = 1;
  // Set on purpose: the "-" tag must keep this field out of the output even when it holds a value.
  n.HardwareAddr = Bytes{1, 2};
  n.Active = 1;
}

TEST(JsonWriterTest, RecordsFollowTheirTags) {
  Node n;
  FillNode(n);
  EXPECT_EQ(ToJson(n),
            R"({"id":"n1","namespace":"office","network":"10.8.0.1/24","hostname":"box\u003c1\u003e","state":1,"active":1})");
  EXPECT_EQ(ToJson(Node{}), R"({"id":"","namespace":"","hostname":"","state":0,"active":0})");
  EXPECT_EQ(ToJson(Odd{}), R"({"a\u003cb\"":1})");
}

TEST(JsonWriterTest, OmitEmptyLeavesOutEmptyValuesOnly) {
  Empties empty;
  EXPECT_EQ(ToJson(empty), R"({"Custom":"0.0.0.0","Inner":{"code":0}})");

  Empties full;
  full.B = true;
  full.I = -1;
  full.F = 0.5;
  full.S = "s";
  full.L = {1};
  full.M = {{"k", 2}};
  full.O = 0;  // present, though zero
  // A pointer counts as empty only when null, so one that points to zero is still written.
  full.P = std::make_unique<int>(0);
  full.Custom.value = 1;
  EXPECT_EQ(ToJson(full),
            R"({"B":true,"I":-1,"F":0.5,"S":"s","L":[1],"M":{"k":2},"O":0,"P":0,)"
            R"("Custom":"0.0.0.1","Inner":{"code":0}})");
}

TEST(JsonWriterTest, IndentedWithTabs) {
  Envelope e{.Code = 0, .Reason = "", .Data = std::vector<std::string>{"a", "b"}};
  EXPECT_EQ(ToJson(e, {.indent = true}),
            "{\n\t\"code\": 0,\n\t\"data\": [\n\t\t\"a\",\n\t\t\"b\"\n\t]\n}");
  e.Data = std::vector<std::string>{};  // present but empty: still written, as []
  EXPECT_EQ(ToJson(e, {.indent = true}), "{\n\t\"code\": 0,\n\t\"data\": []\n}");
  EXPECT_EQ(ToJson(e), R"({"code":0,"data":[]})");
  // With no member written, Close sees first still true and adds no line break, so the brackets
  // stay together even when indenting.
  EXPECT_EQ(ToJson(std::map<std::string, int>{}, {.indent = true}), "{}");
  EXPECT_EQ(ToJson(std::vector<int>{1, 2}, {.indent = true}), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(ToJson("<", {.indent = true}), R"("\u003c")");
}

TEST(JsonWriterTest, MapsHaveSortedKeys) {
  // Order is by byte value, so "B" (0x42) comes before "a" (0x61).
  const std::unordered_map<std::string, int> unordered = {{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}};
  const std::map<int, std::string> numbers = {{9, "nine"}, {10, "ten"}, {-1, "neg"}};
  // The custom comparator iterates y before x, so WriteMap cannot stream the entries and has to
  // collect and sort them.
  const std::map<std::string, std::vector<int>, std::greater<>> reversed = {{"x", {}}, {"y", {1}}};
  ExpectCases({
      {ToJson(unordered), R"({"B":0,"a":1,"b":2,"c":3})"},
      {ToJson(numbers), R"({"-1":"neg","10":"ten","9":"nine"})"},  // sorted as text
      {ToJson(reversed), R"({"x":[],"y":[1]})"},
      {ToJson(std::map<std::string, int>{{"\xc3\xa9", 1}, {"z", 2}}), R"({"z":2,"é":1})"},
  });
}

TEST(JsonWriterTest, NestedRecordsAndLists) {
  std::vector<Envelope> list(2);
  list[1].Code = 4006;
  list[1].Reason = "bad";
  list[1].Data.reset();
  EXPECT_EQ(ToJson(list), R"([{"code":0},{"code":4006,"reason":"bad"}])");
  EXPECT_EQ(ToJson(list, {.indent = true}),
            "[\n\t{\n\t\t\"code\": 0\n\t},\n\t{\n\t\t\"code\": 4006,\n\t\t\"reason\": \"bad\"\n\t}\n]");
  // omitempty belongs to record fields; a map entry with an absent value keeps its key and gets
  // null.
  std::map<std::string, std::optional<Envelope>> map = {{"k", std::nullopt}};
  EXPECT_EQ(ToJson(map), R"({"k":null})");
}

TEST(JsonWriterTest, HandWrittenObjectsAndArrays) {
  std::string out = "prefix ";  // appends; never clears the buffer
  JsonWriter w(out, {.indent = true, .escape_html = false});
  JsonWriter::Object o = w.BeginObject();
  o.Member("code", 0);
  // Key writes the separator, name and colon only; exactly one value must follow, here the array
  // opened next.
  o.Key("data");
  JsonWriter::Array a = w.BeginArray();
  a.Element("<x>");
  // Next places the comma and indentation for a value written straight through w, which Element
  // would otherwise do.
  a.Next();
  w.BeginObject().End();
  // Both helpers share the writer's depth, so the inner one must end before the outer or brackets
  // and tabs would not match.
  a.End();
  o.End();
  EXPECT_EQ(out, "prefix {\n\t\"code\": 0,\n\t\"data\": [\n\t\t\"<x>\",\n\t\t{}\n\t]\n}");
}

}  // namespace

// A type from a namespace that is not ours gets its form by specialisation.
template <>
struct JsonCodec<std::chrono::seconds> {
  // A specialisation must sit in a namespace enclosing the primary template, which is why the
  // unnamed namespace is closed before it and reopened after.
  static void Append(std::string& out, const std::chrono::seconds& s) {
    out += '"' + std::to_string(s.count()) + "s\"";
  }
};

namespace {
TEST(JsonWriterTest, CodecSpecialisation) {
  // The codec is found for the element type while the vector itself takes the ordinary range path.
  EXPECT_EQ(ToJson(std::vector<std::chrono::seconds>{std::chrono::seconds(30)}), R"(["30s"])");
}
}  // namespace

}  // namespace tav::reflect
