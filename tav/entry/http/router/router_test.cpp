/*
 * Drives the router from outside with a fake request and a recording response. Most dispatch tests
 * build a router, send it one method and target through the serve helper, and compare the recorded
 * status, body and headers. The echo handle writes its own name and parameters into the body, so
 * the body shows both which route matched and what it was given. Registration tests call addRoute
 * to read the error text, and one death test covers Replace, which ends the process instead.
 * Further tests cover nested and concurrent dispatch, where parameter lists must not mix.
 */
#include "tav/entry/http/router/router.h"
#include "tav/entry/http/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tav::entry::http::router {
namespace {

// The request: method, decoded path and query, as the session gives them.
class fakeRequest final : public testing::FakeRequest {
 public:
  fakeRequest(std::string m, std::string target) {
    method = std::move(m);
    // Splits at the first '?': "/user/42?x=1" gives the path "/user/42" and the query "x=1".
    // Without a '?', find returns npos and substr keeps the whole target. Nothing is
    // percent-decoded here, so tables write a decoded path, such as one with a plain space.
    const auto q = target.find('?');
    path = target.substr(0, q);
    if (q != std::string::npos) query = target.substr(q + 1);
  }
};

// Records the answer as a client would see it: headers set after the
// status are not sent.
class recorder final : public testing::FakeResponse {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    // Status 0 means that no status has been written yet. A Location or Allow header set too late
    // is therefore dropped, and the test that expects it fails.
    if (status == 0) FakeResponse::SetHeader(name, value);
  }
  // An absent header reads as empty text, so comparing with a non-empty value also proves that it
  // was sent.
  std::string header(const std::string& name) const { return GetHeader(name).value_or(""); }
};

// The request dies with this call, so a handle that wants to keep parameter values has to copy
// them, as echo does by writing them into the body.
recorder serve(const Router& r, const std::string& method, const std::string& target) {
  fakeRequest req(method, target);
  recorder w;
  r.ServeHTTP(w, req);
  return w;
}

// A handle answering with its name and the parameters it saw.
Handle echo(std::string name) {
  // The name is captured by value because the handle lives on in the router after echo has
  // returned. Each parameter adds " key=value", so "user" with id 42 answers "user id=42".
  return [name](Response& w, const Request&, const Params& ps) {
    std::string b = name;
    for (const Param& p : ps) {
      b += " ";
      b += p.Key;
      b += "=";
      b += p.Value;
    }
    w.Write(b);
  };
}

// ---- dispatch ----

struct dispatchCase {
  // One row of the dispatch table. The target may carry a query, which the fake request splits
  // off.
  std::string method;
  std::string target;
  int status;
  std::string body;      // checked when the status is 200, 404 or 405
  std::string location;  // checked for redirects
  std::string allow;     // checked when non-empty
};

Router serverRouter() {
  Router r = New();
  r.Replace("GET", "/user/:id", echo("user"));
  // The same path under two methods gives the 405 and OPTIONS rows more than one method to list.
  r.Replace("PUT", "/user/:id", echo("put user"));
  r.Replace("GET", "/files/*path", echo("files"));
  r.Replace("GET", "/Hello", echo("hello"));
  r.Replace("POST", "/Post", echo("post"));
  r.Replace("GET", "/a/b", echo("ab"));
  // No route ends at "/x/:id", so "/x/5/" comes close to a route in the tree without any slash
  // change leading to a handle.
  r.Replace("GET", "/x/:id/foo", echo("foo"));
  // These two routes share everything up to the last segment, so the tree has to branch after a
  // parameter.
  r.Replace("GET", "/namespace/:namespace/nodes", echo("nodes"));
  r.Replace("GET", "/namespace/:namespace/routes", echo("routes"));
  r.Replace("GET", "/with space/:v", echo("space"));
  // The only CONNECT route: it shows that a trailing slash is not corrected for this method, and
  // it puts CONNECT into the server-wide list.
  r.Replace("CONNECT", "/tunnel/:host", echo("tunnel"));
  return r;
}

