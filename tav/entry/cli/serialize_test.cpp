/*
 * Checks the exact text that serialize() and toString() produce, from single values through JSON
 * lists and bordered tables to maps and table cells. The records, enum and text-form types
 * declared here feed those templates, so their field order, tags and String() methods are part of
 * the expected output. Most results travel as Case entries through ExpectCases and Render, while
 * tables are compared directly as whole strings. Time texts depend on the process-wide zone, which
 * the fixture sets to UTC; a test that needs another zone must switch it before the value is
 * rendered.
 */
#include "tav/entry/cli/serialize.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "tav/entry/cli/width.h"
#include "zelt/types.h"

namespace tav::entry::cli {
namespace {

using namespace std::chrono_literals;

// The smallest record that forms a table: one field, hence one column. As a list item it gives a
// table, on its own it gives JSON.
struct Namespace {
  std::string Name{};
};
BOOST_DESCRIBE_STRUCT(Namespace, (), (Name))

// A relay listing entry: its endpoints may be absent.
struct RelayPeer {
  std::string ID{};
  std::string Name{};
  std::string Url{};
  // An absent list is expected as "[]" in a cell, because AppendText treats an empty optional of a
  // list differently from other empty references, which read "<nil>".
  std::optional<std::vector<std::string>> Endpoints{};
};
BOOST_DESCRIBE_STRUCT(RelayPeer, (), (ID, Name, Url, Endpoints))

struct Peer {
  std::string Secret{};
  std::string ExternalAddr{};
  std::string Address{};
  // Table cells give floats two decimals, so 2.5 appears as 2.50 in the LOAD column although
  // serialize(2.5) yields 2.5.
  double Load = 0;
};
// The tags below cover only two fields. ExternalAddr and Load have none and fall back to their
// upper-cased names.
BOOST_DESCRIBE_STRUCT(Peer, (), (Secret, ExternalAddr, Address, Load))
TAV_FIELD_TAGS(Peer, {.field = "Secret", .title = "-"}, {.field = "Address", .title = "Addr"})

// A value with its own text form.
struct Prefix {
  // AppendText looks for String() before it considers the kind, so this type gets a cell text
  // without being described as a record.
  std::string String() const { return "10.8.0.0/24"; }
};

// KindOf looks through an enum to its underlying type, here unsigned, so kRed must print as the
// number 2 and not as a name or a character.
enum class Color : uint8_t { kRed = 2 };

// 2026-12-14 09:05:03 UTC.
const Time kPing = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 9h + 5min + 3s;

// Times render in local time: pin the zone so the texts are known.
class SerializeTest : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC"); }
  // A test may end in another zone; resetting here keeps that from reaching code that runs later
  // in the same process. The zone left behind is UTC, not the one the process started with.
  void TearDown() override { UseZone("UTC"); }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed TZ value before the next local-time conversion.
    tzset();
  }
};

// The streamed error text is evaluated only when the expectation fails, so error() is not called
// on a result that holds a value. A failed result then becomes "<error>", which lets the caller's
// comparison go on and report as well.
std::string Render(const Result<std::string>& result) {
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return result.value_or("<error>");
}

struct Case {
  const char* name;
  // Holds a finished result: the rendering happens while the table of cases is built, before
  // ExpectCases runs. Plain strings from toString() convert to it too, so both functions share the
  // same table form.
  Result<std::string> got;
  std::string want;
};

void ExpectCases(const std::vector<Case>& cases) {
  // Expectations do not stop the loop, so one run reports every mismatching case, each labelled
  // with its name.
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.got), c.want) << c.name;
  }
}

