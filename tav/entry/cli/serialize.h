// Result rendering of the command service: turns a handler's result into the
// text the operator's shell prints. Scalars become their text, lists of
// records and lists of rows become bordered tables, maps become aligned
// key/value lines, everything else becomes tab-indented JSON.
//
//   serialize(std::string("OK"))      OK
//   serialize(nodes)                  +----+-----------+ ...
//                                     | ID | NAMESPACE | ...
//   serialize(std::vector<std::string>{"node info"})   [\n\t"node info"\n]
//
// Kinds are decided by type at compile time: records are the described ones
// (tav/reflect/fields.h), a table column per public field in declaration
// order, titled by the field tag's `title` ("-" leaves the field out) or by
// the upper-cased field name. An optional, a smart or a raw pointer is a
// reference: followed once, null when empty. std::atomic values count as
// their loaded value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tav/error.h"
#include "tav/reflect/fields.h"
#include "tav/reflect/json_writer.h"
#include "tav/reflect/traits.h"
#include "tav/util/pool.h"

namespace tav::entry::cli {

using Time = std::chrono::system_clock::time_point;

enum class Kind {
  kInt,        // signed integers and enums over them
  kUint,       // unsigned integers and enums over them
  kFloat,      // float, double
  kString,     // UTF-8 text
  kBool,
  kBytes,      // byte string
  kTime,       // Time
  kList,       // vectors, arrays and other ranges
  kMap,
  kRecord,     // described records
  kReference,  // optional, smart and raw pointers
  kNull,       // nullptr
  kOther,
};

// Whether values of the kind are scalars: shown as JSON elements in a list,
// allowed as table cells of rows and as map keys and values.
constexpr bool isNormalKind(Kind kind) {
  return kind == Kind::kInt || kind == Kind::kUint || kind == Kind::kFloat ||
         kind == Kind::kString;
}

// The kind of values of type T.
template <class T>
consteval Kind KindOf();

// The reply text of a handler's result.
template <class T>
Result<std::string> serialize(const T& value);

// A list: indented JSON when its items are scalars (or when it forms no
// table), a table of rows when its items are lists of scalars (the first
// row is the header), a table of records when its items are records.
template <class R>
Result<std::string> serializeArray(const R& items);

// A map of scalars: one "key value" line per entry, keys padded to the widest
// plus four. Other maps render as indented JSON keyed by the keys' text. An
// empty map renders as nothing.
template <class M>
Result<std::string> serializeMap(const M& entries);

// Cell texts of a table, row by row, kept back to back in one buffer.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Starts a row: cells added from now on belong to it.
  void AddRow() { row_starts_.push_back(cell_ends_.size()); }
  void AddCell(std::string_view text) {
    text_.append(text);
    cell_ends_.push_back(text_.size());
  }
  // Adds a cell whose text append(std::string&) appends to its argument.
  template <class F>
  void AddCellWith(F&& append) {
    std::forward<F>(append)(text_);
    cell_ends_.push_back(text_.size());
  }

  size_t RowCount() const { return row_starts_.size(); }
  size_t CellCount(size_t row) const {
    const size_t end = row + 1 < row_starts_.size() ? row_starts_[row + 1] : cell_ends_.size();
    return end - row_starts_[row];
  }
  std::string_view Text(size_t row, size_t column) const {
    const size_t cell = row_starts_[row] + column;
    const size_t begin = cell == 0 ? 0 : cell_ends_[cell - 1];
    return std::string_view(text_).substr(begin, cell_ends_[cell] - begin);
  }

 private:
  std::string text_;
  std::vector<size_t> cell_ends_;   // end of each cell's text in text_
  std::vector<size_t> row_starts_;  // index in cell_ends_ of each row's first cell
};

// The bordered table of the rows; the first row is the header. Columns are
// as wide as their widest cell in display columns; short rows end with empty
// cells.
std::string printArray(const Rows& rows);

