/*
 * Checks the compile-time field walk on a described base and a class derived from it. The first
 * test copies what the walk reports into plain rows and compares them with a literal table. The
 * second reads an object through the member pointers.
 */
#include "tav/reflect/fields.h"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <gtest/gtest.h>

namespace tav::reflect {
namespace {

struct Base {
  std::string ID;
  int32_t Weight = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (ID, Weight))
TAV_FIELD_TAGS(Base, {.field = "ID", .json = "id", .query = "sid"})

class Derived : public Base {
 public:
  std::string Name;
  std::string Secret;
  uint8_t Active = 0;

 private:
  int hidden_ = 0;
  BOOST_DESCRIBE_CLASS(Derived, (Base), (Name, Secret, Active), (), (hidden_))
};
// Tagging the private hidden_ compiles because the tag check accepts described members of any
// access, while the walk takes public ones.
TAV_FIELD_TAGS(Derived,
               {.field = "Name", .json = "name", .omitempty = true, .title = "NAME!"},
               {.field = "Secret", .json = "-", .title = "-", .form = "secret_form"},
               {.field = "hidden_", .json = "h"})

struct Seen {
  std::string name, json, title, form, query;
  bool omitempty, in_json;
  bool operator==(const Seen&) const = default;
};

TEST(FieldsTest, WalksPublicFieldsInOrderWithTagsAndDefaults) {
  std::vector<Seen> seen;
  ForEachField<Derived>([&](auto field) {
    using F = decltype(field);
    // The key is already resolved to its default, but title, form and query are raw tag values,
    // hence the empty strings below.
    seen.push_back({std::string(F::name), std::string(F::json_key), std::string(F::tag.title),
                    std::string(F::tag.form), std::string(F::tag.query), F::tag.omitempty,
                    F::in_json});
  });
  const std::vector<Seen> want = {
      {"ID", "id", "", "", "sid", false, true},            // base field, base's tags
      {"Weight", "Weight", "", "", "", false, true},       // untagged: the declared name
      {"Name", "name", "NAME!", "", "", true, true},
      {"Secret", "-", "-", "secret_form", "", false, false},
      {"Active", "Active", "", "", "", false, true},
  };  // hidden_ is private: not walked
  EXPECT_EQ(seen, want);
  EXPECT_EQ(kFieldCount<Derived>, 5u);
}

TEST(FieldsTest, MemberPointersReachBaseAndOwnFields) {
  Derived d;
  d.ID = "n1";
  d.Name = "box";
  std::string joined;
  ForEachField<Derived>([&](auto field) {
    using F = decltype(field);
    // Without this filter an integer plus ";" would be pointer arithmetic; with both integers zero
    // the result would be "n1;;box;;;".
    if constexpr (std::same_as<typename F::Type, std::string>) joined += d.*F::pointer + ";";
  });
  // The last ";" comes from the empty Secret, which is walked although its tag keeps it out of
  // JSON.
  EXPECT_EQ(joined, "n1;box;;");
}

}  // namespace
}  // namespace tav::reflect
