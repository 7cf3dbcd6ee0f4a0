// Request binding: fills a handler's record from an HTTP request, from a
// JSON, XML, URL-encoded or multipart body chosen by its Content-Type or,
// for a body-less GET or DELETE, from its query string.
//
//   Node node;
//   tav::Status status = defaultBinder.Bind(&node, request);
//
// Form and query values name fields by the record's "form" or "query" tags
// (see tav/reflect/fields.h), or by the declared field name, compared
// exactly and then without regard to ASCII case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tav/entry/http/bind_request.h"
#include "tav/error.h"
#include "tav/reflect/fields.h"
#include "tav/reflect/json_reader.h"
#include "tav/reflect/traits.h"

namespace tav::entry::http {

// A type that reads itself from one form or query text.
template <class T>
concept BindUnmarshaler = requires(T& value, std::string_view text) {
  { value.UnmarshalParam(text) } -> std::same_as<Status>;
};

class DefaultBinder {
 public:
  // Fills *target from the request.
  template <class T>
  Status Bind(T* target, const BindRequest& request) const;

  // Fills the record *target from values, naming fields by their tag under
  // the tag key ("form" or "query").
  template <class T>
  Status bindData(T* target, const Values& values, std::string_view tag) const;
};

// Holds no state: shared by all requests.
inline constexpr DefaultBinder defaultBinder{};

// ---- conversions of one text into one field ----

// Number and boolean parsing with the errors the binder reports:
// `ParseInt: parsing "x": invalid syntax`, `... value out of range`.
Result<std::int64_t> ParseInt(std::string_view text, int bits);
Result<std::uint64_t> ParseUint(std::string_view text, int bits);
Result<double> ParseFloat(std::string_view text, int bits);
Result<bool> ParseBool(std::string_view text);

namespace detail {

template <class T> struct IsOptionalVector : std::false_type {};
template <class T> struct IsOptionalVector<std::optional<std::vector<T>>> : std::true_type {};
template <class T> struct ListOf { using type = T; };
template <class T> struct ListOf<std::optional<T>> { using type = T; };

// Lists bind one element per value; an optional list is a list that may be
// absent.
template <class T>
concept BindList = reflect::Vector<T> || IsOptionalVector<T>::value;

// Records bind field by field. A class the binder knows nothing else about
// (a time value, say) is a record without settable fields.
template <class T>
concept BindRecord = reflect::Record<T> ||
    (std::is_class_v<T> && !reflect::Pointer<T> && !reflect::Vector<T> &&
     !reflect::StdArray<T> && !reflect::Map<T> && !reflect::Atomic<T> &&
     !std::same_as<T, std::string> && !std::same_as<T, std::string_view> &&
     !std::same_as<T, reflect::Json>);

// The values of name: an exact match, else the first name equal to it when
// both are lower-cased; null when there is none.
const std::vector<std::string>* FindValues(const Values& values, std::string_view name);

}  // namespace detail

// Whether the field's type reads itself with UnmarshalParam.
template <class T>
constexpr bool bindUnmarshaler() {
  return BindUnmarshaler<T>;
}

template <class T>
Status setIntField(std::string_view text, int bits, T& field) {
  Result<std::int64_t> number = ParseInt(text.empty() ? "0" : text, bits);
  if (!number) return std::unexpected(number.error());
  field = static_cast<T>(*number);
  return {};
}

template <class T>
Status setUintField(std::string_view text, int bits, T& field) {
  Result<std::uint64_t> number = ParseUint(text.empty() ? "0" : text, bits);
  if (!number) return std::unexpected(number.error());
  field = static_cast<T>(*number);
  return {};
}

template <class T>
Status setFloatField(std::string_view text, int bits, T& field) {
  Result<double> number = ParseFloat(text.empty() ? "0.0" : text, bits);
  if (!number) return std::unexpected(number.error());
  field = static_cast<T>(*number);
  return {};
}

template <class T>
Status setBoolField(std::string_view text, T& field) {
  Result<bool> value = ParseBool(text.empty() ? "false" : text);
  if (!value) return std::unexpected(value.error());
  field = *value;
  return {};
}

// For a field that reads itself: a fresh value's UnmarshalParam(text),
// stored into the field whatever it returns. Engaged only when the type
// reads itself, holding that operation's result.
template <class T>
std::optional<Status> unmarshalFieldNonPtr(std::string_view text, T& field) {
  if constexpr (BindUnmarshaler<T>) {
    T fresh{};
    Status status = fresh.UnmarshalParam(text);
    field = std::move(fresh);
    return status;
  } else {
    return std::nullopt;
  }
}

namespace detail {
// Gives an empty pointer a fresh zero value.
template <class T>
void EnsurePointee(T& field) {
  if (field) return;
  if constexpr (reflect::Optional<T>) {
    field.emplace();
  } else if constexpr (std::same_as<T, std::shared_ptr<reflect::Pointee<T>>>) {
    field = std::make_shared<reflect::Pointee<T>>();
  } else {
    field.reset(new reflect::Pointee<T>());
  }
}
}  // namespace detail

// An empty pointer gets a fresh value first.
template <class T>
std::optional<Status> unmarshalFieldPtr(std::string_view text, T& field) {
  detail::EnsurePointee(field);
  return unmarshalFieldNonPtr(text, *field);
}

template <class T>
std::optional<Status> unmarshalField(std::string_view text, T& field) {
  if constexpr (reflect::Pointer<T>) {
    return unmarshalFieldPtr(text, field);
  } else {
    return unmarshalFieldNonPtr(text, field);
  }
}

template <class T>
Status setWithProperType(std::string_view text, T& field) {
  if (std::optional<Status> handled = unmarshalField(text, field)) return *handled;
  if constexpr (reflect::Atomic<T>) {
    auto plain = field.load(std::memory_order_relaxed);
    Status status = setWithProperType(text, plain);
    if (status) field.store(plain, std::memory_order_relaxed);
    return status;
  } else if constexpr (std::same_as<T, bool>) {
    return setBoolField(text, field);
  } else if constexpr (reflect::Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return setIntField(text, 8 * sizeof(T), field);
    } else {
      return setUintField(text, 8 * sizeof(T), field);
    }
  } else if constexpr (std::is_enum_v<T>) {
    auto number = std::to_underlying(field);
    Status status = setWithProperType(text, number);
    if (status) field = static_cast<T>(number);
    return status;
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    return setFloatField(text, 8 * sizeof(T), field);
  } else if constexpr (reflect::Pointer<T>) {
    return setWithProperType(text, *field);  // allocated by unmarshalField
  } else if constexpr (std::same_as<T, std::string>) {
    field = std::string(text);
    return {};
  } else {
    return Fail("unknown type");
  }
}

