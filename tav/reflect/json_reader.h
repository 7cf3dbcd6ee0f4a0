// Reading JSON text into records and standard containers: the JSON side of
// request binding.
//
//   Node node;
//   tav::Status status = ReadJson(body, node);
//
// The text is read in one pass straight into the value: no document tree is
// built. Values the target has no place for (members matching no field,
// elements past the end of a fixed array, whatever is inside a value of the
// wrong kind) are checked for syntax and dropped as they are read, so the
// memory a read takes is what the value itself keeps, plus a little per level
// of nesting, plus the longest single string or number in the text.
//
// Only the first JSON value of the text is read. Object keys match a
// record's JSON keys exactly, or else without regard to ASCII case; keys that
// match no field are ignored, and for a key given twice the last one wins (a
// record or map given twice is read into the same value, so members only the
// first one names remain). null leaves scalars and records unchanged and
// empties pointers, lists, byte strings and maps. Byte strings are read from
// standard Base64 text.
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
// A syntax error wins over type errors met before it. Of several type errors
// the first in the text is reported, leaving out values that a later member
// with the same key replaces. After a failure the value may be partly filled.
//
// A type reads its own JSON form with a free function found by argument-
// dependent lookup, given the value's compact JSON text,
//   tav::Status ParseJson(std::string_view json, T& value);
// or with JsonCodec<T>::Parse of the same shape (see traits.h).
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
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

// Nesting deeper than this is refused as a syntax error. Reading a record
// keeps a frame per level only where the record itself nests, and a bit per
// level for the rest; the limit is for document trees (ParseJsonValue, a
// Json field), which are copied recursively.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Parses the first JSON value of text into a document tree; what follows it
// is not read.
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

// The reader (json_reader.cpp) walks the text token by token with a stack
// of open containers; what it needs to know of the C++ types is in the
// tables below, one per type, filled in at compile time.

// One scalar JSON value as the reader hands it to a target.
struct JsonScalar {
  enum Kind : std::uint8_t { kNull, kBool, kSigned, kUnsigned, kFloat, kString };
  Kind kind = kNull;
  bool boolean = false;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  double float_number = 0;
  const std::string* text = nullptr;  // kString
};

// Where a target reports a value it cannot take. The reader adds the field
// path and the offset to type errors.
class JsonValueErrors {
 public:
  // The value is of the wrong kind for a field of the named type; with a
  // number, with_value says the number itself does not fit.
  virtual void Mismatch(std::string expected, bool with_value) = 0;
  // Any other failure, reported as it is.
  virtual void Fail(Error error) = 0;

 protected:
  ~JsonValueErrors() = default;
};

struct JsonTarget;
struct JsonContainer;

// Where a JSON value goes; a slot without a target drops the value.
struct JsonSlot {
  void* value = nullptr;
  const JsonTarget* target = nullptr;
};

// How values of one C++ type are read.
struct JsonTarget {
  enum class Capture : std::uint8_t { kNone, kText, kTree };
  std::string (*type_name)() = nullptr;
  // Pointers: the place a value goes once it is known not to be null
  // (made when absent); null empties the pointer and gives no place.
  JsonSlot (*pointee)(void* value, bool null) = nullptr;
  // Types with their own JSON form take the compact text of the whole value
  // (kText); a Json takes the value as a tree (kTree).
  Capture capture = Capture::kNone;
  Status (*take_text)(void* value, std::string_view json) = nullptr;
  void (*take_tree)(void* value, Json&& json) = nullptr;
  // Everything else: a scalar is taken at once; for an object or array the
  // type gives the table of its members, or null when it holds none such.
  void (*scalar)(void* value, const JsonScalar& scalar, JsonValueErrors& errors) = nullptr;
  const JsonContainer* (*open)(void* value, bool array) = nullptr;
};

// How the members or elements of one container type are read.
struct JsonContainer {
  // Objects: where the member with key goes (no target: it is dropped),
  // and the name the field path shows for it.
  JsonSlot (*member)(void* container, const std::string& key, std::string_view& name) = nullptr;
  // Arrays: where element index goes. scratch is a bool the reader keeps
  // per open array, for the elements of a std::vector<bool>.
  JsonSlot (*element)(void* container, std::size_t index, bool& scratch) = nullptr;
  // Called once the member or element has been read, failed or not.
  void (*done)(void* container, const std::string& key, bool scratch, bool failed) = nullptr;
};

// Reads the first JSON value of text into root.
Status DecodeJson(std::string_view text, JsonSlot root);

template <class T>
const JsonTarget& TargetFor();

template <class>
inline constexpr bool kNoJsonReader = false;

