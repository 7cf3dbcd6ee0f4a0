/*
 * Checks ReadJson, ParseJsonValue and DecodeBase64 on small hand-written texts, and ReadJson's
 * memory use on texts of about 4 MiB. Most tests read into Node, whose fields take different
 * branches of the target tables: scalars, an atomic, pointers, a nested record, a map and a type
 * with its own ParseJson. Table-driven tests read each case into a fresh Node and compare the
 * error text, byte offsets included, so rewording an error or changing how offsets are counted
 * shows up here. The global allocation operators are replaced for the memory test and share three
 * atomics with it; they count only while that test has counting switched on.
 */
#include "tav/reflect/json_reader.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tav/reflect/json_writer.h"

// Heap bytes in use while counting is on, and their high-water mark: the
// memory test below reads them. Counting costs nothing to the other tests.
namespace {
// Switches the bookkeeping in operator new and delete. The memory test turns it on just around the
// read it measures.
std::atomic<bool> counting{false};
// Starts from zero for a measured read, so it holds the change since counting began, not the total
// heap size. Freeing a block that was allocated before counting began would lower it.
std::atomic<long> heap_in_use{0};
std::atomic<long> heap_peak{0};
}  // namespace

// Replaces the allocator of the whole test program, so what the standard containers and the JSON
// library allocate through it is counted too. A size of 0 is raised to 1 because malloc(0) may
// return null, which would be mistaken here for running out of memory.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    // The block's usable size is counted instead of n, because delete can ask malloc for the same
    // figure again and the two then cancel out exactly.
    const long now = heap_in_use += static_cast<long>(malloc_usable_size(p));
    long peak = heap_peak.load();
    // Raises the peak without losing a higher one set by another thread: a failed exchange loads
    // the current peak into the local variable, and the loop ends once that is no lower than now.
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}
// The array and sized forms forward to the plain ones, so a block is counted once whichever form
// is used.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p != nullptr && counting.load(std::memory_order_relaxed)) {
    // The size has to be read before std::free, since the pointer may not be used afterwards.
    heap_in_use -= static_cast<long>(malloc_usable_size(p));
  }
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace tav::reflect {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ParseJson and AppendJson sit in the same namespace as this type so that argument-dependent
// lookup finds them. The reader's table then takes the kText branch and does not treat Address as
// a described record.
struct Address {  // stands for a type with its own JSON form
  std::string seen;  // the JSON text it was given
};
Status ParseJson(std::string_view json, Address& a) {
  // The text handed over is still JSON, so a string arrives with its quotes and the comparison
  // includes them. This one input gives the tests an error that comes from a custom form.
  if (json == "\"bad\"") return Fail("Invalid IP address format");
  a.seen = std::string(json);
  return {};
}
// An empty text would leave a key without a value in the output, so null is written in its place.
void AppendJson(std::string& out, const Address& a) { out += a.seen.empty() ? "null" : a.seen; }

struct Inner {
  int32_t Count = 0;
  std::vector<std::string> Tags;
};
// Describing the members makes Inner a record for the reader; the tags then give its JSON keys.
BOOST_DESCRIBE_STRUCT(Inner, (), (Count, Tags))
TAV_FIELD_TAGS(Inner, {.field = "Count", .json = "count"}, {.field = "Tags", .json = "tags"})

struct Node {
  std::string ID;
  std::string Hostname;
  // Read through a plain copy that is loaded first and stored afterwards, so null or a mismatch
  // stores the old number back.
  std::atomic<int32_t> State{0};
  // The narrow unsigned type makes range failures easy to provoke: 300 and -1 are both valid JSON
  // integers but do not fit.
  uint8_t Active = 0;
  float Ratio = 0;
  bool Admin = false;
  // An optional byte string is handled first as a pointer: null resets the optional, and any other
  // value goes to the Bytes inside it.
  std::optional<Bytes> HardwareAddr;
  std::unique_ptr<Inner> Extra;
  Inner Nested;
  std::map<std::string, int64_t> Labels;
  Address Addr;
  std::string Skipped;
};
// Ratio, Admin, Extra, Labels and Addr get no tag below, so their JSON key is the member name
// itself. That is why error paths show "Ratio" or "Labels.k" while texts may spell the key in
// lower case.
BOOST_DESCRIBE_STRUCT(Node, (),
                      (ID, Hostname, State, Active, Ratio, Admin, HardwareAddr, Extra, Nested,
                       Labels, Addr, Skipped))
TAV_FIELD_TAGS(Node,
               {.field = "ID", .json = "id"},
               {.field = "Hostname", .json = "hostname"},
               {.field = "State", .json = "state"},
               {.field = "Active", .json = "active"},
               {.field = "HardwareAddr", .json = "hardwareAddr"},
               {.field = "Nested", .json = "inner"},
               {.field = "Skipped", .json = "-"})

TEST(JsonReaderTest, FillsRecordsByKeyExactOrIgnoringCase) {
  Node n;
  ASSERT_TRUE(ReadJson(R"({"id":"n1","HOSTNAME":"box","state":1,"Active":2,"ratio":0.5,
      "admin":true,"hardwareAddr":"ABEiM0RV","Extra":{"count":7},
      "inner":{"count":3,"tags":["a","b"]},"labels":{"x":-1},"addr":"10.0.0.1",
      "Skipped":"no","unknown":[1,{"deep":true}]} trailing text is not read {)",
                       n));
  EXPECT_EQ(n.ID, "n1");
  EXPECT_EQ(n.Hostname, "box");
  EXPECT_EQ(n.State.load(), 1);
  EXPECT_EQ(n.Active, 2);
  EXPECT_EQ(n.Ratio, 0.5f);
  EXPECT_TRUE(n.Admin);
  // Eight Base64 characters carry 48 bits, hence six bytes: "ABEi" gives 00 11 22 and "M0RV" gives
  // 33 44 55.
  EXPECT_EQ(n.HardwareAddr, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  ASSERT_NE(n.Extra, nullptr);
  EXPECT_EQ(n.Extra->Count, 7);
  EXPECT_EQ(n.Nested.Count, 3);
  EXPECT_EQ(n.Nested.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.Labels, (std::map<std::string, int64_t>{{"x", -1}}));
  EXPECT_EQ(n.Addr.seen, "\"10.0.0.1\"");  // custom forms get the value's JSON text
  EXPECT_EQ(n.Skipped, "");                // "-" fields are never read
}

struct TwoCases {
  std::string Lower;
  std::string Upper;
};
// The two keys differ only in case and Lower is declared first, so a search that ignored case from
// the start would send "KEY" to the wrong field.
BOOST_DESCRIBE_STRUCT(TwoCases, (), (Lower, Upper))
TAV_FIELD_TAGS(TwoCases, {.field = "Lower", .json = "key"}, {.field = "Upper", .json = "KEY"})

TEST(JsonReaderTest, ExactKeyWinsAndLastDuplicateWins) {
  TwoCases t;
  ASSERT_TRUE(ReadJson(R"({"KEY":"upper","Key":"folded"})", t));
  EXPECT_EQ(t.Upper, "upper");
  EXPECT_EQ(t.Lower, "folded");  // no exact match: the first field equal ignoring case

  Node n;
  ASSERT_TRUE(ReadJson(R"({"id":"first","id":"second"})", n));
  EXPECT_EQ(n.ID, "second");
}

// Each member starts with a non-default value, so a null that is ignored can be told from one that
// clears.
TEST(JsonReaderTest, NullEmptiesPointersAndListsButKeepsScalars) {
  Node n;
  n.ID = "kept";
  n.State = 3;
  n.HardwareAddr = Bytes{1};
  n.Extra = std::make_unique<Inner>();
  n.Nested.Tags = {"t"};
  n.Nested.Count = 9;
  n.Labels = {{"a", 1}};
  ASSERT_TRUE(ReadJson(
      R"({"id":null,"state":null,"hardwareAddr":null,"Extra":null,"inner":{"tags":null,"count":null},"labels":null})",
      n));
  EXPECT_EQ(n.ID, "kept");
  EXPECT_EQ(n.State.load(), 3);
  EXPECT_FALSE(n.HardwareAddr.has_value());
  EXPECT_EQ(n.Extra, nullptr);
  EXPECT_TRUE(n.Nested.Tags.empty());
  EXPECT_EQ(n.Nested.Count, 9);
  EXPECT_TRUE(n.Labels.empty());
}

// Offsets count the bytes consumed once the value has been read. In {"state":"1"} the brace, key
// and colon take 9 bytes and the string 3, giving 12; in {"id":{"a":1}} the count stops after the
// inner opening bracket, at 7.
TEST(JsonReaderTest, TypeErrorsNameTypeKindFieldAndOffset) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // Some cases pin less obvious rules. 1e2 is refused for an integer although it equals 100,
  // because it is read as a floating-point number. List elements add no index to the path, so a
  // bad tag is reported as inner.tags. The path shows the field's own key even when the text wrote
  // "STATE". Record names are fully qualified, so moving Inner or Node to another namespace
  // changes the expected text.
  const Case cases[] = {
      {R"({"state":"1"})", "unmarshal type error: expected=int32, got=string, field=state, offset=12"},
      {R"({"active":300})", "unmarshal type error: expected=uint8, got=number 300, field=active, offset=13"},
      {R"({"active":-1})", "unmarshal type error: expected=uint8, got=number -1, field=active, offset=12"},
      {R"({"active":1.5})", "unmarshal type error: expected=uint8, got=number 1.5, field=active, offset=13"},
      {R"({"state":1e2})", "unmarshal type error: expected=int32, got=number 100, field=state, offset=12"},
      {R"({"ratio":1e39})", "unmarshal type error: expected=float32, got=number 1e+39, field=Ratio, offset=13"},
      {R"({"id":{"a":1}})", "unmarshal type error: expected=string, got=object, field=id, offset=7"},
      {R"({"id":[]})", "unmarshal type error: expected=string, got=array, field=id, offset=7"},
      {R"({"admin":"true"})", "unmarshal type error: expected=bool, got=string, field=Admin, offset=15"},
      {R"({"hostname":true})", "unmarshal type error: expected=string, got=bool, field=hostname, offset=16"},
      {R"({"hardwareAddr":1})", "unmarshal type error: expected=[]byte, got=number, field=hardwareAddr, offset=17"},
      {R"({"inner":{"count":"x"}})", "unmarshal type error: expected=int32, got=string, field=inner.count, offset=21"},
      {R"({"inner":{"tags":["a",2]}})", "unmarshal type error: expected=string, got=number, field=inner.tags, offset=23"},
      {R"({"inner":[]})", "unmarshal type error: expected=tav::reflect::(anonymous namespace)::Inner, got=array, field=inner, offset=10"},
      {R"({"labels":{"k":"v"}})", "unmarshal type error: expected=int64, got=string, field=Labels.k, offset=18"},
      {R"({"state":"a", "state":"b"})", "unmarshal type error: expected=int32, got=string, field=state, offset=25"},
      {R"({"state":2} )", ""},
      {R"({"STATE":"x"})", "unmarshal type error: expected=int32, got=string, field=state, offset=12"},
      {"  \"x\"", "unmarshal type error: expected=tav::reflect::(anonymous namespace)::Node, got=string, field=, offset=5"},
      {"7", "unmarshal type error: expected=tav::reflect::(anonymous namespace)::Node, got=number, field=, offset=1"},
  };
  for (const Case& c : cases) {
    Node n;
    Status status = ReadJson(c.json, n);
    if (c.want.empty()) {
      EXPECT_TRUE(status) << c.json;
    } else {
      ASSERT_FALSE(status) << c.json;
      EXPECT_EQ(status.error().text(), c.want) << c.json;
    }
  }
}

