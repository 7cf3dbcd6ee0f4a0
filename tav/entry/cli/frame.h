// Frames of the command protocol: what passes between the operator shell and
// the command service, in both directions. A frame is a 27-byte
// little-endian header ("CLI", type, flag, seq, timeout, timestamp and the
// two body lengths) followed by its data and its error text.
//
// The server decodes frames from its read buffer (DecodeFrame) and encodes
// replies into its write buffer (AppendFrame, AppendReply); the shell reads
// and writes them on a blocking descriptor (readFrame, writeFrame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tav/error.h"

namespace tav::entry::cli {

enum FrameType : uint8_t {
  FrameCompletion = 1,  // data: the line before the cursor / a JSON array of lines
  FrameCommand = 2,     // data: a command line / the command's result
  FrameInfo = 3,        // data: empty / the connection information as JSON
};

enum FrameFlag : uint8_t {
  FlagMore = 0,  // more frames of the same reply follow
  FlagLast = 1,  // last (or only) frame of a reply; every request carries it
};

inline constexpr std::string_view kFeature = "CLI";
inline constexpr size_t kFrameHeaderSize = 27;
// The most either body can hold: its length field has 16 bits.
inline constexpr size_t kMaxFrameBody = 65535;
// Replies are cut into frames of this much data.
inline constexpr size_t kReplyChunk = 32766;

struct Frame {
  uint8_t Type = 0;
  uint8_t Flag = FlagLast;
  uint16_t Seq = 0;
  std::string Data{};
  std::string Error{};
  int64_t Timeout = 0;    // requests: the client's response timeout in ns
  int64_t Timestamp = 0;  // seconds since the Unix epoch; 0 in error replies
};

// A frame stamped with the current time, no error text.
Frame newFrame(uint8_t type, uint8_t flag, uint16_t seq, int64_t timeout, std::string data);

// Appends the frame's bytes to out. Data over 65535 bytes fails with
// "multiple Read calls return no data or error"; an error text over 65535
// bytes is cut at a UTF-8 character boundary.
Status AppendFrame(std::string& out, const Frame& frame);

// Appends the frames of a successful reply to the request (type, seq):
// payload in chunks of 32766 bytes, every chunk but the last flagged
// FlagMore, the last (possibly empty) one FlagLast.
void AppendReply(std::string& out, uint8_t type, uint16_t seq, std::string_view payload);

// Appends the one frame of a failed command: "ERROR(code): reason",
// FlagLast, no data, no timestamp.
void AppendErrorReply(std::string& out, uint8_t type, uint16_t seq, int code, std::string_view reason);

// The outcome of decoding the front of a buffer.
struct Decoded {
  enum Status { kFrame, kNeedMore, kBad } status = kNeedMore;
  size_t used = 0;  // bytes of the buffer the frame took (kFrame)
  Frame frame;      // kFrame only
};

// Decodes the first frame of bytes. kBad when they do not begin with "CLI"
// (there is no resynchronisation: the connection ends); kNeedMore while the
// frame is incomplete.
Decoded DecodeFrame(std::span<const char> bytes);

// The text of a body limit error and of the reader's failures.
inline constexpr std::string_view kErrTooLong = "multiple Read calls return no data or error";
inline constexpr std::string_view kErrShortWrite = "short write";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kErrEOF = "EOF";

// Writes one frame to a blocking descriptor.
Status writeFrame(int fd, const Frame& frame);
// Reads one frame from a blocking descriptor: "EOF" when the stream ends
// before its first byte, "unexpected EOF" inside it or when it does not
// begin with "CLI", else the read's error.
Result<Frame> readFrame(int fd);

// text cut to at most max bytes, at a UTF-8 character boundary.
std::string_view CutUtf8(std::string_view text, size_t max);

}  // namespace tav::entry::cli