TEST(Dispatch, AnswersRoutesRedirectsAndFallbacks) {
  // Const, because dispatch must not change the router; the rows can share it without influencing
  // each other.
  const Router r = serverRouter();
  // The rows follow the order in which serve tries its steps. "GET /user/42/" misses, and without
  // its slash names a route, so it answers 301. "DELETE /user/42" has no tree of its own and goes
  // straight to the list of other methods, which gives 405. "DELETE /nothing" finds no method
  // there either and ends as 404.
  const dispatchCase cases[] = {
      // Matches, with parameters in path order.
      {"GET", "/user/42", 200, "user id=42", "", ""},
      {"GET", "/user/42?x=1", 200, "user id=42", "", ""},
      {"PUT", "/user/7", 200, "put user id=7", "", ""},
      {"GET", "/files/", 200, "files path=/", "", ""},
      {"GET", "/files/a/b", 200, "files path=/a/b", "", ""},
      {"GET", "/Hello", 200, "hello", "", ""},
      {"GET", "/namespace/office/routes", 200, "routes namespace=office", "", ""},
      // Trailing slash: 301 for GET, 308 otherwise, query kept.
      {"GET", "/user/42/", 301, "", "/user/42", ""},
      {"GET", "/user/42/?a=1&b=%20", 301, "", "/user/42?a=1&b=%20", ""},
      {"PUT", "/user/42/", 308, "", "/user/42", ""},
      {"GET", "/files", 301, "", "/files/", ""},
      // Letter case and unclean segments.
      {"GET", "/hello", 301, "", "/Hello", ""},
      {"GET", "/HELLO/?q=1", 301, "", "/Hello?q=1", ""},
      {"POST", "/post", 308, "", "/Post", ""},
      {"GET", "/a/./b", 301, "", "/a/b", ""},
      {"GET", "//a/b", 301, "", "/a/b", ""},
      {"GET", "/a/c/../b", 301, "", "/a/b", ""},
      {"GET", "/A/B/", 301, "", "/a/b", ""},
      // The Location is an escaped path.
      {"GET", "/WITH SPACE/1", 301, "", "/with%20space/1", ""},
      // CONNECT is never redirected.
      {"CONNECT", "/tunnel/h/", 404, "404 page not found\n", "", ""},
      // Nothing similar: 404.
      {"GET", "/user/", 404, "404 page not found\n", "", ""},
      {"GET", "/nothing", 404, "404 page not found\n", "", ""},
      {"GET", "/", 404, "404 page not found\n", "", ""},
      // A slash more or less, or another case, that still names no route is
      // not redirected.
      {"GET", "/x/5/", 404, "404 page not found\n", "", ""},
      {"GET", "/X/5/", 404, "404 page not found\n", "", ""},
      {"GET", "/namespace/office/", 404, "404 page not found\n", "", ""},
      // Another method has the path: 405 with Allow.
      {"DELETE", "/user/42", 405, "Method Not Allowed\n", "", "GET, OPTIONS, PUT"},
      {"POST", "/user/42", 405, "Method Not Allowed\n", "", "GET, OPTIONS, PUT"},
      {"PUT", "/a/b", 405, "Method Not Allowed\n", "", "GET, OPTIONS"},
      {"DELETE", "/nothing", 404, "404 page not found\n", "", ""},
      // Automatic OPTIONS.
      {"OPTIONS", "/user/42", 200, "", "", "GET, OPTIONS, PUT"},
      {"OPTIONS", "/Post", 200, "", "", "OPTIONS, POST"},
      {"OPTIONS", "*", 200, "", "", "CONNECT, GET, OPTIONS, POST, PUT"},
      {"OPTIONS", "/nothing", 404, "404 page not found\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const recorder w = serve(r, c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    // Redirects are left out because their rows give a location and no body. An automatic OPTIONS
    // answer is checked here as a 200 with an empty body.
    if (c.status == 200 || c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.body, c.body);
    }
    if (c.status == 301 || c.status == 308) {
      EXPECT_EQ(w.header("Location"), c.location);
    }
    // An empty allow text means "not checked", not "must be absent".
    if (!c.allow.empty()) {
      EXPECT_EQ(w.header("Allow"), c.allow);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Dispatch, HonoursItsSwitches) {
  struct switchCase {
    std::string name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*set)(Router&);
    std::string method, target;
    int status;
  };
  // Each pair of redirect rows turns one switch off and shows that the other correction still
  // works. With the slash redirect off, "/user/42/" must not come back through the fixed-path
  // lookup either, which is why that lookup is given the same switch.
  const switchCase cases[] = {
      {"no trailing-slash redirect", [](Router& r) { r.RedirectTrailingSlash = false; },
       "GET", "/user/42/", 404},
      {"no trailing-slash redirect, case still fixed",
       [](Router& r) { r.RedirectTrailingSlash = false; }, "GET", "/HELLO", 301},
      {"no fixed-path redirect", [](Router& r) { r.RedirectFixedPath = false; }, "GET",
       "/hello", 404},
      {"no fixed-path redirect, slash still fixed",
       [](Router& r) { r.RedirectFixedPath = false; }, "GET", "/files", 301},
      {"no 405", [](Router& r) { r.HandleMethodNotAllowed = false; }, "DELETE",
       "/user/42", 404},
      // Without automatic OPTIONS, an OPTIONS request is just another method.
      {"no OPTIONS", [](Router& r) { r.HandleOPTIONS = false; }, "OPTIONS", "/user/42",
       405},
      {"no OPTIONS, no 405",
       [](Router& r) {
         // Both have to be off for a 404: with only the first one off, the request still gets the
         // 405 answer, as in the row above.
         r.HandleOPTIONS = false;
         r.HandleMethodNotAllowed = false;
       },
       "OPTIONS", "/user/42", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each row keeps one row's switches from reaching the next. They are set
    // after registration, which works because dispatch reads them on each request.
    Router r = serverRouter();
    c.set(r);
    EXPECT_EQ(serve(r, c.method, c.target).status, c.status);
  }
}

TEST(Dispatch, RootPathIsNeverRedirected) {
  Router r = New();
  // Adding a slash to "/" would name this route, so only the explicit check for "/" keeps the
  // second request from being redirected.
  r.Replace("GET", "//", echo("double"));
  EXPECT_EQ(serve(r, "GET", "//").body, "double");
  EXPECT_EQ(serve(r, "GET", "/").status, 404);
}

TEST(Dispatch, RedirectStaysOnThisServer) {
  Router r = New();
  // Both wildcards matter here: the path matches with an empty first parameter once its last slash
  // is gone, so the redirect really is sent.
  r.Replace("GET", "/:a/:b", echo("ab"));
  // "//evil.example/" differs from a route by its trailing slash; the
  // target must not read as another host.
  const recorder w = serve(r, "GET", "//evil.example/");
  EXPECT_EQ(w.status, 301);
  // Only the slash at byte 1 is escaped, as %2F; the leading one stays, so the target still reads
  // as a path.
  EXPECT_EQ(w.header("Location"), "/%2Fevil.example");
}

TEST(Dispatch, CustomFallbacksSeeTheAllowHeader) {
  Router r = serverRouter();
  // The handlers capture this by reference and overwrite it, so each check sees the handler that
  // ran last.
  std::string seen;
  r.NotFound = [&](Response& w, const Request& req) {
    seen = "not found " + std::string(req.Path());
    w.WriteHeader(404);
  };
  r.MethodNotAllowed = [&](Response& w, const Request& req) {
    seen = "not allowed " + std::string(req.Method());
    w.WriteHeader(405);
  };
  r.GlobalOPTIONS = [&](Response& w, const Request&) {
    seen = "options";
    // The router writes no status of its own when this handler is set; a 200 here would mean that
    // it had.
    w.WriteHeader(204);
  };

  recorder w = serve(r, "GET", "/nothing");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(seen, "not found /nothing");

  w = serve(r, "DELETE", "/user/1");
  EXPECT_EQ(w.status, 405);
  // The recorder drops headers set after the status, so finding Allow here proves that it was set
  // before the handler ran.
  EXPECT_EQ(w.header("Allow"), "GET, OPTIONS, PUT");
  EXPECT_EQ(seen, "not allowed DELETE");

  w = serve(r, "OPTIONS", "/user/1");
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.header("Allow"), "GET, OPTIONS, PUT");
  EXPECT_EQ(seen, "options");
}

TEST(Dispatch, ParameterlessRoutesSeeAnEmptyList) {
  Router r = New();
  // 99 cannot come from an empty list, so a final 0 also shows that the handle was called.
  std::size_t seen = 99;
  r.Replace("GET", "/plain", [&](Response&, const Request&, const Params& ps) {
    seen = ps.size();
  });
  serve(r, "GET", "/plain");
  EXPECT_EQ(seen, 0u);
}

// A handle that dispatches again on the same thread holds its list while
// the inner lookup borrows another.
TEST(Dispatch, NestedDispatchKeepsEachList) {
  Router r = New();
  r.Replace("GET", "/inner/:b", echo("inner"));
  std::string outer;
  r.Replace("GET", "/outer/:a", [&](Response& w, const Request&, const Params& ps) {
    const recorder inner = serve(r, "GET", "/inner/2");
    // The outer list is read only after the inner dispatch has finished. Had both shared one list,
    // "a" would be gone or the size would no longer be 1.
    outer = std::string(ps.ByName("a")) + " " + std::to_string(ps.size()) + " " + inner.body;
    w.WriteHeader(200);
  });
  // Repeated so that later rounds can run on lists that earlier rounds have given back.
  for (int round = 0; round < 3; ++round) {
    serve(r, "GET", "/outer/1");
    EXPECT_EQ(outer, "1 1 inner b=2");
  }
}

TEST(Dispatch, ManyThreadsAtOnce) {
  const Router r = serverRouter();
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The ranges do not overlap: thread 0 uses 0 to 1999 and thread 1 uses 10000 to 11999. A
        // value leaking from another thread's list therefore always shows up as a wrong body.
        const std::string id = std::to_string(t * 10000 + i);
        const std::string ns = "ns" + id;
        if (serve(r, "GET", "/user/" + id).body != "user id=" + id) ++wrong;
        if (serve(r, "GET", "/namespace/" + ns + "/nodes").body != "nodes namespace=" + ns) {
          ++wrong;
        }
      }
    });
  }
  // All threads are joined before the count is read and before the router they refer to is
  // destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- params ----

