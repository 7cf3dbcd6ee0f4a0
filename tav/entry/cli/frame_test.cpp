/*
 * Pins down the command protocol's byte layout, its size limits and its behaviour on broken input.
 * Most tests work in memory: a frame is encoded, then decoded again whole, shortened or followed
 * by another one. Replies are split back into their frames and compared with the expected chunk
 * sizes, flags and joined payload. The last test goes through socket pairs, where a peer that
 * closes early provides the ends of stream the reader must tell apart.
 */
#include "tav/entry/cli/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tav::entry::cli {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[static_cast<uint8_t>(bytes[i]) >> 4];
    // The cast comes first because a char may be signed, and a negative one would give an index
    // outside kDigits.
    out += kDigits[static_cast<uint8_t>(bytes[i]) & 15];
  }
  return out;
}

std::string Encode(const Frame& f) {
  std::string out;
  // For frames that must encode; a test of a refused frame calls AppendFrame itself.
  EXPECT_TRUE(AppendFrame(out, f));
  return out;
}

TEST(FrameTest, HeaderBytes) {
  Frame f;
  f.Type = FrameCommand;
  f.Flag = FlagLast;
  f.Seq = 65535;
  f.Timeout = 30000000000;
  f.Timestamp = 256;
  const std::string bytes = Encode(f);
  ASSERT_EQ(bytes.size(), kFrameHeaderSize);  // no bodies: the header alone
  // Values with unequal bytes show the byte order: 30000000000 is 0x6FC23AC00 and so reads 00 AC
  // 23 FC 06, and the timestamp 256 reads 00 01. The last four bytes are the two body lengths,
  // both zero.
  EXPECT_EQ(Hex(bytes),
            "43 4C 49 02 01 FF FF 00 AC 23 FC 06 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00");
}

TEST(FrameTest, RoundTrips) {
  struct Case {
    const char* name;
    Frame frame;
  };
  // The negative numbers check that the 64-bit fields keep their sign, and the largest data fills
  // its 16-bit length field completely.
  const Case cases[] = {
      {"empty", {}},
      {"data", {.Type = FrameCommand, .Flag = FlagLast, .Seq = 7, .Data = "node list"}},
      {"both bodies", {.Type = FrameCommand, .Flag = FlagMore, .Seq = 1, .Data = "d", .Error = "e"}},
      {"negative numbers", {.Type = FrameInfo, .Seq = 2, .Timeout = -1, .Timestamp = -2}},
      {"largest data", {.Type = FrameCommand, .Data = std::string(kMaxFrameBody, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Encode(c.frame);
    Decoded d = DecodeFrame(bytes);
    ASSERT_EQ(d.status, Decoded::kFrame);
    EXPECT_EQ(d.used, bytes.size());
    EXPECT_EQ(d.frame.Type, c.frame.Type);
    EXPECT_EQ(d.frame.Flag, c.frame.Flag);
    EXPECT_EQ(d.frame.Seq, c.frame.Seq);
    EXPECT_EQ(d.frame.Timeout, c.frame.Timeout);
    EXPECT_EQ(d.frame.Timestamp, c.frame.Timestamp);
    EXPECT_EQ(d.frame.Data, c.frame.Data);
    EXPECT_EQ(d.frame.Error, c.frame.Error);
    // Every shorter prefix is incomplete, never a frame or an error.
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, kFrameHeaderSize - 1, bytes.size() - 1}) {
      if (n >= bytes.size()) continue;
      EXPECT_EQ(DecodeFrame(std::string_view(bytes).substr(0, n)).status, Decoded::kNeedMore) << n;
    }
  }
}

TEST(FrameTest, DecodeRefusesWhatIsNotAFrame) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL in "CL\0", making it three bytes with a wrong third one; without
  // it the view would be "CL", a valid beginning. "X" shows that one wrong byte is enough.
  for (std::string_view bytes : {"CLX"sv, "X"sv, "GET / HTTP/1.1\r\n"sv, "CL\0"sv}) {
    EXPECT_EQ(DecodeFrame(bytes).status, Decoded::kBad) << bytes;
  }
}

TEST(FrameTest, DecodeTakesOneFrameOfSeveral) {
  std::string bytes = Encode({.Type = FrameCommand, .Seq = 1, .Data = "a"}) +
                      Encode({.Type = FrameCommand, .Seq = 2, .Data = "bb"});
  Decoded first = DecodeFrame(bytes);
  ASSERT_EQ(first.status, Decoded::kFrame);
  EXPECT_EQ(first.frame.Data, "a");
  // The first frame takes 27 + 1 = 28 bytes, so the second begins at offset 28.
  Decoded second = DecodeFrame(std::string_view(bytes).substr(first.used));
  ASSERT_EQ(second.status, Decoded::kFrame);
  EXPECT_EQ(second.frame.Seq, 2);
  EXPECT_EQ(second.frame.Data, "bb");
}

TEST(FrameTest, BodyLimits) {
  std::string out;
  auto st = AppendFrame(out, {.Data = std::string(kMaxFrameBody + 1, 'x')});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "multiple Read calls return no data or error");
  // A refused frame must leave the buffer untouched, since replies encoded earlier may already be
  // in it.
  EXPECT_TRUE(out.empty());

  // An over-long error text is cut at a character boundary: 65534 bytes
  // and a two-byte character would end one byte past the limit.
  Frame f{.Error = std::string(kMaxFrameBody - 1, 'e') + "\xC3\xA9" + "tail"};
  // The byte at 65535 is the continuation byte A9, so the cut moves back to 65534 and drops the
  // whole character along with the tail.
  Decoded d = DecodeFrame(Encode(f));
  ASSERT_EQ(d.status, Decoded::kFrame);
  EXPECT_EQ(d.frame.Error, std::string(kMaxFrameBody - 1, 'e'));
}

