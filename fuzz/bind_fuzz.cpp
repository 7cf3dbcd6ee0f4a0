// The request binder, as handlers call it: a JSON, XML, URL-encoded or
// multipart body, or a query string, into the node record and into the
// relay's update record.
//
// Input: one byte choosing the source and the record, then up to three
// fields separated by 0x01: a parameter (the multipart boundary, or the
// whole Content-Type for the raw kind), the URL query, the body.
//
// Checked: binding is repeatable; a record bound from any source writes out
// in that source's own form (JSON, XML, a query string) and binds back to
// the same record; query texts and multipart bodies re-encode to the same
// values.
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz/check.h"
#include "tav/entry/http/bind.h"
#include "tav/reflect/json_writer.h"
#include "zelt/relay.h"
#include "zelt/types.h"

namespace http = tav::entry::http;
namespace reflect = tav::reflect;

namespace {

// Every field of a record as text, for comparing two records. A query or
// XML body cannot tell an empty list from an absent one: flat shows both
// as absent.
template <class T>
std::string Show(const T& record, bool flat = false) {
  std::string out;
  reflect::ForEachField<T>([&](auto field) {
    using F = decltype(field);
    using V = typename F::Type;
    const auto& value = record.*F::pointer;
    out += F::name;
    out += '=';
    if constexpr (std::same_as<V, std::string>) {
      reflect::WriteJson(out, value);
    } else if constexpr (reflect::Atomic<V>) {
      out += std::to_string(value.load());
    } else if constexpr (reflect::Integer<V>) {
      out += std::to_string(value);
    } else if constexpr (reflect::Optional<V>) {
      if (value && !(flat && value->empty())) {
        reflect::WriteJson(out, *value);
      } else {
        out += "absent";
      }
    } else {
      static_assert(std::same_as<V, std::chrono::system_clock::time_point>);
      out += std::to_string(value.time_since_epoch().count());
    }
    out += ';';
  });
  return out;
}

// Percent-encodes all but the unreserved bytes.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(c);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string EncodeValues(const http::Values& values) {
  std::string out;
  for (const auto& [name, texts] : values) {
    for (const std::string& text : texts) {
      if (!out.empty()) out += '&';
      out += Escape(name) + '=' + Escape(text);
    }
  }
  return out;
}

// Each field's values under its declared name: what binding the record
// from a query would read back.
template <class T>
http::Values QueryOf(const T& record) {
  http::Values values;
  reflect::ForEachField<T>([&](auto field) {
    using F = decltype(field);
    using V = typename F::Type;
    const auto& value = record.*F::pointer;
    std::vector<std::string>& texts = values[std::string(F::name)];
    if constexpr (std::same_as<V, std::string>) {
      texts.push_back(value);
    } else if constexpr (reflect::Atomic<V>) {
      texts.push_back(std::to_string(value.load()));
    } else if constexpr (reflect::Integer<V>) {
      texts.push_back(std::to_string(value));
    } else if constexpr (reflect::Optional<V>) {
      if (value) {
        for (const auto& element : *value) {
          if constexpr (std::same_as<std::remove_cvref_t<decltype(element)>, std::string>) {
            texts.push_back(element);
          } else {
            texts.push_back(std::to_string(element));
          }
        }
      }
    }
    if (texts.empty()) values.erase(std::string(F::name));
  });
  return values;
}

// The record as an XML body, or nothing when a text could not pass through
// XML unchanged: control bytes, carriage returns (read as line feeds), and
// text of blanks only (the XML reader drops it).
template <class T>
std::optional<std::string> XmlOf(const T& record) {
  bool ok = true;
  auto text = [&](std::string_view s) {
    if (!s.empty() && s.find_first_not_of(" \t\n\r") == std::string_view::npos) ok = false;
    std::string out;
    for (const char c : s) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ok = false;
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else {
        out.push_back(c);
      }
    }
    return out;
  };
  std::string out = "<r>";
  reflect::ForEachField<T>([&](auto field) {
    using F = decltype(field);
    using V = typename F::Type;
    const auto& value = record.*F::pointer;
    const std::string open = "<" + std::string(F::name) + ">";
    const std::string close = "</" + std::string(F::name) + ">";
    if constexpr (std::same_as<V, std::string>) {
      out += open + text(value) + close;
    } else if constexpr (reflect::Atomic<V>) {
      out += open + std::to_string(value.load()) + close;
    } else if constexpr (reflect::Integer<V>) {
      out += open + std::to_string(value) + close;
    } else if constexpr (std::same_as<V, tav::OptionalBytes>) {
      if (value) out += open + text(std::string(value->begin(), value->end())) + close;
    } else if constexpr (reflect::Optional<V>) {
      if (value) {
        for (const std::string& element : *value) out += open + text(element) + close;
      }
    }
  });
  out += "</r>";
  if (!ok) return std::nullopt;
  return out;
}