TEST(Params, ByNameTakesTheFirstMatch) {
  Params ps;
  ps.push_back({"id", "1"});
  ps.push_back({"name", "n"});
  // The second "id" is there to show that a duplicate is kept in the list but not returned by
  // name.
  ps.push_back({"id", "2"});
  EXPECT_EQ(ps.ByName("id"), "1");
  EXPECT_EQ(ps.ByName("name"), "n");
  EXPECT_EQ(ps.ByName("missing"), "");
  EXPECT_EQ(ps.MatchedRoutePath(), "");
  ps.push_back({"$matchedRoutePath", "/x/:id"});
  EXPECT_EQ(ps.MatchedRoutePath(), "/x/:id");
}

TEST(Params, SaveMatchedRoutePath) {
  Router r = New();
  // Registered while the switch is still off, so its handle is stored without the wrapper that
  // adds the pattern.
  r.Replace("GET", "/before/:id", echo("before"));
  r.SaveMatchedRoutePath = true;
  r.Replace("GET", "/user/:id", echo("user"));
  // Without a wildcard there is no list from the lookup, so the wrapper has to borrow one itself.
  r.Replace("GET", "/static", echo("static"));
  // Needs three entries, two values and the pattern, and the pattern comes last. The catch-all
  // value keeps its leading slash.
  r.Replace("GET", "/files/:dir/*path", echo("files"));

  EXPECT_EQ(serve(r, "GET", "/user/42").body, "user id=42 $matchedRoutePath=/user/:id");
  EXPECT_EQ(serve(r, "GET", "/static").body, "static $matchedRoutePath=/static");
  EXPECT_EQ(serve(r, "GET", "/files/d/a/b").body,
            "files dir=d path=/a/b $matchedRoutePath=/files/:dir/*path");
  // Only routes registered while the switch was on.
  EXPECT_EQ(serve(r, "GET", "/before/1").body, "before id=1");
  // Lists go back to the pool clean.
  EXPECT_EQ(serve(r, "GET", "/static").body, "static $matchedRoutePath=/static");
  EXPECT_EQ(serve(r, "GET", "/user/7").body, "user id=7 $matchedRoutePath=/user/:id");
}