// Appends one border line: "+" and width + 2 "-" per column, then "+".
void printBorder(std::string& buffer, std::span<const size_t> widths);

// The text of a value in a table cell: times as local "YYYY-MM-DD HH:MM:SS",
// floating point with two decimals, anything else in its default text form
// (integers in decimal, text as is, true/false, "<nil>" for null, lists as
// "[a b]", a type with `std::string String() const` as that text).
template <class T>
std::string toString(const T& value);

// ---- implementation ----

namespace detail {

// Non-template parts, in serialize.cpp.
void AppendInt(std::string& out, int64_t value);
void AppendUint(std::string& out, uint64_t value);
void AppendPlainFloat(std::string& out, double value);    // shortest, never an exponent
void AppendCellFloat(std::string& out, double value);     // "%.2f"
void AppendGeneralFloat(std::string& out, double value);  // shortest g-style
void AppendGeneralFloat(std::string& out, float value);
void AppendDateTime(std::string& out, Time time);         // local YYYY-MM-DD HH:MM:SS
void AppendRfc3339(std::string& out, Time time);          // local, up to nine fraction digits
void AppendHardwareAddr(std::string& out, std::span<const uint8_t> bytes);
void AppendUpper(std::string& out, std::string_view name);
// "%-*s %s\n" lines of the entries (key text, value text), in order; keys
// that repeat keep their first place and their last value.
std::string MapLines(std::span<const std::pair<std::string, std::string>> entries);

// A buffer from the pool, given back at the end of the scope.
class PooledBuffer {
 public:
  PooledBuffer() : buffer_(util::pool::GetBuffer()) {}
  ~PooledBuffer() { util::pool::PutBuffer(std::move(buffer_)); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string& operator*() { return buffer_; }

 private:
  std::string buffer_;
};

template <class T>
inline constexpr bool kIsReference =
    reflect::Pointer<T> || (std::is_pointer_v<T> && !std::is_convertible_v<T, std::string_view>);

template <class T>
concept HasString = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
};

template <class T>
struct FollowedOf {
  using type = T;
};
template <class T>
  requires reflect::Pointer<T>
struct FollowedOf<T> {
  using type = reflect::Pointee<T>;
};
template <class T>
  requires(kIsReference<T> && std::is_pointer_v<T>)
struct FollowedOf<T> {
  using type = std::remove_cv_t<std::remove_pointer_t<T>>;
};
template <class T>
  requires reflect::Atomic<T>
struct FollowedOf<T> {
  using type = typename T::value_type;
};
// The type a value of T is seen as after following a reference once.
template <class T>
using Followed = typename FollowedOf<std::remove_cvref_t<T>>::type;

// Calls f with the value after following a reference once: the referred-to
// value, nullptr for an empty reference, an atomic's loaded value.
template <class T, class F>
decltype(auto) WithFollowed(const T& value, F&& f) {
  if constexpr (kIsReference<T>) {
    return value ? f(*value) : f(nullptr);
  } else if constexpr (reflect::Atomic<T>) {
    return f(value.load(std::memory_order_relaxed));
  } else {
    return f(value);
  }
}

template <class T>
inline constexpr bool kIsByteElement =
    std::same_as<T, uint8_t> || std::same_as<T, std::byte>;

template <class T>
concept ByteRange = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
                    kIsByteElement<std::ranges::range_value_t<const T>>;

template <class T>
std::span<const uint8_t> ByteSpan(const T& bytes) {
  return {reinterpret_cast<const uint8_t*>(std::ranges::data(bytes)), std::ranges::size(bytes)};
}

template <class R>
using Element = std::ranges::range_value_t<const R>;

// Text of a text value; a null character pointer is empty text.
template <class T>
std::string_view TextView(const T& text) {
  if constexpr (std::is_pointer_v<T>) {
    if (text == nullptr) return {};
  }
  return std::string_view(text);
}

}  // namespace detail

