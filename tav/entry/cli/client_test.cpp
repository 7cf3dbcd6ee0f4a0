/*
 * Runs the operator shell end to end against a server living in the same process. A test gives
 * FakeServer a function that maps each request frame to reply frames, gives Session a list of
 * typed lines and TAB presses, and runs Shell on its own thread until the script or the connection
 * ends. It then compares the printed text, the frames the server recorded and what the editor was
 * asked. The server answers on a second thread, so its record is read through Finish or Commands,
 * which join that thread and therefore need the client to have hung up.
 */
#include "tav/entry/cli/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tav/entry/cli/frame.h"
#include "tav/entry/cli/info.h"
#include "tav/reflect/json_writer.h"

namespace tav::entry::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---- a scripted line editor ----

struct Step {
  // kLine ends the prompt with text as the typed line, kComplete hands text to the completer and
  // stays in the same prompt, and kFail ends the prompt with text as the error.
  enum Kind { kLine, kComplete, kFail } kind;
  std::string text;
};
Step Line(std::string text) { return {Step::kLine, std::move(text)}; }
Step Complete(std::string text) { return {Step::kComplete, std::move(text)}; }
Step Failing(std::string text) { return {Step::kFail, std::move(text)}; }

// What the editor was asked; shared with the test, which outlives the
// client's ownership of the editor.
struct Script {
  // Consumed from the front across prompts; steps left over when the shell ends early are simply
  // not used, such as the "help" after "EXIT".
  std::deque<Step> steps;
  // One entry for each call to Prompt, including the last one that meets the end of input.
  std::vector<std::string> prompts;
  // One entry for each completion step, empty when the completer offered nothing.
  std::vector<std::vector<std::string>> completions;
  std::vector<std::string> history;
  int closes = 0;
};

// Each prompt takes steps until a line or a failure: completion steps run
// the completer inside the prompt, as TAB does. No steps left is the end of
// input.
class ScriptedEditor : public LineEditor {
 public:
  explicit ScriptedEditor(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result<std::string> Prompt(std::string_view prompt) override {
    script_->prompts.emplace_back(prompt);
    while (!script_->steps.empty()) {
      // Moved out before the pop, which destroys the element at the front.
      Step step = std::move(script_->steps.front());
      script_->steps.pop_front();
      switch (step.kind) {
        case Step::kComplete:
          // The completer runs on the shell's thread, so the next step waits until the server's
          // answer has come or the completer has given up.
          script_->completions.push_back(completer_ ? completer_(step.text) : std::vector<std::string>{});
          break;
        case Step::kLine:
          return step.text;
        case Step::kFail:
          return Fail(step.text);
      }
    }
    // Shell is expected to return this text unchanged, which is why so many tests end with "EOF".
    return Fail("EOF");
  }
  void AppendHistory(std::string_view line) override { script_->history.emplace_back(line); }
  void SetCompleter(Completer completer) override { completer_ = std::move(completer); }
  // Only counts, so that tests can check that the editor is closed exactly once.
  Status Close() override {
    ++script_->closes;
    return {};
  }

 private:
  std::shared_ptr<Script> script_;
  Completer completer_;
};

// ---- a fake command service ----

// Frames to answer a request with; nothing to hang up instead.
using Answer = std::function<std::optional<std::vector<Frame>>(const Frame& request)>;

// Copies the request's type and sequence number, by which the client pairs a reply with its
// command. FlagLast ends the reply; FlagMore announces further frames.
Frame ReplyTo(const Frame& request, std::string data, uint8_t flag = FlagLast) {
  return newFrame(request.Type, flag, request.Seq, 0, std::move(data));
}

// The message travels in Error while Data stays empty, so a test sees which of the two the client
// printed.
Frame ErrorReplyTo(const Frame& request, std::string error) {
  Frame f = ReplyTo(request, "");
  f.Error = std::move(error);
  f.Timestamp = 0;
  return f;
}

// The text must be a valid time: the parsed result is dereferenced without a check.
ZonedTime At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// The defaults here and the text of kBanner describe the same server, so a change to one needs the
// same change in the other.
std::string InfoJson(std::string_view server_time = "2026-12-14T09:05:00Z") {
  return reflect::ToJson(Info{.ID = 1,
                              .OS = "linux",
                              .Name = "zelt",
                              .Version = "1.0.0",
                              .ServerTime = At(server_time),
                              .RemoteAddr = "127.0.0.1:50412"},
                         {.indent = true});
}

const std::string kBanner =
    "Welcome to the zelt(1.0.0) monitor\n"
    "Your connection id is 1\n"
    "Last login: 14 Dec 26 09:05 UTC from 127.0.0.1:50412\n"
    "Type 'help' for help. Type 'exit' for quit. Type 'cls' to clear input statement.\n";

// The information request answered with info; everything else by commands,
// or with an empty reply when there are none.
Answer Serving(Answer commands = nullptr, std::string info = InfoJson()) {
  // Captures by value because the function is kept by the server and called on its thread after
  // Serving has returned.
  return [commands, info](const Frame& request) -> std::optional<std::vector<Frame>> {
    // Handled first, so a test's own function never sees the information request. It does see
    // completion requests as well as commands.
    if (request.Type == FrameInfo) return std::vector{ReplyTo(request, info)};
    if (commands) return commands(request);
    return std::vector{ReplyTo(request, "")};
  };
}

// Accepts one connection on loopback TCP or a Unix socket and answers its
// requests in order.
class FakeServer {
 public:
  enum Kind { kTcp, kUnix };

