/*
 * Runs the binder and its parsing helpers on hand-built requests and compares the filled records
 * and the error texts. Three described structs serve as targets: one shaped for JSON, form and
 * query binding, one covering the field types that query binding handles, and one for XML. Two
 * small builders make the requests and declare a length that matches the body, which decides
 * whether Bind reads the query or the body. Table-driven tests build a fresh record for each row
 * that binds, so no row sees the values of another. Later tests call bindData, ParseQuery,
 * ParseForm and the number parsers directly, where a failure is easier to place than through Bind.
 */
#include "tav/entry/http/bind.h"

#include <cmath>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tav/reflect/json_writer.h"

namespace tav::entry::http {
namespace {

using ::testing::StartsWith;

// Shaped like the coordination server's node record.
struct Node {
  std::string ID;
  std::string Namespace;
  std::string Network;
  std::string Hostname;
  std::string InternalAddr;
  std::string ExternalAddr;
  // An atomic cannot be copied, which makes Node uncopyable too, so tests fill it in place. The
  // binder loads a plain int32_t, converts into that and stores it back when the conversion
  // succeeds.
  std::atomic<int32_t> State{0};
  std::chrono::system_clock::time_point Ping;  // a class the binder cannot set
  // In a form or query this is a list that may be absent: each repeated value is parsed as one
  // number from 0 to 255. JSON skips it through the "-" tag.
  std::optional<reflect::Bytes> HardwareAddr;
  uint8_t Active = 0;
};
// The tags below name JSON keys and nothing else. Forms and queries therefore fall back to the
// declared names, so "internaladdr" reaches InternalAddr there while JSON needs "internal_addr".
BOOST_DESCRIBE_STRUCT(Node, (),
                      (ID, Namespace, Network, Hostname, InternalAddr, ExternalAddr, State, Ping,
                       HardwareAddr, Active))
TAV_FIELD_TAGS(Node,
               {.field = "ID", .json = "id"},
               {.field = "Namespace", .json = "namespace"},
               {.field = "Network", .json = "network", .omitempty = true},
               {.field = "Hostname", .json = "hostname"},
               {.field = "InternalAddr", .json = "internal_addr", .omitempty = true},
               {.field = "ExternalAddr", .json = "external_addr", .omitempty = true},
               {.field = "State", .json = "state"},
               {.field = "Ping", .json = "-"},
               {.field = "HardwareAddr", .json = "-"},
               {.field = "Active", .json = "active"})

// Reads "<word>" and refuses "bad".
struct Token {
  std::string word;
  // Counts the calls made on this very object. The binder moves a fresh Token over the field, so a
  // bound token shows 1 whatever the field held before.
  int calls = 0;
  // The parameter and the exact Status return type satisfy the BindUnmarshaler concept. Changing
  // either would turn Token into an ordinary class that the binder leaves unset.
  Status UnmarshalParam(std::string_view text) {
    ++calls;
    // Written before the refusal below, so a test can see that a refused value was still stored in
    // the field.
    word = "<" + std::string(text) + ">";
    if (text == "bad") return Fail("bad token");
    return {};
  }
};

// Enums bind through their underlying type, here int8_t. Any number from -128 to 127 is accepted,
// including ones without an enumerator.
enum class Level : int8_t { kLow = 0 };

// Used untagged, tagged, as an XML child and as an optional XML child, to show how the same record
// type behaves in each position.
struct Inner {
  std::string Label;
  int Depth = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Label, Depth))

struct Params {
  // The order of the fields matters: bindData visits them in turn and stops at the first failure,
  // and one test depends on ID, Count and Small following each other.
  std::string ID;
  int32_t Count = 0;
  uint8_t Small = 0;
  uint64_t Big = 0;
  int8_t Tiny = 0;
  double Ratio = 0;
  float Ratio32 = 0;
  bool Flag = false;
  Level Lvl = Level::kLow;
  std::vector<std::string> Tags;
  std::vector<int16_t> Numbers;
  // vector<bool> has no real bool elements to refer to. It binds because each value is converted
  // into a local element first and then appended.
  std::vector<bool> Bits;
  std::optional<int> Maybe;
  // A unique_ptr takes the last branch of EnsurePointee, which allocates the pointee with new
  // before the text is converted.
  std::unique_ptr<std::string> Note;
  std::string Renamed;
  Inner Nested;  // untagged: its fields come from the same values
  // Its tag makes the binder look up one value named "tagged" instead of descending into the
  // record. No text converts to a whole record, so finding such a value is an error.
  Inner Tagged;
  // A map is neither a list nor a record to the binder, so a value under its name ends in "unknown
  // type". Without such a value the field is skipped.
  std::map<std::string, int> Dict;
  // Any other class without a tag would be treated as an inner record. Reading itself exempts
  // Token from that, so it is looked up by its own name.
  Token Tok;
  std::optional<Token> MaybeTok;
  std::vector<Token> Toks;
  const std::string Fixed = "fixed";  // cannot be set
};
// Renamed answers to a different name in forms than in queries. A non-empty tag replaces the
// declared name completely; the declared name is used just where the tag is empty.
BOOST_DESCRIBE_STRUCT(Params, (),
                      (ID, Count, Small, Big, Tiny, Ratio, Ratio32, Flag, Lvl, Tags, Numbers, Bits,
                       Maybe, Note, Renamed, Nested, Tagged, Dict, Tok, MaybeTok, Toks, Fixed))
TAV_FIELD_TAGS(Params,
               {.field = "Renamed", .form = "f_name", .query = "q_name"},
               {.field = "Tagged", .form = "tagged", .query = "tagged"},
               {.field = "Tok", .json = "-"}, {.field = "MaybeTok", .json = "-"},
               {.field = "Toks", .json = "-"})

BindRequest Get(std::string_view query) {
  // The declared length of zero is what sends a GET to its query string.
  return {.method = "GET", .content_type = "", .query = query, .body = "", .content_length = 0};
}

// The request holds views, so the body and query passed in must outlive its use. An empty body is
// declared as length zero; tests that need an undeclared length have to reset content_length
// themselves.
BindRequest Post(std::string_view type, std::string_view body, std::string_view query = "") {
  return {.method = "POST", .content_type = type, .query = query, .body = body,
          .content_length = body.size()};
}

TEST(BindTest, ChoosesTheSourceByMethodLengthAndContentType) {
  struct Case {
    std::string_view name;
    BindRequest request;
    std::string_view want_id;     // when binding succeeds
    std::string_view want_error;  // when it fails
  };
  const std::string_view json = R"({"id":"from-body"})";
  // The rows also fix the order of the checks. A "get" without a Content-Type reports an empty
  // body, not an unsupported formatter, so emptiness is judged before the type. With an undeclared
  // length that check cannot apply, and the JSON reader itself finds nothing and reports "EOF".
  const Case cases[] = {
      {"json with parameters", Post("application/json; charset=utf-8", json), "from-body", ""},
      {"content type compared case-sensitively", Post("Application/JSON", json), "", "unsupported formatter"},
      {"json-like types are not json", Post("application/problem+json", json), "", "unsupported formatter"},
      {"no content type", Post("", json), "", "unsupported formatter"},
      {"post without body", Post("application/json", ""), "", "request body can't be empty"},
      {"put without body", {.method = "PUT", .content_type = "application/json", .query = "id=q", .body = "", .content_length = 0}, "", "request body can't be empty"},
      {"get without body", Get("id=from-query"), "from-query", ""},
      {"delete without body", {.method = "DELETE", .content_type = "", .query = "ID=del", .body = "", .content_length = 0}, "del", ""},
      {"method names are exact", {.method = "get", .content_type = "", .query = "id=q", .body = "", .content_length = 0}, "", "request body can't be empty"},
      {"get with a body reads the body", {.method = "GET", .content_type = "application/json", .query = "id=from-query", .body = json, .content_length = json.size()}, "from-body", ""},
      {"undeclared length reads the body", {.method = "POST", .content_type = "application/json", .query = "", .body = json, .content_length = std::nullopt}, "from-body", ""},
      {"undeclared length, nothing sent", {.method = "POST", .content_type = "application/json", .query = "", .body = "", .content_length = std::nullopt}, "", "EOF"},
      {"xml", Post("application/xml", "<Node><ID>x1</ID></Node>"), "x1", ""},
      {"text/xml", Post("text/xml; charset=utf-8", "<n><id>x2</id></n>"), "x2", ""},
      {"url-encoded form", Post("application/x-www-form-urlencoded", "id=f1"), "f1", ""},
      {"multipart form", Post("multipart/form-data; boundary=XX", "--XX\r\nContent-Disposition: form-data; name=\"ID\"\r\n\r\nm1\r\n--XX--\r\n"), "m1", ""},
  };
  for (const Case& c : cases) {
    Node node;
    Status status = defaultBinder.Bind(&node, c.request);
    if (c.want_error.empty()) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().text();
      EXPECT_EQ(node.ID, c.want_id) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().text(), c.want_error) << c.name;
    }
  }
}

