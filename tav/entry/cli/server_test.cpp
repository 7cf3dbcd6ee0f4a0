/*
 * Tests the command service end to end, over real sockets on the loopback address. The fixture
 * starts a gateway, registers small handlers that each show one behaviour, and spawns the server's
 * accept loop on an I/O pool; the tests then send frames with FrameClient and compare the replies.
 * Derived fixtures change the authorizer or the timeouts in their constructors, which run before
 * SetUp passes these to the server.
 */
#include "tav/entry/cli/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/describe/class.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "tav/entry/cli/testing.h"
#include "tav/entry/gateway.h"
#include "tav/runtime.h"
#include "tav/util/env.h"
#include "tav/value.h"

namespace tav::entry::cli {
namespace {

using testing::FrameClient;

using namespace std::chrono_literals;

// A record for table replies.
struct Row {
  std::string Name{};
  int64_t Size = 0;
};
// Describing the members lets generic code list them; they become the NAME and SIZE columns of the
// "rows" reply.
BOOST_DESCRIBE_STRUCT(Row, (), (Name, Size))

class CommandServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The information answer takes its name and version from these variables.
    setenv("QEN_NAME", "zelt", 1);
    setenv("QEN_VERSION", "1.0.0", 1);
    ASSERT_TRUE(gw_.Start(Cancellation::Background()));
    // Shows parameters and arguments side by side: Param gives the word bound to ":word",
    // Argument(1) the second word after the command, empty when there is none. So "echo a" yields
    // "a|".
    srv_.Handle("/echo/:word", "", [](Context& c) { return c.Success(c.Param("word") + "|" + c.Argument(1)); });
    srv_.Handle("/big", "", [](Context& c) { return c.Success(std::string(70000, 'x')); });
    srv_.Handle("/rows", "", [](Context& c) {
      return c.Success(std::vector<Row>{{"a", 1}, {"bb", 22}});
    });
    srv_.Handle("/set/:value", "", [](Context& c) {
      c.SetValue("v", c.Param("value"));
      return c.Success();
    });
    srv_.Handle("/get", "", [](Context& c) {
      auto v = c.GetValue("v");
      return c.Success(v ? std::any_cast<std::string>(*v) : std::string("none"));
    });
    srv_.Handle("/fail", "", [](Context& c) { return c.Error(4202, "use namespace first"); });
    srv_.Handle("/deadline", "", [](Context& c) {
      // Waits up to 5 s for the request's cancellation.
      bool cancelled = c.CommandCancellation()->WaitFor(5s);
      return c.Success(std::string(cancelled ? c.CommandCancellation()->Cause()->text() : "no deadline"));
    });
    srv_.Handle("/sleep/:ms", "", [](Context& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.Param("ms"))));
      return c.Success();
    });
    // The return type is spelled out because a body that only throws would be deduced as void.
    srv_.Handle("/throw", "", [](Context&) -> Status { throw std::runtime_error("boom"); });
    // Both must be in place before Serve is spawned, since connections read them from then on.
    srv_.SetTimeouts(timeouts_);
    srv_.SetAuthorizer(authorizer_);
    asio::co_spawn(io_.At(0), srv_.Serve(gw_.Apply(kFeatures)), asio::detached);
  }
  void TearDown() override {
    // The server goes first, while the I/O threads still run: its connection tasks need them to
    // finish, and Shutdown waits for those tasks.
    srv_.Shutdown();
    gw_.Stop();
    io_.Stop();
  }
  // The gateway binds port 0, so the system picks a free port and it has to be asked for.
  uint16_t port() const { return gw_.LocalAddr().port(); }

  // Declared before the gateway, which is constructed from it.
  IoPool io_{2};
  Gateway gw_{io_, "127.0.0.1:0"};
  Server srv_{Cancellation::Background()};
  Timeouts timeouts_;
  Server::Authorizer authorizer_;
};

