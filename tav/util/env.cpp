/*
 * Reads settings from the process environment, treating a blank variable as unset. Get, Getter and
 * Integer all rest on Lookup, so they share its trimming and fall back to the caller's default.
 */
#include "tav/util/env.h"

#include <charconv>
#include <cstdlib>

namespace tav::util::env {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> Lookup(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = Trim(raw);
  if (v.empty()) return std::nullopt;
  // Copied because the view points into the environment, which a later setenv may change.
  return std::string(v);
}

std::string Get(const char* name, std::string_view def) {
  if (auto v = Lookup(name)) return *v;
  return std::string(def);
}

std::string Getter(std::string_view def, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    // The order of names is their priority: the first with a value that is not blank wins.
    if (auto v = Lookup(n)) return *v;
  }
  return std::string(def);
}

int64_t Integer(int64_t def, std::initializer_list<const char*> names) {
  std::string v = Getter("", names);
  if (v.empty()) return def;
  const char* first = v.data();
  if (*first == '+') ++first;  // a leading plus sign is accepted, as by strconv
  int64_t out = 0;
  auto r = std::from_chars(first, v.data() + v.size(), out, 10);
  // Trailing text as in "12x", a number out of range and a lone "+" all give the default.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || first == v.data() + v.size()) return def;
  return out;
}

void Set(const char* name, const std::string& value) {
  const char* raw = std::getenv(name);
  if (raw != nullptr && *raw != '\0') return;
  ::setenv(name, value.c_str(), 1);
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  // Other spellings, such as "yes", give nothing, so a caller can tell them from false.
  return std::nullopt;
}

}  // namespace tav::util::env