TEST(JsonReaderTest, MalformedAndMissingInput) {
  struct Case {
    // An owning string, because the depth case is built at run time; a view of that temporary
    // would dangle.
    std::string json;
    std::string want_prefix;
  };
  // The offset includes the offending byte: in {"id":x} the x is the seventh byte. In {"id":1,}
  // and the run of brackets a type mismatch comes first, yet the syntax error is what gets
  // reported.
  const Case cases[] = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"id":)", "unexpected EOF"},
      {R"({"id":"n1")", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {R"({"id":x})", "syntax error: offset=7, error=syntax error while parsing value - invalid literal"},
      {R"({"id":1,})", "syntax error: offset=9, error=syntax error while parsing object key"},
      {"{\"id\":\"\xff\"}", "syntax error: offset=8, error="},
      {std::string(kMaxJsonDepth + 1, '['), "syntax error: offset=10001, error=exceeded max depth"},
  };
  for (const Case& c : cases) {
    Node n;
    Status status = ReadJson(c.json, n);
    ASSERT_FALSE(status) << c.json.substr(0, 20);
    EXPECT_THAT(status.error().text(), StartsWith(c.want_prefix)) << c.json.substr(0, 20);
    // A prefix is enough for syntax errors, whose wording may go on, but the two EOF messages are
    // compared in full.
    if (c.want_prefix.ends_with("EOF")) {
      EXPECT_EQ(status.error().text(), c.want_prefix);
    }
  }
  // Nesting up to the limit is fine.
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJsonValue(ok));
}

