// What the binder reads of a request, and the parsing of query and form
// values. Kept apart from the binder itself so that code which only hands a
// request over does not compile the JSON reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tav/error.h"

namespace tav::entry::http {

// What the binder reads of a request; the HTTP service fills it from its
// own request type. The views must outlive the Bind call.
struct BindRequest {
  std::string_view method;        // "GET", "POST", ...
  std::string_view content_type;  // the first Content-Type value; empty when absent
  std::string_view query;         // the URL's query text after '?', still escaped
  std::string_view body;
  // The declared body length: zero for no body, nullopt when the length is
  // not declared (chunked transfer).
  std::optional<std::uint64_t> content_length;
};

// Query or form values: each name with its values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Multipart bodies keep at most this many bytes of field text.
inline constexpr std::size_t kMultipartMemory = 32 << 20;

// Adds the well-formed pairs of a query text (or URL-encoded body) to values
// and returns the first error: a bad percent escape, or a ';' in a pair.
Status ParseQuery(std::string_view query, Values& values);

// The form values of a URL-encoded or multipart request: the body's fields
// first, then the URL query's parameters. File parts are not kept.
Result<Values> ParseForm(const BindRequest& request);

}  // namespace tav::entry::http