http::BindRequest Request(std::string_view method, std::string_view type, std::string_view query,
                          std::string_view body) {
  return {.method = method, .content_type = type, .query = query, .body = body,
          .content_length = body.size()};
}

// A multipart body holding values, with a boundary none of them holds.
std::optional<std::pair<std::string, std::string>> MultipartOf(const http::Values& values) {
  std::string boundary = "zeltfuzz";
  auto holds_boundary = [&] {
    for (const auto& [name, texts] : values) {
      if (name.find(boundary) != std::string::npos) return true;
      for (const std::string& text : texts) {
        if (text.find(boundary) != std::string::npos) return true;
      }
    }
    return false;
  };
  for (const auto& [name, texts] : values) {
    // Names go in a quoted parameter; the parser trims them and drops
    // empty ones.
    if (name.empty() || name.find_first_of("\"\\\r\n;") != std::string::npos ||
        http::detail::TrimSpace(name) != name) {
      return std::nullopt;
    }
  }
  while (holds_boundary()) boundary += 'x';
  std::string body;
  for (const auto& [name, texts] : values) {
    for (const std::string& text : texts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + text + "\r\n";
    }
  }
  body += "--" + boundary + "--\r\n";
  return std::pair{"multipart/form-data; boundary=" + boundary, body};
}

template <class T>
void CheckBind(const http::BindRequest& request, char kind) {
  T first;
  const tav::Status status = http::defaultBinder.Bind(&first, request);
  T again;
  const tav::Status repeated = http::defaultBinder.Bind(&again, request);
  FUZZ_CHECK(status.has_value() == repeated.has_value());
  FUZZ_CHECK(Show(first) == Show(again));
  if (!status) {
    FUZZ_CHECK(repeated.error().text() == status.error().text() && !status.error().text().empty());
    return;
  }
  const std::string flat = Show(first, true);

  // Every source's record survives a query string...
  const std::string query = EncodeValues(QueryOf(first));
  T from_query;
  FUZZ_CHECK(http::defaultBinder.Bind(&from_query, Request("GET", "", query, "")));
  FUZZ_CHECK(Show(from_query, true) == flat);

  // ...and an XML body.
  if (const std::optional<std::string> xml = XmlOf(first)) {
    T from_xml;
    FUZZ_CHECK(http::defaultBinder.Bind(&from_xml, Request("POST", "application/xml", "", *xml)));
    FUZZ_CHECK(Show(from_xml, true) == flat);
  }

  // A JSON body writes out as JSON and reads back the same.
  if (kind == 'j') {
    const std::string json = reflect::ToJson(first);
    T from_json;
    FUZZ_CHECK(http::defaultBinder.Bind(&from_json, Request("POST", "application/json", "", json)));
    FUZZ_CHECK(reflect::ToJson(from_json) == json);
  }
}

void CheckForms(const http::BindRequest& request) {
  http::Values query;
  if (http::ParseQuery(request.query, query)) {
    http::Values back;
    FUZZ_CHECK(http::ParseQuery(EncodeValues(query), back));
    FUZZ_CHECK(back == query);
  }
  if (!request.content_type.starts_with("multipart/form-data")) return;
  const tav::Result<http::Values> form = http::ParseForm({.method = "POST", .content_type = request.content_type,
                                                          .query = "", .body = request.body,
                                                          .content_length = request.body.size()});
  if (!form) return;
  if (const auto again = MultipartOf(*form)) {
    const tav::Result<http::Values> back =
        http::ParseForm(Request("POST", again->first, "", again->second));
    FUZZ_CHECK(back && *back == *form);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = zelt::fuzz::Text(data + 1, size - 1);
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const size_t cut = std::min(rest.find('\x01'), rest.size());
    field = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
  }
  const std::string_view param = fields[0], query = fields[1], body = fields[2];

  std::string type;
  std::string_view method = "POST";
  char kind = 'o';
  std::optional<uint64_t> length = body.size();
  switch (data[0] & 7) {
    case 0: type = "application/json"; kind = 'j'; break;
    case 1: type = "application/json; charset=utf-8"; kind = 'j'; length = std::nullopt; break;
    case 2: type = "text/xml"; break;
    case 3: type = "application/x-www-form-urlencoded"; break;
    case 4: type = "multipart/form-data; boundary=" + std::string(param); break;
    case 5: method = "GET"; length = 0; break;
    case 6: method = "DELETE"; length = 0; break;
    default: type = param; break;
  }
  const http::BindRequest request = {.method = method, .content_type = type, .query = query, .body = body,
                                     .content_length = length};
  if (data[0] & 8) {
    CheckBind<zelt::relayEndpointRequest>(request, kind);
  } else {
    CheckBind<zelt::Node>(request, kind);
  }
  CheckForms(request);
  return 0;
}