TEST(BindTest, JsonBodyErrors) {
  struct Case {
    std::string_view body;
    std::string_view want;
  };
  // Offsets count the bytes read up to and including the offending token. In the first body the
  // text "up" ends at byte 23, in the second the number 300 ends at byte 13, and in the last the
  // stray '!' is byte 11.
  const Case cases[] = {
      {R"({"id":"n1","state":"up"})", "unmarshal type error: expected=int32, got=string, field=state, offset=23"},
      {R"({"active":300})", "unmarshal type error: expected=uint8, got=number 300, field=active, offset=13"},
      {R"({"id":"n1")", "unexpected EOF"},
      {R"({"id":"n1"!})", "syntax error: offset=11, error="},
  };
  for (const Case& c : cases) {
    Node node;
    Status status = defaultBinder.Bind(&node, Post("application/json", c.body));
    ASSERT_FALSE(status) << c.body;
    // A prefix is enough because the syntax error carries further detail after "error=" that this
    // test does not fix.
    EXPECT_THAT(status.error().text(), StartsWith(c.want)) << c.body;
  }
}

TEST(BindTest, NodeFromJsonFormAndQuery) {
  Node a;
  // The "Ping" key holds text that is no time, yet binding succeeds because the field's "-" tag
  // keeps it out of JSON.
  ASSERT_TRUE(defaultBinder.Bind(&a, Post("application/json", R"({"id":"n1","namespace":"office",
      "hostname":"box","internal_addr":"192.168.1.9","state":1,"active":1,"Ping":"x"})")));
  EXPECT_EQ(a.ID, "n1");
  EXPECT_EQ(a.Namespace, "office");
  EXPECT_EQ(a.InternalAddr, "192.168.1.9");
  EXPECT_EQ(a.State.load(), 1);
  EXPECT_EQ(a.Active, 1);

  // Forms and queries use the declared names, in any case.
  Node b;
  ASSERT_TRUE(defaultBinder.Bind(
      &b, Post("application/x-www-form-urlencoded",
               "id=n2&internaladdr=10.0.0.2&STATE=1&HardwareAddr=1&HardwareAddr=255")));
  EXPECT_EQ(b.ID, "n2");
  EXPECT_EQ(b.InternalAddr, "10.0.0.2");
  EXPECT_EQ(b.State.load(), 1);
  // Two values make two bytes. The texts are parsed as numbers, not copied as characters.
  EXPECT_EQ(b.HardwareAddr, (reflect::Bytes{1, 255}));

  Node c;
  // Ping is a class without described fields, so bindData returns success for it before any lookup
  // and "now" is never parsed.
  EXPECT_TRUE(defaultBinder.Bind(&c, Get("ping=now&id=n3")));  // an untagged time is left alone
  EXPECT_EQ(c.ID, "n3");
  Status status = defaultBinder.Bind(&c, Get("HardwareAddr=256"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), R"(ParseUint: parsing "256": value out of range)");
  // The optional was given an empty list while the binder tried the conversion. BindValues takes
  // it away again because it was absent at the start.
  EXPECT_FALSE(c.HardwareAddr.has_value());
}

TEST(BindTest, QueryValuesIntoFields) {
  struct Case {
    std::string_view query;
    std::string_view want_error;  // empty: binding succeeds
    // Rows that expect an error pass nullptr here, since they compare the error text instead of
    // the fields.
    std::function<void(const Params&)> check;
  };
  // Values are percent-decoded before conversion, and a bare '+' decodes to a space. The row for
  // an unsigned number with a sign therefore writes "%2B1", which reaches ParseUint as "+1" and is
  // refused.
  const Case cases[] = {
      {"id=a&ID=b", "", [](const Params& p) { EXPECT_EQ(p.ID, "b"); }},  // exact match first
      {"iD=x", "", [](const Params& p) { EXPECT_EQ(p.ID, "x"); }},
      {"count=&ratio=&flag=&small=&ratio32=", "", [](const Params& p) {
         // Empty text is replaced by "0", "0.0" or "false" before parsing, so it is no error. A
         // single space is not empty and fails in a later row.
         EXPECT_EQ(p.Count, 0);
         EXPECT_EQ(p.Ratio, 0.0);
         EXPECT_FALSE(p.Flag);
       }},
      {"count=-12&small=255&big=18446744073709551615&tiny=-128&ratio=2.5e3&ratio32=0.1&flag=T&lvl=-3",
       "", [](const Params& p) {
         EXPECT_EQ(p.Count, -12);
         EXPECT_EQ(p.Small, 255);
         // The largest 64-bit unsigned value, which would be lost if unsigned fields were parsed
         // through a signed number.
         EXPECT_EQ(p.Big, UINT64_MAX);
         EXPECT_EQ(p.Tiny, -128);
         EXPECT_EQ(p.Ratio, 2500.0);
         // The parsed double is narrowed to float on storing, so the comparison needs the float
         // literal.
         EXPECT_EQ(p.Ratio32, 0.1f);
         EXPECT_TRUE(p.Flag);
         // Level has no enumerator for -3; the number is stored as it is.
         EXPECT_EQ(static_cast<int>(p.Lvl), -3);
       }},
      {"tags=a&tags=b&tags=c&id=1&id=2&id=3", "", [](const Params& p) {
         // The same repetition gives a list all its values, while the string field next to it
         // takes the front one.
         EXPECT_EQ(p.Tags, (std::vector<std::string>{"a", "b", "c"}));
         EXPECT_EQ(p.ID, "1");  // a single field takes the first value
       }},
      {"numbers=1&numbers=-2&bits=1&bits=false", "", [](const Params& p) {
         EXPECT_EQ(p.Numbers, (std::vector<int16_t>{1, -2}));
         EXPECT_EQ(p.Bits, (std::vector<bool>{true, false}));
       }},
      {"maybe=7&note=hi", "", [](const Params& p) {
         EXPECT_EQ(p.Maybe, 7);
         ASSERT_NE(p.Note, nullptr);
         EXPECT_EQ(*p.Note, "hi");
       }},
      {"q_name=by-tag&renamed=by-name&f_name=form", "", [](const Params& p) { EXPECT_EQ(p.Renamed, "by-tag"); }},
      {"renamed=by-name", "", [](const Params& p) { EXPECT_EQ(p.Renamed, ""); }},
      {"label=in&depth=3", "", [](const Params& p) {  // untagged inner record
         EXPECT_EQ(p.Nested.Label, "in");
         EXPECT_EQ(p.Nested.Depth, 3);
         EXPECT_EQ(p.Tagged.Label, "");  // a tagged record is looked up by its tag only
       }},
      {"fixed=changed", "", [](const Params& p) { EXPECT_EQ(p.Fixed, "fixed"); }},
      {"flag=yes", R"(ParseBool: parsing "yes": invalid syntax)", nullptr},
      {"small=300", R"(ParseUint: parsing "300": value out of range)", nullptr},
      {"small=-1", R"(ParseUint: parsing "-1": invalid syntax)", nullptr},
      {"big=%2B1", R"(ParseUint: parsing "+1": invalid syntax)", nullptr},
      {"count=2147483648", R"(ParseInt: parsing "2147483648": value out of range)", nullptr},
      {"tiny=-129", R"(ParseInt: parsing "-129": value out of range)", nullptr},
      {"count=1.5", R"(ParseInt: parsing "1.5": invalid syntax)", nullptr},
      {"count=%20", R"(ParseInt: parsing " ": invalid syntax)", nullptr},
      {"ratio=abc", R"(ParseFloat: parsing "abc": invalid syntax)", nullptr},
      {"ratio32=1e39", R"(ParseFloat: parsing "1e39": value out of range)", nullptr},
      {"numbers=1&numbers=x", R"(ParseInt: parsing "x": invalid syntax)", nullptr},
      {"tagged=x", "unknown type", nullptr},
      {"dict=x", "unknown type", nullptr},
  };
  for (const Case& c : cases) {
    Params p;
    Status status = defaultBinder.Bind(&p, Get(c.query));
    if (c.want_error.empty()) {
      ASSERT_TRUE(status) << c.query << ": " << status.error().text();
      // The guard matters because calling an empty std::function throws.
      if (c.check) c.check(p);
    } else {
      ASSERT_FALSE(status) << c.query;
      EXPECT_EQ(status.error().text(), c.want_error) << c.query;
    }
  }
}

TEST(BindTest, BindDataNeedsARecordAndStopsAtTheFirstFailure) {
  // The map sorts "count" ahead of "id", yet ID is expected to be bound before Count fails. The
  // order of work is that of the record's fields, not of the values.
  const Values values = {{"id", {"kept"}}, {"count", {"x"}}, {"small", {"1"}}};
  int number = 0;
  std::string text;
  std::vector<int> list;
  std::map<std::string, int> map;
  Params* none = nullptr;
  // The first four targets are rejected by their type at compile time, the null record by a check
  // at run time. The last one goes through Bind, whose GET without a body reaches the same
  // bindData.
  for (const Status& status : {defaultBinder.bindData(&number, values, "query"),
                               defaultBinder.bindData(&text, values, "query"),
                               defaultBinder.bindData(&list, values, "query"),
                               defaultBinder.bindData(&map, values, "form"),
                               defaultBinder.bindData(none, values, "form"),
                               defaultBinder.Bind(&number, Get("a=1"))}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "binding element must be a struct");
  }

  Params p;
  Status status = defaultBinder.bindData(&p, values, "query");
  ASSERT_FALSE(status);
  EXPECT_EQ(p.ID, "kept");  // bound before the failing field
  // Its value "1" was present and valid, so zero here proves that the walk stopped at Count.
  EXPECT_EQ(p.Small, 0);    // after it: never reached
}

