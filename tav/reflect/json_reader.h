// Reading JSON text into records and standard containers: the JSON side of
// request binding.
//
//   Node node;
//   tav::Status status = ReadJson(body, node);
//
// Only the first JSON value of the text is read. Object keys match a
// record's JSON keys exactly, or else without regard to ASCII case; keys that
// match no field are ignored, and for a key given twice the last one wins.
// null leaves scalars and records unchanged and empties pointers, lists,
// byte strings and maps. Byte strings are read from standard Base64 text.
//
// Errors:
//   "unmarshal type error: expected=T, got=K, field=P, offset=N" when a value
//     of JSON kind K (number, string, bool, array, object; "number V" when a
//     number does not fit T) meets a field of type T; P is the dotted path of
//     JSON keys, N the byte offset just after the value (after the opening
//     bracket for arrays and objects);
//   "syntax error: offset=N, error=M" for malformed JSON;
//   "EOF" when the text holds no value, "unexpected EOF" when it ends inside
//     one; errors of custom forms and of Base64 decoding unchanged.
//
// A type reads its own JSON form with a free function found by argument-
// dependent lookup, given the value's JSON text,
//   tav::Status ParseJson(std::string_view json, T& value);
// or with JsonCodec<T>::Parse of the same shape (see traits.h).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/mp11/algorithm.hpp>
#include <nlohmann/json.hpp>

#include "tav/error.h"
#include "tav/reflect/base64.h"
#include "tav/reflect/fields.h"
#include "tav/reflect/traits.h"

namespace tav::reflect {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused as a syntax error.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Parses the first JSON value of text; what follows it is not read.
Result<Json> ParseJsonValue(std::string_view text);

template <class T>
Status ReadJson(std::string_view text, T& value);

template <class T>
concept HasJsonCodecParse = requires(std::string_view json, T& value) {
  { JsonCodec<T>::Parse(json, value) } -> std::same_as<Status>;
};

namespace detail {

void ParseJson() = delete;  // makes the call below a dependent ADL lookup
template <class T>
concept HasParseJson = requires(std::string_view json, T& value) {
  { ParseJson(json, value) } -> std::same_as<Status>;
};

// Where a value sits in the source: an object key or an array index.
struct JsonStep {
  std::string_view key = {};
  std::size_t index = 0;
  bool is_index = false;
};

// Index of the field whose key equals key, else of the first that equals it
// without regard to ASCII case; -1 when none does. Empty entries never match.
int FindJsonKey(std::span<const std::string_view> keys, std::string_view key);

template <class T>
inline constexpr auto kReadableJsonKeys = [] {
  std::array<std::string_view, kFieldCount<T>> keys{};
  std::size_t i = 0;
  ForEachField<T>([&](auto field) {
    using F = decltype(field);
    keys[i++] = F::in_json && F::settable ? F::json_key : std::string_view();
  });
  return keys;
}();

// Walks a parsed JSON value into a typed value, keeping the path it is at so
// that a type error can name the field and its offset in the source.
class JsonDecoder {
 public:
  explicit JsonDecoder(std::string_view source) : source_(source) {}

  template <class T>
  Status Fill(const Json& json, T& value);

 private:
  // The type error for json met where a T was expected; with_value adds the
  // number itself ("number 300").
  std::unexpected<Error> Mismatch(std::string expected, const Json& json,
                                  bool with_value = false) const;

  template <class T>
  Status FillInteger(const Json& json, T& value);
  template <class T>
  Status FillFloat(const Json& json, T& value);
  template <class T>
  Status FillList(const Json& json, T& list);
  template <class T>
  Status FillMap(const Json& json, T& map);
  template <class T>
  Status FillRecord(const Json& json, T& record);

  template <class T>
  Status FillAt(std::string_view field, JsonStep step, const Json& json, T& value) {
    fields_.push_back(field);
    steps_.push_back(step);
    Status status = Fill(json, value);
    fields_.pop_back();
    steps_.pop_back();
    return status;
  }

