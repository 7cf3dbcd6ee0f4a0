/*
 * Runs the terminal editor on a pseudo-terminal and checks what Prompt returns, what the completer
 * is given and how the terminal is left. The prompt waits on one thread while the test types on
 * the master side and a reader thread gathers the output in a string under a mutex, so that a test
 * can wait for the prompt before it sends keys. Terminal attributes are saved before an editor
 * exists and compared after it has let go. Two further tests feed the editor from a pipe and kill
 * a forked child inside its prompt.
 */
#include "tav/entry/cli/editor.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tav::entry::cli {
namespace {

using namespace std::chrono_literals;

// text with control characters written as \xNN, for failure messages.
std::string Visible(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // c is unsigned, so UTF-8 bytes from 0x80 up pass through unchanged while ESC becomes \x1b.
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool SameTerminal(const termios& a, const termios& b) {
  // Compares the four flag words and the control characters; line speeds take no part.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// A pseudo-terminal: the editor works on its slave side, the test types on
// the master side and collects what the editor shows.
class Pty {
 public:
  Pty() {
    winsize size{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    tcgetattr(slave_, &found_);
  }
  ~Pty() {
    HangUp();
    ::close(slave_);
  }

  // Closes the master side: reads on the slave side then fail, which ends
  // a prompt still waiting when a test has given up.
  void HangUp() {
    // The reader thread polls and reads master_, so it is joined before the descriptor is closed.
    // Setting master_ to -1 afterwards lets the destructor call this again after a test already
    // has.
    stopReading();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  int slave() const { return slave_; }
  const termios& found() const { return found_; }
  termios Now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

  // Collects the screen output from now on.
  void StartReading() {
    reader_ = std::thread([this] {
      char buf[512];
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        // The 50 ms timeout lets the thread notice stop_ on a quiet screen. As stop_ is looked at
        // only when poll has nothing to report, pending output is collected first.
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        screen_.append(buf, static_cast<size_t>(n));
      }
    });
  }

  std::string Screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }

  // Waits until the screen shows text; false after ten seconds.
  bool WaitFor(std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      // The search covers everything collected so far, so text shown before the call counts too.
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void Type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

 private:
  void stopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  int master_ = -1, slave_ = -1;
  termios found_{};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string screen_;
};

class TerminalEditorTest : public ::testing::Test {
 protected:
  // libedit looks up the terminal's capabilities by TERM, which the environment of a test run may
  // lack.
  static void SetUpTestSuite() { ::setenv("TERM", "xterm", 1); }
};

TEST_F(TerminalEditorTest, KeysAtThePrompt) {
  struct Case {
    std::string name;
    std::vector<std::string> history;
    std::string keys;
    std::vector<std::string> candidates;
    std::string want;        // the line, or the error text
    std::string asked = "";  // what the completer was given, if called
  };
  // In the third case \x02 (Ctrl-B) moves the cursor back over the X, so the completer is given
  // "node" and the X stays behind the replacement: "node listX". With two candidates "n" grows to
  // their common prefix "node "; a TAB at "node " finds nothing to add, lists both and leaves the
  // line alone. In the history case two arrow-up keys step past "second" to "first".
  const Case cases[] = {
      {"a plain line", {}, "node list\r", {}, "node list"},
      {"one candidate replaces the text", {}, "no\t\r", {"node"}, "node", "no"},
      {"only the text before the cursor", {}, "nodeX\x02\t\r", {"node list"}, "node listX", "node"},
      {"characters, not bytes", {}, "\xc3\xbc\t\r", {"\xc3\xbc" "ber alles"}, "\xc3\xbc" "ber alles", "\xc3\xbc"},
      {"several: their common prefix", {}, "n\t\r", {"node list", "node info"}, "node ", "n"},
      {"several, nothing in common to add: listed", {}, "node \t\r", {"node list", "node info"}, "node ", "node "},
      {"no candidates", {}, "x\t\r", {}, "x", "x"},
      {"history", {"first", "second"}, "\x1b[A\x1b[A\r", {}, "first"},
      {"Ctrl-C aborts", {}, "abc\x03", {}, "prompt aborted"},
      {"Ctrl-D at an empty line", {}, "\x04", {}, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    // Each stream owns a duplicate, so closing it leaves the slave descriptor open for Now().
    FILE* in = fdopen(dup(pty.slave()), "r");
    FILE* out = fdopen(dup(pty.slave()), "w");
    std::unique_ptr<LineEditor> editor = NewTerminalEditor(in, out);
    for (const std::string& line : c.history) editor->AppendHistory(line);
    // Written on the prompt's thread and read here only after line.get(), which orders the two
    // accesses.
    std::string asked;
    editor->SetCompleter([&](std::string_view before) {
      asked = before;
      return c.candidates;
    });
    pty.StartReading();
    auto line = std::async(std::launch::async, [&] { return editor->Prompt("t> "); });
    // Prompt sets editing mode before it shows its text, so keys typed after the text appears do
    // not meet the terminal's own line editing.
    if (pty.WaitFor("t> ")) pty.Type(c.keys);
    if (line.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the prompt did not end; screen: " << Visible(pty.Screen());
      // Without this, line.get() below would block for good on a prompt that still waits for keys.
      pty.HangUp();
    }
    Result<std::string> got = line.get();
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
    EXPECT_EQ(asked, c.asked);
    // The listing goes to the screen and not into the returned line; the terminal's output
    // processing turns its line feeds into \r\n.
    if (c.name.starts_with("several, nothing")) {
      EXPECT_TRUE(pty.WaitFor("node list\r\nnode info\r\n"));
    }

    EXPECT_TRUE(editor->Close());
    EXPECT_TRUE(SameTerminal(pty.Now(), pty.found()));
    std::fclose(in);
    std::fclose(out);
  }
}

TEST_F(TerminalEditorTest, InputThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "help\nnode list\n", 15), 15);
  ::close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  FILE* out = std::tmpfile();
  std::unique_ptr<LineEditor> editor = NewTerminalEditor(in, out);
  std::vector<std::string> got;
  // Two lines were written and the write end is closed, so the third call meets the end of input.
  for (int i = 0; i < 3; ++i) {
    Result<std::string> line = editor->Prompt("t> ");
    got.push_back(line ? *line : line.error().text());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"help", "node list", "EOF"}));
  EXPECT_TRUE(editor->Close());
  std::fclose(in);
  std::fclose(out);
}

// A signal that ends the process inside a prompt, where the editor has the
// terminal in its own mode, still leaves the terminal as it was found.
TEST_F(TerminalEditorTest, SignalsGiveTheTerminalBack) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Pty pty;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FILE* in = fdopen(dup(pty.slave()), "r");
      FILE* out = fdopen(dup(pty.slave()), "w");
      std::unique_ptr<LineEditor> editor = NewTerminalEditor(in, out);
      (void)editor->Prompt("t> ");
      // Reached only when the prompt returns by itself; the parent then sees a normal exit and
      // fails the WIFSIGNALED check.
      _exit(0);
    }
    // Started after fork, so the child is not copied while this thread might hold the screen's
    // lock.
    pty.StartReading();
    EXPECT_TRUE(pty.WaitFor("t> "));
    // Shows that the editor did change the terminal; otherwise the comparison after the signal
    // would prove nothing.
    EXPECT_FALSE(SameTerminal(pty.Now(), pty.found()));  // the prompt's own mode
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, sig);
    EXPECT_TRUE(SameTerminal(pty.Now(), pty.found()));
  }
}

}  // namespace
}  // namespace tav::entry::cli