TEST_F(SerializeTest, TopLevelValues) {
  // WithFollowed loads the atomic and passes on a plain int32_t, so it takes the integer path and
  // prints 3.
  std::atomic<int32_t> state{3};
  // A literal is a char array, yet it counts as text because KindOf tests for string conversion
  // before ranges. The expected bytes need an explicit length, since they contain a zero byte. For
  // the nested optional, serialize() removes one layer and the JSON writer renders the remaining
  // optional as 5.
  ExpectCases({
      {"text unchanged", serialize(std::string("a <b> & c")), "a <b> & c"},
      {"string literal", serialize("hello"), "hello"},
      {"negative integer", serialize(-5), "-5"},
      {"uint8 in decimal", serialize(uint8_t{200}), "200"},
      {"int64 minimum", serialize(INT64_MIN), "-9223372036854775808"},
      {"enum as its number", serialize(Color::kRed), "2"},
      {"atomic as its value", serialize(state), "3"},
      {"bytes raw", serialize(std::vector<uint8_t>{'h', 'i', 0x00, 0xff}),
       std::string("hi\0\xff", 4)},
      {"optional followed", serialize(std::optional<int>(7)), "7"},
      {"shared_ptr followed", serialize(std::make_shared<std::string>("OK")), "OK"},
      {"followed once only",
       serialize(std::optional<std::optional<int>>(std::optional<int>(5))), "5"},
      {"null reference", serialize(std::optional<int>()), "null"},
      {"nullptr", serialize(nullptr), "null"},
      {"bool as JSON", serialize(true), "true"},
      {"record as JSON", serialize(Namespace{.Name = "a<b"}), "{\n\t\"Name\": \"a\\u003cb\"\n}"},
  });
}

TEST_F(SerializeTest, TopLevelFloatsAreShortestWithoutExponent) {
  // Floats on their own are widened to double first, so 0.1f shows the digits of its widened
  // value. Large and small magnitudes are written out in full, unlike in maps, where 1e21f reads
  // 1e+21.
  ExpectCases({
      {"2.5", serialize(2.5), "2.5"},
      {"0.5", serialize(0.5), "0.5"},
      {"whole", serialize(3.0), "3"},
      {"1e21", serialize(1e21), "1000000000000000000000"},
      {"1e-7", serialize(1e-7), "0.0000001"},
      {"negative", serialize(-0.25), "-0.25"},
      {"float widened", serialize(0.1f), "0.10000000149011612"},
  });
}

TEST_F(SerializeTest, TimeOnItsOwnIsQuotedRfc3339) {
  // A default Time is the clock's epoch, yet it must read as year 1, the text for a time that
  // never happened. The 1ns case relies on system_clock counting nanoseconds: with a coarser clock
  // the sum would have another type than Time and miss the time branch.
  ExpectCases({
      {"whole second", serialize(kPing), "\"2026-12-14T09:05:03Z\""},
      {"fraction trimmed", serialize(kPing + 250ms), "\"2026-12-14T09:05:03.25Z\""},
      {"nanoseconds", serialize(kPing + 1ns), "\"2026-12-14T09:05:03.000000001Z\""},
      {"never", serialize(Time{}), "\"0001-01-01T00:00:00Z\""},
  });
  // POSIX zone strings count hours west of Greenwich, so "JST-9" lies nine hours ahead of UTC and
  // 09:05:03 becomes 18:05:03.
  UseZone("JST-9");
  EXPECT_EQ(Render(serialize(kPing)), "\"2026-12-14T18:05:03+09:00\"");
  // The angle brackets allow a sign and digits in the zone name. The offset 3:30 lies west, so
  // 09:05:03 becomes 05:35:03, covering a negative offset with minutes.
  UseZone("<-0330>3:30");
  EXPECT_EQ(Render(serialize(kPing)), "\"2026-12-14T05:35:03-03:30\"");
}

