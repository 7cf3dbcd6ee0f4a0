// Environment settings: values are trimmed, and an empty value counts as unset.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tav::util::env {

// The trimmed value of name, or nothing when it is absent or blank.
std::optional<std::string> Lookup(const char* name);

// The value of name, or def when unset.
std::string Get(const char* name, std::string_view def);

// The value of the first set variable among names, or def when none is set.
std::string Getter(std::string_view def, std::initializer_list<const char*> names);

// The first set variable among names as a base-10 signed integer; def when
// none is set or the chosen one does not parse (later ones are not tried).
int64_t Integer(int64_t def, std::initializer_list<const char*> names);

// Sets name only when it is absent or its raw content is empty.
void Set(const char* name, const std::string& value);

// Parses the boolean spellings 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view text);

// ParseBool with false for anything else.
inline bool Bool(std::string_view text) { return ParseBool(text).value_or(false); }

}  // namespace tav::util::env
