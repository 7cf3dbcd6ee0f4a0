// A small MessagePack codec for described records (BOOST_DESCRIBE_STRUCT).
//
// Writing is fixed to the byte: a record is a map with every field in field
// order; texts take the shortest str form; an absent byte string or record is
// nil; integers always take the full-width form of their C++ type. Reading is
// liberal: a record may be a map (any key order, unknown keys skipped), an
// array of exactly its field count (or empty), or nil; texts and byte strings
// accept str, bin and nil; integers accept every integer form and nil.
//
// Field types understood: std::string, OptionalBytes,
// integers other than bool, and std::optional of a described record. A field
// is keyed by its tag's MessagePack key (tav/reflect/fields.h), by its C++
// name otherwise.
//
// Decoding allocates only what the record's own texts and byte strings need;
// decoding into a record that already holds storage reuses it.
#pragma once

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tav/bytes.h"
#include "tav/error.h"
#include "tav/reflect/fields.h"

namespace zelt::msgpack {

using tav::OptionalBytes;

// ---- Record description ----------------------------------------------------

template <typename T>
concept Record = boost::describe::has_describe_members<T>::value;

template <Record T>
using Fields = boost::describe::describe_members<T, boost::describe::mod_public>;

template <Record T>
inline constexpr size_t kFieldCount = boost::mp11::mp_size<Fields<T>>::value;

// The key field I is written under.
template <Record T, size_t I>
constexpr std::string_view FieldKey() {
  return tav::reflect::Field<T, boost::mp11::mp_at_c<Fields<T>, I>>::msgpack_key;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename V>
concept IntegerField = std::integral<V> && !std::same_as<V, bool>;

template <typename V>
concept OptionalRecord = IsOptional<V>::value && Record<typename V::value_type>;

// ---- Writing -----------------------------------------------------------------

// Counts the bytes an encoding takes.
struct SizeSink {
  size_t size = 0;
  void Put(uint8_t) { ++size; }
  void Put(const void*, size_t n) { size += n; }
};

// Writes into memory already sized with SizeSink.
struct MemorySink {
  uint8_t* out;
  void Put(uint8_t b) { *out++ = b; }
  void Put(const void* p, size_t n) {
    if (n != 0) std::memcpy(out, p, n);
    out += n;
  }
};

template <typename S>
void PutCode(S& s, uint8_t code, uint64_t v, int width) {
  s.Put(code);
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) s.Put(static_cast<uint8_t>(v >> shift));
}

template <typename S>
void WriteNil(S& s) {
  s.Put(0xC0);
}

template <typename S>
void WriteMapHeader(S& s, size_t n) {
  if (n < 16) {
    s.Put(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    PutCode(s, 0xDE, n, 2);
  } else {
    PutCode(s, 0xDF, n, 4);
  }
}

template <typename S>
void WriteText(S& s, std::string_view t) {
  const size_t n = t.size();
  if (n < 32) {
    s.Put(static_cast<uint8_t>(0xA0 | n));
  } else if (n < 256) {
    PutCode(s, 0xD9, n, 1);
  } else if (n <= 0xFFFF) {
    PutCode(s, 0xDA, n, 2);
  } else {
    PutCode(s, 0xDB, n, 4);
  }
  s.Put(t.data(), n);
}

template <typename S>
void WriteBytes(S& s, std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n < 256) {
    PutCode(s, 0xC4, n, 1);
  } else if (n <= 0xFFFF) {
    PutCode(s, 0xC5, n, 2);
  } else {
    PutCode(s, 0xC6, n, 4);
  }
  s.Put(b.data(), n);
}

// The full-width form of V: never shortened to a fixint.
template <typename S, IntegerField V>
void WriteInt(S& s, V v) {
  constexpr int width = sizeof(V);
  static_assert(width == 1 || width == 2 || width == 4 || width == 8);
  constexpr int log2 = width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
  constexpr uint8_t code = std::is_signed_v<V> ? 0xD0 + log2 : 0xCC + log2;
  PutCode(s, code, static_cast<uint64_t>(v), width);
}

template <typename S, Record T>
void WriteRecord(S& s, const T& record);

template <typename S, typename V>
void WriteValue(S& s, const V& v) {
  if constexpr (std::same_as<V, std::string>) {
    WriteText(s, v);
  } else if constexpr (std::same_as<V, OptionalBytes>) {
    if (v) {
      WriteBytes(s, *v);
    } else {
      WriteNil(s);
    }
  } else if constexpr (OptionalRecord<V>) {
    if (v) {
      WriteRecord(s, *v);
    } else {
      WriteNil(s);
    }
  } else if constexpr (IntegerField<V>) {
    WriteInt(s, v);
  } else {
    static_assert(sizeof(V) == 0, "field type has no MessagePack form");
  }
}

template <typename S, Record T>
void WriteRecord(S& s, const T& record) {
  WriteMapHeader(s, kFieldCount<T>);
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<kFieldCount<T>>>([&](auto I) {
    using D = boost::mp11::mp_at_c<Fields<T>, I>;
    WriteText(s, FieldKey<T, I>());
    WriteValue(s, record.*D::pointer);
  });
}

// Bytes the encoding of record takes.
template <Record T>
size_t EncodedSize(const T& record) {
  SizeSink s;
  WriteRecord(s, record);
  return s.size;
}

// Writes the encoding of record to out, which holds EncodedSize(record) bytes.
template <Record T>
void EncodeTo(uint8_t* out, const T& record) {
  MemorySink s{out};
  WriteRecord(s, record);
}

// ---- Reading -----------------------------------------------------------------

// Reads MessagePack values from a byte span, front to back. Every read
// returns false on failure and keeps the first failure's text (the text the
// receive path logs) in error(); the reads of one value stop at the first
// failure.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

