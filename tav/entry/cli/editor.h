// The line editor of the operator shell: what the shell asks of one, and the
// terminal editor built on libedit. The shell depends only on LineEditor, so
// tests drive it with a scripted one.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tav/error.h"

namespace tav::entry::cli {

// Prompt's errors: end of input, and Ctrl-C at the prompt.
inline constexpr std::string_view kErrPromptEOF = "EOF";
inline constexpr std::string_view kErrPromptAborted = "prompt aborted";

class LineEditor {
 public:
  // Given the text before the cursor, the whole lines that may replace it.
  using Completer = std::function<std::vector<std::string>(std::string_view before_cursor)>;

  virtual ~LineEditor() = default;

  // Shows prompt and reads one line, without its line feed.
  virtual Result<std::string> Prompt(std::string_view prompt) = 0;
  // Remembers line for the arrow keys; history is never written anywhere.
  virtual void AppendHistory(std::string_view line) = 0;
  // TAB asks completer: one candidate replaces the text before the cursor;
  // several are listed (the text is first extended to their common prefix).
  virtual void SetCompleter(Completer completer) = 0;
  // Gives the terminal back as it was found. Called once, outside Prompt.
  virtual Status Close() = 0;
};

// The libedit editor on in and out. It takes over the terminal from here
// until Close: the terminal state is saved now and put back by Close, and
// also when SIGTERM, SIGINT or SIGQUIT ends the process (the handlers
// restore it, then re-raise the signal with its default action). Input that
// is not a terminal is read line by line without editing.
std::unique_ptr<LineEditor> NewTerminalEditor(FILE* in = stdin, FILE* out = stdout);

}  // namespace tav::entry::cli
