// printf-style formatting for log lines: %s, %d and %v take the next value in
// its natural text form, %x in hexadecimal, %% is a percent sign. Values are
// formatted type-safely, so a mismatched verb never reads the wrong memory.
//
// Texts come from outside (ids, host names, peers' error texts): their
// control characters are escaped (\n, \r, \t, \x1b, \u009b ...), so that no
// value can start a line of its own or drive the reader's terminal.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tav::log {

// One value to format: a pointer to it and the function that appends it.
struct FormatArg {
  const void* value;
  void (*append)(std::string& out, const void* value, char verb);
};

void AppendInteger(std::string& out, long long v, char verb);
void AppendUnsigned(std::string& out, unsigned long long v, char verb);
void AppendDouble(std::string& out, double v);
// Appends text with its control characters (C0, DEL and C1) escaped.
void AppendText(std::string& out, std::string_view text);

// Types of the system may provide `std::string String() const` to be logged.
template <typename T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <typename T>
FormatArg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return {&v, [](std::string& o, const void* p, char) {
              o += *static_cast<const bool*>(p) ? "true" : "false";
            }};
  } else if constexpr (std::is_same_v<U, char>) {
    return {&v, [](std::string& o, const void* p, char) { AppendText(o, std::string_view(static_cast<const char*>(p), 1)); }};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return {&v, [](std::string& o, const void* p, char verb) {
              AppendInteger(o, *static_cast<const U*>(p), verb);
            }};
  } else if constexpr (std::is_integral_v<U>) {
    return {&v, [](std::string& o, const void* p, char verb) {
              AppendUnsigned(o, *static_cast<const U*>(p), verb);
            }};
  } else if constexpr (std::is_enum_v<U>) {
    return {&v, [](std::string& o, const void* p, char verb) {
              AppendInteger(o, static_cast<long long>(*static_cast<const U*>(p)), verb);
            }};
  } else if constexpr (std::is_floating_point_v<U>) {
    return {&v, [](std::string& o, const void* p, char) {
              AppendDouble(o, static_cast<double>(*static_cast<const U*>(p)));
            }};
  } else if constexpr (std::is_pointer_v<U>) {
    static_assert(std::is_convertible_v<U, const char*>, "only C strings may be logged as pointers");
    return {&v, [](std::string& o, const void* p, char) {
              const char* s = *static_cast<const U*>(p);
              AppendText(o, s ? s : "<nil>");
            }};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return {&v, [](std::string& o, const void* p, char) {
              AppendText(o, std::string_view(*static_cast<const U*>(p)));
            }};
  } else if constexpr (HasString<U>) {
    return {&v, [](std::string& o, const void* p, char) { AppendText(o, static_cast<const U*>(p)->String()); }};
  } else {
    static_assert(sizeof(U) == 0, "type cannot be logged: give it a String() member");
  }
}

// Appends format with args filled in to out.
void FormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FormatArg list[] = {MakeArg(args)..., FormatArg{nullptr, nullptr}};
  std::string out;
  FormatTo(out, format, std::span<const FormatArg>(list, sizeof...(A)));
  return out;
}

}  // namespace tav::log
