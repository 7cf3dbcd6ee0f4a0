// The command service and the operator shell against the real binary: raw
// frames over loopback, the shell driven in tmux, and a node's whole road
// from registration to suspension.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "tav/entry/cli/testing.h"
#include "tests/e2e/node.h"
#include "tests/e2e/process.h"
#include "tests/e2e/served.h"
#include "tests/e2e/tmux.h"
#include "zelt/internal/utils/token.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tav::entry::cli::testing::FrameClient;

// Posts the node to the office namespace and returns the raw reply body. The JSON is joined as
// plain text, so id and hostname must hold nothing that needs escaping. Callers take a reply that
// starts with {"code":0 as success.
std::string Register(Served& s, const std::string& id, const std::string& hostname) {
  return s.Post("/namespace/office/register", "{\"id\":\"" + id + "\",\"hostname\":\"" + hostname + "\"}");
}

TEST(CommandTest, RawFramesAgainstTheBinary) {
  Served s("");
  ASSERT_TRUE(s.started());
  FrameClient a(static_cast<uint16_t>(s.port()));
  const std::string info = a.Ask(tav::entry::cli::FrameInfo, "");
  // The id is 1 because this is the first connection to a server started for this test. The match
  // ends at the opening quote of server_time, whose value changes from run to run.
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(^\{\n\t"id": 1,\n\t"os": "linux",\n\t"name": "zelt",\n)"
                                                 R"(\t"version": "[0-9a-f]{7}",\n\t"server_time": ")")))
      << info;
  struct Case {
    std::string line, want;
  };
  // The order matters, since all lines go over one connection: "node list" has to come before "use
  // office", which sets the namespace whose absence it reports.
  const Case cases[] = {
      {"nope", "ERROR(4004): Command nope not found"},
      {"node info", "ERROR(4005): Usage: node info {id}"},
      {"node list", "ERROR(4202): use namespace first"},
      {"use office", "OK"},
      {"app healthy", "Healthy"},
      {"app debug maybe", "true"},  // the server runs with debug on; "maybe" is no boolean
  };
  for (const auto& c : cases) EXPECT_EQ(a.Command(c.line), c.want) << c.line;
  const std::string help = a.Command("help");
  // Only the start and the end of the help text are compared, so commands listed between them may
  // change without touching this test.
  EXPECT_TRUE(help.starts_with("help               Display help information\nuse ")) << help;
  EXPECT_TRUE(help.ends_with("app run state      Display application state\n"
                             "app healthy        Display application healthy\n"
                             "app debug          Toggle debug model\n"))
      << help;

  // A second connection has values of its own.
  FrameClient b(static_cast<uint16_t>(s.port()));
  // Connection a has chosen office by now, so the refusal here shows that the choice is not shared
  // between connections.
  EXPECT_EQ(b.Command("node list"), "ERROR(4202): use namespace first");

  // A table too large for one frame comes in several.
  for (int i = 0; i < 254; ++i) {
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // Each hostname is 22 + 40 = 62 characters, which makes 254 rows carry over 15,000 bytes of
    // hostnames alone.
    ASSERT_EQ(Register(s, "n" + std::to_string(i), "host-with-a-long-name-" + std::string(40, 'h')).rfind("{\"code\":0", 0),
              0u);
  }
  // Send and Reply are used in place of Command because the single frames and their flags are what
  // is checked.
  a.Send(tav::entry::cli::FrameCommand, "node list");
  auto frames = a.Reply();
  // With a single frame the loop below would never meet FlagMore, so fewer than two ends the test.
  ASSERT_GE(frames.size(), 2u);
  std::string table;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Of three frames, 0 and 1 must carry FlagMore and 2 FlagLast.
    EXPECT_EQ(frames[i].Flag, i + 1 == frames.size() ? tav::entry::cli::FlagLast : tav::entry::cli::FlagMore);
    table += frames[i].Data;
  }
  // One line for each node and four that belong to no node, 258 in all. A row lost or doubled
  // where two frames meet would change the count.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 254 + 4);
}

