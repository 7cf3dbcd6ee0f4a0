// The JSON reader, against the JSON library's own parser: the reader finds
// structure itself and must agree with the library on every text, to the
// byte and word of each syntax error and to the value of every number and
// string.
//
// Checked: a text the library refuses is refused with the library's error;
// one it takes reads as the same tree (ParseJsonValue, a Json target) and
// fails on a record only with a type error; a record read writes out and
// reads back to the same text.
#include <boost/describe/class.hpp>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "tav/reflect/json_reader.h"
#include "tav/reflect/json_writer.h"

namespace tav::reflect {
// A Json member writes as its own text.
template <>
struct JsonCodec<Json> {
  static void Append(std::string& out, const Json& json) {
    out += json.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
};
}  // namespace tav::reflect

namespace fuzzjson {

using tav::reflect::Bytes;
using tav::reflect::Json;

// A type with its own JSON form: keeps the text it was given.
struct Address {
  std::string seen;
};
tav::Status ParseJson(std::string_view json, Address& a) {
  if (json == "\"bad\"") return tav::Fail("bad address");
  a.seen = std::string(json);
  return {};
}
void AppendJson(std::string& out, const Address& a) { out += a.seen.empty() ? "null" : a.seen; }

enum class Level : int16_t { kNone = 0 };

struct Inner {
  int32_t Count = 0;
  std::vector<std::string> Tags;
  bool Flag = false;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Count, Tags, Flag))
TAV_FIELD_TAGS(Inner, {.field = "Count", .json = "count"}, {.field = "Tags", .json = "tags"})

struct Rich {
  std::string ID;
  std::atomic<int32_t> State{0};
  uint8_t Active = 0;
  int8_t Tiny = 0;
  uint64_t Big = 0;
  int64_t Signed = 0;
  float Ratio = 0;
  double Real = 0;
  bool Admin = false;
  Level Lvl = Level::kNone;
  std::optional<Bytes> HardwareAddr;
  Bytes Raw;
  std::unique_ptr<Inner> Extra;
  std::shared_ptr<Inner> Shared;
  Inner Nested;
  std::map<std::string, int64_t> Labels;
  std::map<std::string, Inner> Groups;
  std::vector<bool> Bits;
  std::array<int16_t, 3> Fixed{};
  std::vector<std::optional<Inner>> List;
  std::optional<std::vector<std::string>> Endpoints;
  Address Addr;
  Json Any;
  std::string Skipped;
};
BOOST_DESCRIBE_STRUCT(Rich, (),
                      (ID, State, Active, Tiny, Big, Signed, Ratio, Real, Admin, Lvl, HardwareAddr, Raw,
                       Extra, Shared, Nested, Labels, Groups, Bits, Fixed, List, Endpoints, Addr, Any,
                       Skipped))
TAV_FIELD_TAGS(Rich, {.field = "ID", .json = "id"}, {.field = "State", .json = "state"},
               {.field = "Active", .json = "active"}, {.field = "HardwareAddr", .json = "hardwareAddr"},
               {.field = "Nested", .json = "inner"}, {.field = "Endpoints", .json = "endpoints"},
               {.field = "Skipped", .json = "-"})

// The library's verdict on a text, and the tree it builds, read the way the
// reader reads: the first value only.
struct Verdict {
  bool ok = false;
  Json tree;
  std::string error;  // the reader's text for the library's error
};

class ErrorKeeper : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    position_ = position;
    what_ = e.what();
    return false;
  }
  std::size_t position_ = 0;
  std::string what_;
};

Verdict LibraryVerdict(std::string_view text) {
  Verdict v;
  ErrorKeeper keeper(v.tree, false);
  v.ok = Json::sax_parse(text.begin(), text.end(), &keeper, nlohmann::detail::input_format_t::json, false);
  if (v.ok) return v;
  if (keeper.position_ > text.size()) {
    const bool blank = text.find_first_not_of(" \t\n\r") == std::string_view::npos;
    v.error = blank ? "EOF" : "unexpected EOF";
  } else {
    const std::size_t colon = keeper.what_.find(": ");
    const std::string message = colon == std::string::npos ? keeper.what_ : keeper.what_.substr(colon + 2);
    v.error = "syntax error: offset=" + std::to_string(keeper.position_) + ", error=" + message;
  }
  return v;
}

bool IsSyntaxError(const std::string& text) {
  return text.starts_with("syntax error:") || text == "EOF" || text == "unexpected EOF";
}

template <class T>
void CheckRecord(std::string_view text, const Verdict& verdict) {
  T first;
  const tav::Status status = tav::reflect::ReadJson(text, first);
  if (!verdict.ok) {
    FUZZ_CHECK(!status && status.error().text() == verdict.error);
    return;
  }
  if (!status) {
    FUZZ_CHECK(!IsSyntaxError(status.error().text()));
    return;
  }
  // What the writer writes, the reader reads back; after one round (which
  // settles number forms such as -0) the text stays the same.
  const std::string once = tav::reflect::ToJson(first);
  T second;
  FUZZ_CHECK(tav::reflect::ReadJson(once, second));
  const std::string twice = tav::reflect::ToJson(second);
  T third;
  FUZZ_CHECK(tav::reflect::ReadJson(twice, third));
  FUZZ_CHECK(tav::reflect::ToJson(third) == twice);
  const std::string indented = tav::reflect::ToJson(second, {.indent = true, .escape_html = false});
  T fourth;
  FUZZ_CHECK(tav::reflect::ReadJson(indented, fourth));
  FUZZ_CHECK(tav::reflect::ToJson(fourth) == twice);
}

}  // namespace fuzzjson

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace fuzzjson;
  const std::string_view text = zelt::fuzz::Text(data, size);
  // The reader refuses nesting the library would follow; inputs that
  // could nest that deep are left out of the comparison.
  if (size > tav::reflect::kMaxJsonDepth) return 0;
  const Verdict verdict = LibraryVerdict(text);

  const tav::Result<Json> tree = tav::reflect::ParseJsonValue(text);
  FUZZ_CHECK(tree.has_value() == verdict.ok);
  if (verdict.ok) {
    FUZZ_CHECK(*tree == verdict.tree);
  } else {
    FUZZ_CHECK(tree.error().text() == verdict.error);
  }
  Json any;
  const tav::Status as_tree = tav::reflect::ReadJson(text, any);
  FUZZ_CHECK(as_tree.has_value() == verdict.ok);
  if (verdict.ok) FUZZ_CHECK(any == verdict.tree);

  CheckRecord<Rich>(text, verdict);
  CheckRecord<std::vector<Inner>>(text, verdict);
  CheckRecord<std::map<std::string, std::vector<int64_t>>>(text, verdict);
  return 0;
}