TEST_F(SerializeTest, ListsWithoutTablesAreIndentedJson) {
  // A variant is not a record for KindOf, even when it holds one, so this list has no common
  // columns and goes to JSON.
  std::vector<std::variant<Namespace, std::string>> mixed{Namespace{.Name = "lab"},
                                                          std::string("x")};
  // The item type would allow a table, but AllOf finds the null pointer at run time and the whole
  // list falls back to JSON.
  std::vector<std::shared_ptr<Namespace>> with_null{std::make_shared<Namespace>(), nullptr};
  // Empty lists return "[]" before the item type matters, so no header is printed for them.
  // Booleans are not a normal kind, which keeps rows of them out of the table form. Text inside a
  // list is HTML-escaped, while text on its own is left unchanged.
  ExpectCases({
      {"completions", serialize(std::vector<std::string>{"node info", "node inactive"}),
       "[\n\t\"node info\",\n\t\"node inactive\"\n]"},
      {"integers", serialize(std::vector<int>{1, 2}), "[\n\t1,\n\t2\n]"},
      {"html escaped", serialize(std::array<std::string, 1>{"<&>"}),
       "[\n\t\"\\u003c\\u0026\\u003e\"\n]"},
      {"empty list", serialize(std::vector<int>{}), "[]"},
      {"empty list of records", serialize(std::vector<zelt::NodeValue>{}), "[]"},
      {"empty list of rows", serialize(std::vector<std::vector<int>>{}), "[]"},
      {"booleans", serialize(std::vector<bool>{true, false}), "[\n\ttrue,\n\tfalse\n]"},
      {"maps", serialize(std::vector<std::map<std::string, int>>{{{"a", 1}}}),
       "[\n\t{\n\t\t\"a\": 1\n\t}\n]"},
      {"scalars with a null", serialize(std::vector<std::optional<int>>{1, std::nullopt}),
       "[\n\t1,\n\tnull\n]"},
      {"records mixed with text", serialize(mixed),
       "[\n\t{\n\t\t\"Name\": \"lab\"\n\t},\n\t\"x\"\n]"},
      {"records with a null", serialize(with_null), "[\n\t{\n\t\t\"Name\": \"\"\n\t},\n\tnull\n]"},
      {"rows of booleans", serialize(std::vector<std::vector<bool>>{{true}}),
       "[\n\t[\n\t\ttrue\n\t]\n]"},
      {"rows of lists", serialize(std::vector<std::vector<std::vector<int>>>{{{1}}}),
       "[\n\t[\n\t\t[\n\t\t\t1\n\t\t]\n\t]\n]"},
      {"rows with a null row",
       serialize(std::vector<std::optional<std::vector<int>>>{std::vector<int>{1}, std::nullopt}),
       "[\n\t[\n\t\t1\n\t],\n\tnull\n]"},
  });
}

TEST_F(SerializeTest, NamespaceTable) {
  EXPECT_EQ(Render(serialize(std::vector<Namespace>{{"default"}, {"lab"}})),
            "+---------+\n"
            "| NAME    |\n"
            "+---------+\n"
            "| default |\n"
            "| lab     |\n"
            "+---------+\n");
}

TEST_F(SerializeTest, RouteListTable) {
  // Columns follow the declaration order of zelt::NodeValue, so adding, moving or retagging a
  // field there changes this expected table.
  const std::vector<zelt::NodeValue> routes{
      {.ID = "a1", .IP = "10.0.0.2", .Address = "198.51.100.7:700", .State = 1},
      {.ID = "b22", .IP = "10.0.0.3", .Address = "192.168.1.20:701", .State = 1},
  };
  EXPECT_EQ(Render(serialize(routes)),
            "+-----+----------+------------------+-------+--------------+\n"
            "| ID  | IP       | ADDRESS          | STATE | HARDWAREADDR |\n"
            "+-----+----------+------------------+-------+--------------+\n"
            "| a1  | 10.0.0.2 | 198.51.100.7:700 | 1     |              |\n"
            "| b22 | 10.0.0.3 | 192.168.1.20:701 | 1     |              |\n"
            "+-----+----------+------------------+-------+--------------+\n");
}

