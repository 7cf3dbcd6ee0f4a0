// The operator commands over the command service, against a started server
// with nodes standing in on loopback.
#include "zelt/cli.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <regex>

#include "tav/entry/cli/server.h"
#include "tav/entry/cli/testing.h"
#include "tav/entry/gateway.h"
#include "tav/runtime.h"
#include "zelt/fake_node.h"
#include "zelt/server.h"

namespace zelt {
namespace {

using namespace std::chrono_literals;
using fakes::FakeNode;
using tav::entry::cli::testing::FrameClient;

// Runs a real server, gateway and command service on loopback, and the tests talk to them as
// operators through FrameClient. Nodes are put straight into office with Add; lab and empty have
// none, so they show the answers for a namespace without nodes.
class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::New();
    cfg.Tunnel.InternalIP = "127.0.0.1";
    // Port 0 lets the system pick a free port, so a test does not collide with another process.
    cfg.Tunnel.Port = 0;
    cfg.SecretKey = "test secret";
    cfg.Namespaces = {{"office", "10.8.0.1/24", ""}, {"lab", "10.9.0.1/24", ""}, {"empty", "10.10.0.1/24", ""}};
    // A sweep period of one hour keeps the periodic sweep from changing nodes while a test runs.
    server_ = std::make_shared<Server>(cfg, ServerOptions{.sweepPeriod = std::chrono::hours(1)});
    // The gateway listens first, then the server is given command_, and only then does the service
    // run and the gateway accept. A client therefore cannot be served before the server has
    // started.
    ASSERT_TRUE(gw_.Listen(tav::Cancellation::Background()));
    ASSERT_TRUE(server_->Start(tav::Cancellation::Background(), {.command = &command_}));
    boost::asio::co_spawn(io_.At(0), command_.Serve(gw_.Apply(tav::entry::cli::kFeatures)),
                          boost::asio::detached);
    gw_.Accept();
    office_ = server_->getNamespace("office");
  }
  void TearDown() override {
    // Stops in the order of use, from the command service down. The pool goes last because the
    // service's coroutine runs on it.
    command_.Shutdown();
    gw_.Stop();
    server_->Stop();
    io_.Stop();
  }
  uint16_t port() const { return gw_.LocalAddr().port(); }

  // A registered node of office, reached at fake's address.
  std::shared_ptr<Node> Add(const std::string& id, uint8_t active, const FakeNode* fake = nullptr) {
    // Only the fields the tests look at are filled in. Without a fake the external address stays
    // empty, which suits tests that expect no events.
    auto n = std::make_shared<Node>();
    n->ID = id;
    n->Namespace = "office";
    n->Hostname = "host-" + id;
    n->Active = active;
    if (fake) n->ExternalAddr = fake->Addr();
    auto stored = office_->AddNode(n);
    EXPECT_TRUE(stored);
    // Tests work on the record AddNode answered with, not on the one passed in.
    return *stored;
  }

  // Declared before gw_, which is built on it, so it is also destroyed after it.
  tav::IoPool io_{2};
  tav::entry::Gateway gw_{io_, "127.0.0.1:0"};
  tav::entry::cli::Server command_{tav::Cancellation::Background()};
  std::shared_ptr<Server> server_;
  std::shared_ptr<Namespace> office_;
};

// Compares the whole text, so a new command, a changed description or another grouping must be
// entered here too. The "help" line comes from the command service; Register does not add it.
TEST_F(OperatorTest, HelpListsTheCommandsInOrder) {
  FrameClient op(port());
  EXPECT_EQ(op.Command("help"),
            "help               Display help information\n"
            "use                Use another namespace\n"
            "namespace list     List namespaces\n"
            "node list          List namespace node\n"
            "node info          Show namespace node information\n"
            "node active        Active namespace node\n"
            "node inactive      Inactive namespace node\n"
            "node delete        Delete namespace node\n"
            "route list         List namespace route\n"
            "relay list         List relay servers\n");
}

// The rows run in order on one connection and depend on each other: the first four are refused
// because no namespace is chosen yet, while listing namespaces and relays works without one. "node
// info" without an id gets the service's own 4005 usage text, not the 4202 that node() leads to.
// The last route list is empty although a1 is in office, because a1 is not active.
TEST_F(OperatorTest, AnswersAndRefusals) {
  Add("a1", 0);
  FrameClient op(port());
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"node list", "ERROR(4202): use namespace first"},
      {"route list", "ERROR(4202): use namespace first"},
      {"node info a1", "ERROR(4202): use namespace first"},
      {"node active a1", "ERROR(4202): use namespace first"},
      {"namespace list", "+--------+\n| NAME   |\n+--------+\n| empty  |\n| lab    |\n| office |\n+--------+\n"},
      {"relay list", "[]"},
      {"use empty", "OK"},
      {"node list", "[]"},
      {"use office", "OK"},
      {"use offcie", "ERROR(4104): namespace not found"},
      {"node info", "ERROR(4005): Usage: node info {id}"},
      {"node info ghost", "ERROR(4202): node ghost not found"},
      {"node delete ghost", "ERROR(4202): node ghost not found"},
      {"route list", "[]"},
  };
  // The line is printed on a mismatch, since the rows share one check.
  for (const auto& c : cases) EXPECT_EQ(op.Command(c.line), c.want) << c.line;
  // The misspelt name left office in use.
  EXPECT_EQ(op.Command("node info a1"),
            "{\n\t\"id\": \"a1\",\n\t\"namespace\": \"office\",\n\t\"network\": \"10.8.0.1/24\",\n"
            "\t\"hostname\": \"host-a1\",\n\t\"state\": 0,\n\t\"active\": 0\n}");
}