// ---- abnormal ends ----

TEST(Panic, HandlerGetsTheEscapedException) {
  Router r = New();
  // The route has a parameter, so the exception passes through dispatch while a parameter list is
  // borrowed.
  r.Replace("GET", "/boom/:id", [](Response&, const Request&, const Params&) {
    throw std::runtime_error("boom");
  });
  int calls = 0;
  r.PanicHandler = [&](Response& w, const Request& req, std::exception_ptr e) {
    ++calls;
    try {
      // An exception_ptr can't be inspected directly; rethrowing it is the way to reach the
      // message.
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      w.WriteHeader(500);
      w.Write(std::string(err.what()) + " at " + std::string(req.Path()));
    }
  };
  const recorder w = serve(r, "GET", "/boom/1");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "boom at /boom/1");

  // The router keeps serving, and a fallback that throws is caught too.
  r.NotFound = [](Response&, const Request&) { throw std::logic_error("nf"); };
  // No route is involved this time: the exception comes from NotFound, and the handler still gets
  // it because the whole of serve runs inside the try.
  const recorder other = serve(r, "GET", "/other");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(other.body, "nf at /other");
}

TEST(Panic, WithoutHandlerTheExceptionPropagates) {
  Router r = New();
  r.Replace("GET", "/boom", [](Response&, const Request&, const Params&) {
    throw std::runtime_error("boom");
  });
  EXPECT_THROW(serve(r, "GET", "/boom"), std::runtime_error);
}

