/*
 * Tests the command tree through its public calls. A fixture builds one realistic tree, on which
 * lookup, completion, usage and the help listing are checked; the registration rules use small
 * trees of their own. Handlers are never run: a command is recognised by the path it was
 * registered with. Typed lines go through the word splitter first, so these tests cover both
 * together.
 */
#include "tav/entry/cli/router.h"

#include <gtest/gtest.h>

namespace tav::entry::cli {
namespace {

// The path is stored in the command as well, which lets a test tell which command a lookup
// reached.
Command Named(const std::string& path, const std::string& description = "") {
  return Command{path, [](Context&) { return Status{}; }, description};
}

// The tree of the operator commands and the host's own.
class TreeTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running on a half-built tree.
  void SetUp() override {
    // The order matters to the expected listing and completions. Most node commands are registered
    // after the relay one, yet they are listed beside "node list" because they share its parent.
    const std::pair<const char*, const char*> commands[] = {
        {"/help", "Display help information"},
        {"/use/:namespace", "Use another namespace"},
        {"/namespace/list", "List namespaces"},
        {"/node/list", "List namespace node"},
        {"/route/list", "List namespace route"},
        {"/relay/list", "List relay servers"},
        {"/node/info/:id", "Show namespace node information"},
        {"/node/active/:id", "Active namespace node"},
        {"/node/inactive/:id", "Inactive namespace node"},
        {"/node/delete/:id", "Delete namespace node"},
        {"/-/run/state", "Display application state"},
        {"/-/healthy", "Display application healthy"},
        {"/-/debug", "Toggle debug model"},
    };
    for (const auto& [path, description] : commands) ASSERT_TRUE(root_.Add(path, Named(path, description)));
  }
  // Folds a lookup into one string, so tables can hold the command's path or "error: " plus the
  // message in a single column.
  std::string Find(const std::string& line, std::vector<std::string>* rest = nullptr) {
    auto words = SplitWords(line);
    auto found = root_.Lookup(words);
    if (!found) return "error: " + found.error().text();
    // Copied out because found->rest only views words, which ends with this function.
    if (rest) rest->assign(found->rest.begin(), found->rest.end());
    return found->node->command()->Path;
  }
  Router root_;
};

TEST_F(TreeTest, HelpListsEveryCommandPadded) {
  // The longest path has 14 columns; with 4 of padding and one separating space, each description
  // starts after 19 characters.
  EXPECT_EQ(root_.String(),
            "help               Display help information\n"
            "use                Use another namespace\n"
            "namespace list     List namespaces\n"
            "node list          List namespace node\n"
            "node info          Show namespace node information\n"
            "node active        Active namespace node\n"
            "node inactive      Inactive namespace node\n"
            "node delete        Delete namespace node\n"
            "route list         List namespace route\n"
            "relay list         List relay servers\n"
            "app run state      Display application state\n"
            "app healthy        Display application healthy\n"
            "app debug          Toggle debug model\n");
}

TEST_F(TreeTest, LookupWalksWordsAndLeavesTheRest) {
  struct Case {
    std::string line;
    std::string want;  // the command's path or the error
    std::vector<std::string> rest;
  };
  // Matching is case-sensitive, so "Help" is unknown. "node" exists but is only a step on the way
  // to commands, so it is not found either.
  const Case cases[] = {
      {"help", "/help", {}},
      {"  help   ", "/help", {}},
      {"Help", "error: not found", {}},
      {"node", "error: not found", {}},
      {"node info a b", "/node/info/:id", {"a", "b"}},
      {"node info", "/node/info/:id", {}},
      {"use office", "/use/:namespace", {"office"}},
      {"app run state", "/-/run/state", {}},
      {"app debug 1", "/-/debug", {"1"}},
      {"nope", "error: not found", {}},
      {"", "error: not found", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rest;
    EXPECT_EQ(Find(c.line, &rest), c.want) << c.line;
    // On an error rest is never filled in, so it is compared only for successful lookups.
    if (c.want.starts_with("/")) {
      EXPECT_EQ(rest, c.rest) << c.line;
    }
  }
}

TEST_F(TreeTest, CompletionGivesWholeLines) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // "node" and "node " give the same words, so both list the children. "use x" offers nothing,
  // because parameters are not children.
  const Case cases[] = {
      {"no", {"node"}},
      {"node", {"node list", "node info", "node active", "node inactive", "node delete"}},
      {"node ", {"node list", "node info", "node active", "node inactive", "node delete"}},
      {"node in", {"node info", "node inactive"}},
      {"use x", {}},
      {"help", {}},
      {"", {"help", "use", "namespace", "node", "route", "relay", "app"}},
      {"app r", {"app run"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(root_.Completer(SplitWords(c.line)), c.want) << c.line;
}

TEST_F(TreeTest, UsageNamesTheParameters) {
  auto usage = [&](const std::string& line) {
    auto words = SplitWords(line);
    // Returning from the usage of the node is fine after words is gone: the node belongs to root_,
    // and the text is a new string.
    return root_.Lookup(words).value().node->Usage();
  };
  EXPECT_EQ(usage("node info"), "Usage: node info {id}");
  EXPECT_EQ(usage("use"), "Usage: use {namespace}");
  EXPECT_EQ(usage("namespace list"), "Usage: namespace list");
  EXPECT_EQ(Router().Usage(), "");
}

TEST(RouterTest, RegistrationRules) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;  // of the last registration; empty when it succeeds
  };
  // A command may be added above existing ones, but not below one: "/a/b" then "/a" succeeds, the
  // reverse fails. Outer slashes don't matter, and the error shows "-" under its typed name,
  // "app".
  const Case cases[] = {
      {{"/a", "/a"}, "a handle is already registered for path /a"},
      {{"/a", "/a/b"}, "a handle is already registered for path /a"},
      {{"/a/b", "/a"}, ""},
      {{"/x/y/", "x/z"}, ""},
      {{"/-/debug", "/-/debug"}, "a handle is already registered for path /app/debug"},
  };
  for (const auto& c : cases) {
    Router root;
    Status last;
    // Only the last status is kept, so each case's earlier paths are just setup.
    for (const auto& p : c.paths) last = root.Add(p, Named(p));
    if (c.error.empty()) {
      EXPECT_TRUE(last) << c.paths.back();
    } else {
      ASSERT_FALSE(last) << c.paths.back();
      EXPECT_EQ(last.error().text(), c.error);
    }
  }
}

TEST(RouterTest, SegmentsAfterTheFirstParameterAreParameters) {
  Router root;
  ASSERT_TRUE(root.Add("/copy/:from/to", Named("/copy/:from/to")));
  auto words = SplitWords("copy");
  auto found = root.Lookup(words);
  ASSERT_TRUE(found);
  // "to" has no colon but follows a parameter, so it is one too and "copy" alone reaches the
  // command.
  EXPECT_EQ(found->node->params(), (std::vector<std::string>{"from", "to"}));
  EXPECT_EQ(found->node->Usage(), "Usage: copy {from} {to}");
}

TEST(SplitWordsTest, RunsOfWhiteSpace) {
  // White space at both ends and a mixed run in the middle must not yield empty words.
  EXPECT_EQ(SplitWords(" a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitWords("   ").empty());
}

}  // namespace
}  // namespace tav::entry::cli
