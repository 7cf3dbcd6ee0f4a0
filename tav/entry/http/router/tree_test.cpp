#include "tav/entry/http/router/tree.h"
#include "tav/entry/http/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tav::entry::http::router {
namespace {

using nullRequest = testing::FakeRequest;
using nullWriter = testing::FakeResponse;

// A tree whose handles report the route they were registered for.
struct testTree {
  node root;
  std::string called;

  explicit testTree(const std::vector<std::string>& routes) {
    for (const auto& r : routes) {
      auto added = root.addRoute(r, [this, r](Response&, const Request&, Params&) {
        called = r;
      }, false);
      EXPECT_TRUE(added.has_value()) << r << ": " << added.error();
    }
  }

  // The route whose handle a lookup of `path` returned, if any.
  std::optional<std::string> routeOf(const LookupResult& res) {
    if (!res.handle) return std::nullopt;
    called.clear();
    nullWriter w;
    nullRequest req;
    Params none;
    (*res.handle)(w, req, none);
    return called;
  }
};

// Routes in the shape of the coordination server's, plus the corners the
// path syntax allows.
const std::vector<std::string> kServerRoutes = {
    "/",
    "/server-info",
    "/namespace/:namespace/register",
    "/namespace/:namespace/unregister/:id",
    "/namespace/:namespace/nodes",
    "/namespace/:namespace/routes",
    "/relay/endpoints",
    "/cgi/namespace/list",
    "/cgi/namespace/nodes/:namespace",
    "/cgi/namespace/routes/:namespace",
    "/-/run/state",
    "/-/healthy",
    "/static/*filepath",
    "/files/:dir/*filepath",
    "/page:num",
    "/user/:id",
    "/user/:id/x",
    "/docs/",
    "/docs/intro.html",
    "/a/:b/*c",
};

struct lookupCase {
  std::string path;
  std::optional<std::string> route;  // none: no handle
  std::vector<std::pair<std::string, std::string>> params;
  bool tsr = false;
};

const std::vector<lookupCase> kLookupCases = {
    {"/", "/", {}, false},
    {"/server-info", "/server-info", {}, false},
    {"/server-info/", std::nullopt, {}, true},
    {"/server-inf", std::nullopt, {}, false},
    {"/Server-info", std::nullopt, {}, false},
    {"/namespace/office/register", "/namespace/:namespace/register",
     {{"namespace", "office"}}, false},
    {"/namespace/office/unregister/42", "/namespace/:namespace/unregister/:id",
     {{"namespace", "office"}, {"id", "42"}}, false},
    {"/namespace/office/nodes", "/namespace/:namespace/nodes", {{"namespace", "office"}}, false},
    {"/namespace/office/nodes/", std::nullopt, {{"namespace", "office"}}, true},
    {"/namespace/office", std::nullopt, {{"namespace", "office"}}, false},
    // An empty value in the middle of a path.
    {"/namespace//nodes", "/namespace/:namespace/nodes", {{"namespace", ""}}, false},
    {"/user//x", "/user/:id/x", {{"id", ""}}, false},
    {"/user/", std::nullopt, {}, false},
    {"/user/42", "/user/:id", {{"id", "42"}}, false},
    {"/user/42/", std::nullopt, {{"id", "42"}}, true},
    {"/user/42/x", "/user/:id/x", {{"id", "42"}}, false},
    {"/user/42/x/", std::nullopt, {{"id", "42"}}, true},
    {"/relay/endpoints", "/relay/endpoints", {}, false},
    {"/relay/endpoint", std::nullopt, {}, false},
    {"/cgi/namespace/nodes/office", "/cgi/namespace/nodes/:namespace",
     {{"namespace", "office"}}, false},
    {"/cgi/namespace/nodes/", std::nullopt, {}, false},
    {"/cgi/namespace/nodes", std::nullopt, {}, false},
    {"/-/run/state", "/-/run/state", {}, false},
    {"/-/healthy/", std::nullopt, {}, true},
    // Catch-alls take the rest of the path with its leading "/".
    {"/static/", "/static/*filepath", {{"filepath", "/"}}, false},
    {"/static/css/site.css", "/static/*filepath", {{"filepath", "/css/site.css"}}, false},
    {"/static", std::nullopt, {}, true},
    {"/files/js/app.js", "/files/:dir/*filepath", {{"dir", "js"}, {"filepath", "/app.js"}}, false},
    {"/files/js", std::nullopt, {{"dir", "js"}}, true},
    {"/a/x/rest/of", "/a/:b/*c", {{"b", "x"}, {"c", "/rest/of"}}, false},
    {"/a/x", std::nullopt, {{"b", "x"}}, true},
    // A parameter after static bytes within one segment.
    {"/page7", "/page:num", {{"num", "7"}}, false},
    {"/page", std::nullopt, {}, false},
    {"/docs/", "/docs/", {}, false},
    {"/docs", std::nullopt, {}, true},
    {"/docs/intro.html", "/docs/intro.html", {}, false},
    {"/docs/intro.html/", std::nullopt, {}, true},
};

void expectLookups(testTree& t, const std::vector<lookupCase>& cases) {
  ParamsPool pool;  // list capacity 0: lookups must grow the lists
  for (const auto& c : cases) {
    ParamsLease lease(&pool);
    const LookupResult res = t.root.getValue(c.path, &lease);
    EXPECT_EQ(t.routeOf(res), c.route) << c.path;
    EXPECT_EQ(res.tsr, c.tsr) << c.path;

    std::vector<std::pair<std::string, std::string>> got;
    if (const Params* ps = lease.list()) {
      for (const Param& p : *ps) got.emplace_back(p.Key, p.Value);
    }
    if (c.route) {
      EXPECT_EQ(got, c.params) << c.path;
    }

    // Without a parameter source the same handle and hint come back.
    const LookupResult bare = t.root.getValue(c.path, nullptr);
    EXPECT_EQ(bare.handle, res.handle) << c.path;
    EXPECT_EQ(bare.tsr, res.tsr) << c.path;
  }
}

TEST(TreeLookup, FindsHandlesParamsAndTrailingSlashHints) {
  testTree t(kServerRoutes);
  expectLookups(t, kLookupCases);
}

// The order of registration changes the tree's shape and priorities, never
// what a path resolves to.
TEST(TreeLookup, IndependentOfRegistrationOrder) {
  std::vector<std::string> routes = kServerRoutes;
  std::reverse(routes.begin(), routes.end());
  testTree reversed(routes);
  expectLookups(reversed, kLookupCases);

  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(routes.begin(), routes.end(), rng);
    testTree shuffled(routes);
    expectLookups(shuffled, kLookupCases);
  }
}