// ---- registration ----

TEST(Registration, ReplaceSwapsTheHandle) {
  Router r = New();
  r.Replace("GET", "/user/:id", echo("first"));
  r.Replace("GET", "/user/:id", echo("second"));
  EXPECT_EQ(serve(r, "GET", "/user/1").body, "second id=1");

  // With replace off, the same method and path must be refused, where the second Replace above
  // succeeded.
  auto again = r.addRoute("GET", "/user/:id", false, echo("third"));
  // ASSERT rather than EXPECT, since error() may only be read when there is no value.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a handle is already registered for path '/user/:id'");
}

struct registrationCase {
  std::vector<std::string> before;  // registered first, under GET
  std::string method;
  std::string path;
  // When false, an empty Handle is passed, which addRoute has to refuse.
  bool withHandle;
  std::string error;
};

TEST(Registration, RefusesMalformedAndConflictingRoutes) {
  const registrationCase cases[] = {
      {{}, "", "/x", true, "method must not be empty"},
      {{}, "GET", "", true, "path must begin with '/' in path ''"},
      {{}, "GET", "x", true, "path must begin with '/' in path 'x'"},
      {{}, "GET", "/x", false, "handle must not be nil"},
      {{"/user/:id"}, "GET", "/user/new",
       true,
       "'new' in new path '/user/new' conflicts with existing wildcard ':id' in existing "
       "prefix '/user/:id'"},
      {{"/user/new"}, "GET", "/user/:id", true,
       "wildcard segment ':id' conflicts with existing children in path '/user/:id'"},
      {{"/user/:id"}, "GET", "/user/:name", true,
       "':name' in new path '/user/:name' conflicts with existing wildcard ':id' in "
       "existing prefix '/user/:id'"},
      {{"/user/:id"}, "GET", "/user/:idx", true,
       "':idx' in new path '/user/:idx' conflicts with existing wildcard ':id' in "
       "existing prefix '/user/:id'"},
      // The prefix is what precedes the segment, even when the segment's
      // text also occurs earlier in the path.
      {{"/a/:id"}, "GET", "/a/a", true,
       "'a' in new path '/a/a' conflicts with existing wildcard ':id' in existing prefix "
       "'/a/:id'"},
      {{"/files/*path"}, "GET", "/files/x", true,
       "'/x' in new path '/files/x' conflicts with existing wildcard '/*path' in existing "
       "prefix '/files/*path'"},
      // A catch-all twice conflicts with itself, also when replacing.
      {{"/files/*path"}, "GET", "/files/*path", true,
       "'/*path' in new path '/files/*path' conflicts with existing wildcard '/*path' in "
       "existing prefix '/files/*path'"},
      {{"/src/"}, "GET", "/src/*filepath", true,
       "catch-all conflicts with existing handle for the path segment root in path "
       "'/src/*filepath'"},
      {{}, "GET", "/src*x", true, "no / before catch-all in path '/src*x'"},
      {{"/src"}, "GET", "/src*x", true, "no / before catch-all in path '/src*x'"},
      {{"/src/a"}, "GET", "/src/*x", true,
       "wildcard segment '*x' conflicts with existing children in path '/src/*x'"},
      {{}, "GET", "/a/*x/b", true,
       "catch-all routes are only allowed at the end of the path in path '/a/*x/b'"},
      {{}, "GET", "/a/:", true,
       "wildcards must be named with a non-empty name in path '/a/:'"},
      {{}, "GET", "/a/*", true,
       "wildcards must be named with a non-empty name in path '/a/*'"},
      {{}, "GET", "/a/:b:c", true,
       "only one wildcard per path segment is allowed, has: ':b:c' in path '/a/:b:c'"},
      {{}, "GET", "/a/:b*c/d", true,
       "only one wildcard per path segment is allowed, has: ':b*c' in path '/a/:b*c/d'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A failed registration may leave the tree partly changed, so no row may reuse another row's
    // router.
    Router r = New();
    // Replace ends the process on an error, so the routes listed as registered first must be valid
    // together.
    for (const auto& p : c.before) r.Replace("GET", p, echo(p));
    // Replace is on, so each error comes from the route's form or a conflict in the tree, not from
    // registering the same path twice.
    auto added = r.addRoute(c.method, c.path, true, c.withHandle ? echo("new") : Handle());
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.error);
  }
}