TEST(BindTest, UnmarshalersReadTheirOwnText) {
  Params p;
  // A starting count tells a fresh value from a reused one: calling UnmarshalParam on the existing
  // token would leave 6 instead of 1.
  p.Tok.calls = 5;
  ASSERT_TRUE(defaultBinder.Bind(&p, Get("tok=a&tok=b&maybetok=c&toks=x&toks=y")));
  EXPECT_EQ(p.Tok.word, "<a>");  // the first value, into a fresh value
  EXPECT_EQ(p.Tok.calls, 1);
  ASSERT_TRUE(p.MaybeTok.has_value());
  EXPECT_EQ(p.MaybeTok->word, "<c>");
  // Each list element reads itself separately, unlike the single Tok, which sees the first of its
  // two values.
  ASSERT_EQ(p.Toks.size(), 2u);
  EXPECT_EQ(p.Toks[1].word, "<y>");

  Params q;
  Status status = defaultBinder.Bind(&q, Get("tok=bad"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "bad token");
  EXPECT_EQ(q.Tok.word, "<bad>");  // stored whatever the result
}

TEST(BindTest, FailedConversionLeavesAnAbsentPointerAbsent) {
  Params p;
  // Here the pointee is an int, so the failure comes from the number conversion after the optional
  // was filled with a zero.
  Status status = defaultBinder.Bind(&p, Get("maybe=x"));
  ASSERT_FALSE(status);
  EXPECT_FALSE(p.Maybe.has_value());
  // This failure comes from UnmarshalParam, a separate path in BindValues. Both paths must reach
  // the same final reset, or the optional would hold the refused token.
  status = defaultBinder.Bind(&p, Get("maybetok=bad"));
  ASSERT_FALSE(status);
  EXPECT_FALSE(p.MaybeTok.has_value());

  p.Maybe = 4;  // a present one keeps its value
  // The optional was present beforehand, so it is not reset, and setIntField assigns after a
  // successful parse alone. The old 4 survives for both reasons.
  ASSERT_FALSE(defaultBinder.Bind(&p, Get("maybe=x")));
  EXPECT_EQ(p.Maybe, 4);
}

TEST(BindTest, NumberAndBooleanParsing) {
  struct Case {
    std::string_view kind;  // "int", "uint", "float", "bool"
    std::string_view text;
    // The width sets the accepted range: "+127" fits in 8 bits and "128" does not. With 0,
    // ParseInt still takes the largest 64-bit value. Boolean rows have no use for it.
    int bits;
    std::string_view want;  // the value printed, or the error text
  };
  // Called directly, the parsers refuse empty text; the replacement by zero belongs to the field
  // setters. Hexadecimal floats need a binary exponent: "0x1.8p1" is 1.5 times 2, giving 3, while
  // "0x18" is refused. "3.5e38" is above the float maximum of about 3.4e38 but fits a double.
  const Case cases[] = {
      {"int", "-9223372036854775808", 64, "-9223372036854775808"},
      {"int", "9223372036854775807", 0, "9223372036854775807"},
      {"int", "9223372036854775808", 64, R"(ParseInt: parsing "9223372036854775808": value out of range)"},
      {"int", "+127", 8, "127"},
      {"int", "128", 8, R"(ParseInt: parsing "128": value out of range)"},
      {"int", "99999999999999999999", 64, R"(ParseInt: parsing "99999999999999999999": value out of range)"},
      {"int", "", 32, R"(ParseInt: parsing "": invalid syntax)"},
      {"int", "-", 32, R"(ParseInt: parsing "-": invalid syntax)"},
      {"int", "1_000", 32, R"(ParseInt: parsing "1_000": invalid syntax)"},
      {"int", "0x10", 32, R"(ParseInt: parsing "0x10": invalid syntax)"},
      {"uint", "65535", 16, "65535"},
      {"uint", "65536", 16, R"(ParseUint: parsing "65536": value out of range)"},
      {"uint", "18446744073709551616", 64, R"(ParseUint: parsing "18446744073709551616": value out of range)"},
      {"float", "1.5", 64, "1.5"},
      {"float", "-.5", 64, "-0.5"},
      {"float", "+1e3", 64, "1000"},
      {"float", "0x1.8p1", 64, "3"},
      {"float", "0x18", 64, R"(ParseFloat: parsing "0x18": invalid syntax)"},
      {"float", "1e-400", 64, "0"},  // too small to hold is zero
      {"float", "1e400", 64, R"(ParseFloat: parsing "1e400": value out of range)"},
      {"float", "3.5e38", 32, R"(ParseFloat: parsing "3.5e38": value out of range)"},
      {"float", "3.5e38", 64, "3.5e+38"},
      {"float", "1.", 64, "1"},
      {"float", "--1", 64, R"(ParseFloat: parsing "--1": invalid syntax)"},
      {"float", "1e", 64, R"(ParseFloat: parsing "1e": invalid syntax)"},
      {"float", " 1", 64, R"(ParseFloat: parsing " 1": invalid syntax)"},
      {"bool", "True", 0, "true"},
      {"bool", "f", 0, "false"},
      {"bool", "tRUE", 0, R"(ParseBool: parsing "tRUE": invalid syntax)"},
      {"bool", "", 0, R"(ParseBool: parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) {
    std::string got;
    // Generic because the four parsers return different result types. Both outcomes become one
    // string, so a single table column can hold a value or an error.
    auto show = [&](const auto& result) {
      if (result) {
        got = reflect::ToJson(*result);
      } else {
        got = result.error().text();
      }
    };
    if (c.kind == "int") show(ParseInt(c.text, c.bits));
    if (c.kind == "uint") show(ParseUint(c.text, c.bits));
    if (c.kind == "float") show(ParseFloat(c.text, c.bits));
    if (c.kind == "bool") show(ParseBool(c.text));
    EXPECT_EQ(got, c.want) << c.kind << " " << c.text;
  }
  // NaN and infinity stay out of the table: JSON has no literal for them, and NaN does not compare
  // equal to itself.
  Result<double> nan = ParseFloat("NaN", 64);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  Result<double> inf = ParseFloat("-Inf", 64);
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf) && *inf < 0);
}

