/*
 * Turns frames into bytes and back, in memory and on blocking descriptors. Encoders append to the
 * caller's string, so the frames of several replies can collect in one buffer; the decoder looks
 * only at the front of its input and reports how many bytes to drop before the next call. Both
 * sides must agree on the offsets: type 3, flag 4, sequence 5, timeout 7, timestamp 15, data
 * length 23, error length 25. The descriptor functions build on these, sending a frame encoded in
 * full and gathering exactly one before decoding it.
 */
#include "tav/entry/cli/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tav::entry::cli {
namespace {

// Writes the low byte first whatever the host's byte order: 256 as a uint16_t becomes 00 01.
template <typename T>
void PutLittle(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(u & 0xff));
    u = static_cast<U>(u >> 8);
  }
}

template <typename T>
T GetLittle(const char* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // Starts at the highest byte: 00 01 gives 1, then 1 << 8 | 0 = 256. The uint8_t cast keeps bytes
  // from 0x80 up from being sign-extended over the others. The caller must have sizeof(T) bytes at
  // p.
  for (size_t i = sizeof(T); i-- > 0;) u = static_cast<U>((u << 8) | static_cast<uint8_t>(p[i]));
  return static_cast<T>(u);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] exists because the text is longer than max. For "a\xC3\xA9" and max 2, text[2] is a
  // continuation byte, so end steps back to 1 and "a" remains.
  size_t end = max;
  // Step back over continuation bytes to the start of the character that
  // would be cut, and leave it out.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Frame newFrame(uint8_t type, uint8_t flag, uint16_t seq, int64_t timeout, std::string data) {
  Frame f;
  f.Type = type;
  f.Flag = flag;
  f.Seq = seq;
  f.Timeout = timeout;
  f.Data = std::move(data);
  f.Timestamp = NowSeconds();
  return f;
}

Status AppendFrame(std::string& out, const Frame& frame) {
  // Checked before anything is appended, so a refused frame leaves out as it was.
  if (frame.Data.size() > kMaxFrameBody) return Fail(std::string(kErrTooLong));
  std::string_view error = CutUtf8(frame.Error, kMaxFrameBody);
  out.reserve(out.size() + kFrameHeaderSize + frame.Data.size() + error.size());
  out.append(kFeature);
  out.push_back(static_cast<char>(frame.Type));
  out.push_back(static_cast<char>(frame.Flag));
  PutLittle<uint16_t>(out, frame.Seq);
  PutLittle<int64_t>(out, frame.Timeout);
  PutLittle<int64_t>(out, frame.Timestamp);
  PutLittle<uint16_t>(out, static_cast<uint16_t>(frame.Data.size()));
  PutLittle<uint16_t>(out, static_cast<uint16_t>(error.size()));
  out.append(frame.Data);
  out.append(error);
  return {};
}

void AppendReply(std::string& out, uint8_t type, uint16_t seq, std::string_view payload) {
  const int64_t now = NowSeconds();
  for (;;) {
    // Strictly less: a payload of exactly 32766 bytes goes out as a full FlagMore frame and then
    // an empty FlagLast one, and an empty payload still gets its one frame.
    const bool last = payload.size() < kReplyChunk;
    std::string_view chunk = payload.substr(0, last ? payload.size() : kReplyChunk);
    Frame f;
    f.Type = type;
    f.Flag = last ? FlagLast : FlagMore;
    f.Seq = seq;
    f.Timestamp = now;
    f.Data.assign(chunk);
    (void)AppendFrame(out, f);  // a chunk always fits
    if (last) return;
    payload.remove_prefix(kReplyChunk);
  }
}

void AppendErrorReply(std::string& out, uint8_t type, uint16_t seq, int code, std::string_view reason) {
  Frame f;
  f.Type = type;
  f.Flag = FlagLast;
  f.Seq = seq;
  f.Error = "ERROR(" + std::to_string(code) + "): ";
  f.Error.append(reason);
  (void)AppendFrame(out, f);  // no data: cannot fail
}

Decoded DecodeFrame(std::span<const char> bytes) {
  Decoded d;
  // Compares only the bytes that have arrived, so "CL" waits for more while "X" is refused at
  // once.
  const size_t have = std::min(bytes.size(), kFeature.size());
  if (std::string_view(bytes.data(), have) != kFeature.substr(0, have)) {
    d.status = Decoded::kBad;
    return d;
  }
  if (bytes.size() < kFrameHeaderSize) return d;
  const char* p = bytes.data();
  const size_t dlen = GetLittle<uint16_t>(p + 23);
  const size_t elen = GetLittle<uint16_t>(p + 25);
  // Both lengths have 16 bits, so a frame is complete within 27 + 2 * 65535 = 131097 bytes.
  if (bytes.size() < kFrameHeaderSize + dlen + elen) return d;
  d.status = Decoded::kFrame;
  d.used = kFrameHeaderSize + dlen + elen;
  d.frame.Type = static_cast<uint8_t>(p[3]);
  d.frame.Flag = static_cast<uint8_t>(p[4]);
  d.frame.Seq = GetLittle<uint16_t>(p + 5);
  d.frame.Timeout = GetLittle<int64_t>(p + 7);
  d.frame.Timestamp = GetLittle<int64_t>(p + 15);
  d.frame.Data.assign(p + kFrameHeaderSize, dlen);
  d.frame.Error.assign(p + kFrameHeaderSize + dlen, elen);
  return d;
}

namespace {

// Reads exactly n bytes; "EOF" when the stream ends before the first of
// them and at_start, "unexpected EOF" when it ends later.
Status ReadFull(int fd, char* p, size_t n, bool at_start) {
  size_t got = 0;
  // With n = 0, as for a frame without bodies, nothing is read and the call succeeds.
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    if (r == 0) return Fail(std::string(at_start && got == 0 ? kErrEOF : kErrUnexpectedEOF));
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Status writeFrame(int fd, const Frame& frame) {
  std::string out;
  if (Status st = AppendFrame(out, frame); !st) return st;
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL makes a vanished peer an error to return instead of a SIGPIPE.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor that is not a socket (a pipe in tests) takes write().
      if (errno == ENOTSOCK) n = ::write(fd, out.data() + sent, out.size() - sent);
      if (n < 0) return Fail(std::strerror(errno));
    }
    if (n == 0) return Fail(std::string(kErrShortWrite));
    sent += static_cast<size_t>(n);
  }
  return {};
}

Result<Frame> readFrame(int fd) {
  char head[kFrameHeaderSize];
  // The marker is read alone, so a wrong one is noticed without waiting for the other 24 header
  // bytes.
  if (Status st = ReadFull(fd, head, kFeature.size(), true); !st) return std::unexpected(st.error());
  if (std::string_view(head, kFeature.size()) != kFeature) return Fail(std::string(kErrUnexpectedEOF));
  if (Status st = ReadFull(fd, head + 3, kFrameHeaderSize - 3, false); !st) return std::unexpected(st.error());
  const size_t dlen = GetLittle<uint16_t>(head + 23);
  const size_t elen = GetLittle<uint16_t>(head + 25);
  std::string bytes(head, kFrameHeaderSize);
  bytes.resize(kFrameHeaderSize + dlen + elen);
  if (Status st = ReadFull(fd, bytes.data() + kFrameHeaderSize, dlen + elen, false); !st) {
    return std::unexpected(st.error());
  }
  // The status needs no check: the marker matched and bytes holds exactly the lengths the header
  // announced.
  Decoded d = DecodeFrame(bytes);
  return std::move(d.frame);
}

}  // namespace tav::entry::cli
