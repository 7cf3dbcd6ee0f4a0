// Field tables of records: what every walker (JSON, binder, MessagePack,
// tables) needs to know about a field beyond BOOST_DESCRIBE_STRUCT.
//
// A record is declared once, with its tags beside it:
//
//   struct Node { std::string ID; std::string Network; ... };
//   BOOST_DESCRIBE_STRUCT(Node, (), (ID, Network, ...))
//   TAV_FIELD_TAGS(Node,
//                  {.field = "ID", .json = "id"},
//                  {.field = "Network", .json = "network", .omitempty = true})
//
// Fields without an entry take the defaults: the field's declared name as
// JSON key, form name, query name and MessagePack key, and the upper-cased
// name as table title; a field is kept in the store only under a store name. Only public fields are walked (fields left out of the
// description, or described as private, are internal). A tag entry that names
// no described field fails to compile.
//
// Inside a class template, where the macro cannot go, write the same
// function as a hidden friend:
//   friend constexpr auto tav_field_tags(Self**) {
//     return std::to_array<tav::reflect::FieldTag>({...});
//   }
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

namespace tav::reflect {

// How a table cell shows a field's value, where its type alone does not say.
enum class Cell {
  kDefault,       // by the value's kind
  kHardwareAddr,  // bytes as colon-separated lower-case hex pairs; empty when absent
};

struct FieldTag {
  std::string_view field = {};    // the declared name of the field this entry is for
  std::string_view json = {};     // JSON key; empty: the field name; "-": never in JSON
  bool omitempty = false;         // JSON: leave the member out when the value is empty
  std::string_view title = {};    // table column title; "-": not in tables; empty: default
  std::string_view form = {};     // name in form bodies; empty: the field name
  std::string_view query = {};    // name in query strings; empty: the field name
  std::string_view msgpack = {};  // MessagePack key; empty: the field name
  std::string_view store = {};    // field of the store's hash; empty: not stored
  Cell cell = Cell::kDefault;     // table cell form
};

#define TAV_FIELD_TAGS(Type, ...)                                    \
  [[maybe_unused]] constexpr auto tav_field_tags(Type**) {           \
    return std::to_array<::tav::reflect::FieldTag>({__VA_ARGS__});   \
  }

namespace detail {

void tav_field_tags() = delete;  // makes the call below a dependent ADL lookup

template <class C>
concept HasTagTable = requires(C** p) { tav_field_tags(p); };

template <class C>
constexpr auto TagTable() {
  if constexpr (HasTagTable<C>) {
    return tav_field_tags(static_cast<C**>(nullptr));
  } else {
    return std::array<FieldTag, 0>{};
  }
}

template <class C>
consteval bool TagsNameDescribedFields() {
  constexpr auto table = TagTable<C>();
  for (std::size_t i = 0; i < table.size(); ++i) {
    bool found = false;
    boost::mp11::mp_for_each<
        boost::describe::describe_members<C, boost::describe::mod_any_access>>(
        [&](auto d) { found = found || std::string_view(d.name) == table[i].field; });
    if (!found) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].field == table[i].field) return false;
    }
  }
  return true;
}

template <class C>
consteval FieldTag TagOf(std::string_view name) {
  constexpr auto table = TagTable<C>();
  for (const FieldTag& tag : table) {
    if (tag.field == name) return tag;
  }
  return FieldTag{.field = name};
}

template <class P> struct MemberPointer;
template <class C, class M> struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};

}  // namespace detail

// One public field of record T, all compile-time constants.
template <class T, class D>
struct Field {
  using Pointer = detail::MemberPointer<std::remove_cv_t<decltype(D::pointer)>>;
  using Owner = typename Pointer::Class;  // the class that declares it (T or a base)
  using Type = std::remove_cv_t<typename Pointer::Member>;

  static_assert(detail::TagsNameDescribedFields<Owner>(),
                "the tag table names a field that is not described, or one twice");

  static constexpr auto pointer = D::pointer;
  static constexpr std::string_view name = D::name;
  static constexpr FieldTag tag = detail::TagOf<Owner>(name);
  static constexpr bool in_json = tag.json != "-";
  static constexpr std::string_view json_key = tag.json.empty() ? name : tag.json;
  static constexpr std::string_view msgpack_key = tag.msgpack.empty() ? name : tag.msgpack;
  static constexpr bool stored = !tag.store.empty();
  static constexpr bool settable = !std::is_const_v<typename Pointer::Member>;
};

template <class T>
using PublicMembers = boost::describe::describe_members<
    T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
inline constexpr std::size_t kFieldCount = boost::mp11::mp_size<PublicMembers<T>>::value;

template <class T, std::size_t I>
using FieldAt = Field<T, boost::mp11::mp_at_c<PublicMembers<T>, I>>;

// Calls f(Field<T, ...>{}) for each public field of T in declaration order
// (fields of described bases first).
template <class T, class F>
constexpr void ForEachField(F&& f) {
  boost::mp11::mp_for_each<PublicMembers<T>>([&](auto d) { f(Field<T, decltype(d)>{}); });
}

}  // namespace tav::reflect