TEST(BindTest, QueryParsing) {
  struct Case {
    std::string_view query;
    Values want;
    std::string_view want_error;
  };
  // An empty name is kept, but empty pairs between '&' signs vanish, and a name without '=' gets
  // one empty value. A bad pair is dropped while parsing goes on: in "a=1&b=%zz&c=3" both a and c
  // survive. A semicolon spoils the whole stretch up to the next '&', so "a=1;b=2" adds neither
  // name.
  const Case cases[] = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"a+b=c%20d%2B&e", {{"a b", {"c d+"}}, {"e", {""}}}, ""},
      {"=x&&", {{"", {"x"}}}, ""},
      {"%C3%A9=%e2%82%ac", {{"\xc3\xa9", {"\xe2\x82\xac"}}}, ""},
      {"a=1&b=%zz&c=3", {{"a", {"1"}}, {"c", {"3"}}}, R"(invalid URL escape "%zz")"},
      {"a=%2", {}, R"(invalid URL escape "%2")"},
      {"x%=1", {}, R"(invalid URL escape "%")"},  // the pair is split before decoding
      {"a=1;b=2&c=3", {{"c", {"3"}}}, "invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    Values got;
    Status status = ParseQuery(c.query, got);
    // Checked on failing rows too, because the well-formed pairs must be there even when an error
    // is returned.
    EXPECT_EQ(got, c.want) << c.query;
    if (c.want_error.empty()) {
      EXPECT_TRUE(status) << c.query;
    } else {
      ASSERT_FALSE(status) << c.query;
      EXPECT_EQ(status.error().text(), c.want_error);
    }
  }
}

