// Path lookups against the routes the API registers (zelt/api.cpp,
// Api::Register), with the HTTP service's router settings: trailing-slash
// and fixed-path redirects, 405 with Allow, automatic OPTIONS.
//
// Input: one byte choosing the method, then the decoded path; a '?' in it
// starts the raw query.
//
// Checked against a plain segment-by-segment matcher: a handle runs only
// for a registered route of the request's method that matches the path, with
// the path's segments as parameters, and one always runs when such a route
// exists; a redirect names a path that reaches a handle of the same method;
// a 405 lists exactly the methods that have the path; a 404 has none.
// Cleaned paths are canonical and cleaning them again changes nothing.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "tav/entry/http/router/path.h"
#include "tav/entry/http/router/router.h"
#include "tav/entry/http/testing.h"

namespace router = tav::entry::http::router;

namespace {

struct Route {
  const char* method;
  const char* path;
};

// As zelt/api.cpp registers them; keep the two lists alike.
constexpr Route kRoutes[] = {
    {"GET", "/server-info"},
    {"GET", "/namespace/:namespace/nodes"},
    {"GET", "/namespace/:namespace/routes"},
    {"POST", "/namespace/:namespace/register"},
    {"POST", "/namespace/:namespace/unregister/:id"},
    {"POST", "/relay/endpoints"},
    {"GET", "/relay/endpoints"},
    {"GET", "/cgi/namespace/list"},
    {"GET", "/cgi/namespace/nodes/:namespace"},
    {"GET", "/cgi/namespace/routes/:namespace"},
};

constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "CONNECT"};

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

// Whether pattern matches path segment by segment; its parameters go to
// params when given.
bool Match(std::string_view pattern, std::string_view path, Params* params = nullptr) {
  for (;;) {
    const size_t p_end = std::min(pattern.find('/'), pattern.size());
    const size_t s_end = std::min(path.find('/'), path.size());
    const std::string_view want = pattern.substr(0, p_end);
    const std::string_view got = path.substr(0, s_end);
    const bool pattern_ends = p_end == pattern.size();
    if (want.starts_with(':')) {
      // A parameter takes the whole segment: an empty one too, but not at
      // the end of the path.
      if (got.empty() && pattern_ends) return false;
      if (params) params->emplace_back(want.substr(1), got);
    } else if (want != got) {
      return false;
    }
    if (pattern_ends != (s_end == path.size())) return false;
    if (pattern_ends) return true;
    pattern.remove_prefix(p_end + 1);
    path.remove_prefix(s_end + 1);
  }
}

// The index of the route of method matching path, or -1.
int Find(std::string_view method, std::string_view path) {
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    if (kRoutes[i].method == method && Match(kRoutes[i].path, path)) return static_cast<int>(i);
  }
  return -1;
}

// The request as the session gives it to the router.
tav::entry::http::testing::FakeRequest MakeRequest(std::string_view method, std::string_view path,
                                                   std::string_view query) {
  tav::entry::http::testing::FakeRequest r;
  r.method = method;
  r.path = path;
  r.query = query;
  return r;
}

struct Answer {
  int route = -1;  // the handle that ran
  std::vector<std::pair<std::string, std::string>> params;
  int status = 0;
  std::map<std::string, std::string> headers;
  int fallbacks = 0;  // NotFound / MethodNotAllowed calls
};

// Records the answer; the body is not kept.
class FakeWriter final : public tav::entry::http::testing::FakeResponse {
 public:
  explicit FakeWriter(Answer& answer) : answer_(answer) {}
  void SetHeader(std::string_view name, std::string_view value) override {
    answer_.headers[std::string(name)] = std::string(value);
  }
  void WriteHeader(int status) override {
    if (answer_.status == 0) answer_.status = status;
  }
  void Write(std::string_view) override { WriteHeader(200); }

 private:
  Answer& answer_;
};

Answer* current = nullptr;

