// The JSON writer: every JSON text the system sends is written here, into a
// caller's buffer, from described records and standard containers.
//
//   std::string out;  // typically a pooled buffer, reused
//   WriteJson(out, node);                                        // compact, HTML-escaped
//   WriteJson(out, node, {.indent = true});                      // tab-indented
//   WriteJson(out, node, {.escape_html = false});                // <, >, & as they are
//
// Value forms: records as objects (declaration order, JSON keys and
// omitempty from their field tags); maps as objects with keys sorted
// byte-wise; ranges and arrays as arrays; Bytes as standard Base64 text;
// absent optionals and null pointers as null; numbers in the shortest text
// that reads back to the same value; strings with invalid UTF-8 replaced by
// U+FFFD and U+2028/U+2029 always escaped. NaN and infinities, which JSON
// cannot express, are written as null.
//
// A type gives its own JSON form with a free function found by argument-
// dependent lookup,
//   void AppendJson(std::string& out, const T& value);
// or, for types in namespaces we do not own (std::chrono), a specialisation
// of JsonCodec<T> with a static Append of the same shape. The text appended
// must be one JSON value; it is written verbatim.
#pragma once

#include <algorithm>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tav/reflect/fields.h"
#include "tav/reflect/traits.h"

namespace tav::reflect {

struct JsonOptions {
  bool indent = false;      // one member or element per line, one tab per level
  bool escape_html = true;  // write <, > and & as \u003c, \u003e and \u0026
};

// JSON text that is already encoded, written verbatim.
struct RawJson {
  std::string_view text;
};

template <class T>
concept HasJsonCodecAppend = requires(std::string& out, const T& value) {
  JsonCodec<T>::Append(out, value);
};

namespace detail {
void AppendJson() = delete;  // makes the call below a dependent ADL lookup
template <class T>
concept HasAppendJson = requires(std::string& out, const T& value) { AppendJson(out, value); };
}  // namespace detail

template <class T>
concept HasCustomJson = HasJsonCodecAppend<T> || detail::HasAppendJson<T>;

// Whether omitempty leaves the value out: false, 0, empty text, empty
// container, absent value. Records and custom forms are never empty.
template <class T>
bool IsEmptyJson(const T& value) {
  if constexpr (HasCustomJson<T> || Record<T>) {
    return false;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_underlying(value) == 0;
  } else if constexpr (Atomic<T>) {
    return value.load(std::memory_order_relaxed) == typename T::value_type{};
  } else if constexpr (Pointer<T> || std::is_pointer_v<T>) {
    return !value;
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonOptions options = {})
      : out_(out), options_(options) {}

  // Writes any supported value (see the top of this file).
  template <class T>
  void Value(const T& value);

  void Null() { out_.append("null"); }
  void Bool(bool value) { out_.append(value ? "true" : "false"); }
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Float64(double value);
  void Float32(float value);
  void String(std::string_view text);
  void Base64(std::span<const std::uint8_t> bytes);
  void Raw(std::string_view json) { out_.append(json); }

  // An object being written: Member (or Key then a value) for each member,
  // then End.
  class Object {
   public:
    void Key(std::string_view key) {
      w_.Separate(first_);
      w_.String(key);
      w_.Colon();
    }
    template <class T>
    void Member(std::string_view key, const T& value) {
      Key(key);
      w_.Value(value);
    }
    // A key already quoted and known to need no escaping.
    void QuotedKey(std::string_view quoted) {
      w_.Separate(first_);
      w_.out_.append(quoted);
      w_.Colon();
    }
    void End() { w_.Close('}', first_); }

   private:
    friend class JsonWriter;
    explicit Object(JsonWriter& w) : w_(w) { w_.Open('{'); }
    JsonWriter& w_;
    bool first_ = true;
  };

  // An array being written: Element (or Next then a value) for each element,
  // then End.
  class Array {
   public:
    void Next() { w_.Separate(first_); }
    template <class T>
    void Element(const T& value) {
      Next();
      w_.Value(value);
    }
    void End() { w_.Close(']', first_); }

   private:
    friend class JsonWriter;
    explicit Array(JsonWriter& w) : w_(w) { w_.Open('['); }
    JsonWriter& w_;
    bool first_ = true;
  };

  Object BeginObject() { return Object(*this); }
  Array BeginArray() { return Array(*this); }

 private:
  void Open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
  }
  void Separate(bool& first);
  void Close(char bracket, bool empty);
  void Colon() {
    out_.push_back(':');
    if (options_.indent) out_.push_back(' ');
  }

  template <class T>
  void WriteRecord(const T& record);
  template <class M>
  void WriteMap(const M& map);

  std::string& out_;
  JsonOptions options_;
  int depth_ = 0;
};

// Appends the JSON text of value to out.
template <class T>
void WriteJson(std::string& out, const T& value, JsonOptions options = {}) {
  JsonWriter(out, options).Value(value);
}

template <class T>
std::string ToJson(const T& value, JsonOptions options = {}) {
  std::string out;
  WriteJson(out, value, options);
  return out;
}

