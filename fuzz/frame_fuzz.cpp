// Command frames as the command service reads them from a connection: every
// frame decoded from the front of the bytes encodes back to the same bytes,
// the blocking reader of the shell sees the same frames, and error texts are
// cut at character boundaries.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/check.h"
#include "tav/entry/cli/frame.h"

namespace cli = tav::entry::cli;

namespace {

bool SameFrame(const cli::Frame& a, const cli::Frame& b) {
  return a.Type == b.Type && a.Flag == b.Flag && a.Seq == b.Seq && a.Data == b.Data && a.Error == b.Error &&
         a.Timeout == b.Timeout && a.Timestamp == b.Timestamp;
}

// What the shell's reader makes of the same bytes, one frame per call.
std::vector<tav::Result<cli::Frame>> ReadAll(std::string_view bytes) {
  std::vector<tav::Result<cli::Frame>> out;
  int fds[2];
  FUZZ_CHECK(pipe(fds) == 0);
  // Inputs are far below a pipe's capacity: one write never blocks.
  FUZZ_CHECK(write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  for (;;) {
    out.push_back(cli::readFrame(fds[0]));
    if (!out.back()) break;
  }
  close(fds[0]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view bytes = zelt::fuzz::Text(data, size);

  // The service's loop: frames off the front until one is incomplete or bad.
  std::vector<cli::Frame> frames;
  std::string_view rest = bytes;
  cli::Decoded d;
  for (;;) {
    d = cli::DecodeFrame(rest);
    if (d.status != cli::Decoded::kFrame) break;
    FUZZ_CHECK(d.used >= cli::kFrameHeaderSize && d.used <= rest.size());
    FUZZ_CHECK(d.used == cli::kFrameHeaderSize + d.frame.Data.size() + d.frame.Error.size());
    std::string again;
    FUZZ_CHECK(cli::AppendFrame(again, d.frame));
    FUZZ_CHECK(again == rest.substr(0, d.used));
    const cli::Decoded twice = cli::DecodeFrame(again);
    FUZZ_CHECK(twice.status == cli::Decoded::kFrame && twice.used == again.size());
    FUZZ_CHECK(SameFrame(twice.frame, d.frame));
    frames.push_back(d.frame);
    rest.remove_prefix(d.used);
  }
  // Bad means the bytes do not begin with the feature; anything that does
  // is only waiting for more.
  const std::string_view head = rest.substr(0, cli::kFeature.size());
  FUZZ_CHECK((d.status == cli::Decoded::kBad) == (head != cli::kFeature.substr(0, head.size())));

  // The pipe costs ten decodes: one input in eight, chosen by its last byte
  // so that a failure reproduces.
  if (size > 0 && data[size - 1] % 8 == 0) {
    const std::vector<tav::Result<cli::Frame>> read = ReadAll(bytes);
    FUZZ_CHECK(read.size() == frames.size() + 1);
    for (size_t i = 0; i < frames.size(); ++i) FUZZ_CHECK(read[i] && SameFrame(*read[i], frames[i]));
    const std::string& end = read.back().error().text();
    FUZZ_CHECK(end == (rest.empty() ? cli::kErrEOF : cli::kErrUnexpectedEOF));
  }

  // Error texts are cut to fit their length field without splitting a
  // character: the first byte left out is never a continuation byte.
  const size_t max = size == 0 ? 0 : data[0] % 64;
  const std::string_view cut = cli::CutUtf8(bytes, max);
  FUZZ_CHECK(cut.size() <= max || cut.size() == bytes.size());
  FUZZ_CHECK(bytes.substr(0, cut.size()) == cut);
  if (cut.size() < bytes.size()) {
    FUZZ_CHECK((static_cast<unsigned char>(bytes[cut.size()]) & 0xC0) != 0x80 || cut.empty());
  }
  return 0;
}