TEST(JsonReaderTest, ErrorsOfCustomFormsAndBase64PassUnchanged) {
  Node n;
  Status status = ReadJson(R"({"addr":"bad"})", n);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Invalid IP address format");
  // The offset here is the decoder's own, counted from 0 within the Base64 text: '*' is at index
  // 2. No field path or JSON offset is added.
  status = ReadJson(R"({"hardwareAddr":"AB*="})", n);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "illegal base64 data at input byte 2");
}

// Roots need not be records. The targets start out filled with 9 to show that opening an array
// clears a vector and zero-fills a std::array before any element is read.
TEST(JsonReaderTest, ListsArraysAndRoots) {
  std::vector<int> list = {9, 9, 9};
  ASSERT_TRUE(ReadJson("[1,2]", list));
  EXPECT_EQ(list, (std::vector<int>{1, 2}));

  // A vector of bool has no addressable elements, so each one is read into the reader's scratch
  // bool and appended by ListDone.
  std::vector<bool> bits;
  ASSERT_TRUE(ReadJson("[true,false,true]", bits));
  EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));

  std::array<int, 3> fixed = {9, 9, 9};
  ASSERT_TRUE(ReadJson("[1,2]", fixed));  // missing elements are zeroed
  EXPECT_EQ(fixed, (std::array<int, 3>{1, 2, 0}));
  ASSERT_TRUE(ReadJson("[4,5,6,7]", fixed));  // extra ones are dropped
  EXPECT_EQ(fixed, (std::array<int, 3>{4, 5, 6}));

  // A null element still takes a place: the list appends an empty optional first, and null leaves
  // it empty.
  std::vector<std::optional<Inner>> records;
  ASSERT_TRUE(ReadJson(R"([null,{"count":2}])", records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].has_value());
  EXPECT_EQ(records[1]->Count, 2);

  Json any;
  ASSERT_TRUE(ReadJson(R"({"b":1,"a":[true]})", any));
  // Member order survives because Json is the ordered variant; a sorted object would print "a"
  // first.
  EXPECT_EQ(any.dump(), R"({"b":1,"a":[true]})");

  uint64_t big = 0;
  ASSERT_TRUE(ReadJson("18446744073709551615", big));
  EXPECT_EQ(big, UINT64_MAX);
  int64_t small = 0;
  ASSERT_TRUE(ReadJson("-9223372036854775808", small));
  EXPECT_EQ(small, INT64_MIN);
  // One more than the largest int64. It is a valid unsigned number, so the range check for the
  // target type is what refuses it, after its 19 digits.
  Status status = ReadJson("9223372036854775808", small);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "unmarshal type error: expected=int64, got=number 9223372036854775808, field=, offset=19");
}