TEST(FrameTest, CutUtf8) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view want;
  };
  // In the six-byte text, max 4 falls inside the second character and the cut moves back to 3. The
  // single four-byte character does not fit in 3 bytes, so nothing is left of it.
  const Case cases[] = {
      {"abc", 5, "abc"},           {"abc", 3, "abc"},        {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},       {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 4, "\xE4\xB8\xAD"},  {"\xF0\x9F\x98\x80", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.want) << c.text << " " << c.max;
}

// Decodes the frames of a reply in order.
std::vector<Frame> Frames(std::string_view bytes) {
  std::vector<Frame> out;
  while (!bytes.empty()) {
    Decoded d = DecodeFrame(bytes);
    EXPECT_EQ(d.status, Decoded::kFrame);
    // used stays 0 when no frame was decoded, so going on would loop over the same bytes forever.
    if (d.status != Decoded::kFrame) break;
    out.push_back(std::move(d.frame));
    bytes.remove_prefix(d.used);
  }
  return out;
}

TEST(FrameTest, RepliesAreCutIntoChunks) {
  struct Case {
    size_t payload;
    std::vector<size_t> sizes;  // every frame's data; all but the last FlagMore
  };
  // 32765 is the largest payload that fits in one frame; at 32766 the full chunk is flagged
  // FlagMore and an empty frame has to end the reply. 70000 is 2 * 32766 + 4468.
  const Case cases[] = {
      {0, {0}},
      {5, {5}},
      {32765, {32765}},
      {32766, {32766, 0}},
      {70000, {32766, 32766, 4468}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string payload(c.payload, 'p');
    // A repeating alphabet instead of one letter: 32766 leaves 6 when divided by 26, so the second
    // chunk starts at 'g' and swapped chunks would show in the joined text.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string out;
    AppendReply(out, FrameCommand, 9, payload);
    auto frames = Frames(out);
    ASSERT_EQ(frames.size(), c.sizes.size());
    std::string joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Data.size(), c.sizes[i]);
      EXPECT_EQ(frames[i].Flag, i + 1 == frames.size() ? FlagLast : FlagMore);
      EXPECT_EQ(frames[i].Type, FrameCommand);
      EXPECT_EQ(frames[i].Seq, 9);
      EXPECT_EQ(frames[i].Timeout, 0);
      // The clock's value is not known here, only that successful replies are stamped, unlike
      // error replies.
      EXPECT_NE(frames[i].Timestamp, 0);
      joined += frames[i].Data;
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(FrameTest, ErrorReply) {
  std::string out;
  AppendErrorReply(out, FrameCommand, 3, 4005, "Usage: node info {id}");
  auto frames = Frames(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Error, "ERROR(4005): Usage: node info {id}");
  EXPECT_EQ(frames[0].Data, "");
  EXPECT_EQ(frames[0].Flag, FlagLast);
  EXPECT_EQ(frames[0].Seq, 3);
  // The error reply is built without a stamp, so the field keeps its default.
  EXPECT_EQ(frames[0].Timestamp, 0);
  EXPECT_EQ(frames[0].Timeout, 0);
}

TEST(FrameTest, NewFrameIsStamped) {
  Frame f = newFrame(FrameInfo, FlagLast, 4, 123, "");
  EXPECT_EQ(f.Type, FrameInfo);
  EXPECT_EQ(f.Seq, 4);
  EXPECT_EQ(f.Timeout, 123);
  // The exact time cannot be predicted, so a moment in the past serves as the lower bound.
  EXPECT_GT(f.Timestamp, 1700000000);
  EXPECT_EQ(f.Error, "");
}

TEST(FrameTest, StreamReadAndWrite) {
  struct Case {
    const char* name;
    std::string bytes;  // what the peer sends before closing
    std::string want;   // the read's error, empty for a frame
  };
  // 27 + 4 + 1 = 32 bytes: ten of them end inside the header, and 31 lack only the error text's
  // single byte.
  const std::string whole = Encode({.Type = FrameCommand, .Seq = 5, .Data = "help", .Error = "x"});
  const Case cases[] = {
      {"a frame", whole, ""},
      {"nothing", "", "EOF"},
      {"cut in the header", whole.substr(0, 10), "unexpected EOF"},
      {"cut in the body", whole.substr(0, whole.size() - 1), "unexpected EOF"},
      {"not CLI", "CLX" + whole.substr(3), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Closing the peer's end is what lets a read of a shortened frame finish with an end of stream
    // instead of waiting for more.
    std::thread writer([&] {
      ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
      ::close(fds[1]);
    });
    auto got = readFrame(fds[0]);
    writer.join();
    ::close(fds[0]);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Data, "help");
      EXPECT_EQ(got->Error, "x");
      EXPECT_EQ(got->Seq, 5);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // No second thread is needed: the 29 bytes fit in the socket's buffer, so the write returns
  // before anyone reads.
  ASSERT_TRUE(writeFrame(fds[0], newFrame(FrameCompletion, FlagLast, 1, 0, "no")));
  auto got = readFrame(fds[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "no");
  EXPECT_EQ(got->Type, FrameCompletion);
  ::close(fds[1]);
  // With the other end closed, the send must come back as an error; a SIGPIPE would end the whole
  // test program.
  auto st = writeFrame(fds[0], newFrame(FrameCommand, FlagLast, 2, 0, "x"));
  EXPECT_FALSE(st);  // the peer is gone
  ::close(fds[0]);
}

}  // namespace
}  // namespace tav::entry::cli
