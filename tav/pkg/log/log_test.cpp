/*
 * Covers the formatter through Sprintf, the layout of a line through Console::Line, and the
 * filtering and output of Console through a pipe. The tables compare whole strings, so a change to
 * an escape, a space or a colour code shows up here.
 */
#include "tav/pkg/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace tav::log {
namespace {

// Converts to no string type, so MakeArg has to reach its String() branch.
struct Named {
  std::string String() const { return "named"; }
};

TEST(SprintfTest, FillsVerbsWithValues) {
  struct Case {
    std::string got, want;
  };
  // Beyond the plain verbs, the rows fix what happens at the edges: a missing value leaves a
  // visible mark, a lone "%" at the end is kept, and a null C string does not crash.
  const Case cases[] = {
      {Sprintf("udp serve listen on: %s:%d", std::string("10.0.0.1"), 10489), "udp serve listen on: 10.0.0.1:10489"},
      {Sprintf("%v %v %v", true, -3, 2.5), "true -3 2.5"},
      {Sprintf("%s", Named{}), "named"},
      {Sprintf("%x", 255u), "ff"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("trailing %"), "trailing %"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A value from outside cannot forge a line or drive the reader's terminal;
// what is not a control character stays as it is.
TEST(SprintfTest, EscapesControlCharactersOfTexts) {
  struct Case {
    std::string got, want;
  };
  // The text with the NUL is given its length of 8, as it would otherwise end at the NUL after
  // three characters. C2 A0 is the first character past the C1 range and so must stay unescaped.
  const Case cases[] = {
      {Sprintf("node %s@%s available", std::string("evil\nINFO forged"), "id\r"),
       "node evil\\nINFO forged@id\\r available"},
      {Sprintf("%s", std::string_view("\x1b[2Jtab\there")), "\\x1b[2Jtab\\there"},
      {Sprintf("%s", std::string("nul\0del\x7f", 8)), "nul\\x00del\\x7f"},
      {Sprintf("%s", "c1 \xc2\x9b csi"), "c1 \\u009b csi"},
      {Sprintf("%s", "caf\xc3\xa9 \xe4\xb8\xad \xc2\xa0"), "caf\xc3\xa9 \xe4\xb8\xad \xc2\xa0"},
      {Sprintf("%c%s", 'a', std::string("\n")), "a\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ConsoleTest, LineLayout) {
  const std::regex time_prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  struct Case {
    bool no_color, no_time;
    int level;
    std::string prefix;
    std::string want_tail;  // the line after the time, if any
  };
  // Level 42 lies outside the table and exercises the fallback to TRACE.
  const Case cases[] = {
      {false, true, kInfo, "", "\33[0m\33[32m[INFO]\33[0m server started"},
      {true, true, kWarn, "", "WARN server started"},
      {true, true, kDebug, "db", "DEBUG [db] server started"},
      {false, true, 42, "", "\33[0m\33[0m[TRACE]\33[0m server started"},
      {true, false, kInfo, "", "INFO server started"},
  };
  for (const auto& c : cases) {
    Console console(c.no_color, c.no_time);
    console.Prefix(c.prefix);
    // Line applies no threshold and writes nothing, so the layout can be tested without a
    // descriptor.
    std::string line = console.Line(c.level, "server started");
    if (c.no_time) {
      EXPECT_EQ(line, c.want_tail);
    } else {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, time_prefix)) << line;
      // The clock can't be predicted, so the time is only matched by shape and cut off; the rest
      // must be exact.
      EXPECT_EQ(line.substr(m.length()), c.want_tail);
    }
  }
}

TEST(ConsoleTest, WritesWholeLinesAtOrAboveLevel) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Console console(true, true, fds[1]);
  // kInfo is 3, so the debug line (2) is dropped while info (3) and warn (4) pass.
  console.SetLevel(kInfo);
  console.Debugf("hidden %d", 1);
  console.Infof("shown %d", 2);
  console.Warnf("also %s", "shown");
  // With the write end closed, read returns 0 instead of blocking if nothing was written, and the
  // test fails rather than hangs.
  close(fds[1]);
  char buf[256];
  // Both short lines already wait in the pipe, so a single read fetches them together.
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "INFO shown 2\nWARN also shown\n");
}

}  // namespace
}  // namespace tav::log