// ---- binding ----

namespace detail {

// All values of one name into one field. An absent pointer that a failed
// conversion would leave pointing at a zero value is made absent again.
template <class T>
Status BindValues(const std::vector<std::string>& texts, T& field) {
  bool was_absent = false;
  if constexpr (reflect::Pointer<T>) was_absent = !field;
  Status status;
  if (std::optional<Status> handled = unmarshalField(texts.front(), field)) {
    status = *handled;
  } else if constexpr (BindList<T>) {
    using List = typename ListOf<T>::type;
    List list;
    list.reserve(texts.size());
    for (const std::string& text : texts) {
      typename List::value_type element{};
      status = setWithProperType(text, element);
      if (!status) break;
      list.push_back(std::move(element));
    }
    if (status) field = std::move(list);
  } else {
    status = setWithProperType(texts.front(), field);
  }
  if constexpr (reflect::Pointer<T>) {
    if (!status && was_absent) field.reset();
  }
  return status;
}

}  // namespace detail

template <class T>
Status DefaultBinder::bindData(T* target, const Values& values, std::string_view tag) const {
  if constexpr (!detail::BindRecord<T>) {
    return Fail("binding element must be a struct");
  } else if constexpr (!reflect::Record<T>) {
    return {};  // nothing to set
  } else {
    if (target == nullptr) return Fail("binding element must be a struct");
    Status result;
    reflect::ForEachField<T>([&](auto field) {
      using F = decltype(field);
      using Type = typename F::Type;
      if (!result || !F::settable) return;
      if constexpr (F::settable) {
        Type& value = target->*F::pointer;
        std::string_view name = tag == "form"    ? F::tag.form
                                : tag == "query" ? F::tag.query
                                                 : std::string_view();
        if (name.empty()) {
          name = F::name;
          // An untagged inner record takes its fields from the same values.
          if constexpr (detail::BindRecord<Type> && !bindUnmarshaler<Type>()) {
            result = bindData(&value, values, tag);
            return;
          }
        }
        if (const std::vector<std::string>* texts = detail::FindValues(values, name)) {
          result = detail::BindValues(*texts, value);
        }
      }
    });
    return result;
  }
}

// ---- XML bodies ----