// ---- implementation ----

namespace detail {

template <class>
inline constexpr bool kDependentFalse = false;

template <class T> struct IsVariant : std::false_type {};
template <class... A> struct IsVariant<std::variant<A...>> : std::true_type {};

constexpr bool KeyNeedsNoEscaping(std::string_view key) {
  for (char c : key) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// The member key of field F with its quotes, built at compile time.
template <class F>
struct QuotedKey {
  static constexpr auto text = [] {
    std::array<char, F::json_key.size() + 2> quoted{};
    quoted.front() = '"';
    std::ranges::copy(F::json_key, quoted.begin() + 1);
    quoted.back() = '"';
    return quoted;
  }();
  static constexpr std::string_view view{text.data(), text.size()};
};

// A std::map keyed by text already iterates in the byte-wise key order we
// write (char_traits<char> compares as unsigned char).
template <class M>
concept IteratesInByteOrder =
    (std::same_as<typename M::key_type, std::string> ||
     std::same_as<typename M::key_type, std::string_view>) &&
    (std::same_as<typename M::key_compare, std::less<typename M::key_type>> ||
     std::same_as<typename M::key_compare, std::less<>>);

template <class K>
std::string MapKeyText(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(key));
  } else if constexpr (Integer<K>) {
    return std::to_string(key);
  } else if constexpr (std::is_enum_v<K>) {
    return std::to_string(std::to_underlying(key));
  } else {
    static_assert(kDependentFalse<K>, "JSON object keys must be text or integers");
  }
}

}  // namespace detail

template <class T>
void JsonWriter::Value(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasJsonCodecAppend<U>) {
    JsonCodec<U>::Append(out_, value);
  } else if constexpr (detail::HasAppendJson<U>) {
    AppendJson(out_, value);
  } else if constexpr (std::same_as<U, RawJson>) {
    Raw(value.text);
  } else if constexpr (std::same_as<U, std::nullptr_t> || std::same_as<U, std::monostate>) {
    Null();
  } else if constexpr (std::same_as<U, bool>) {
    Bool(value);
  } else if constexpr (Integer<U>) {
    if constexpr (std::is_signed_v<U>) {
      Int(value);
    } else {
      Uint(value);
    }
  } else if constexpr (std::is_enum_v<U>) {
    Value(std::to_underlying(value));
  } else if constexpr (std::same_as<U, float>) {
    Float32(value);
  } else if constexpr (std::floating_point<U>) {
    Float64(static_cast<double>(value));
  } else if constexpr (std::same_as<U, const char*> || std::same_as<U, char*>) {
    if (value == nullptr) {
      Null();
    } else {
      String(value);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    String(std::string_view(value));
  } else if constexpr (Atomic<U>) {
    Value(value.load(std::memory_order_relaxed));
  } else if constexpr (Pointer<U> || std::is_pointer_v<U>) {
    if (!value) {
      Null();
    } else {
      Value(*value);
    }
  } else if constexpr (ByteString<U>) {
    Base64(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  } else if constexpr (Map<U>) {
    WriteMap(value);
  } else if constexpr (Record<U>) {
    WriteRecord(value);
  } else if constexpr (detail::IsVariant<U>::value) {
    std::visit([this](const auto& alternative) { Value(alternative); }, value);
  } else if constexpr (std::ranges::input_range<const U>) {
    Array array = BeginArray();
    for (const auto& element : value) {
      if constexpr (std::same_as<U, std::vector<bool>>) {
        array.Element(static_cast<bool>(element));  // elements are proxies
      } else {
        array.Element(element);
      }
    }
    array.End();
  } else {
    static_assert(detail::kDependentFalse<U>,
                  "no JSON form: describe the type or give it an AppendJson");
  }
}

template <class T>
void JsonWriter::WriteRecord(const T& record) {
  Object object = BeginObject();
  ForEachField<T>([&](auto field) {
    using F = decltype(field);
    if constexpr (F::in_json) {
      const auto& value = record.*F::pointer;
      if constexpr (F::tag.omitempty) {
        if (IsEmptyJson(value)) return;
      }
      if constexpr (detail::KeyNeedsNoEscaping(F::json_key)) {
        object.QuotedKey(detail::QuotedKey<F>::view);
      } else {
        object.Key(F::json_key);
      }
      Value(value);
    }
  });
  object.End();
}

template <class M>
void JsonWriter::WriteMap(const M& map) {
  Object object = BeginObject();
  if constexpr (detail::IteratesInByteOrder<M>) {
    for (const auto& [key, value] : map) object.Member(key, value);
  } else {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
    entries.reserve(map.size());
    for (const auto& [key, value] : map) entries.emplace_back(detail::MapKeyText(key), &value);
    std::ranges::sort(entries, {}, [](const auto& entry) -> const std::string& { return entry.first; });
    for (const auto& [key, value] : entries) object.Member(key, *value);
  }
  object.End();
}

}  // namespace tav::reflect