// False, with the error reported, when the value is no integer that fits.
template <class T>
bool TakeInteger(T& value, const JsonScalar& s, JsonValueErrors& errors) {
  switch (s.kind) {
    case JsonScalar::kNull:
      return true;
    case JsonScalar::kUnsigned:
      if (!std::in_range<T>(s.unsigned_number)) break;
      value = static_cast<T>(s.unsigned_number);
      return true;
    case JsonScalar::kSigned:
      if (!std::in_range<T>(s.signed_number)) break;
      value = static_cast<T>(s.signed_number);
      return true;
    case JsonScalar::kFloat:
      break;  // a fraction or an exponent
    default:
      errors.Mismatch(TypeName<T>(), false);
      return false;
  }
  errors.Mismatch(TypeName<T>(), true);
  return false;
}

template <class T>
void TakeFloat(T& value, const JsonScalar& s, JsonValueErrors& errors) {
  double number = 0;
  switch (s.kind) {
    case JsonScalar::kNull: return;
    case JsonScalar::kSigned: number = static_cast<double>(s.signed_number); break;
    case JsonScalar::kUnsigned: number = static_cast<double>(s.unsigned_number); break;
    case JsonScalar::kFloat: number = s.float_number; break;
    default: return errors.Mismatch(TypeName<T>(), false);
  }
  if constexpr (std::same_as<T, float>) {
    // Half an ulp above the largest float still rounds down to it.
    if (!(std::fabs(number) < 0x1.ffffffp+127)) return errors.Mismatch(TypeName<T>(), true);
  }
  value = static_cast<T>(number);
}

template <class T>
void TakeScalar(void* p, const JsonScalar& s, JsonValueErrors& errors) {
  T& value = *static_cast<T*>(p);
  const bool null = s.kind == JsonScalar::kNull;
  if constexpr (std::same_as<T, bool>) {
    if (null) return;
    if (s.kind != JsonScalar::kBool) return errors.Mismatch(TypeName<T>(), false);
    value = s.boolean;
  } else if constexpr (Integer<T>) {
    TakeInteger(value, s, errors);
  } else if constexpr (std::is_enum_v<T>) {
    auto number = std::to_underlying(value);
    if (TakeInteger(number, s, errors)) value = static_cast<T>(number);
  } else if constexpr (std::floating_point<T>) {
    TakeFloat(value, s, errors);
  } else if constexpr (std::same_as<T, std::string>) {
    if (null) return;
    if (s.kind != JsonScalar::kString) return errors.Mismatch(TypeName<T>(), false);
    value = *s.text;
  } else if constexpr (Atomic<T>) {
    auto plain = value.load(std::memory_order_relaxed);
    TakeScalar<decltype(plain)>(&plain, s, errors);
    value.store(plain, std::memory_order_relaxed);
  } else if constexpr (ByteString<T>) {
    if (null) return value.clear();
    if (s.kind != JsonScalar::kString) return errors.Mismatch(TypeName<T>(), false);
    Result<Bytes> bytes = DecodeBase64(*s.text);
    if (!bytes) return errors.Fail(bytes.error());
    value.assign(reinterpret_cast<const typename T::value_type*>(bytes->data()),
                 reinterpret_cast<const typename T::value_type*>(bytes->data() + bytes->size()));
  } else if constexpr (Vector<T> || Map<T>) {
    if (null) return value.clear();
    errors.Mismatch(TypeName<T>(), false);
  } else if constexpr (StdArray<T> || Record<T>) {
    if (!null) errors.Mismatch(TypeName<T>(), false);
  } else {
    static_assert(kNoJsonReader<T>, "no JSON reading for this type: describe it or give it a ParseJson");
  }
}

// ---- containers ----

template <class T>
JsonSlot ListElement(void* p, std::size_t, bool& scratch) {
  T& list = *static_cast<T*>(p);
  if constexpr (std::same_as<T, std::vector<bool>>) {  // elements are proxies
    scratch = false;
    return {&scratch, &TargetFor<bool>()};
  } else {
    list.emplace_back();
    return {&list.back(), &TargetFor<typename T::value_type>()};
  }
}

template <class T>
void ListDone(void* p, const std::string&, bool scratch, bool) {
  if constexpr (std::same_as<T, std::vector<bool>>) static_cast<T*>(p)->push_back(scratch);
}

template <class T>
inline constexpr JsonContainer kJsonList = {.element = &ListElement<T>, .done = &ListDone<T>};

// Elements past the end are dropped.
template <class T>
JsonSlot ArrayElement(void* p, std::size_t index, bool&) {
  T& array = *static_cast<T*>(p);
  if (index >= array.size()) return {};
  return {&array[index], &TargetFor<typename T::value_type>()};
}