TEST_F(CommandServerTest, InformationOfEachConnection) {
  // Ids count connections from 1 and are not reused: the first client is gone by the time the
  // second connects, yet that one gets 2.
  for (int64_t id : {1, 2}) {
    FrameClient c(port());
    std::string info = c.Ask(FrameInfo, "");
    EXPECT_TRUE(std::regex_match(
        info, std::regex("\\{\n\t\"id\": " + std::to_string(id) +
                         ",\n\t\"os\": \"linux\",\n\t\"name\": \"zelt\",\n\t\"version\": \"1.0.0\",\n"
                         "\t\"server_time\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)\",\n"
                         "\t\"remote_addr\": \"127\\.0\\.0\\.1:\\d+\"\n\\}")))
        << info;
  }
}

TEST_F(CommandServerTest, CommandsAndTheirAnswers) {
  FrameClient c(port());
  struct Case {
    std::string line, want;
  };
  // All lines share one connection, so the cases also show that an answered error does not end it.
  // The line of three blanks has no words but is echoed as sent, which gives five spaces in the
  // message, and "Help" shows that lookup minds case.
  const Case cases[] = {
      {"echo a b", "a|b"},
      {"echo", "ERROR(4005): Usage: echo {word}"},
      {"nope", "ERROR(4004): Command nope not found"},
      {"   ", "ERROR(4004): Command     not found"},
      {"Help", "ERROR(4004): Command Help not found"},
      {"fail", "ERROR(4202): use namespace first"},
      {"set 1", "OK"},
      {"rows", "+------+------+\n| NAME | SIZE |\n+------+------+\n| a    | 1    |\n| bb   | 22   |\n+------+------+\n"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Command(k.line), k.want) << k.line;
  // Padded to the widest path, "deadline", plus four.
  const std::string help = c.Command("help");
  // Help leads the listing because the server's constructor registers it ahead of the fixture's
  // commands.
  EXPECT_EQ(help.substr(0, help.find('\n') + 1), "help         Display help information\n") << help;
  // The leading newline pins the match to the start of a line. The description is the one derived
  // from the path, as none was given.
  EXPECT_NE(help.find("\necho         echo :word\n"), std::string::npos) << help;
}

TEST_F(CommandServerTest, LongRepliesComeInChunks) {
  FrameClient c(port());
  c.Send(FrameCommand, "big");
  auto frames = c.Reply();
  // 70000 bytes split into two full chunks of 32766 and a rest of 4468; the last frame alone
  // carries FlagLast.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Data.size(), 32766u);
  EXPECT_EQ(frames[0].Flag, FlagMore);
  EXPECT_EQ(frames[2].Data.size(), 4468u);
  EXPECT_EQ(frames[2].Flag, FlagLast);
}

TEST_F(CommandServerTest, ValuesBelongToTheirConnection) {
  // Both connections stay open throughout, so each keeps its own context: a value lasts between
  // commands of one connection and is neither seen nor overwritten by the other.
  FrameClient a(port()), b(port());
  EXPECT_EQ(a.Command("set x"), "OK");
  EXPECT_EQ(a.Command("get"), "x");
  EXPECT_EQ(b.Command("get"), "none");
  EXPECT_EQ(b.Command("set y"), "OK");
  EXPECT_EQ(a.Command("get"), "x");
  FrameClient fresh(port());
  EXPECT_EQ(fresh.Command("get"), "none");
}

TEST_F(CommandServerTest, Completion) {
  FrameClient c(port());
  EXPECT_EQ(c.Ask(FrameCompletion, "ec"), "[\n\t\"echo\"\n]");
  // The word after "echo" is a parameter, for which there is nothing to propose.
  EXPECT_EQ(c.Ask(FrameCompletion, "echo x"), "[]");
}

TEST_F(CommandServerTest, TheClientsTimeoutBecomesTheCommandsDeadline) {
  FrameClient c(port());
  // The frame's timeout is in nanoseconds: 200 times 1000000 is 200 ms. The handler would wait 5 s
  // and answer "no deadline" if the timeout did not reach it.
  EXPECT_EQ(c.Command("deadline", (200ms).count() * 1000000), "context deadline exceeded");
}

// A command that blocks holds neither its connection's thread nor the
// others' answers.
TEST_F(CommandServerTest, ABlockingCommandRunsOffTheNetworkThreads) {
  // The sleep takes one of the server's two workers and the echoes use the other. Had they queued
  // behind it, they would need about 1.5 s and miss the limit of 1 s.
  FrameClient slow(port()), quick(port());
  slow.Send(FrameCommand, "sleep 1500");
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(quick.Command("echo a"), "a|");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
  EXPECT_EQ(slow.Reply().back().Data, "OK");
}

TEST_F(CommandServerTest, AFaultInAHandlerEndsOnlyItsConnection) {
  FrameClient bad(port()), good(port());
  bad.Send(FrameCommand, "throw");
  // The handler threw before answering, so the connection closes without a reply frame.
  EXPECT_TRUE(bad.Reply().empty());
  EXPECT_EQ(good.Command("echo ok"), "ok|");
}

TEST_F(CommandServerTest, WhatIsNotAFrameEndsTheConnectionUnanswered) {
  FrameClient c(port());
  const std::string junk = "CLX-not a frame";
  // Written straight to the socket, because Send would wrap the text in a valid frame.
  ASSERT_EQ(write(c.fd(), junk.data(), junk.size()), ssize_t(junk.size()));
  EXPECT_TRUE(c.ClosedByPeer(5s));
}

class RefusedTest : public CommandServerTest {
 protected:
  RefusedTest() {
    // Refuses even loopback clients, which the default rule would accept, so the refusal can be
    // tested from the same machine.
    authorizer_ = [](const tcp::endpoint&, const tcp::endpoint&) { return false; };
  }
};

TEST_F(RefusedTest, OthersGetInformationButNoCommands) {
  FrameClient c(port());
  EXPECT_NE(c.Ask(FrameInfo, "").find("\"id\": 1"), std::string::npos);
  EXPECT_EQ(c.Command("help"), "ERROR(4004): no permission to access resources");
  EXPECT_EQ(c.Command("echo a"), "ERROR(4004): no permission to access resources");
  EXPECT_EQ(c.Ask(FrameCompletion, ""), "[]");
}

class CommandDeadlineTest : public CommandServerTest {
 protected:
  CommandDeadlineTest() {
    timeouts_ = {.idle = 400ms, .head = 400ms, .body = 400ms, .write = 400ms};
    SetReaperTick(50ms);
  }
  // The tick is not part of the fixture's own state, so it is put back for the tests that follow.
  ~CommandDeadlineTest() override { SetReaperTick(1000ms); }
};

TEST_F(CommandDeadlineTest, StalledConnectionsAreClosed) {
  {
    // The command is answered first, so what expires here is the idle deadline between requests.
    FrameClient idle(port());
    EXPECT_EQ(idle.Command("echo a"), "a|");
    EXPECT_TRUE(idle.ClosedByPeer(5s));
  }
  {
    FrameClient half(port());
    Frame f = newFrame(FrameCommand, FlagLast, 1, 0, "echo a");
    std::string bytes;
    ASSERT_TRUE(AppendFrame(bytes, f));
    // Ten bytes leave the decoder asking for more, so the head deadline applies, running from the
    // first byte.
    ASSERT_EQ(write(half.fd(), bytes.data(), 10), 10);  // a frame cut in its header
    EXPECT_TRUE(half.ClosedByPeer(5s));
  }
  // A command that outlasts the deadlines is work, not idleness.
  FrameClient busy(port());
  // 800 ms is twice the longest deadline; the reply still comes because the server clears the
  // deadline while a command runs.
  EXPECT_EQ(busy.Command("sleep 800"), "OK");
}

}  // namespace
}  // namespace tav::entry::cli
