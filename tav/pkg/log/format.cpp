/*
 * Turns a format and a list of type-erased values into text. FormatTo walks the format once and
 * passes each value to the append function MakeArg stored with it, which for numbers and texts
 * ends in one of the Append functions here. Only values are escaped; the format itself is copied
 * as it stands.
 */
#include "tav/pkg/log/format.h"

#include <charconv>

namespace tav::log {

void AppendInteger(std::string& out, long long v, char verb) {
  char buf[32];
  // 32 characters hold any 64-bit value in either base, so the result needs no error check. A
  // negative value keeps its sign in hexadecimal: -255 becomes "-ff".
  auto r = std::to_chars(buf, buf + sizeof buf, v, verb == 'x' ? 16 : 10);
  out.append(buf, r.ptr);
}

void AppendUnsigned(std::string& out, unsigned long long v, char verb) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, verb == 'x' ? 16 : 10);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  // Without a precision to_chars picks the shortest text that reads back as the same value, such
  // as 2.5.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // Other bytes from 0x80 up pass untouched, so UTF-8 letters such as C3 A9 survive.
    if (c >= 0x20 && c != 0x7F && !c1) continue;
    out.append(text.substr(plain, i - plain));
    if (c1) {
      const auto code = static_cast<unsigned char>(text[i + 1]);
      out.append("\\u00");
      out.push_back(kHex[code >> 4]);
      out.push_back(kHex[code & 15]);
      // Steps over the second byte of the pair, so that the next plain run starts behind both.
      ++i;
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

void FormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      // The value's type picks the function; the verb can only adjust the output. Values left over
      // at the end are ignored.
      args[next].append(out, args[next].value, verb);
      ++next;
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
}

}  // namespace tav::log