template <class T>
inline constexpr JsonContainer kJsonArray = {.element = &ArrayElement<T>};

// A member is read into a fresh value under its key; one that fails is
// taken out again.
template <class T>
JsonSlot MapMember(void* p, const std::string& key, std::string_view& name) {
  static_assert(std::same_as<typename T::key_type, std::string>,
                "JSON object keys are read into text keys only");
  T& map = *static_cast<T*>(p);
  auto [at, inserted] = map.insert_or_assign(key, typename T::mapped_type{});
  name = at->first;
  return {&at->second, &TargetFor<typename T::mapped_type>()};
}

template <class T>
void MapDone(void* p, const std::string& key, bool, bool failed) {
  if (failed) static_cast<T*>(p)->erase(key);
}

template <class T>
inline constexpr JsonContainer kJsonMap = {.member = &MapMember<T>, .done = &MapDone<T>};

template <class T>
JsonSlot RecordMember(void* p, const std::string& key, std::string_view& name) {
  if constexpr (kFieldCount<T> == 0) {
    return {};
  } else {
    const int index = FindJsonKey(kReadableJsonKeys<T>, key);
    if (index < 0) return {};
    T& record = *static_cast<T*>(p);
    JsonSlot slot;
    boost::mp11::mp_with_index<kFieldCount<T>>(static_cast<std::size_t>(index), [&](auto i) {
      using F = FieldAt<T, decltype(i)::value>;
      if constexpr (F::in_json && F::settable) {
        name = F::json_key;
        slot = {&(record.*F::pointer), &TargetFor<typename F::Type>()};
      }
    });
    return slot;
  }
}

template <class T>
inline constexpr JsonContainer kJsonRecord = {.member = &RecordMember<T>};

template <class T>
const JsonContainer* OpenContainer(void* p, bool array) {
  if constexpr (ByteString<T> || Atomic<T>) {
    return nullptr;
  } else if constexpr (Vector<T>) {
    if (!array) return nullptr;
    static_cast<T*>(p)->clear();
    return &kJsonList<T>;
  } else if constexpr (StdArray<T>) {
    if (!array) return nullptr;
    static_cast<T*>(p)->fill(typename T::value_type{});  // missing elements are zero
    return &kJsonArray<T>;
  } else if constexpr (Map<T>) {
    return array ? nullptr : &kJsonMap<T>;
  } else if constexpr (Record<T>) {
    return array ? nullptr : &kJsonRecord<T>;
  } else {
    return nullptr;
  }
}

// ---- values of other kinds ----

template <class T>
JsonSlot PointeeSlot(void* p, bool null) {
  T& pointer = *static_cast<T*>(p);
  if (null) {
    pointer.reset();
    return {};
  }
  if (!pointer) {
    if constexpr (Optional<T>) {
      pointer.emplace();
    } else if constexpr (std::same_as<T, std::shared_ptr<Pointee<T>>>) {
      pointer = std::make_shared<Pointee<T>>();
    } else {
      pointer.reset(new Pointee<T>());
    }
  }
  return {&*pointer, &TargetFor<Pointee<T>>()};
}

template <class T>
Status TakeText(void* p, std::string_view json) {
  if constexpr (HasJsonCodecParse<T>) {
    return JsonCodec<T>::Parse(json, *static_cast<T*>(p));
  } else {
    return ParseJson(json, *static_cast<T*>(p));
  }
}

inline void TakeTree(void* p, Json&& json) { *static_cast<Json*>(p) = std::move(json); }

template <class T>
constexpr JsonTarget MakeTarget() {
  JsonTarget t{.type_name = &TypeName<T>};
  if constexpr (HasJsonCodecParse<T> || HasParseJson<T>) {
    t.capture = JsonTarget::Capture::kText;
    t.take_text = &TakeText<T>;
  } else if constexpr (std::same_as<T, Json>) {
    t.capture = JsonTarget::Capture::kTree;
    t.take_tree = &TakeTree;
  } else if constexpr (Pointer<T>) {
    t.pointee = &PointeeSlot<T>;
  } else {
    t.scalar = &TakeScalar<T>;
    t.open = &OpenContainer<T>;
  }
  return t;
}

template <class T>
inline constexpr JsonTarget kJsonTarget = MakeTarget<T>();

template <class T>
const JsonTarget& TargetFor() {
  return kJsonTarget<T>;
}

}  // namespace detail

template <class T>
Status ReadJson(std::string_view text, T& value) {
  return detail::DecodeJson(text, {&value, &detail::TargetFor<T>()});
}

}  // namespace tav::reflect