TEST(BindTest, FormsCombineBodyAndQuery) {
  Result<Values> form = ParseForm(
      Post("application/x-www-form-urlencoded", "id=body&x=1", "id=query&y=2"));
  ASSERT_TRUE(form);
  // The body's value comes ahead of the query's under a shared name. A single field takes the
  // front value, so the body wins there and a list would receive both.
  EXPECT_EQ(*form, (Values{{"id", {"body", "query"}}, {"x", {"1"}}, {"y", {"2"}}}));

  Node node;
  ASSERT_TRUE(defaultBinder.Bind(
      &node, Post("application/x-www-form-urlencoded", "hostname=h", "id=from-query")));
  // The body has no id, so the query parameter fills it even though this is a POST.
  EXPECT_EQ(node.ID, "from-query");
  EXPECT_EQ(node.Hostname, "h");

  // A bad escape on either side fails the whole bind. This differs from a GET without a body,
  // where Bind ignores the error of ParseQuery and drops the pair.
  for (const auto& [body, query] : {std::pair{"id=%", ""}, std::pair{"id=1", "a=%"}}) {
    Status status = defaultBinder.Bind(&node, Post("application/x-www-form-urlencoded", body, query));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), R"(invalid URL escape "%")");
  }
}

TEST(BindTest, MultipartBodies) {
  struct Case {
    std::string_view name;
    std::string_view type;
    std::string body;
    Values want;
    std::string_view want_error;
  };
  // Text before the first boundary and after the closing one is ignored. Header names match in any
  // case, and a boundary line may end in spaces. A line that merely starts like the boundary stays
  // field text. The line break before a real boundary belongs to the boundary, so the id is "n1"
  // without it. The file part and the nameless part leave nothing behind.
  const std::string crlf_body =
      "preamble\r\n"
      "--b0UND\r\n"
      "Content-Disposition: form-data; name=\"id\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "n1\r\n"
      "--b0UND\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "\r\n"
      "file body\r\n"
      "--b0UND  \r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "\r\n"
      "line one\r\n--b0UNDnot a boundary\r\n"
      "--b0UND\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n"
      "--b0UND\r\n"
      "Content-Disposition: form-data\r\n"
      "\r\n"
      "nameless\r\n"
      "--b0UND--\r\n"
      "epilogue";
  // Bare line feeds are accepted, and a quoted boundary may contain a space. A closing boundary
  // alone is a valid form without fields, but a missing one is an error even when a field's text
  // has already been seen.
  const Case cases[] = {
      {"fields, files and boundary-like text", "multipart/form-data; boundary=b0UND", crlf_body,
       {{"id", {"n1"}}, {"note", {"line one\r\n--b0UNDnot a boundary"}}, {"empty", {""}}}, ""},
      {"quoted boundary, bare line feeds", "multipart/form-data; charset=utf-8; boundary=\"a b\"",
       "--a b\nContent-Disposition: form-data; name=\"k\"\n\nv\n--a b--\n", {{"k", {"v"}}}, ""},
      {"no parts", "multipart/form-data; boundary=z", "--z--", {}, ""},
      {"no boundary", "multipart/form-data", "--z--", {}, "no multipart boundary param in Content-Type"},
      {"no closing boundary", "multipart/form-data; boundary=z",
       "--z\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv", {}, "multipart: unexpected end of body"},
      {"no boundary line at all", "multipart/form-data; boundary=z", "just text", {}, "multipart: unexpected end of body"},
      {"header without colon", "multipart/form-data; boundary=z", "--z\r\nbroken\r\n\r\nv\r\n--z--", {}, "multipart: malformed part header"},
  };
  for (const Case& c : cases) {
    Result<Values> form = ParseForm(Post(c.type, c.body));
    if (c.want_error.empty()) {
      ASSERT_TRUE(form) << c.name << ": " << form.error().text();
      EXPECT_EQ(*form, c.want) << c.name;
    } else {
      ASSERT_FALSE(form) << c.name;
      EXPECT_EQ(form.error().text(), c.want_error) << c.name;
    }
  }
}