TEST_F(SerializeTest, NodeListTableShowsEveryColumn) {
  std::vector<zelt::Node> nodes(2);
  nodes[0].ID = "a1";
  nodes[0].Namespace = "default";
  nodes[0].Network = "10.8.0.2/24";
  nodes[0].Hostname = "alpha";
  nodes[0].InternalAddr = "192.168.1.20:700";
  nodes[0].ExternalAddr = "198.51.100.7:700";
  nodes[0].State = zelt::kNodeAvailable;
  // The fraction is cut, not rounded: 09:05:03.999 must still show as 09:05:03.
  nodes[0].Ping = kPing + 999ms;  // shown to the second
  // Expected as colon-separated hex, which AppendFieldCell chooses by the field's tag. The second
  // node leaves it unset and gets a blank cell rather than the "[]" of an ordinary empty list.
  nodes[0].HardwareAddr = std::vector<uint8_t>{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  nodes[0].Active = 1;
  nodes[1].ID = "b22";  // never pinged, no hardware address
  nodes[1].Namespace = "default";
  nodes[1].Network = "10.8.0.3/24";
  nodes[1].Hostname = "beta";
  EXPECT_EQ(
      Render(serialize(nodes)),
      "+-----+-----------+-------------+----------+------------------+------------------+-------+---------------------+-------------------+--------+\n"
      "| ID  | NAMESPACE | NETWORK     | HOSTNAME | INTERNALADDR     | EXTERNALADDR     | STATE | PING                | HARDWAREADDR      | ACTIVE |\n"
      "+-----+-----------+-------------+----------+------------------+------------------+-------+---------------------+-------------------+--------+\n"
      "| a1  | default   | 10.8.0.2/24 | alpha    | 192.168.1.20:700 | 198.51.100.7:700 | 1     | 2026-12-14 09:05:03 | 02:42:ac:11:00:02 | 1      |\n"
      "| b22 | default   | 10.8.0.3/24 | beta     |                  |                  | 0     | 0001-01-01 00:00:00 |                   | 0      |\n"
      "+-----+-----------+-------------+----------+------------------+------------------+-------+---------------------+-------------------+--------+\n");
}

TEST_F(SerializeTest, RelayTableShowsEndpointsInBrackets) {
  // AppendList separates elements with one space and neither quotes nor escapes them, so the
  // brackets of "[::1]:7001" stand inside those of the list.
  const std::vector<RelayPeer> relays{
      {"r1", "east", "http://relay1:8080", std::vector<std::string>{"1.2.3.4:7000", "[::1]:7001"}},
      {"r2", "", "http://relay2:8080", std::nullopt},
  };
  EXPECT_EQ(Render(serialize(relays)),
            "+----+------+--------------------+---------------------------+\n"
            "| ID | NAME | URL                | ENDPOINTS                 |\n"
            "+----+------+--------------------+---------------------------+\n"
            "| r1 | east | http://relay1:8080 | [1.2.3.4:7000 [::1]:7001] |\n"
            "| r2 |      | http://relay2:8080 | []                        |\n"
            "+----+------+--------------------+---------------------------+\n");
}

TEST_F(SerializeTest, TitlesFromTags) {
  // Secret is tagged "-", Address is titled Addr, ExternalAddr has no title.
  const std::vector<Peer> peers{{"s1", "198.51.100.7:700", "10.0.0.2", 2.5},
                                {"s2", "", "10.0.0.3", 0}};
  // A tag title is used as written, so "Addr" keeps its case beside the upper-cased names, and
  // neither the title nor the values of Secret may appear.
  EXPECT_EQ(Render(serialize(peers)),
            "+------------------+----------+------+\n"
            "| EXTERNALADDR     | Addr     | LOAD |\n"
            "+------------------+----------+------+\n"
            "| 198.51.100.7:700 | 10.0.0.2 | 2.50 |\n"
            "|                  | 10.0.0.3 | 0.00 |\n"
            "+------------------+----------+------+\n");
}

TEST_F(SerializeTest, TablesOfReferencesFollowThem) {
  // Filled by push_back because a unique_ptr cannot be copied out of an initializer list. The
  // columns come from the type pointed to.
  std::vector<std::unique_ptr<Namespace>> items;
  items.push_back(std::make_unique<Namespace>(Namespace{"lab"}));
  EXPECT_EQ(Render(serialize(items)),
            "+------+\n"
            "| NAME |\n"
            "+------+\n"
            "| lab  |\n"
            "+------+\n");
}

TEST_F(SerializeTest, WideCharactersTakeTwoColumns) {
  // Chosen before rendering because column widths are measured then; TearDown resets only the
  // zone, not this. The two ideographs fill four columns, as "NAME" does, so the border has six
  // dashes, although their UTF-8 text is six bytes long.
  SetAmbiguousWide(false);
  EXPECT_EQ(Render(serialize(std::vector<Namespace>{{"数据"}, {"lab"}})),
            "+------+\n"
            "| NAME |\n"
            "+------+\n"
            "| 数据 |\n"
            "| lab  |\n"
            "+------+\n");
}

TEST_F(SerializeTest, RowsMode) {
  // The longest row sets the number of columns: "d" in the last row gives the header a third,
  // empty cell of width 1.
  const std::vector<std::vector<std::string>> ragged{{"key", "value"}, {"a"}, {"b", "c", "d"}};
  EXPECT_EQ(Render(serialize(ragged)),
            "+-----+-------+---+\n"
            "| key | value |   |\n"
            "+-----+-------+---+\n"
            "| a   |       |   |\n"
            "| b   | c     | d |\n"
            "+-----+-------+---+\n");
  // Only a missing row forces JSON; a missing cell stays in the table as "<nil>". The first row
  // becomes the header even though it holds numbers. The double nearest to 2.345 lies slightly
  // above it, hence 2.35.
  const std::vector<std::vector<std::optional<double>>> numbers{{1.0, std::nullopt}, {2.345}};
  EXPECT_EQ(Render(serialize(numbers)),
            "+------+-------+\n"
            "| 1.00 | <nil> |\n"
            "+------+-------+\n"
            "| 2.35 |       |\n"
            "+------+-------+\n");
  // With a header and no body rows, the border under the header and the closing border follow each
  // other directly.
  const std::vector<std::vector<int>> header_only{{1, 22}};
  EXPECT_EQ(Render(serialize(header_only)),
            "+---+----+\n"
            "| 1 | 22 |\n"
            "+---+----+\n"
            "+---+----+\n");
}

TEST_F(SerializeTest, Maps) {
  // With keys "a" and "bb" the pad width is 2 + 4 = 6, and one more space precedes the value, so
  // "a" is followed by six spaces. For "数据" the width is 4 columns + 4 = 8, but padding counts its
  // two characters, giving 6 + 1 spaces. Integer keys sort as text, so "10" comes before "9". One
  // null value sends the whole map to JSON.
  ExpectCases({
      {"keys padded to widest plus four",
       serialize(std::map<std::string, int>{{"a", 1}, {"bb", 2}}),
       "a      1\n"
       "bb     2\n"},
      {"floats in default form", serialize(std::map<std::string, float>{{"f", 0.1f}, {"g", 1e21f}}),
       "f     0.1\n"
       "g     1e+21\n"},
      {"wide key: width in columns, padding in characters",
       serialize(std::map<std::string, int>{{"a", 1}, {"数据", 2}}),
       "a        1\n"
       "数据       2\n"},
      {"empty map", serialize(std::map<std::string, int>{}), ""},
      {"record values as JSON", serialize(std::map<std::string, Namespace>{{"x", {"lab"}}}),
       "{\n\t\"x\": {\n\t\t\"Name\": \"lab\"\n\t}\n}"},
      {"integer keys as text, sorted",
       serialize(std::map<int, std::vector<int>>{{9, {1}}, {10, {}}}),
       "{\n\t\"10\": [],\n\t\"9\": [\n\t\t1\n\t]\n}"},
      {"a null value",
       serialize(std::map<std::string, std::optional<int>>{{"a", 1}, {"b", std::nullopt}}),
       "{\n\t\"a\": 1,\n\t\"b\": null\n}"},
      {"present references", serialize(std::map<std::string, std::optional<int>>{{"a", 1}}),
       "a     1\n"},
  });
}

TEST_F(SerializeTest, UnorderedMapInEitherOrder) {
  const std::string got =
      Render(serialize(std::unordered_map<std::string, int>{{"a", 1}, {"bb", 2}}));
  // Lines keep the map's iteration order, which is unspecified here; the padding is the same
  // either way.
  EXPECT_TRUE(got == "a      1\nbb     2\n" || got == "bb     2\na      1\n") << got;
}

// Keys that differ but read the same: one entry, the last iterated winning.
struct Size {
  int n = 0;
  // Gives 1 and 2 the same text while operator< still keeps them apart as map keys.
  std::string String() const { return n < 10 ? "small" : "big"; }
  bool operator<(const Size& other) const { return n < other.n; }
};

TEST_F(SerializeTest, MapKeysWithTheSameTextMakeOneEntry) {
  // NaN is unequal to itself, so the map keeps both entries, and MapLines merges them because both
  // read "nan". Their iteration order is unspecified, so either value may survive.
  const std::string lines =
      Render(serialize(std::unordered_map<double, int>{{NAN, 1}, {NAN, 2}}));
  EXPECT_TRUE(lines == "nan     1\n" || lines == "nan     2\n") << lines;
  // The map iterates 1, 2, 30, and the stable sort keeps 1 before 2 among the "small" texts, so
  // the value of key 2 wins.
  EXPECT_EQ(Render(serialize(std::map<Size, std::vector<int>>{{{1}, {1}}, {{2}, {2}}, {{30}, {}}})),
            "{\n\t\"big\": [],\n\t\"small\": [\n\t\t2\n\t]\n}");
}

TEST_F(SerializeTest, CellTexts) {
  const Time ping = kPing;
  const std::optional<Time> later = kPing + 1h;
  // Two decimals apply only to a float that is the cell itself; inside a list it takes the general
  // form, so 1e21 reads 1e+21. An empty shared_ptr gives "<nil>", an absent optional list "[]". A
  // record cell is compact JSON without HTML escaping, so "<" stays as it is.
  ExpectCases({
      {"time", toString(ping), "2026-12-14 09:05:03"},
      {"time reference", toString(later), "2026-12-14 10:05:03"},
      {"never", toString(Time{}), "0001-01-01 00:00:00"},
      {"float", toString(3.14159), "3.14"},
      {"float32", toString(2.5f), "2.50"},
      {"integer", toString(-42), "-42"},
      {"text", toString(std::string("数据")), "数据"},
      {"bool", toString(false), "false"},
      {"null", toString(std::shared_ptr<int>()), "<nil>"},
      {"list", toString(std::vector<std::string>{"x", "y"}), "[x y]"},
      {"empty list", toString(std::vector<int>{}), "[]"},
      {"absent optional list", toString(std::optional<std::vector<int>>()), "[]"},
      {"list of floats", toString(std::vector<double>{0.5, 1e21}), "[0.5 1e+21]"},
      {"own text form", toString(Prefix{}), "10.8.0.0/24"},
      {"record", toString(Namespace{"a<b"}), "{\"Name\":\"a<b\"}"},
  });
  // Switched only after the table above, whose texts were already rendered in UTC.
  UseZone("JST-9");
  EXPECT_EQ(toString(ping), "2026-12-14 18:05:03");
}

}  // namespace
}  // namespace tav::entry::cli