  enum class Shape { kNil, kMap, kArray };

  // The common forms (nil, fixmap, fixarray, fixstr, str 8, bin 8) are read
  // inline, since every datagram goes through them; the longer forms and
  // every failure are out of line.

  // Opens a record: a map or array with its entry count, or nil.
  bool ReadRecordHeader(Shape& shape, uint32_t& count) {
    if (p_ == end_) return EndOfData();
    const uint8_t c = *p_++;
    count = 0;
    if (c == 0xC0) {
      shape = Shape::kNil;
      return true;
    }
    if ((c & 0xE0) == 0x80) {  // fixmap 0x80-0x8F, fixarray 0x90-0x9F
      shape = (c & 0x10) == 0 ? Shape::kMap : Shape::kArray;
      count = c & 0x0F;
      return true;
    }
    return ReadLongRecordHeader(c, shape, count);
  }

  // Consumes a nil if one is next.
  bool TryNil() {
    if (p_ != end_ && *p_ == 0xC0) {
      ++p_;
      return true;
    }
    return false;
  }

  // A str or bin value (pointing into the input), or nil.
  bool ReadBlob(std::string_view what, std::string_view& blob, bool& nil) {
    if (p_ == end_) return EndOfData();
    size_t head = 1;  // bytes before the data
    size_t n = 0;
    if ((*p_ & 0xE0) == 0xA0) {  // fixstr
      n = *p_ & 0x1F;
    } else if ((*p_ == 0xD9 || *p_ == 0xC4) && end_ - p_ >= 2) {  // str 8, bin 8
      head = 2;
      n = p_[1];
    } else {
      return ReadLongBlob(what, blob, nil);
    }
    if (static_cast<size_t>(end_ - p_) - head < n) return EndOfData();
    nil = false;
    blob = std::string_view(reinterpret_cast<const char*>(p_ + head), n);
    p_ += head + n;
    return true;
  }

  // A map key: a str or bin key is returned in key; any other key is skipped
  // and is_text set false.
  bool ReadKey(std::string_view& key, bool& is_text) {
    if (p_ != end_ && (*p_ & 0xE0) == 0xA0) {
      bool nil = false;
      is_text = true;
      return ReadBlob("key", key, nil);
    }
    return ReadOtherKey(key, is_text);
  }

  // Any integer form or nil (zero). A negative value lands in s with
  // negative set; otherwise the value is in u.
  bool ReadInteger(int64_t& s, uint64_t& u, bool& negative);

  // Skips one complete value, however deeply nested, without recursion.
  bool Skip();

  template <IntegerField V>
  bool ReadInt(V& out) {
    int64_t s = 0;
    uint64_t u = 0;
    bool negative = false;
    if (!ReadInteger(s, u, negative)) return false;
    if (negative) {
      if constexpr (std::is_unsigned_v<V>) {
        return OutOfRange();
      } else {
        if (s < std::numeric_limits<V>::min()) return OutOfRange();
        out = static_cast<V>(s);
      }
    } else {
      if (u > static_cast<uint64_t>(std::numeric_limits<V>::max())) return OutOfRange();
      out = static_cast<V>(u);
    }
    return true;
  }

