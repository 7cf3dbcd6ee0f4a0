/*
 * Reads MessagePack values one after another from the bytes between p_ and end_. Each reader looks
 * at a code byte, then consumes the length and data it calls for through Take, which checks the
 * remaining size first. A failure stores its text in error_ and returns false, which the methods
 * here pass straight up; bytes already taken are not given back. Blobs and keys come out as views
 * into the input, so they are valid only as long as those bytes stay in place.
 */
#include "zelt/msgpack.h"

#include <cstdio>
#include <string>

namespace zelt::msgpack {
namespace {

constexpr std::string_view kEnd = "msgpack: unexpected end of data";

uint64_t BigEndian(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool Reader::Fail(std::string text) {
  // Returning false here lets a caller store the error and leave in one statement.
  error_ = tav::Error(std::move(text));
  return false;
}

bool Reader::InvalidCode(uint8_t code, std::string_view what) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "msgpack: invalid code %02x decoding %.*s", code,
                              static_cast<int>(what.size()), what.data());
  return Fail(std::string(buf, static_cast<size_t>(n)));
}

bool Reader::ArrayCountMismatch(uint32_t got, size_t want) {
  return Fail("msgpack: array of " + std::to_string(got) + " elements for a record of " + std::to_string(want) +
              " fields");
}

bool Reader::OutOfRange() { return Fail("msgpack: integer out of range for its field"); }

bool Reader::EndOfData() { return Fail(std::string(kEnd)); }

bool Reader::Take(size_t n, const uint8_t*& at) {
  // Compares n with what is left instead of advancing p_ first, so a declared length near 4 GiB
  // cannot carry the pointer beyond the input.
  if (static_cast<size_t>(end_ - p_) < n) return EndOfData();
  at = p_;
  p_ += n;
  return true;
}

bool Reader::ReadLength(int width, uint32_t& n) {
  const uint8_t* at = nullptr;
  if (!Take(static_cast<size_t>(width), at)) return false;
  n = static_cast<uint32_t>(BigEndian(at, width));
  return true;
}

// The forms ReadRecordHeader does not read inline: array 16/32, map 16/32.
bool Reader::ReadLongRecordHeader(uint8_t c, Shape& shape, uint32_t& count) {
  // The code byte c must already be consumed, since ReadLength reads at p_. An array's count is
  // its elements, a map's its key and value pairs: DE 00 05 gives kMap and 5.
  switch (c) {
    case 0xDC: shape = Shape::kArray; return ReadLength(2, count);
    case 0xDD: shape = Shape::kArray; return ReadLength(4, count);
    case 0xDE: shape = Shape::kMap; return ReadLength(2, count);
    case 0xDF: shape = Shape::kMap; return ReadLength(4, count);
    default: return InvalidCode(c, "record");
  }
}

// Every str, bin and nil form; ReadBlob reads fixstr inline.
bool Reader::ReadLongBlob(std::string_view what, std::string_view& blob, bool& nil) {
  const uint8_t* at = nullptr;
  if (!Take(1, at)) return false;
  const uint8_t c = *at;
  nil = false;
  uint32_t n = 0;
  if (c == 0xC0) {
    // Nil is reported apart from an empty blob: C4 00 gives an empty view with nil false.
    nil = true;
    blob = {};
    return true;
  }
  if ((c & 0xE0) == 0xA0) {
    // The low five bits hold the length: A6 announces 6 bytes.
    n = c & 0x1F;
  } else {
    int width = 0;
    // Text and binary forms share the same length widths, so they are read alike and the caller
    // cannot tell them apart.
    switch (c) {
      case 0xC4: case 0xD9: width = 1; break;
      case 0xC5: case 0xDA: width = 2; break;
      case 0xC6: case 0xDB: width = 4; break;
      default: return InvalidCode(c, what);
    }
    if (!ReadLength(width, n)) return false;
  }
  if (!Take(n, at)) return false;
  blob = std::string_view(reinterpret_cast<const char*>(at), n);
  return true;
}

// Keys other than fixstr: the longer str and the bin forms are keys too;
// anything else is skipped.
bool Reader::ReadOtherKey(std::string_view& key, bool& is_text) {
  if (p_ != end_) {
    // Only peeks at the code, because both ReadLongBlob and Skip consume it themselves. At the end
    // of the input, Skip reports the error.
    const uint8_t c = *p_;
    if ((c & 0xE0) == 0xA0 || c == 0xD9 || c == 0xDA || c == 0xDB || c == 0xC4 || c == 0xC5 ||
        c == 0xC6) {
      bool nil = false;
      is_text = true;
      return ReadLongBlob("key", key, nil);
    }
  }
  is_text = false;
  return Skip();
}

// Splits the result so that the whole range of int64_t and uint64_t fits: a negative value comes
// back in s with negative set, anything else in u. Nil reads as 0.
bool Reader::ReadInteger(int64_t& s, uint64_t& u, bool& negative) {
  const uint8_t* at = nullptr;
  if (!Take(1, at)) return false;
  const uint8_t c = *at;
  negative = false;
  s = 0;
  u = 0;
  if (c <= 0x7F) {
    u = c;
    return true;
  }
  if (c >= 0xE0) {
    negative = true;
    // The code is itself the number in two's complement: FF is -1 and E0 is -32.
    s = static_cast<int8_t>(c);
    return true;
  }
  if (c == 0xC0) return true;
  int width = 0;
  bool is_signed = false;
  switch (c) {
    case 0xCC: width = 1; break;
    case 0xCD: width = 2; break;
    case 0xCE: width = 4; break;
    case 0xCF: width = 8; break;
    case 0xD0: width = 1; is_signed = true; break;
    case 0xD1: width = 2; is_signed = true; break;
    case 0xD2: width = 4; is_signed = true; break;
    case 0xD3: width = 8; is_signed = true; break;
    default: return InvalidCode(c, "integer");
  }
  if (!Take(static_cast<size_t>(width), at)) return false;
  const uint64_t raw = BigEndian(at, width);
  if (!is_signed) {
    u = raw;
    return true;
  }
  // Sign-extend the width-byte two's complement value.
  const int shift = 64 - width * 8;
  // For D1 FF FE, shift is 48: FFFE moves to the top of the word and the arithmetic shift back
  // gives -2.
  const int64_t v = static_cast<int64_t>(raw << shift) >> shift;
  if (v < 0) {
    negative = true;
    s = v;
  } else {
    // Non-negative values from signed forms also go to u, so D2 00 00 00 01 and plain 01 look the
    // same to the caller.
    u = static_cast<uint64_t>(v);
  }
  return true;
}

bool Reader::Skip() {
  // Values still to skip: containers add their elements instead of recursing,
  // so hostile nesting cannot exhaust the stack.
  uint64_t pending = 1;
  // For 92 01 02, the array code takes pending from 1 to 0 and adds 2, and the two integers bring
  // it back to 0. Each pending value costs at least one input byte, so a huge count ends at the
  // end of the data.
  while (pending > 0) {
    --pending;
    const uint8_t* at = nullptr;
    if (!Take(1, at)) return false;
    const uint8_t c = *at;
    if (c <= 0x7F || c >= 0xE0 || c == 0xC0 || c == 0xC2 || c == 0xC3) continue;
    if ((c & 0xF0) == 0x80) {
      pending += 2u * (c & 0x0F);
      continue;
    }
    if ((c & 0xF0) == 0x90) {
      pending += c & 0x0F;
      continue;
    }
    uint32_t n = 0;
    if ((c & 0xE0) == 0xA0) {
      if (!Take(c & 0x1F, at)) return false;
      continue;
    }
    size_t fixed = 0;  // bytes that follow the code directly
    int len_width = 0; // width of a length field, then that many bytes
    size_t extra = 0;  // bytes after the length field besides the data
    switch (c) {
      case 0xC4: case 0xD9: len_width = 1; break;
      case 0xC5: case 0xDA: len_width = 2; break;
      case 0xC6: case 0xDB: len_width = 4; break;
      // Ext forms carry a type byte between length and data, so C7 03 is followed by 1 + 3 bytes.
      case 0xC7: len_width = 1; extra = 1; break;
      case 0xC8: len_width = 2; extra = 1; break;
      case 0xC9: len_width = 4; extra = 1; break;
      case 0xCA: fixed = 4; break;
      case 0xCB: fixed = 8; break;
      case 0xCC: case 0xD0: fixed = 1; break;
      case 0xCD: case 0xD1: fixed = 2; break;
      case 0xCE: case 0xD2: fixed = 4; break;
      case 0xCF: case 0xD3: fixed = 8; break;
      // The fixext sizes include the type byte: 1 + 4 here.
      case 0xD4: fixed = 2; break;
      case 0xD5: fixed = 3; break;
      case 0xD6: fixed = 5; break;
      case 0xD7: fixed = 9; break;
      case 0xD8: fixed = 17; break;
      case 0xDC: case 0xDD:
        if (!ReadLength(c == 0xDC ? 2 : 4, n)) return false;
        pending += n;
        continue;
      case 0xDE: case 0xDF:
        if (!ReadLength(c == 0xDE ? 2 : 4, n)) return false;
        // Each pair is two values; the 64-bit factor keeps a count of 0xFFFFFFFF from wrapping
        // when doubled.
        pending += 2ull * n;
        continue;
      default: return InvalidCode(c, "value");  // 0xC1 is never used
    }
    if (len_width != 0) {
      if (!ReadLength(len_width, n)) return false;
      fixed = n + extra;
    }
    if (!Take(fixed, at)) return false;
  }
  return true;
}

}  // namespace zelt::msgpack