// The shell as an operator uses it.
TEST(ShellTest, AnOperatorSession) {
  if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  Served s("");
  ASSERT_TRUE(s.started());
  ASSERT_EQ(Register(s, "a1", "laptop").rfind("{\"code\":0", 0), 0u);
  // The outer sh prints the shell's exit status where the screen can be searched for it, and the
  // sleep keeps the pane open after the shell has ended. The command sits in single quotes, so the
  // binary's path must not contain one.
  Tmux t("sh -c '" + Binary() + " -cli; echo \"[exit $?]\"; sleep 60'",
         {{"QEN_ADDRESS", "127.0.0.1"}, {"QEN_PORT", std::to_string(s.port())}});
  ASSERT_TRUE(t.WaitFor("zelt>")) << t.Screen();
  // Taken only after the prompt has appeared, since the prompt follows the whole banner.
  const std::string banner = t.Screen();
  EXPECT_TRUE(std::regex_search(
      banner, std::regex(R"(Welcome to the zelt\([0-9a-f]{7}\) monitor\nYour connection id is 1\n)"
                         R"(Last login: \d\d [A-Z][a-z]{2} \d\d \d\d:\d\d \S+ from 127\.0\.0\.1:\d+\n)"
                         R"(Type 'help' for help\. Type 'exit' for quit\. Type 'cls' to clear input statement\.\nzelt>)")))
      << banner;

  t.Line("help");
  EXPECT_TRUE(t.WaitFor("app debug          Toggle debug model")) << t.Screen();
  t.Line("node list");
  EXPECT_TRUE(t.WaitFor("ERROR(4202): use namespace first")) << t.Screen();
  t.Line("use office");
  // The pattern spans the typed command, its answer and the next prompt, so an OK from elsewhere
  // on the screen cannot satisfy it.
  EXPECT_TRUE(t.WaitFor("use office\nOK\nzelt>")) << t.Screen();
  t.Line("node list");
  EXPECT_TRUE(t.WaitFor("| a1 |           | 10.8.0.1/24 | laptop   |")) << t.Screen();

  // TAB: one candidate completes the line; several are listed.
  t.Keys("no");
  t.Keys("Tab");
  EXPECT_TRUE(t.WaitFor("zelt> node")) << t.Screen();
  // Clears the completed "node" from the input; otherwise the next keys would be appended to it.
  t.Keys("C-u");
  t.Keys("node in");
  t.Keys("Tab");
  EXPECT_TRUE(t.WaitFor("node info")) << t.Screen();
  EXPECT_TRUE(t.WaitFor("node inactive")) << t.Screen();
  t.Keys("C-u");

  t.Line("cls");
  EXPECT_TRUE(t.WaitFor("zelt>")) << t.Screen();
  t.Line("exit");
  EXPECT_TRUE(t.WaitFor("Bye Bye\n[exit 0]")) << t.Screen();
}

TEST(ShellTest, EndOfInputIsAnError) {
  if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  Served s("");
  ASSERT_TRUE(s.started());
  Tmux t("sh -c '" + Binary() + " -cli; echo \"[exit $?]\"; sleep 60'",
         {{"QEN_ADDRESS", "127.0.0.1"}, {"QEN_PORT", std::to_string(s.port())}});
  ASSERT_TRUE(t.WaitFor("zelt>")) << t.Screen();
  // Ctrl-D on an empty line ends the input. The status is then 1, where the exit command gives 0.
  t.Keys("C-d");
  EXPECT_TRUE(t.WaitFor("EOF\n[exit 1]")) << t.Screen();
}

// Register over HTTP, be admitted in the shell, ping, be heard by a peer,
// list the routes with an access token, be suspended: the peers hear
// "delete".
TEST(NodeRoadTest, FromRegistrationToSuspension) {
  if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  Served s("");
  ASSERT_TRUE(s.started());
  const auto key = zelt::DeriveKey(kSecret);
  // Both nodes share one key and talk to the server's UDP port, each under an id registered below
  // before its first ping.
  UdpNode peer(s.udp(), key), node(s.udp(), key);
  ASSERT_EQ(Register(s, "peer", "hp").rfind("{\"code\":0", 0), 0u);
  ASSERT_EQ(Register(s, "n1", "hn").rfind("{\"code\":0", 0), 0u);
  ASSERT_TRUE(peer.Ping("peer", "office"));
  // WaitLine gives an empty string when the line does not come in time. Waiting here makes sure
  // the server has handled the peer's ping before the peer is admitted.
  ASSERT_NE(s.process().WaitLine("node hp@peer available", 5s), "");

  Tmux t("sh -c '" + Binary() + " -cli; sleep 60'",
         {{"QEN_ADDRESS", "127.0.0.1"}, {"QEN_PORT", std::to_string(s.port())}});
  ASSERT_TRUE(t.WaitFor("zelt>")) << t.Screen();
  t.Line("use office");
  t.Line("node active peer");
  t.Line("node active n1");
  // The three lines are typed without a pause; waiting for the answer to the last one covers the
  // time all of them take.
  ASSERT_TRUE(t.WaitFor("node active n1\nOK")) << t.Screen();

  // The node's ping reaches the admitted peer as an update.
  ASSERT_TRUE(node.Ping("n1", "office"));
  auto update = peer.WaitEvent("update", "n1");
  ASSERT_TRUE(update);
  // The peer is told the address the node really sends from, which registration never mentioned.
  EXPECT_EQ(update->NodeValue->Address, node.Addr());
  EXPECT_EQ(update->NodeValue->State, 1);

  // Its routes, with its access token, show the peer and itself.
  const std::string token = zelt::internal::utils::BuildAccessToken("n1", key);
  const std::string routes = s.Get("/namespace/office/routes?sid=n1&access_token=" + token);
  EXPECT_NE(routes.find("\"id\":\"peer\""), std::string::npos) << routes;
  EXPECT_NE(routes.find("\"address\":\"" + node.Addr() + "\""), std::string::npos) << routes;

  t.Line("node inactive n1");
  ASSERT_TRUE(t.WaitFor("node inactive n1\nOK")) << t.Screen();
  auto removed = peer.WaitEvent("delete", "n1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->NodeValue->State, 0);
  // The token is the one that worked above, so the refusal comes from the node's state and not
  // from its credentials.
  EXPECT_EQ(s.Get("/namespace/office/routes?sid=n1&access_token=" + token),
            "{\"code\":4004,\"reason\":\"node not activated\"}\n");
  // The shell changed a node's state three times, and the log must hold at least that many lines
  // with an operator's address.
  EXPECT_GE(s.Count("operator 127.0.0.1:"), 3);
}

}  // namespace
}  // namespace e2e