template <class T>
consteval Kind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (reflect::Atomic<U>) {
    return KindOf<typename U::value_type>();
  } else if constexpr (std::same_as<U, std::nullptr_t>) {
    return Kind::kNull;
  } else if constexpr (std::same_as<U, bool>) {
    return Kind::kBool;
  } else if constexpr (reflect::Integer<U>) {
    return std::is_signed_v<U> ? Kind::kInt : Kind::kUint;
  } else if constexpr (std::is_enum_v<U>) {
    return KindOf<std::underlying_type_t<U>>();
  } else if constexpr (std::floating_point<U>) {
    return Kind::kFloat;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Kind::kString;
  } else if constexpr (std::same_as<U, Time>) {
    return Kind::kTime;
  } else if constexpr (detail::kIsReference<U>) {
    return Kind::kReference;
  } else if constexpr (reflect::Map<U>) {
    return Kind::kMap;
  } else if constexpr (reflect::Record<U>) {
    return Kind::kRecord;
  } else if constexpr (detail::ByteRange<U>) {
    return Kind::kBytes;
  } else if constexpr (std::ranges::input_range<const U>) {
    return Kind::kList;
  } else {
    return Kind::kOther;
  }
}

namespace detail {

template <class T>
void AppendText(std::string& out, const T& value);

// Compact JSON, the default text form of records and maps.
template <class T>
void AppendCompactJson(std::string& out, const T& value) {
  reflect::WriteJson(out, value, {.indent = false, .escape_html = false});
}

template <class T>
void AppendList(std::string& out, const T& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : list) {
    if (!first) out.push_back(' ');
    first = false;
    // vector<bool> hands out proxies: see them as the values they stand for.
    AppendText(out, static_cast<const Element<T>&>(element));
  }
  out.push_back(']');
}

// The default text form.
template <class T>
void AppendText(std::string& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  constexpr Kind kind = KindOf<U>();
  if constexpr (HasString<U>) {
    out.append(value.String());
  } else if constexpr (kind == Kind::kReference) {
    if (value) {
      AppendText(out, *value);
    } else if constexpr (reflect::Optional<U> && KindOf<reflect::Pointee<U>>() == Kind::kMap) {
      // A record's optional list or map is one that may be missing: no
      // entries to show.
      out.append("{}");
    } else if constexpr (reflect::Optional<U> && (KindOf<reflect::Pointee<U>>() == Kind::kList ||
                                                  KindOf<reflect::Pointee<U>>() == Kind::kBytes)) {
      out.append("[]");
    } else {
      out.append("<nil>");
    }
  } else if constexpr (reflect::Atomic<U>) {
    AppendText(out, value.load(std::memory_order_relaxed));
  } else if constexpr (kind == Kind::kNull) {
    out.append("<nil>");
  } else if constexpr (kind == Kind::kBool) {
    out.append(value ? "true" : "false");
  } else if constexpr (kind == Kind::kInt) {
    AppendInt(out, static_cast<int64_t>(value));
  } else if constexpr (kind == Kind::kUint) {
    AppendUint(out, static_cast<uint64_t>(value));
  } else if constexpr (std::same_as<U, float>) {
    AppendGeneralFloat(out, value);
  } else if constexpr (kind == Kind::kFloat) {
    AppendGeneralFloat(out, static_cast<double>(value));
  } else if constexpr (kind == Kind::kString) {
    out.append(TextView(value));
  } else if constexpr (kind == Kind::kTime) {
    AppendDateTime(out, value);
  } else if constexpr (kind == Kind::kBytes || kind == Kind::kList) {
    AppendList(out, value);
  } else if constexpr (kind == Kind::kMap || kind == Kind::kRecord) {
    AppendCompactJson(out, value);
  } else {
    static_assert(reflect::detail::kDependentFalse<U>,
                  "no text form: describe the type or give it a String()");
  }
}

