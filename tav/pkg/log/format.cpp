#include "tav/pkg/log/format.h"

#include <charconv>

namespace tav::log {

void AppendInteger(std::string& out, long long v, char verb) {
  char buf[32];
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
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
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