  explicit FakeServer(Answer answer, Kind kind = kTcp) : answer_(std::move(answer)) {
    if (kind == kTcp) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays zero, so the kernel picks a free one and getsockname reports which.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
      address_ = "127.0.0.1:" + std::to_string(port_);
    } else {
      // The process id keeps test processes that run side by side from sharing a socket path.
      path_ = std::filesystem::temp_directory_path() / ("zelt-cli-" + std::to_string(getpid()) + ".sock");
      // A socket file left by an earlier run would make bind fail with the address in use.
      std::filesystem::remove(path_);
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies at most one byte less than the array holds; the zeroed struct supplies the
      // terminator.
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      address_ = "unix://" + path_.string();
    }
    // Listening starts before the constructor returns, so a client may connect at once even if the
    // thread has not reached accept yet.
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept when no client came
    // While a client is connected this waits for it to hang up. Tests declare the Session after
    // the server, so it is destroyed first and closes the connection.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }

  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }

  // The requests received, once the client has gone.
  std::vector<Frame> Finish() {
    // The join makes reading requests_ free of races with serve. The check lets Finish be called
    // again, and lets the destructor run after it.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

  // The command lines received, once the client has gone.
  std::vector<std::string> Commands() {
    std::vector<std::string> lines;
    for (const Frame& f : Finish()) {
      if (f.Type == FrameCommand) lines.push_back(f.Data);
    }
    return lines;
  }

 private:
  void serve() {
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The path taken when the destructor shuts the listener down before anyone connected.
    if (conn < 0) return;
    for (;;) {
      Result<Frame> request = readFrame(conn);
      // A failed read is the normal end: the client has closed its side.
      if (!request) break;
      // Recorded before it is answered, so a request that makes the server hang up still counts as
      // received.
      requests_.push_back(*request);
      std::optional<std::vector<Frame>> replies = answer_(*request);
      // No value hangs up, while an empty list sends nothing and keeps the connection open,
      // leaving the client to wait.
      if (!replies) break;
      for (const Frame& reply : *replies) {
        // Leaves only the loop over the replies; the next readFrame then finds out whether the
        // connection is over.
        if (!writeFrame(conn, reply)) break;
      }
    }
    ::close(conn);
  }

  Answer answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string address_;
  std::filesystem::path path_;
  std::vector<Frame> requests_;
  std::thread thread_;
};

// What the client prints.
class Output {
 public:
  Output() : file_(open_memstream(&buf_, &size_)) {}
  ~Output() {
    // Closing comes first because the stream still uses the buffer; the buffer itself belongs to
    // the caller and must be freed afterwards.
    std::fclose(file_);
    std::free(buf_);
  }
  FILE* file() { return file_; }
  std::string Text() {
    // The stream brings buf_ and size_ up to date only on a flush or a close, so reading them
    // without this could miss output.
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  // Declared before file_, so that these initialisers have run by the time open_memstream is given
  // the addresses.
  char* buf_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the pointer from getenv may not survive the setenv or unsetenv
    // that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A client with a scripted editor, its output and its script.
struct Session {
  explicit Session(std::string address, std::vector<Step> steps = {}, CancellationPtr ctx = nullptr)
      : script(std::make_shared<Script>()) {
    script->steps.assign(steps.begin(), steps.end());
    client = std::make_unique<Client>(std::move(ctx), std::move(address),
                                      std::make_unique<ScriptedEditor>(script), out.file());
  }
  // Declared first and so destroyed last: the client holds this stream and may not outlive it.
  Output out;
  std::shared_ptr<Script> script;
  std::unique_ptr<Client> client;
};

// Success becomes the empty string, so one comparison covers both outcomes.
std::string ErrorText(const Status& st) { return st ? "" : st.error().text(); }

// A loopback port with nothing listening.
uint16_t ClosedPort() {
  // Binds to a port the kernel picks and closes the socket without ever listening, so a later
  // connect to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A local zone with summer time, so that banners can show both its
    // abbreviations and foreign offsets.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  // Takes the variable out of the environment for every test, so the default of 30s holds unless a
  // test sets its own value in an inner scope.
  ScopedEnv timeout_{"QEN_TIMEOUT", std::nullopt};
};

// ---- tests ----

TEST_F(ClientTest, BannerShowsTheServerTimeInItsOwnZone) {
  struct Case {
    std::string server_time;
    std::string shown;
  };
  // An abbreviation is shown only when the offset equals the local zone's at that moment. +02:00
  // matches in July and prints CEST, but in December the local offset is +01:00, so the same
  // +02:00 prints as +0200.
  const Case cases[] = {
      {"2026-12-14T09:05:00Z", "14 Dec 26 09:05 UTC"},
      {"2026-12-14T10:05:59.9+01:00", "14 Dec 26 10:05 CET"},  // the local zone's offset then
      {"2026-07-01T11:05:00+02:00", "01 Jul 26 11:05 CEST"},
      {"2026-12-14T11:05:00+02:00", "14 Dec 26 11:05 +0200"},  // summer offset in winter
      {"2026-12-14T17:05:00+08:00", "14 Dec 26 17:05 +0800"},
      {"2026-12-14T05:35:00-03:30", "14 Dec 26 05:35 -0330"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_time);
    FakeServer server(Serving(nullptr, InfoJson(c.server_time)));
    Session s(server.Address());
    // With no steps the first prompt meets the end of input, so exactly one prompt is recorded.
    EXPECT_EQ(ErrorText(s.client->Shell()), "EOF");
    EXPECT_EQ(s.out.Text(),
              "Welcome to the zelt(1.0.0) monitor\n"
              "Your connection id is 1\n"
              "Last login: " + c.shown + " from 127.0.0.1:50412\n"
              "Type 'help' for help. Type 'exit' for quit. Type 'cls' to clear input statement.\n");
    EXPECT_THAT(s.script->prompts, ElementsAre("zelt> "));
  }
}

TEST_F(ClientTest, UnreadableInfoKeepsTheProgramName) {
  // Well-formed JSON whose id has the wrong type: the shell must go on without a banner instead of
  // failing.
  FakeServer server(Serving(nullptr, "{\"id\": \"one\"}"));
  Session s(server.Address(), {Line("help")});
  s.client->SetName("zelt-cli");
  EXPECT_EQ(ErrorText(s.client->Shell()), "EOF");
  EXPECT_EQ(s.out.Text(), "\n");  // no banner; the command's empty reply
  // One prompt for the line and one for the end of input, both with the name given by SetName
  // since no banner replaced it.
  EXPECT_THAT(s.script->prompts, ElementsAre("zelt-cli> ", "zelt-cli> "));
  EXPECT_THAT(server.Commands(), ElementsAre("help"));
}

TEST_F(ClientTest, DefaultNameIsTheProgramsBaseName) {
  // Not JSON at all, and SetName is not called, so the prompt falls back to the name the program
  // was started with.
  FakeServer server(Serving(nullptr, "not json"));
  Session s(server.Address());
  EXPECT_EQ(ErrorText(s.client->Shell()), "EOF");
  EXPECT_THAT(s.script->prompts, ElementsAre(std::string(program_invocation_short_name) + "> "));
}

TEST_F(ClientTest, Sessions) {
  // The answer to the late-reply case needs the number of its first command.
  auto slow_seq = std::make_shared<uint16_t>(0);
  struct Case {
    std::string name;
    std::vector<Step> script;
    Answer commands;  // null: empty replies
    std::string printed;  // after the banner
    std::vector<std::string> sent;
    std::string error;
    // Equal to sent in every row: lines handled locally, such as exit and cls, and blank lines
    // enter neither.
    std::vector<std::string> history;
  };
  // In the last row the server hangs up on "bye" without a reply. The shell still prompts once
  // more, takes "help", finds the connection gone and says Bye Bye without sending it; "more" is
  // never read.
  const Case cases[] = {
      {"reply in three frames",
       {Line("node list")},
       [](const Frame& r) -> std::optional<std::vector<Frame>> {
         // Frames are printed as they arrive and the newline comes only after the last one, so the
         // three parts join to "a|b|c".
         return std::vector{ReplyTo(r, "a|", FlagMore), ReplyTo(r, "b|", FlagMore), ReplyTo(r, "c")};
       },
       "a|b|c\n", {"node list"}, "EOF", {"node list"}},
      {"error reply",
       {Line("nope")},
       [](const Frame& r) -> std::optional<std::vector<Frame>> {
         return std::vector{ErrorReplyTo(r, "ERROR(4004): Command nope not found")};
       },
       "ERROR(4004): Command nope not found\n", {"nope"}, "EOF", {"nope"}},
      {"blank lines send nothing, spaces are trimmed, case is kept",
       {Line("   "), Line(""), Line("\t"), Line("help   "), Line("  Node List")},
       nullptr,
       "\n\n", {"help", "Node List"}, "EOF", {"help", "Node List"}},
      {"EXIT", {Line("EXIT"), Line("help")}, nullptr, "Bye Bye\n", {}, "", {}},
      {"Quit", {Line(" Quit ")}, nullptr, "Bye Bye\n", {}, "", {}},
      {"exit", {Line("exit")}, nullptr, "Bye Bye\n", {}, "", {}},
      {"CLS and clear stay local",
       {Line("CLS"), Line("clear")},
       nullptr,
       "\x1b[2J\x1b[2J", {}, "EOF", {}},
      {"a late reply is dropped",
       {Line("slow"), Line("fast")},
       [slow_seq](const Frame& r) -> std::optional<std::vector<Frame>> {
         if (r.Data == "slow") {
           *slow_seq = r.Seq;
           // An empty list, not an absent one: the connection stays open and the command runs into
           // its timeout.
           return std::vector<Frame>{};
         }
         // Sent ahead of the real answer under the number of the first command, so the client must
         // skip it by its number and keep waiting for "fresh".
         Frame late = ReplyTo(r, "stale");
         late.Seq = *slow_seq;
         return std::vector{late, ReplyTo(r, "fresh")};
       },
       "timeout waiting for response\nfresh\n", {"slow", "fast"}, "EOF", {"slow", "fast"}},
      {"Ctrl-C at the prompt", {Failing("prompt aborted")}, nullptr, "", {}, "prompt aborted", {}},
      {"the server hangs up: Bye Bye after the next line",
       {Line("bye"), Line("help"), Line("more")},
       [](const Frame&) -> std::optional<std::vector<Frame>> { return std::nullopt; },
       "Bye Bye\n", {"bye"}, "", {"bye"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(Serving(c.commands));
    Session s(server.Address(), c.script);
    // Short, because the late-reply row waits it out in full.
    s.client->SetTimeout(200ms);
    EXPECT_EQ(ErrorText(s.client->Shell()), c.error);
    EXPECT_EQ(s.out.Text(), kBanner + c.printed);
    // Joins the server's thread, which is possible only because Shell has already closed the
    // connection.
    EXPECT_THAT(server.Commands(), ElementsAreArray(c.sent));
    EXPECT_THAT(s.script->history, ElementsAreArray(c.history));
    EXPECT_EQ(s.script->closes, 1);
    EXPECT_EQ(ErrorText(s.client->Close()), "");  // a second close does nothing
    EXPECT_EQ(s.script->closes, 1);
  }
}

TEST_F(ClientTest, TimeoutCoversTheWholeReply) {
  // The first frame comes at once, the last never: the wait still ends.
  FakeServer server(Serving([](const Frame& r) -> std::optional<std::vector<Frame>> {
    // A lone frame flagged as having more to follow, so the reply never completes.
    return std::vector{ReplyTo(r, "part", FlagMore)};
  }));
  // Set before the Session is built, since the client takes its timeout from the environment when
  // constructed.
  ScopedEnv env("QEN_TIMEOUT", "200ms");
  Session s(server.Address(), {Line("node list")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorText(s.client->Shell()), "EOF");
  const auto took = std::chrono::steady_clock::now() - start;
  // No newline separates the two texts, because the one that ends a reply is printed only after
  // its last frame.
  EXPECT_EQ(s.out.Text(), kBanner + "parttimeout waiting for response\n");
  // The lower bound shows that the wait was not cut short, and the upper one that the 200ms was
  // used and not the default of 30s.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ClientTest, TimeoutFromTheEnvironmentGoesInEveryRequest) {
  struct Case {
    std::optional<std::string> env;
    std::chrono::nanoseconds want;
  };
  // Text that is no duration, and an empty value, fall back to 30s. Surrounding spaces are
  // ignored, so " 1m30s " gives 60 + 30 = 90 seconds.
  const Case cases[] = {
      {std::nullopt, 30s}, {"abc", 30s}, {"2s", 2s}, {" 1m30s ", 90s}, {"300ms", 300ms}, {"", 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ScopedEnv env("QEN_TIMEOUT", c.env);
    FakeServer server(Serving());
    Session s(server.Address(), {Line("help")});
    EXPECT_EQ(s.client->Timeout(), c.want);
    EXPECT_EQ(ErrorText(s.client->Shell()), "EOF");
    const std::vector<Frame> requests = server.Finish();
    ASSERT_EQ(requests.size(), 2u);
    for (const Frame& f : requests) {
      // The field counts nanoseconds, so "2s" must arrive as 2000000000.
      EXPECT_EQ(f.Timeout, c.want.count());
      EXPECT_EQ(f.Flag, FlagLast);
    }
    EXPECT_EQ(requests[0].Type, FrameInfo);
    EXPECT_EQ(requests[0].Data, "");
  }
}

TEST_F(ClientTest, SequenceWrapsToOneNeverZero) {
  // 65535 numbers go to the information request and the commands before the
  // count starts again.
  std::vector<Step> script(65536, Line("x"));
  FakeServer server(Serving());
  Session s(server.Address(), script);
  EXPECT_EQ(ErrorText(s.client->Shell()), "EOF");
  const std::vector<Frame> requests = server.Finish();
  ASSERT_EQ(requests.size(), 65537u);
  for (size_t i = 0; i < requests.size(); ++i) {
    // Request 0 carries 1 and request 65534 carries 65535; request 65535 starts again at 1,
    // skipping 0, and request 65536 carries 2. ASSERT stops at the first mismatch, where EXPECT
    // could report tens of thousands.
    ASSERT_EQ(requests[i].Seq, i < 65535 ? i + 1 : i - 65535 + 1) << "request " << i;
  }
  EXPECT_EQ(s.out.Text(), kBanner + std::string(65536, '\n'));
}

TEST_F(ClientTest, CompletionAsksTheServer) {
  FakeServer server(Serving([](const Frame& r) -> std::optional<std::vector<Frame>> {
    if (r.Data == "no") return std::vector{ReplyTo(r, R"(["node"])")};
    if (r.Data == "node ") return std::vector{ReplyTo(r, "[\n\t\"node list\",\n\t\"node info\"\n]")};
    if (r.Data == "use x") return std::vector{ReplyTo(r, "[]")};
    // Valid JSON but not a list; the completer must turn it into no suggestions.
    return std::vector{ReplyTo(r, R"({"not": "a list"})")};
  }));
  Session s(server.Address(), {Complete("no"), Complete("node "), Complete("use x"), Complete("odd"), Line("exit")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorText(s.client->Shell()), "");
  // Shows that empty and unusable answers end the wait at once instead of using up the completion
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCompletionWait);
  EXPECT_THAT(s.script->completions,
              ElementsAre(ElementsAre("node"), ElementsAre("node list", "node info"), IsEmpty(), IsEmpty()));

  std::vector<std::string> asked;
  for (const Frame& f : server.Finish()) {
    if (f.Type == FrameCompletion) asked.push_back(f.Data);
  }
  // The space after "node" must reach the server, unlike in a command line, where outer spaces are
  // trimmed.
  EXPECT_THAT(asked, ElementsAre("no", "node ", "use x", "odd"));
  // Completion replies go to the editor alone and leave no trace in the output.
  EXPECT_EQ(s.out.Text(), kBanner + "Bye Bye\n");
}

TEST_F(ClientTest, DialsEveryKindOfAddress) {
  struct Case {
    std::string name;
    FakeServer::Kind kind;
    // A function of the server, because the port is known only once the server has bound it.
    std::function<std::string(const FakeServer&)> address;
  };
  const Case cases[] = {
      {"host:port", FakeServer::kTcp, [](const FakeServer& f) { return f.Address(); }},
      {"tcp://", FakeServer::kTcp, [](const FakeServer& f) { return "tcp://" + f.Address(); }},
      {"tcp4://", FakeServer::kTcp, [](const FakeServer& f) { return "tcp4://" + f.Address(); }},
      {"empty host", FakeServer::kTcp, [](const FakeServer& f) { return ":" + std::to_string(f.Port()); }},
      {"unix://", FakeServer::kUnix, [](const FakeServer& f) { return f.Address(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(Serving(), c.kind);
    Session s(c.address(server), {Line("quit")});
    EXPECT_EQ(ErrorText(s.client->Shell()), "");
    EXPECT_EQ(s.out.Text(), kBanner + "Bye Bye\n");
  }
}

TEST_F(ClientTest, DialFailuresAreReturned) {
  const std::string port = std::to_string(ClosedPort());
  struct Case {
    std::string address;
    std::string error;
  };
  // The network named in an error is the one given in the address, with tcp for a plain host:port.
  // An unknown kind and an address without a port are refused with errors of their own.
  const Case cases[] = {
      {"127.0.0.1:" + port, "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"tcp4://127.0.0.1:" + port, "dial tcp4 127.0.0.1:" + port + ": connect: connection refused"},
      {"unix:///nonexistent/zelt.sock", "dial unix /nonexistent/zelt.sock: connect: no such file or directory"},
      {"sctp://127.0.0.1:1", "dial sctp: unknown network sctp"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Session s(c.address, {Line("help")});
    EXPECT_EQ(ErrorText(s.client->Shell()), c.error);
    EXPECT_EQ(s.out.Text(), "");
    // The failure comes before the first prompt, so "help" is never read, yet the editor must
    // still be closed once.
    EXPECT_THAT(s.script->prompts, IsEmpty());
    EXPECT_EQ(s.script->closes, 1);
  }
}

TEST_F(ClientTest, NoBannerEndsTheShellQuietly) {
  struct Case {
    std::string name;
    Answer info;     // what the server does with the information request
    bool cancel;     // cancel the client's context meanwhile
  };
  // In the first row the server keeps the connection open and says nothing, so only the
  // cancellation can end the wait.
  const Case cases[] = {
      {"the context is cancelled",
       [](const Frame&) -> std::optional<std::vector<Frame>> { return std::vector<Frame>{}; }, true},
      {"the server hangs up",
       [](const Frame&) -> std::optional<std::vector<Frame>> { return std::nullopt; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.info);
    auto [ctx, cancel] = Cancellation::WithCancel(Cancellation::Background());
    Session s(server.Address(), {Line("help")}, ctx);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel(Error("stop"));
      });
    }
    // The cancellation's own error, "stop", is not passed on: both rows end without an error.
    EXPECT_EQ(ErrorText(s.client->Shell()), "");
    // A thread must be joined before it goes out of scope, or its destructor terminates the
    // program.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(s.out.Text(), "");
    EXPECT_THAT(s.script->prompts, IsEmpty());
    EXPECT_EQ(s.script->closes, 1);
  }
}

TEST_F(ClientTest, ManyUnreadRepliesDoNotStallTheShell) {
  // Replies that follow a complete one fill the queue while the shell
  // prompts; the reading thread waits until the next command drains them.
  FakeServer server(Serving([](const Frame& r) -> std::optional<std::vector<Frame>> {
    std::vector<Frame> frames{ReplyTo(r, "ok")};
    // These carry the number of a command that is already complete. The ones left from "a" differ
    // in number from "b", so the second command passes over them and prints only its own "ok".
    for (int i = 0; i < 12; ++i) frames.push_back(ReplyTo(r, "stale"));
    return frames;
  }));
  Session s(server.Address(), {Line("a"), Line("b")});
  EXPECT_EQ(ErrorText(s.client->Shell()), "EOF");
  EXPECT_EQ(s.out.Text(), kBanner + "ok\nok\n");
}

}  // namespace
}  // namespace tav::entry::cli