// a1 has an external and a hardware address while b2 has neither, so both filled and blank cells
// are checked.
TEST_F(OperatorTest, NodeListShowsEveryColumn) {
  FakeNode fa;
  Add("a1", 1, &fa);
  {
    auto n = office_->GetNode("a1");
    // The record is shared with the running server, so it is changed under its own lock.
    std::lock_guard lock(n->locker);
    n->HardwareAddr = std::vector<uint8_t>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  }
  Add("b2", 0);
  FrameClient op(port());
  ASSERT_EQ(op.Command("use office"), "OK");
  const std::string table = op.Command("node list");
  // The patterns allow any padding, because column widths follow the longest cell.
  const std::regex header(R"(\| ID +\| NAMESPACE +\| NETWORK +\| HOSTNAME +\| INTERNALADDR +\| EXTERNALADDR +\| STATE +)"
                          R"(\| PING +\| HARDWAREADDR +\| ACTIVE +\|)");
  EXPECT_TRUE(std::regex_search(table, header)) << table;
  EXPECT_TRUE(std::regex_search(table, std::regex(R"(\| a1 +\| office +\| 10\.8\.0\.1/24 +\| host-a1 +\| +\| )" +
                                                  fa.Addr() + R"( +\| 0 +\| 0001-01-01 00:00:00 \| 00:1a:2b:3c:4d:5e \| 1 +\|)")))
      << table;
  // Both nodes show the year 1 as their ping time, as neither has pinged. The blank cell before
  // the last column is b2's missing hardware address.
  EXPECT_TRUE(std::regex_search(table, std::regex(R"(\| b2 .*\| 0001-01-01 00:00:00 \| +\| 0 +\|)"))) << table;
}

// The choice belongs to the connection: the second "use" must not move the first client to lab,
// where a1 does not exist.
TEST_F(OperatorTest, TwoConnectionsUseTheirOwnNamespace) {
  Add("a1", 0);
  FrameClient first(port()), second(port());
  EXPECT_EQ(first.Command("use office"), "OK");
  EXPECT_EQ(second.Command("use lab"), "OK");
  EXPECT_NE(first.Command("node list").find("| a1 "), std::string::npos);
  EXPECT_EQ(second.Command("node list"), "[]");
}

// Admitting re-announces every other node; the routes follow each change;
// suspending and deleting announce the node's removal.
TEST_F(OperatorTest, AdmitSuspendAndDeleteReachTheCore) {
  FakeNode fx, fy;
  auto x = Add("x", 0, &fx);
  auto y = Add("y", 1, &fy);
  // Add leaves State at its initial value, so the test makes both nodes available itself.
  x->State = kNodeAvailable;
  y->State = kNodeAvailable;
  FrameClient op(port());
  ASSERT_EQ(op.Command("use office"), "OK");
  EXPECT_EQ(op.Command("route list").find("| x "), std::string::npos);

  EXPECT_EQ(op.Command("node active x"), "OK");
  EXPECT_EQ(x->Active, 1);
  // y is announced to both; x is not announced.
  for (FakeNode* f : {&fx, &fy}) {
    // Reading one event from each fake also empties their queues for the later steps.
    auto e = f->NextEvent(*server_);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Action, "update");
    EXPECT_EQ(e->NodeValue->ID, "y");
  }
  // An announcement of x to y would show up here as a second event. Waiting 200 ms is how its
  // absence is checked.
  EXPECT_FALSE(fy.NextEvent(*server_, 200ms));
  EXPECT_NE(op.Command("route list").find("| x "), std::string::npos);

  EXPECT_EQ(op.Command("node inactive x"), "OK");
  EXPECT_EQ(x->Active, 0);
  // y is the witness of the suspension: it gets a "delete" for x although x stays registered and
  // only loses its active flag.
  auto e = fy.NextEvent(*server_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "delete");
  EXPECT_EQ(e->NodeValue->ID, "x");
  EXPECT_EQ(op.Command("route list").find("| x "), std::string::npos);

  EXPECT_EQ(op.Command("node delete y"), "OK");
  EXPECT_EQ(office_->GetNode("y"), nullptr);
  // x still has the event from its own suspension waiting, so the news about y is the second one
  // read.
  e = fx.NextEvent(*server_);
  ASSERT_TRUE(e);  // x heard its own removal first
  e = fx.NextEvent(*server_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Action, "delete");
  EXPECT_EQ(e->NodeValue->ID, "y");
  EXPECT_EQ(op.Command("node info y"), "ERROR(4202): node y not found");
}

// Standard output is captured because the log is written there. Capture begins after "use office",
// so the text holds only what the three commands below cause. One change succeeds and one is
// refused, and both must leave a line.
TEST_F(OperatorTest, ChangesAreAuditedWithTheOperatorsAddress) {
  Add("x", 0);
  FrameClient op(port());
  ASSERT_EQ(op.Command("use office"), "OK");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(op.Command("node active x"), "OK");
  EXPECT_EQ(op.Command("node delete ghost"), "ERROR(4202): node ghost not found");
  EXPECT_NE(op.Command("node list"), "");  // not a change: not audited
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The client's port differs from run to run, so it is matched as digits.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(INFO\S* operator 127\.0\.0\.1:\d+: node active x: OK\n)"))) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(operator 127\.0\.0\.1:\d+: node delete ghost: ERROR\(4202\): node ghost not found\n)")))
      << log;
  // Listing answers through ctx.Success directly and does not pass through audited.
  EXPECT_EQ(log.find("node list"), std::string::npos) << log;
}

}  // namespace
}  // namespace zelt