// The values are picked to strain both sides: characters that need escaping, numbers at the ends
// of their ranges, a float with no exact binary form, and bytes whose Base64 text, "+/8A", uses
// both non-alphanumeric symbols.
TEST(JsonReaderTest, WhatTheWriterWritesReadsBack) {
  Node n;
  n.ID = "n<1>";
  n.Hostname = "h\u2028\t\"";
  n.State = -4;
  n.Active = 255;
  n.Ratio = 0.1f;
  n.HardwareAddr = Bytes{0xfb, 0xff, 0x00};
  n.Extra = std::make_unique<Inner>(Inner{.Count = 5, .Tags = {"x"}});
  n.Nested.Tags = {"", "é"};
  n.Labels = {{"k", INT64_MIN}};
  for (const JsonOptions options : {JsonOptions{}, JsonOptions{.indent = true, .escape_html = false}}) {
    Node back;
    const std::string json = ToJson(n, options);
    ASSERT_TRUE(ReadJson(json, back)) << json;
    EXPECT_EQ(back.ID, n.ID);
    EXPECT_EQ(back.Hostname, n.Hostname);
    EXPECT_EQ(back.State.load(), -4);
    EXPECT_EQ(back.Active, 255);
    EXPECT_EQ(back.Ratio, 0.1f);
    EXPECT_EQ(back.HardwareAddr, n.HardwareAddr);
    ASSERT_NE(back.Extra, nullptr);
    EXPECT_EQ(back.Extra->Tags, n.Extra->Tags);
    EXPECT_EQ(back.Nested.Tags, n.Nested.Tags);
    EXPECT_EQ(back.Labels, n.Labels);
  }
}

