// Stand-ins for handler tests: a request made of plain fields, and a
// response that keeps what is written to it.
#pragma once

#include <strings.h>

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav/entry/http/types.h"

namespace tav::entry::http::testing {

// Sizes are compared first, so strncasecmp stays inside both views, which need not end in a null.
inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest : Request {
  std::string method = "GET", path = "/", query, body;
  std::string content_type;  // answers Content-Type when set
  std::string remote = "127.0.0.1:40000", local = "127.0.0.1:18080";
  HeaderList headers;

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string_view RawQuery() const override { return query; }
  // Repeated lines joined with ", ", as the real request reads them.
  std::optional<std::string_view> Header(std::string_view name) const override {
    // A non-empty content_type wins, and a Content-Type in headers is then not looked at; when
    // empty, the list decides.
    if (!content_type.empty() && SameName(name, "Content-Type")) return content_type;
    std::optional<std::string> joined;
    for (const auto& [k, v] : headers) {
      if (!SameName(k, name)) continue;
      // Two lines "a" and "b" under one name read as "a, b", in list order.
      joined = joined ? *joined + ", " + v : v;
    }
    // Absent stays distinct from present but empty, which gives an empty view.
    if (!joined) return std::nullopt;
    return std::string_view(joinedValues.emplace_back(std::move(*joined)));
  }
  // Header returns views into these strings. List nodes do not move, so an earlier view survives
  // later calls; a vector could relocate short strings. Mutable because Header is const.
  mutable std::list<std::string> joinedValues;
  std::string_view Target() const override { return path; }
  std::string_view Body() const override { return body; }
  // Always has a value, so the nullopt of a chunked request cannot be tested with this type.
  std::optional<uint64_t> ContentLength() const override { return body.size(); }
  std::string_view RemoteAddr() const override { return remote; }
  std::string_view LocalAddr() const override { return local; }
};

struct FakeResponse : Response {
  HeaderList headers;
  int status = 0;
  std::string body;

  void SetHeader(std::string_view name, std::string_view value) override {
    // Drops every line of that name, whatever its case, including those from AddHeader.
    std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
    headers.emplace_back(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override { headers.emplace_back(name, value); }
  std::optional<std::string> GetHeader(std::string_view name) const override {
    for (const auto& [k, v] : headers) {
      if (SameName(k, name)) return v;
    }
    return std::nullopt;
  }
  // Every value of the header written exactly as name.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
  void WriteHeader(int s) override {
    // The first status stands: WriteHeader(404) then Write keeps 404, while Write alone gives 200.
    if (status == 0) status = s;
  }
  void Write(std::string_view b) override {
    WriteHeader(200);
    body += b;
  }
  int Status() const override { return status; }
};

}  // namespace tav::entry::http::testing