TEST(BindTest, MultipartFieldTextIsLimited) {
  std::string body = "--z\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n";
  // The limit is 32 << 20, or 33,554,432 bytes; the field holds one byte more.
  body.append(kMultipartMemory + 1, 'x');
  body += "\r\n--z--";
  Result<Values> form = ParseForm(Post("multipart/form-data; boundary=z", body));
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().text(), "multipart: message too large");
}

struct XmlDoc {
  std::string Name;
  int32_t Count = 0;
  bool On = false;
  // XML lists grow by one item for each repeated element, in document order.
  std::vector<std::string> Item;
  Inner Child;
  std::optional<Inner> Extra;
  // Takes the element's characters as raw bytes. Forms and queries treat byte lists differently,
  // parsing each value as a number.
  reflect::Bytes Raw;
  // Harmless until an element with this name appears; then the whole bind fails with an
  // unsupported type error.
  std::map<std::string, int> Dict;
};
// XML matching uses the declared field names without tags, so this struct needs none.
BOOST_DESCRIBE_STRUCT(XmlDoc, (), (Name, Count, On, Item, Child, Extra, Raw, Dict))

TEST(BindTest, XmlBodies) {
  // The name of the root element is not compared with anything, so "anything" works as well as the
  // type's own name. Attributes and unknown elements are passed over.
  XmlDoc doc;
  ASSERT_TRUE(defaultBinder.Bind(&doc, Post("application/xml", R"(<?xml version="1.0"?>
<anything attr="ignored">
  <Name> spaced &amp; kept </Name>
  <count> 42 </count>
  <On>true</On>
  <Item>a</Item><Item>b</Item>
  <Child><Label>in</Label><Depth>2</Depth><Unknown/></Child>
  <Extra><Depth>3</Depth></Extra>
  <Raw>bytes</Raw>
  <Other>ignored</Other>
</anything>)")));
  // Text keeps its surrounding spaces, and the entity is decoded to '&'.
  EXPECT_EQ(doc.Name, " spaced & kept ");
  // Numbers are trimmed first, so " 42 " parses here, whereas a query value made of a space is
  // refused.
  EXPECT_EQ(doc.Count, 42);
  EXPECT_TRUE(doc.On);
  EXPECT_EQ(doc.Item, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.Child.Label, "in");
  // The optional record is created when its element appears, and the child elements then fill it
  // like the plain one.
  ASSERT_TRUE(doc.Extra.has_value());
  EXPECT_EQ(doc.Extra->Depth, 3);
  EXPECT_EQ(doc.Raw, (reflect::Bytes{'b', 'y', 't', 'e', 's'}));

  struct Case {
    std::string_view body;
    std::string_view want;
  };
  const Case cases[] = {
      {"<a><Count>x</Count></a>", R"(ParseInt: parsing "x": invalid syntax)"},
      {"<a><Dict>1</Dict></a>",
       "unsupported type error: type=map[string]int32, error=xml: unsupported type: map[string]int32"},
      {"<a>\n<Name>\n</a>", "syntax error: line=2, error=XML syntax error on line 2: element closed by a different end tag"},
      {"<a><Name>x</Name>", "syntax error: line=1, error=XML syntax error on line 1: unexpected end of input"},
      {"", "EOF"},
      {"<!-- only a comment -->", "EOF"},
  };
  for (const Case& c : cases) {
    XmlDoc d;
    BindRequest request = Post("text/xml", c.body);
    // Post would declare length zero for the empty body, and Bind would stop with its own message.
    // Clearing the length lets that body reach the XML parser, which reports "EOF" just as it does
    // for a body holding no element.
    request.content_length = std::nullopt;
    Status status = defaultBinder.Bind(&d, request);
    ASSERT_FALSE(status) << c.body;
    EXPECT_EQ(status.error().text(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace tav::entry::http