const router::Router& Table() {
  static const router::Router* table = [] {
    auto* r = new router::Router();
    r->RedirectTrailingSlash = true;
    r->RedirectFixedPath = true;
    r->HandleMethodNotAllowed = true;
    r->HandleOPTIONS = true;
    r->NotFound = [](tav::entry::http::Response& w, const tav::entry::http::Request&) {
      ++current->fallbacks;
      w.WriteHeader(404);
    };
    r->MethodNotAllowed = [](tav::entry::http::Response& w, const tav::entry::http::Request&) {
      ++current->fallbacks;
      w.WriteHeader(405);
    };
    for (size_t i = 0; i < std::size(kRoutes); ++i) {
      r->Replace(kRoutes[i].method, kRoutes[i].path,
                 [i](tav::entry::http::Response& w, const tav::entry::http::Request&, router::Params& ps) {
                   FUZZ_CHECK(current->route == -1);
                   current->route = static_cast<int>(i);
                   for (const router::Param& p : ps) current->params.emplace_back(p.Key, p.Value);
                   w.WriteHeader(200);
                 });
    }
    return r;
  }();
  return *table;
}

Answer Serve(std::string_view method, std::string_view path, std::string_view query) {
  Answer answer;
  current = &answer;
  FakeWriter w(answer);
  Table().ServeHTTP(w, MakeRequest(method, path, query));
  current = nullptr;
  return answer;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a redirect's Location, escapes resolved; the query after it.
std::pair<std::string, std::string_view> Target(std::string_view location) {
  const size_t q = location.find('?');
  const std::string_view escaped = location.substr(0, q);
  std::string path;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && HexValue(escaped[i + 1]) >= 0 && HexValue(escaped[i + 2]) >= 0);
      path.push_back(static_cast<char>(HexValue(escaped[i + 1]) * 16 + HexValue(escaped[i + 2])));
      i += 2;
    } else {
      path.push_back(escaped[i]);
    }
  }
  return {path, q == std::string_view::npos ? std::string_view() : location.substr(q + 1)};
}

void CheckCleanPath(std::string_view path) {
  router::PathBuffer buf;
  const std::string clean(router::CleanPath(path, buf));
  FUZZ_CHECK(router::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  for (std::string_view rest = std::string_view(clean).substr(1); !rest.empty();) {
    const size_t end = std::min(rest.find('/'), rest.size());
    FUZZ_CHECK(rest.substr(0, end) != "." && rest.substr(0, end) != "..");
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view path = zelt::fuzz::Text(data + 1, size - 1);
  std::string_view query;
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  CheckCleanPath(path);

  const Answer answer = Serve(method, path, query);
  const int expected = Find(method, path);
  if (answer.route >= 0) {
    FUZZ_CHECK(answer.route == expected);
    Params params;
    FUZZ_CHECK(Match(kRoutes[answer.route].path, path, &params));
    FUZZ_CHECK(params.size() == answer.params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      FUZZ_CHECK(params[i].first == answer.params[i].first && params[i].second == answer.params[i].second);
    }
    FUZZ_CHECK(answer.fallbacks == 0 && answer.headers.empty());
    return 0;
  }
  FUZZ_CHECK(expected < 0);

  if (answer.status == 301 || answer.status == 308) {
    FUZZ_CHECK(answer.status == (method == "GET" ? 301 : 308));
    FUZZ_CHECK(method != "CONNECT" && path != "/");
    const auto location = answer.headers.find("Location");
    FUZZ_CHECK(location != answer.headers.end());
    FUZZ_CHECK(!location->second.starts_with("//"));  // never another host
    const auto [target, target_query] = Target(location->second);
    FUZZ_CHECK(target != path);
    FUZZ_CHECK(target_query == query);
    FUZZ_CHECK(Find(method, target) >= 0);
    return 0;
  }

  // "*" is the server as a whole: every method with routes is allowed.
  std::vector<std::string> allowed;
  for (const char* other : kMethods) {
    const bool has = path == "*" ? std::ranges::any_of(kRoutes, [&](const Route& r) { return r.method == std::string_view(other); })
                                 : other != method && Find(other, path) >= 0;
    if (has && std::string_view(other) != "OPTIONS") allowed.push_back(other);
  }
  if (allowed.empty()) {
    FUZZ_CHECK(answer.status == 404 && answer.fallbacks == 1 && answer.headers.empty());
    return 0;
  }
  allowed.push_back("OPTIONS");
  std::sort(allowed.begin(), allowed.end());
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  const auto header = answer.headers.find("Allow");
  FUZZ_CHECK(header != answer.headers.end() && header->second == allow);
  if (method == "OPTIONS") {
    FUZZ_CHECK(answer.status == 200 && answer.fallbacks == 0);
  } else {
    FUZZ_CHECK(answer.status == 405 && answer.fallbacks == 1);
  }
  return 0;
}
