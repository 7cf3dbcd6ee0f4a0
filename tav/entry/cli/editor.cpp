#include "tav/entry/cli/editor.h"

#include <histedit.h>
#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>

namespace tav::entry::cli {
namespace {

// The terminal as it was found, for the signal handlers. One editor holds
// the terminal at a time.
std::atomic<int> gTerminalFd{-1};
termios gTerminalState{};
constexpr int kRestoringSignals[] = {SIGTERM, SIGINT, SIGQUIT};
struct sigaction gPreviousActions[std::size(kRestoringSignals)];

// Puts the terminal back and lets the signal do what it would have done.
// SA_RESETHAND has already brought back the default action, and the signal
// stays blocked until we return, so raise() takes effect just after.
void restoreAndReraise(int sig) {
  const int saved_errno = errno;
  if (int fd = gTerminalFd.load(); fd >= 0) tcsetattr(fd, TCSANOW, &gTerminalState);
  raise(sig);
  errno = saved_errno;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The longest common prefix of the candidates, cut at a character boundary.
std::string_view commonPrefix(const std::vector<std::string>& candidates) {
  std::string_view first = candidates.front();
  size_t n = first.size();
  for (const std::string& c : candidates) {
    n = std::min(n, c.size());
    for (size_t i = 0; i < n; ++i) {
      if (c[i] != first[i]) {
        n = i;
        break;
      }
    }
  }
  while (n > 0 && n < first.size() && (static_cast<unsigned char>(first[n]) & 0xC0) == 0x80) --n;
  return first.substr(0, n);
}

// Lines typed are UTF-8; libedit decodes them by the locale's character
// type, which must therefore be UTF-8 even when the environment names none.
void useUtf8Locale() {
  std::setlocale(LC_CTYPE, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

class TerminalEditor final : public LineEditor {
 public:
  TerminalEditor(FILE* in, FILE* out) : out_(out) {
    useUtf8Locale();
    const int fd = fileno(in);
    if (isatty(fd) && tcgetattr(fd, &found_) == 0) {
      terminal_fd_ = fd;
      holdTerminal();
    }
    el_ = el_init(program_invocation_short_name, in, out, stderr);
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_PROMPT, &TerminalEditor::promptText);
    // Ctrl-C must reach us as a key while editing, not as SIGINT.
    el_set(el_, EL_SETTY, "-d", "-isig", nullptr);
    // The wide form: the narrow one copies the names and never frees them.
    el_wset(el_, EL_ADDFN, L"zelt-complete", L"complete the command line", &TerminalEditor::onTab);
    el_wset(el_, EL_ADDFN, L"zelt-abort", L"abort the prompt", &TerminalEditor::onInterrupt);
    el_set(el_, EL_BIND, "^I", "zelt-complete", nullptr);
    el_set(el_, EL_BIND, "^C", "zelt-abort", nullptr);
  }

  ~TerminalEditor() override { (void)Close(); }

  Result<std::string> Prompt(std::string_view prompt) override {
    prompt_ = prompt;
    aborted_ = false;
    if (terminal_fd_ >= 0) {
      el_resize(el_);  // the window may have changed since the last line
      // Editing mode before the prompt shows, not at the first key read:
      // keys typed at once must not meet the terminal's own line editing.
      el_set(el_, EL_PREP_TERM, 1);
    }
    int count = 0;
    const char* line = el_gets(el_, &count);
    if (line == nullptr || count <= 0) {
      // Leave the cursor on a fresh line for whatever is printed next.
      if (terminal_fd_ >= 0) writeOut("\n");
      return Fail(std::string(aborted_ ? kErrPromptAborted : kErrPromptEOF));
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  void AppendHistory(std::string_view line) override {
    HistEvent ev;
    history(history_, &ev, H_ENTER, std::string(line).c_str());
  }

  void SetCompleter(Completer completer) override { completer_ = std::move(completer); }

  Status Close() override {
    if (el_ == nullptr) return {};
    el_end(el_);
    el_ = nullptr;
    history_end(history_);
    history_ = nullptr;
    if (terminal_fd_ < 0) return {};
    Status status;
    if (tcsetattr(terminal_fd_, TCSADRAIN, &found_) != 0) status = Fail(std::strerror(errno));
    releaseTerminal();
    return status;
  }

 private:
  void holdTerminal() {
    gTerminalState = found_;
    gTerminalFd.store(terminal_fd_);
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &action, &gPreviousActions[i]);
    }
  }

  void releaseTerminal() {
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &gPreviousActions[i], nullptr);
    }
    gTerminalFd.store(-1);
    terminal_fd_ = -1;
  }

  void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  static TerminalEditor* self(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<TerminalEditor*>(data);
  }

  static char* promptText(EditLine* el) { return self(el)->prompt_.data(); }

  static unsigned char onInterrupt(EditLine* el, int) {
    self(el)->aborted_ = true;
    return CC_EOF;
  }

  static unsigned char onTab(EditLine* el, int) { return self(el)->complete(); }

  // Whole-line completion: candidates replace everything before the cursor.
  // One candidate is taken; several are first narrowed to their common
  // prefix, and listed when that adds nothing to what is typed.
  unsigned char complete() {
    if (!completer_) return CC_ERROR;
    const LineInfo* info = el_line(el_);
    const std::string before(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
    const std::vector<std::string> candidates = completer_(before);
    if (candidates.empty()) return CC_ERROR;

    const std::string_view replacement = candidates.size() == 1 ? candidates.front() : commonPrefix(candidates);
    if (candidates.size() == 1 || (codePoints(replacement) > codePoints(before) && replacement != before)) {
      el_deletestr(el_, static_cast<int>(codePoints(before)));
      if (!replacement.empty()) el_insertstr(el_, std::string(replacement).c_str());
      return CC_REFRESH;
    }
    std::string listing = "\n";
    for (const std::string& c : candidates) listing.append(c).push_back('\n');
    writeOut(listing);
    return CC_REDISPLAY;
  }

  FILE* out_;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  int terminal_fd_ = -1;
  termios found_{};
  std::string prompt_;
  bool aborted_ = false;
  Completer completer_;
};

}  // namespace

std::unique_ptr<LineEditor> NewTerminalEditor(FILE* in, FILE* out) {
  return std::make_unique<TerminalEditor>(in, out);
}

}  // namespace tav::entry::cli
