/*
 * Checks path cleaning and the buffer behind it. A table runs inputs through the overload that
 * returns an owned string, and cleans each expected form again to show that it no longer changes.
 * The two-argument overload is then called directly, and data pointers tell whether its result
 * views the input or the buffer. Longer texts push the buffer onto the heap.
 */
#include "tav/entry/http/router/path.h"

#include <gtest/gtest.h>

#include <string>

namespace tav::entry::http::router {
namespace {

struct cleanCase {
  std::string in;
  std::string want;
};

TEST(CleanPath, Canonicalises) {
  const cleanCase cases[] = {
      // Already clean.
      {"/", "/"},
      {"/abc", "/abc"},
      {"/a/b/c", "/a/b/c"},
      {"/abc/", "/abc/"},
      {"/a/b/c/", "/a/b/c/"},
      // Missing root.
      {"", "/"},
      {"a/", "/a/"},
      {"abc", "/abc"},
      {"abc/def", "/abc/def"},
      {"a/b/c", "/a/b/c"},
      // Empty elements.
      {"//", "/"},
      {"/abc//", "/abc/"},
      {"/abc/def//", "/abc/def/"},
      {"/a/b/c//", "/a/b/c/"},
      {"/abc//def//ghi", "/abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc/"},
      {"//a///b/", "/a/b/"},
      // "." elements.
      {".", "/"},
      {"./", "/"},
      {"/abc/./def", "/abc/def"},
      {"/./abc/def", "/abc/def"},
      {"/abc/.", "/abc/"},
      {"/a/.", "/a/"},
      {"/a/./b/.", "/a/b/"},
      // ".." elements.
      {"..", "/"},
      {"../", "/"},
      {"../../", "/"},
      {"../..", "/"},
      {"../../abc", "/abc"},
      {"/../a", "/a"},
      {"/abc/def/ghi/../jkl", "/abc/def/jkl"},
      {"/abc/def/../ghi/../jkl", "/abc/jkl"},
      {"/abc/def/..", "/abc"},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../../ghi/jkl/../../../mno", "/mno"},
      {"/a/b/../c/./d", "/a/c/d"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      // Names that only look like dots.
      {"/a/.../b", "/a/.../b"},
      {"/a/.b/..c/", "/a/.b/..c/"},
      // Combinations.
      {"abc/./../def", "/def"},
      {"abc//./../def", "/def"},
      {"abc/../../././../def", "/def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << "input " << c.want;
  }
}

// When the clean form is the input or its prefix, no copy is made: the
// result points into the input.
TEST(CleanPath, ViewsTheInputWhenOnlyTheEndChanges) {
  // For "/abc/def/.." the writer passes 8 matching bytes, ".." takes the length back from 8 to 4,
  // and the result is the input's first 4 bytes, "/abc".
  const std::string inputs[] = {"/a/b", "/a/b/", "/abc/def/..", "/x/y/."};
  for (const auto& in : inputs) {
    PathBuffer buf;
    const std::string_view out = CleanPath(in, buf);
    EXPECT_EQ(out.data(), in.data()) << in;
  }
  // The result needs 'a' at byte 1, where the input has a second '/', so that write starts the
  // copy.
  const std::string copied = "//a";
  PathBuffer buf;
  const std::string_view out = CleanPath(copied, buf);
  EXPECT_EQ(out, "/a");
  EXPECT_EQ(out.data(), buf.view().data());
}

TEST(CleanPath, LongPaths) {
  // Longer than the inline buffer, needing a copy: built on the heap.
  std::string in = "/";
  std::string want;
  for (int i = 0; i < 60; ++i) {
    in += "seg" + std::to_string(i) + "//./";
    want += "/seg" + std::to_string(i);
  }
  want += "/";
  // The input is 531 bytes long and first differs from the result at byte 6, where the copy asks
  // for 532 bytes at once.
  EXPECT_EQ(CleanPath(in), want);

  std::string noRoot = in.substr(1);
  EXPECT_EQ(CleanPath(noRoot), want);
}

TEST(PathBuffer, GrowsPastTheInlineRoom) {
  PathBuffer buf;
  buf.reset(4);
  std::string want;
  // The 129th byte grows the capacity to 256 and the 257th to 512; each move has to carry over
  // what was already written.
  for (int i = 0; i < 300; ++i) {
    buf.push_back(static_cast<char>('a' + i % 26));
    want.push_back(static_cast<char>('a' + i % 26));
  }
  buf.append("tail");
  want += "tail";
  EXPECT_EQ(buf.view(), want);
  buf.truncate(3);
  EXPECT_EQ(buf.view(), "abc");
  buf.reset(10);
  EXPECT_EQ(buf.size(), 0u);
}

}  // namespace
}  // namespace tav::entry::http::router