// Each node's priority counts the routes at and below it, and static
// children are kept busiest first, with `indices` in step.
void checkPriorities(const node& n, const std::string& where) {
  std::uint32_t below = n.handle ? 1 : 0;
  for (const auto& c : n.children) below += c->priority;
  EXPECT_EQ(n.priority, below) << "at " << where;

  if (!n.wildChild && n.nType != NodeType::kParam) {
    ASSERT_EQ(n.indices.size(), n.children.size()) << "at " << where;
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      const node& c = *n.children[i];
      const char first = c.path.empty() ? '/' : c.path[0];
      EXPECT_EQ(n.indices[i], first) << "at " << where;
      if (i > 0) {
        EXPECT_GE(n.children[i - 1]->priority, c.priority) << "at " << where;
      }
    }
  }
  for (const auto& c : n.children) checkPriorities(*c, where + "|" + c->path);
}

TEST(TreePriority, CountsRoutesAndOrdersChildren) {
  std::vector<std::string> routes = kServerRoutes;
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) {
    testTree t(routes);
    checkPriorities(t.root, t.root.path);
    std::shuffle(routes.begin(), routes.end(), rng);
  }
}

TEST(TreePriority, BusierSubtreeMovesToTheFront) {
  testTree t({"/aa", "/bb", "/bc", "/bd"});
  // "/" has children "aa" (one route) and "b" (three): b is scanned first.
  EXPECT_EQ(t.root.path, "/");
  EXPECT_EQ(t.root.indices, "ba");
  EXPECT_EQ(t.routeOf(t.root.getValue("/aa", nullptr)), "/aa");
  EXPECT_EQ(t.routeOf(t.root.getValue("/bd", nullptr)), "/bd");
}

struct foldCase {
  std::string in;
  bool fixTrailingSlash;
  std::optional<std::string> want;
};