TEST(JsonReaderTest, SyntaxErrorsWinAndReplacedValuesDoNotCount) {
  struct Case {
    std::string_view json;
    std::string_view want;  // error text, or a prefix of it; empty: no error
  };
  // An error is withdrawn only when its own value is replaced. With "active" given as 300 and
  // later as 1, the mismatch at "state" becomes the first one left. Array elements do not replace
  // one another though they share a path, so [1,"a",2] reports the 1 at offset 19.
  const Case cases[] = {
      {R"({"state":"x" !})", "syntax error: offset=14, error="},
      {R"({"state":"x","id":"ok",)", "unexpected EOF"},
      {R"({"active":300,"state":"x"})",
       "unmarshal type error: expected=uint8, got=number 300, field=active, offset=13"},
      {R"({"active":300,"state":"x","active":1})",
       "unmarshal type error: expected=int32, got=string, field=state, offset=25"},
      {R"({"inner":{"count":"x"},"inner":{"count":2}})", ""},
      {R"({"labels":{"k":"v","k":1}})", ""},
      {R"({"inner":{"tags":[1,"a",2]}})",
       "unmarshal type error: expected=string, got=number, field=inner.tags, offset=19"},
  };
  for (const Case& c : cases) {
    Node n;
    Status status = ReadJson(c.json, n);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(status) << c.json << ": " << status.error().text();
    } else {
      ASSERT_FALSE(status) << c.json;
      EXPECT_THAT(status.error().text(), StartsWith(c.want)) << c.json;
    }
  }
  Node n;
  // The failed "k" is erased by MapDone and then inserted again by the second member, so the map
  // ends up with just the good value.
  ASSERT_TRUE(ReadJson(R"({"inner":{"count":"x"},"inner":{"count":2},"labels":{"k":"v","k":1}})", n));
  EXPECT_EQ(n.Nested.Count, 2);
  EXPECT_EQ(n.Labels, (std::map<std::string, int64_t>{{"k", 1}}));
}

// Values the record has no place for are checked and dropped as they are
// read: millions of them cost no more memory than one.
TEST(JsonReaderTest, DroppedValuesTakeNoMemory) {
  constexpr std::size_t kBody = 4 << 20;
  // Repeats item until the body reaches kBody. Items end in a comma where the syntax needs one, so
  // tail begins with the last element to keep the JSON well formed.
  auto repeat = [](std::string_view head, std::string_view item, std::string_view tail) {
    std::string body(head);
    // Leaves room for the tail and for the last item running past kBody.
    body.reserve(kBody + 64);
    while (body.size() < kBody) body += item;
    body += tail;
    return body;
  };
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"array of empty objects for a record", repeat("[", "{},", "{}]"), false},
      {"nested arrays under an unknown key", repeat(R"({"id":"n1","unknown":[)", "[],", "[]]}"), true},
      {"blanks around a record", repeat("", " \n", R"({"id":"n1"})"), true},
      {"strings for a scalar", repeat(R"({"state":[)", R"("abcdefgh",)", R"("x"],"id":"n1"})"), false},
  };
  for (const Case& c : cases) {
    Node n;
    // Reset for each case, because blocks allocated during a read but freed after counting stops,
    // such as an error text, are not subtracted.
    heap_in_use = 0;
    heap_peak = 0;
    counting = true;
    const Status status = ReadJson(c.body, n);
    // Switched off before the checks, so allocations made by the test framework stay out of the
    // figures.
    counting = false;
    EXPECT_EQ(status.has_value(), c.ok) << c.name;
    // The limit is 64 KiB for about 4 MiB of text. The first body holds some 1.4 million empty
    // objects, so keeping even one byte for each would exceed it.
    EXPECT_LT(heap_peak.load(), 64 << 10) << c.name;
  }
}

TEST(Base64Test, DecodesPaddedTextAndNamesTheFirstBadByte) {
  struct Case {
    std::string_view text;
    Bytes want;
    std::string_view want_error;
  };
  // Error positions count from 0. "AQ" fails at 2, the end of the text, because its padding is
  // missing; "A===" fails at 1 because a single character holds 6 bits, too few for a byte;
  // "AQ==AQ==" fails at 4, where text follows the padding.
  const Case cases[] = {
      {"", {}, ""},
      {"AQ==", {0x01}, ""},
      {"AQI=", {0x01, 0x02}, ""},
      {"+/8=", {0xfb, 0xff}, ""},
      {"ABEi\r\nM0RV\n", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, ""},  // line breaks skipped
      {"AQ", {}, "illegal base64 data at input byte 2"},
      {"A===", {}, "illegal base64 data at input byte 1"},
      {"AQ=x", {}, "illegal base64 data at input byte 3"},
      {"AQ==AQ==", {}, "illegal base64 data at input byte 4"},
      {"AB-_", {}, "illegal base64 data at input byte 2"},  // the URL alphabet is not ours
  };
  for (const Case& c : cases) {
    Result<Bytes> got = DecodeBase64(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.want_error) << c.text;
    }
  }
}

}  // namespace
}  // namespace tav::reflect