template <class V>
void AppendCellValue(std::string& out, const V& value) {
  if constexpr (std::same_as<V, Time>) {
    AppendDateTime(out, value);
  } else if constexpr (std::floating_point<V>) {
    AppendCellFloat(out, static_cast<double>(value));
  } else {
    AppendText(out, value);
  }
}

// A table cell: a reference followed once; times and floats in their cell
// form. An empty reference has its default text ("<nil>", "[]").
template <class T>
void AppendCell(std::string& out, const T& value) {
  if constexpr (kIsReference<T>) {
    if (value) {
      AppendCellValue(out, *value);
    } else {
      AppendText(out, value);
    }
  } else if constexpr (reflect::Atomic<T>) {
    AppendCellValue(out, value.load(std::memory_order_relaxed));
  } else {
    AppendCellValue(out, value);
  }
}

template <class T>
void AppendHardwareAddrCell(std::string& out, const T& value) {
  WithFollowed(value, [&](const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (KindOf<V>() == Kind::kBytes) {
      AppendHardwareAddr(out, ByteSpan(v));
    } else {
      static_assert(std::same_as<V, std::nullptr_t>, "a hardware address is a byte string");
    }
  });
}

template <class F, class T>
void AppendFieldCell(std::string& out, const T& value) {
  if constexpr (F::tag.cell == reflect::Cell::kHardwareAddr) {
    AppendHardwareAddrCell(out, value);
  } else {
    AppendCell(out, value);
  }
}

template <class T>
std::string IndentedJson(const T& value) {
  PooledBuffer buffer;
  reflect::WriteJson(*buffer, value, {.indent = true, .escape_html = true});
  return *buffer;
}

// Rows mode needs every cell a scalar or null after following a reference
// once; the element type decides that for all rows at once.
template <class Row>
concept RowOfScalars = std::ranges::input_range<const Row> &&
                       (isNormalKind(KindOf<Followed<Element<Row>>>()) ||
                        KindOf<Followed<Element<Row>>>() == Kind::kNull);

// The items are present rows of scalars.
template <class R>
std::string RowTable(const R& items) {
  using Row = Followed<Element<R>>;
  Rows rows;
  for (const auto& item : items) {
    rows.AddRow();
    WithFollowed(item, [&](const auto& row) {
      if constexpr (!std::same_as<std::remove_cvref_t<decltype(row)>, std::nullptr_t>) {
        for (const auto& cell : row) {
          rows.AddCellWith(
              [&](std::string& out) { AppendCell(out, static_cast<const Element<Row>&>(cell)); });
        }
      }
    });
  }
  return printArray(rows);
}

// The items are present records of type V.
template <class V, class R>
std::string RecordTable(const R& items) {
  Rows rows;
  rows.AddRow();
  reflect::ForEachField<V>([&](auto field) {
    using F = decltype(field);
    if constexpr (F::tag.title == "-") {
      return;
    } else if constexpr (F::tag.title.empty()) {
      rows.AddCellWith([](std::string& out) { AppendUpper(out, F::name); });
    } else {
      rows.AddCell(F::tag.title);
    }
  });
  for (const auto& item : items) {
    rows.AddRow();
    WithFollowed(item, [&](const auto& record) {
      if constexpr (!std::same_as<std::remove_cvref_t<decltype(record)>, std::nullptr_t>) {
        reflect::ForEachField<V>([&](auto field) {
          using F = decltype(field);
          if constexpr (F::tag.title != "-") {
            rows.AddCellWith(
                [&](std::string& out) { AppendFieldCell<F>(out, record.*F::pointer); });
          }
        });
      }
    });
  }
  return printArray(rows);
}

template <class R, class Pred>
bool AllOf(const R& items, Pred pred) {
  for (const auto& item : items) {
    if (!pred(item)) return false;
  }
  return true;
}

template <class T>
bool IsPresent(const T& value) {
  if constexpr (kIsReference<T>) {
    return static_cast<bool>(value);
  } else {
    return true;
  }
}