  // A record's array header must match its field count (or be empty): fails
  // with the two counts.
  bool ArrayCountMismatch(uint32_t got, size_t want);

  // The first failure.
  const tav::Error& error() const { return error_; }

 private:
  bool Fail(std::string text);
  bool OutOfRange();
  bool EndOfData();
  bool InvalidCode(uint8_t code, std::string_view what);
  bool Take(size_t n, const uint8_t*& at);
  bool ReadLength(int width, uint32_t& n);
  bool ReadLongRecordHeader(uint8_t code, Shape& shape, uint32_t& count);
  bool ReadLongBlob(std::string_view what, std::string_view& blob, bool& nil);
  bool ReadOtherKey(std::string_view& key, bool& is_text);

  const uint8_t* p_;
  const uint8_t* end_;
  tav::Error error_;
};

template <Record T>
bool ReadRecord(Reader& r, T& record);

template <typename V>
void ZeroValue(V& v) {
  if constexpr (std::same_as<V, std::string>) {
    v.clear();  // keeps capacity for the next decode
  } else if constexpr (IsOptional<V>::value) {
    v.reset();
  } else {
    v = V{};
  }
}

template <typename V>
bool ReadValue(Reader& r, V& v) {
  if constexpr (std::same_as<V, std::string>) {
    std::string_view blob;
    bool nil = false;
    if (!r.ReadBlob("text", blob, nil)) return false;
    // blob points into the payload, never into v: copy without the
    // overlap checks of assign, in the storage v already has. (The size
    // handed to the callback may be the new capacity with libstdc++ 12, so
    // it is not used.)
    v.resize_and_overwrite(blob.size(), [&](char* p, size_t) {
      if (!blob.empty()) std::memcpy(p, blob.data(), blob.size());
      return blob.size();
    });
    return true;
  } else if constexpr (std::same_as<V, OptionalBytes>) {
    std::string_view blob;
    bool nil = false;
    if (!r.ReadBlob("bytes", blob, nil)) return false;
    if (nil) {
      v.reset();
    } else {
      if (!v) v.emplace();
      const auto* b = reinterpret_cast<const uint8_t*>(blob.data());
      v->assign(b, b + blob.size());
    }
    return true;
  } else if constexpr (OptionalRecord<V>) {
    if (r.TryNil()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return ReadRecord(r, *v);
  } else if constexpr (IntegerField<V>) {
    return r.ReadInt(v);
  } else {
    static_assert(sizeof(V) == 0, "field type has no MessagePack form");
  }
}

template <Record T>
bool ReadRecord(Reader& r, T& record) {
  constexpr size_t n = kFieldCount<T>;
  static_assert(n <= 32, "seen-field mask holds 32 fields");
  using Indices = boost::mp11::mp_iota_c<n>;

  Reader::Shape shape;
  uint32_t count = 0;
  if (!r.ReadRecordHeader(shape, count)) return false;

  uint32_t seen = 0;
  if (shape == Reader::Shape::kArray && count != 0) {
    if (count != n) return r.ArrayCountMismatch(count, n);
    bool ok = true;
    boost::mp11::mp_for_each<Indices>([&](auto I) {
      using D = boost::mp11::mp_at_c<Fields<T>, I>;
      ok = ok && ReadValue(r, record.*D::pointer);
    });
    return ok;
  }
  if (shape == Reader::Shape::kMap) {
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view key;
      bool is_text = false;
      if (!r.ReadKey(key, is_text)) return false;
      bool matched = false;
      bool ok = true;
      if (is_text) {
        boost::mp11::mp_for_each<Indices>([&](auto I) {
          if (matched || key != FieldKey<T, I>()) return;
          using D = boost::mp11::mp_at_c<Fields<T>, I>;
          matched = true;
          seen |= uint32_t{1} << I;
          ok = ReadValue(r, record.*D::pointer);
        });
      }
      if (!matched) ok = r.Skip();
      if (!ok) return false;
    }
  }
  // Fields the payload did not name (or a nil or empty record) are zero.
  boost::mp11::mp_for_each<Indices>([&](auto I) {
    using D = boost::mp11::mp_at_c<Fields<T>, I>;
    if ((seen & (uint32_t{1} << I)) == 0) ZeroValue(record.*D::pointer);
  });
  return true;
}

// Decodes the first value of data into record; anything after it is ignored.
template <Record T>
tav::Status Decode(std::span<const uint8_t> data, T& record) {
  Reader r(data);
  if (!ReadRecord(r, record)) return std::unexpected(r.error());
  return {};
}

}  // namespace zelt::msgpack