  std::string_view source_;
  std::vector<std::string_view> fields_;  // JSON keys of the path, for field=
  std::vector<JsonStep> steps_;           // the path in the source, for offset=
};

template <class>
inline constexpr bool kNoJsonReader = false;

template <class T>
Status JsonDecoder::Fill(const Json& json, T& value) {
  if constexpr (HasJsonCodecParse<T>) {
    return JsonCodec<T>::Parse(json.dump(-1, ' ', false, Json::error_handler_t::replace), value);
  } else if constexpr (HasParseJson<T>) {
    return ParseJson(json.dump(-1, ' ', false, Json::error_handler_t::replace), value);
  } else if constexpr (std::same_as<T, Json>) {
    value = json;
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    if (json.is_null()) return {};
    if (!json.is_boolean()) return Mismatch(TypeName<T>(), json);
    value = json.template get<bool>();
    return {};
  } else if constexpr (Integer<T>) {
    return FillInteger(json, value);
  } else if constexpr (std::is_enum_v<T>) {
    auto number = std::to_underlying(value);
    Status status = FillInteger(json, number);
    if (status) value = static_cast<T>(number);
    return status;
  } else if constexpr (std::floating_point<T>) {
    return FillFloat(json, value);
  } else if constexpr (std::same_as<T, std::string>) {
    if (json.is_null()) return {};
    if (!json.is_string()) return Mismatch(TypeName<T>(), json);
    value = json.template get_ref<const std::string&>();
    return {};
  } else if constexpr (Atomic<T>) {
    auto plain = value.load(std::memory_order_relaxed);
    Status status = Fill(json, plain);
    value.store(plain, std::memory_order_relaxed);
    return status;
  } else if constexpr (ByteString<T>) {
    if (json.is_null()) {
      value.clear();
      return {};
    }
    if (!json.is_string()) return Mismatch(TypeName<T>(), json);
    Result<Bytes> bytes = DecodeBase64(json.template get_ref<const std::string&>());
    if (!bytes) return std::unexpected(bytes.error());
    value.assign(reinterpret_cast<const typename T::value_type*>(bytes->data()),
                 reinterpret_cast<const typename T::value_type*>(bytes->data() + bytes->size()));
    return {};
  } else if constexpr (Pointer<T>) {
    if (json.is_null()) {
      value.reset();
      return {};
    }
    if (!value) {
      if constexpr (Optional<T>) {
        value.emplace();
      } else if constexpr (std::same_as<T, std::shared_ptr<Pointee<T>>>) {
        value = std::make_shared<Pointee<T>>();
      } else {
        value.reset(new Pointee<T>());
      }
    }
    return Fill(json, *value);
  } else if constexpr (Vector<T> || StdArray<T>) {
    return FillList(json, value);
  } else if constexpr (Map<T>) {
    return FillMap(json, value);
  } else if constexpr (Record<T>) {
    return FillRecord(json, value);
  } else {
    static_assert(kNoJsonReader<T>, "no JSON reading for this type: describe it or give it a ParseJson");
  }
}

template <class T>
Status JsonDecoder::FillInteger(const Json& json, T& value) {
  if (json.is_null()) return {};
  if (!json.is_number()) return Mismatch(TypeName<T>(), json);
  if (json.is_number_unsigned()) {
    const auto number = json.template get<std::uint64_t>();
    if (!std::in_range<T>(number)) return Mismatch(TypeName<T>(), json, true);
    value = static_cast<T>(number);
  } else if (json.is_number_integer()) {
    const auto number = json.template get<std::int64_t>();
    if (!std::in_range<T>(number)) return Mismatch(TypeName<T>(), json, true);
    value = static_cast<T>(number);
  } else {
    return Mismatch(TypeName<T>(), json, true);  // a fraction or an exponent
  }
  return {};
}

template <class T>
Status JsonDecoder::FillFloat(const Json& json, T& value) {
  if (json.is_null()) return {};
  if (!json.is_number()) return Mismatch(TypeName<T>(), json);
  const double number = json.template get<double>();
  if constexpr (std::same_as<T, float>) {
    // Half an ulp above the largest float still rounds down to it.
    if (!(std::fabs(number) < 0x1.ffffffp+127)) return Mismatch(TypeName<T>(), json, true);
  }
  value = static_cast<T>(number);
  return {};
}

template <class T>
Status JsonDecoder::FillList(const Json& json, T& list) {
  if (json.is_null()) {
    if constexpr (Vector<T>) list.clear();
    return {};
  }
  if (!json.is_array()) return Mismatch(TypeName<T>(), json);
  const auto& elements = json.template get_ref<const Json::array_t&>();
  if constexpr (Vector<T>) {
    list.clear();
    list.resize(elements.size());
  } else {
    list.fill(typename T::value_type{});
  }
  const std::size_t n = std::min(elements.size(), list.size());
  for (std::size_t i = 0; i < n; ++i) {
    const JsonStep step{.index = i, .is_index = true};
    Status status;
    if constexpr (std::same_as<T, std::vector<bool>>) {  // elements are proxies
      bool element = false;
      status = FillAt({}, step, elements[i], element);
      list[i] = element;
    } else {
      status = FillAt({}, step, elements[i], list[i]);
    }
    if (!status) return status;
  }
  return {};
}

template <class T>
Status JsonDecoder::FillMap(const Json& json, T& map) {
  using K = typename T::key_type;
  static_assert(std::same_as<K, std::string>, "JSON object keys are read into text keys only");
  if (json.is_null()) {
    map.clear();
    return {};
  }
  if (!json.is_object()) return Mismatch(TypeName<T>(), json);
  for (const auto& [key, member] : json.template get_ref<const Json::object_t&>()) {
    typename T::mapped_type element{};
    Status status = FillAt(key, JsonStep{.key = key}, member, element);
    if (!status) return status;
    map.insert_or_assign(key, std::move(element));
  }
  return {};
}

template <class T>
Status JsonDecoder::FillRecord(const Json& json, T& record) {
  if (json.is_null()) return {};
  if (!json.is_object()) return Mismatch(TypeName<T>(), json);
  if constexpr (kFieldCount<T> > 0) {
    for (const auto& [key, member] : json.template get_ref<const Json::object_t&>()) {
      const int index = FindJsonKey(kReadableJsonKeys<T>, key);
      if (index < 0) continue;
      Status status;
      boost::mp11::mp_with_index<kFieldCount<T>>(static_cast<std::size_t>(index), [&](auto i) {
        using F = FieldAt<T, decltype(i)::value>;
        if constexpr (F::in_json && F::settable) {
          status = FillAt(F::json_key, JsonStep{.key = key}, member, record.*F::pointer);
        }
      });
      if (!status) return status;
    }
  }
  return {};
}

}  // namespace detail

template <class T>
Status ReadJson(std::string_view text, T& value) {
  Result<Json> json = ParseJsonValue(text);
  if (!json) return std::unexpected(json.error());
  try {
    return detail::JsonDecoder(text).Fill(*json, value);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tav::reflect