TEST(TreeCaseInsensitive, FindsTheRouteSpelling) {
  testTree t({
      "/Hello",
      "/server-info",
      "/namespace/:namespace/nodes",
      "/static/*filepath",
      "/docs/",
      "/a/:b/*c",
      "/user/:id",
      "/user/:id/profile/",
      "/städte/köln",
      "/städte/Zürich/",
      "/ΑΘΗΝΑ",
      "/café",
      "/emoji/🎉",
      "/émigré/:name",
      "/Straße",
      "/ü/1",
      "/Ü/3",
      "/zä",
      "/zö",
      "/ｆｕｌｌ",
      "/ар",
      "/ас",
      "/Size",
      "/St/2",
      "/ſt/1",
      "/park/:lot",
      "/kg:n",
      "/Iris/",
      "/Ɑlpha",
      "/Ɐ",  // shares its first two bytes with "Ɑ"
  });
  const foldCase cases[] = {
      {"/hello", false, "/Hello"},
      {"/HELLO", true, "/Hello"},
      {"/Hello", false, "/Hello"},
      {"/SERVER-INFO", false, "/server-info"},
      {"/nothing", true, std::nullopt},
      // Parameter values and catch-alls keep the request's spelling.
      {"/NameSpace/Office/Nodes", false, "/namespace/Office/nodes"},
      {"/STATIC/Css/App.css", false, "/static/Css/App.css"},
      {"/USER/Ab", false, "/user/Ab"},
      // Trailing slashes only when asked to fix them.
      {"/DOCS", true, "/docs/"},
      {"/DOCS", false, std::nullopt},
      {"/Hello/", true, "/Hello"},
      {"/Hello/", false, std::nullopt},
      {"/USER/Ab/", true, "/user/Ab"},
      {"/USER/Ab/PROFILE", true, "/user/Ab/profile/"},
      {"/USER/Ab/PROFILE", false, std::nullopt},
      {"/STATIC", true, "/static/"},
      // Below a node with an empty path (the catch-all after a parameter).
      {"/A/x/rest", false, "/a/x/rest"},
      // Two-byte letters, also where siblings share their first byte.
      {"/STÄDTE/KÖLN", false, "/städte/köln"},
      {"/Städte/zürich", true, "/städte/Zürich/"},
      {"/Städte/zürich", false, std::nullopt},
      {"/αθηνα", false, "/ΑΘΗΝΑ"},
      {"/CAFÉ", false, "/café"},
      {"/ÉMIGRÉ/Zoë", false, "/émigré/Zoë"},
      {"/ü/3", false, "/Ü/3"},
      {"/Ü/1", false, "/ü/1"},
      {"/ü/2", false, std::nullopt},
      // A tree node ending inside a character.
      {"/ZÄ", false, "/zä"},
      {"/ZÖ", false, "/zö"},
      // A node ending inside a character whose two forms begin differently.
      {"/АР", false, "/ар"},
      {"/АС", false, "/ас"},
      {"/АТ", false, std::nullopt},
      // Three- and four-byte characters; another letter sharing the first
      // bytes is no match.
      {"/ＦＵＬＬ", false, "/ｆｕｌｌ"},
      {"/ＧＵＬＬ", false, std::nullopt},
      {"/EMOJI/🎉", false, "/emoji/🎉"},
      // Only one-to-one letter pairs fold; "ß" is not "ss".
      {"/straße", false, "/Straße"},
      {"/STRASSE", false, std::nullopt},
      // Bytes that are not UTF-8 match only themselves.
      {"/caf\xff", false, std::nullopt},
      // Letters whose other case takes more or fewer bytes: "ſ" (2) is "S"
      // (1), KELVIN SIGN (3) is "k", "ı" (2) is "I", "ẞ" (3) is "ß" (2), "ɑ"
      // (2) is "Ɑ" (3) and "ɐ" (2) is "Ɐ" (3).
      {"/ſIZE", false, "/Size"},
      {"/ſize/", true, "/Size"},
      {"/ſize/", false, std::nullopt},
      {"/ıris", true, "/Iris/"},
      {"/ıris", false, std::nullopt},
      {"/STRAẞE", false, "/Straße"},
      {"/ɑLPHA", false, "/Ɑlpha"},
      {"/ɐ", false, "/Ɐ"},
      // Both forms of "ſ", of different lengths, go on in the tree: the
      // search backs out of the one that leads nowhere.
      {"/ſT/2", false, "/St/2"},
      {"/ſT/1", false, "/ſt/1"},
      // Last in a segment, in a parameter value (kept as sent), and in the
      // static part of a segment with a parameter.
      {"/PAR\u212A/B7", false, "/park/B7"},
      {"/PAR\u212A/\u212A9", false, "/park/\u212A9"},
      {"/\u212AG5", false, "/kg5"},
      // A stray byte does not complete the longer form, nor does a cut
      // character stand for a letter.
      {"/ɑ\x80LPHA", false, std::nullopt},
      {"/PAR\xE2\x84/B7", false, std::nullopt},
  };
  for (const auto& c : cases) {
    PathBuffer buf;
    const auto got = t.root.findCaseInsensitivePath(c.in, c.fixTrailingSlash, buf);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want)
        << c.in << " fix=" << c.fixTrailingSlash;
  }
}

// "ß" has no one-to-one upper case. Taking "ẞ", a longer sequence, for one
// would let a stray byte after "ß" stand in for the rest of "ẞ".
TEST(TreeCaseInsensitive, SharpSHasNoUpperCaseForm) {
  testTree t({"/zẞ", "/zḀ"});  // siblings sharing the first byte of "ẞ"
  const foldCase cases[] = {
      {"/Zẞ", false, "/zẞ"},
      {"/Zß", false, std::nullopt},
      {"/Zß\x80", false, std::nullopt},
  };
  for (const auto& c : cases) {
    PathBuffer buf;
    const auto got = t.root.findCaseInsensitivePath(c.in, c.fixTrailingSlash, buf);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.in;
  }
}

TEST(TreeCaseInsensitive, LongPathsLeaveTheInlineBuffer) {
  const std::string longName(300, 'q');
  testTree t({"/Long/" + longName + "/:p"});
  std::string upper(longName.size(), 'Q');
  PathBuffer buf;
  const auto got = t.root.findCaseInsensitivePath("/LONG/" + upper + "/v", false, buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/Long/" + longName + "/v");
}

}  // namespace
}  // namespace tav::entry::http::router