namespace detail {

// An element of an XML body: its name, its own character data (not that of
// its children) and its child elements.
struct XmlElement {
  std::string name;
  std::string text;
  std::vector<XmlElement> children;
};

// The first element of an XML body. Errors: "EOF" for a body without
// elements, "syntax error: line=N, error=XML syntax error on line N: ..."
// for malformed XML.
Result<XmlElement> ParseXml(std::string_view body);

std::unexpected<Error> XmlUnsupported(const std::string& type_name);
std::string_view TrimSpace(std::string_view text);
int FindXmlField(std::span<const std::string_view> names, std::string_view name);

template <class T>
inline constexpr auto kFieldNames = [] {
  std::array<std::string_view, reflect::kFieldCount<T>> names{};
  std::size_t i = 0;
  reflect::ForEachField<T>([&](auto field) {
    using F = decltype(field);
    names[i++] = F::settable ? F::name : std::string_view();
  });
  return names;
}();

template <class T>
Status FillXml(const XmlElement& element, T& value);

template <class T>
Status FillXmlRecord(const XmlElement& element, T& record) {
  if constexpr (reflect::kFieldCount<T> > 0) {
    for (const XmlElement& child : element.children) {
      const int index = FindXmlField(kFieldNames<T>, child.name);
      if (index < 0) continue;
      Status status;
      boost::mp11::mp_with_index<reflect::kFieldCount<T>>(
          static_cast<std::size_t>(index), [&](auto i) {
            using F = reflect::FieldAt<T, decltype(i)::value>;
            if constexpr (F::settable) status = FillXml(child, record.*F::pointer);
          });
      if (!status) return status;
    }
  }
  return {};
}

// Numbers and booleans ignore surrounding white space; text is kept as it is.
template <class T>
Status FillXml(const XmlElement& element, T& value) {
  if constexpr (BindUnmarshaler<T>) {
    return *unmarshalFieldNonPtr(element.text, value);
  } else if constexpr (reflect::Atomic<T>) {
    auto plain = value.load(std::memory_order_relaxed);
    Status status = FillXml(element, plain);
    if (status) value.store(plain, std::memory_order_relaxed);
    return status;
  } else if constexpr (std::same_as<T, bool> || reflect::Integer<T> || std::is_enum_v<T> ||
                       std::same_as<T, float> || std::same_as<T, double>) {
    return setWithProperType(TrimSpace(element.text), value);
  } else if constexpr (std::same_as<T, std::string>) {
    value = element.text;
    return {};
  } else if constexpr (reflect::ByteString<T>) {
    value.assign(reinterpret_cast<const typename T::value_type*>(element.text.data()),
                 reinterpret_cast<const typename T::value_type*>(element.text.data() +
                                                                 element.text.size()));
    return {};
  } else if constexpr (reflect::Pointer<T>) {
    const bool was_absent = !value;
    EnsurePointee(value);
    Status status = FillXml(element, *value);
    if (!status && was_absent) value.reset();
    return status;
  } else if constexpr (reflect::Vector<T>) {  // one element per repetition
    typename T::value_type item{};
    Status status = FillXml(element, item);
    if (status) value.push_back(std::move(item));
    return status;
  } else if constexpr (reflect::Record<T>) {
    return FillXmlRecord(element, value);
  } else {
    return XmlUnsupported(reflect::TypeName<T>());
  }
}

enum class BodyKind { kJson, kXml, kForm, kQuery, kUnsupported, kEmpty };
BodyKind ClassifyBody(const BindRequest& request);

}  // namespace detail

template <class T>
Status DefaultBinder::Bind(T* target, const BindRequest& request) const {
  if (target == nullptr) return Fail("binding element must be a struct");
  switch (detail::ClassifyBody(request)) {
    case detail::BodyKind::kJson:
      return reflect::ReadJson(request.body, *target);
    case detail::BodyKind::kXml: {
      Result<detail::XmlElement> root = detail::ParseXml(request.body);
      if (!root) return std::unexpected(root.error());
      return detail::FillXml(*root, *target);
    }
    case detail::BodyKind::kForm: {
      Result<Values> form = ParseForm(request);
      if (!form) return std::unexpected(form.error());
      return bindData(target, *form, "form");
    }
    case detail::BodyKind::kQuery: {
      Values query;
      (void)ParseQuery(request.query, query);  // malformed pairs are dropped
      return bindData(target, query, "query");
    }
    case detail::BodyKind::kEmpty:
      return Fail("request body can't be empty");
    case detail::BodyKind::kUnsupported:
      break;
  }
  return Fail("unsupported formatter");
}

}  // namespace tav::entry::http