template <class M>
std::string MapJson(const M& entries) {
  // Keys in their text form, sorted, the last of equal texts winning.
  using Value = typename M::mapped_type;
  std::vector<std::pair<std::string, const Value*>> texts;
  texts.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    std::string text;
    AppendText(text, key);
    texts.emplace_back(std::move(text), &value);
  }
  std::ranges::stable_sort(texts, {}, &std::pair<std::string, const Value*>::first);
  PooledBuffer buffer;
  reflect::JsonWriter writer(*buffer, {.indent = true, .escape_html = true});
  auto object = writer.BeginObject();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i + 1 < texts.size() && texts[i + 1].first == texts[i].first) continue;
    object.Member(texts[i].first, *texts[i].second);
  }
  object.End();
  return *buffer;
}

}  // namespace detail

template <class T>
std::string toString(const T& value) {
  std::string out;
  detail::AppendCell(out, value);
  return out;
}

template <class R>
Result<std::string> serializeArray(const R& items) {
  using E = detail::Element<R>;
  using V = detail::Followed<E>;
  constexpr Kind kind = KindOf<V>();
  if (std::ranges::empty(items)) return std::string("[]");
  // Items share one type, so whether they form a table is known here but
  // for empty references, which make the list fall back to JSON.
  constexpr bool kRecords = kind == Kind::kRecord;
  constexpr bool kRows = detail::RowOfScalars<V>;
  if constexpr (kRecords || kRows) {
    if (detail::AllOf(items, [](const E& item) { return detail::IsPresent(item); })) {
      if constexpr (kRecords) {
        return detail::RecordTable<V>(items);
      } else {
        return detail::RowTable(items);
      }
    }
  }
  // Scalars, and lists that form no table (booleans, maps, rows of lists).
  return detail::IndentedJson(items);
}

template <class M>
Result<std::string> serializeMap(const M& entries) {
  using K = typename M::key_type;
  using Value = typename M::mapped_type;
  if (entries.empty()) return std::string();
  constexpr bool kScalarKeys = isNormalKind(KindOf<detail::Followed<K>>());
  constexpr bool kScalarValues = isNormalKind(KindOf<detail::Followed<Value>>());
  if constexpr (kScalarKeys && kScalarValues) {
    const bool present = detail::AllOf(entries, [](const auto& entry) {
      return detail::IsPresent(entry.first) && detail::IsPresent(entry.second);
    });
    if (present) {
      std::vector<std::pair<std::string, std::string>> texts;
      texts.reserve(entries.size());
      for (const auto& [key, value] : entries) {
        auto& [key_text, value_text] = texts.emplace_back();
        detail::AppendText(key_text, key);
        detail::AppendText(value_text, value);
      }
      return detail::MapLines(texts);
    }
  }
  return detail::MapJson(entries);
}

template <class T>
Result<std::string> serialize(const T& value) {
  return detail::WithFollowed(value, [](const auto& v) -> Result<std::string> {
    using V = std::remove_cvref_t<decltype(v)>;
    constexpr Kind kind = KindOf<V>();
    std::string out;
    if constexpr (kind == Kind::kInt || kind == Kind::kUint) {
      detail::AppendText(out, v);
    } else if constexpr (kind == Kind::kFloat) {
      detail::AppendPlainFloat(out, static_cast<double>(v));
    } else if constexpr (kind == Kind::kString) {
      out.assign(detail::TextView(v));
    } else if constexpr (kind == Kind::kBytes) {
      const auto bytes = detail::ByteSpan(v);
      out.assign(bytes.begin(), bytes.end());
    } else if constexpr (kind == Kind::kList) {
      return serializeArray(v);
    } else if constexpr (kind == Kind::kMap) {
      return serializeMap(v);
    } else if constexpr (kind == Kind::kTime) {
      out.push_back('"');
      detail::AppendRfc3339(out, v);
      out.push_back('"');
    } else {
      return detail::IndentedJson(v);
    }
    return out;
  });
}

}  // namespace tav::entry::cli