TEST(Registration, AcceptsRoutesThatDoNotConflict) {
  Router r = New();
  const std::vector<std::string> routes = {
      "/user/:id", "/user/:id/profile", "/user/:id/settings", "/page:num",
      "/src/*filepath", "/src", "/cmd/:tool/:sub", "/cmd/:tool/", "/cmdx/whoami",
  };
  for (const auto& p : routes) {
    auto added = r.addRoute("GET", p, false, echo(p));
    // The message is streamed only when the check fails, so error() is not read on a successful
    // result.
    EXPECT_TRUE(added.has_value()) << p << ": " << added.error();
  }
  EXPECT_EQ(serve(r, "GET", "/cmdx/whoami").body, "/cmdx/whoami");
  // The longer route has to win here and the one ending in a slash on the next line, though both
  // share "/cmd/:tool/".
  EXPECT_EQ(serve(r, "GET", "/cmd/ls/sub").body, "/cmd/:tool/:sub tool=ls sub=sub");
  EXPECT_EQ(serve(r, "GET", "/cmd/ls/").body, "/cmd/:tool/ tool=ls");
  EXPECT_EQ(serve(r, "GET", "/user/3/settings").body, "/user/:id/settings id=3");
  EXPECT_EQ(serve(r, "GET", "/src").body, "/src");
}

using RegistrationDeathTest = ::testing::Test;

TEST_F(RegistrationDeathTest, ReplaceEndsTheProcessOnAConflict) {
  // This style starts the test program afresh for the child process instead of only forking, which
  // matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is a pattern matched against the child's standard error, and the child must also end
  // with a failure status. The first Replace has to succeed for the expected message to appear.
  EXPECT_DEATH(
      {
        Router r = New();
        r.Replace("GET", "/user/:id", echo("a"));
        r.Replace("GET", "/user/new", echo("b"));
      },
      "'new' in new path '/user/new' conflicts with existing wildcard ':id' in existing "
      "prefix '/user/:id'");
}

}  // namespace
}  // namespace tav::entry::http::router
