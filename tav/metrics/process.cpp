/*
 * Emits samples about the running process from callbacks that take their values anew on each run;
 * only the tick rate and page size are fetched once, at registration. The /proc readers follow one
 * path: load the text whole, cut it into fields, parse the numbers strictly and convert them to
 * base units. A failure at any step travels up as nullopt, and the callback then emits nothing, so
 * a failed read does not show up as a zero. ParseProcStat and ParseBootTime take text instead of a
 * path, which lets them run on any input.
 */
#include "tav/metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace tav::metrics {

namespace {

// The whole of a /proc file; their sizes read as 0, so read to the end.
std::optional<std::string> readFile(const char* path) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may exec while the file is
  // open.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A failed read drops what was gathered so far, so callers don't parse half a file.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<uint64_t> parseUint(std::string_view text) {
  uint64_t v = 0;
  // from_chars accepts no leading space or plus sign, and the check below demands that every
  // character is used: "12" parses, while "", "12kB" and a number too large for 64 bits give
  // nullopt.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The space-separated fields of text.
std::vector<std::string_view> fields(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of(" \n", i);
    if (j == std::string_view::npos) j = text.size();
    // Neighbouring separators yield no empty field: "7  9\n" gives "7" and "9".
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Resident (or, with index 0, virtual) memory in bytes from /proc/self/statm.
std::optional<double> statmBytes(std::size_t index, long pageSize) {
  auto text = readFile("/proc/self/statm");
  if (!text) return std::nullopt;
  auto f = fields(*text);
  if (f.size() <= index) return std::nullopt;
  auto pages = parseUint(f[index]);
  if (!pages) return std::nullopt;
  // statm counts pages, so 250 pages of 4096 bytes come out as 1024000.
  return static_cast<double>(*pages) * static_cast<double>(pageSize);
}

// Counts the entries of /proc/self/fd. With ".", "..", 0, 1, 2 and 3 listed, and 3 being the
// descriptor of this very listing, the result is 3.
std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The directory's own descriptor is listed too; it is ours, not the
  // process's.
  std::string own = std::to_string(::dirfd(dir));
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != own) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the command name: state (field 3), ..., utime (14), stime (15),
  // ..., num_threads (20), ..., starttime (22).
  auto f = fields(text.substr(close + 1));
  constexpr std::size_t kFirst = 3;
  // Field n sits at index n - 3, so starttime (22) is at index 19 and at least 20 fields are
  // needed. This one check covers the three smaller indexes too.
  if (f.size() <= 22 - kFirst) return std::nullopt;
  auto utime = parseUint(f[14 - kFirst]);
  auto stime = parseUint(f[15 - kFirst]);
  auto threads = parseUint(f[20 - kFirst]);
  auto start = parseUint(f[22 - kFirst]);
  if (!utime || !stime || !threads || !start) return std::nullopt;
  return ProcStat{*utime, *stime, *threads, *start};
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Without a newline end is npos and substr takes the rest, so a last line without "\n" is
    // still looked at.
    std::string_view line = text.substr(0, end);
    // The space in the key keeps longer names that start with btime from matching. The first match
    // decides, even if its number does not parse.
    if (line.starts_with("btime ")) return parseUint(line.substr(6));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

void RegisterProcessMetrics(Registry& registry) {
  // sysconf returns -1 on failure; the ticks > 0 tests in the callbacks then suppress the sample.
  // The callbacks capture both values by copy because they run after this function has returned.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // Captures nothing, so each callback can hold its own copy. Each also reads the file for itself,
  // so the values of one scrape may stem from slightly different moments.
  auto stat = [] () -> std::optional<ProcStat> {
    auto text = readFile("/proc/self/stat");
    if (!text) return std::nullopt;
    return ParseProcStat(*text);
  };

  registry.AddCounterCallback("process_cpu_seconds_total", "CPU time spent in user and kernel mode, in seconds.", {},
                              [stat, ticks](Emitter& emit) {
                                if (auto s = stat(); s && ticks > 0) {
                                  // With 100 ticks a second, 250 user and 50 system ticks give 3
                                  // seconds.
                                  emit.Add(static_cast<double>(s->utime + s->stime) / ticks);
                                }
                              });
  registry.AddGaugeCallback("process_resident_memory_bytes", "Memory held in RAM, in bytes.", {},
                            [pageSize](Emitter& emit) {
                              if (auto v = statmBytes(1, pageSize)) emit.Add(*v);
                            });
  registry.AddGaugeCallback("process_virtual_memory_bytes", "Address space mapped, in bytes.", {},
                            [pageSize](Emitter& emit) {
                              if (auto v = statmBytes(0, pageSize)) emit.Add(*v);
                            });
  registry.AddGaugeCallback("process_open_fds", "File descriptors open.", {}, [](Emitter& emit) {
    if (auto v = openFds()) emit.Add(*v);
  });
  registry.AddGaugeCallback("process_max_fds", "File descriptors the process may open (soft limit).", {},
                            [](Emitter& emit) {
                              rlimit lim{};
                              if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
                              // RLIM_INFINITY is a marker, not a count, and is written as infinity
                              // rather than as a huge number.
                              emit.Add(lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                                     : static_cast<double>(lim.rlim_cur));
                            });
  registry.AddGaugeCallback("process_threads", "Threads of the process.", {}, [stat](Emitter& emit) {
    if (auto s = stat()) emit.Add(static_cast<double>(s->threads));
  });
  registry.AddGaugeCallback("process_start_time_seconds", "When the process started, in seconds since 1970-01-01 UTC.",
                            {}, [stat, ticks](Emitter& emit) {
                              auto boot = readFile("/proc/stat");
                              auto btime = boot ? ParseBootTime(*boot) : std::nullopt;
                              auto s = stat();
                              if (btime && s && ticks > 0) {
                                // starttime counts ticks from boot, so it is added to the boot
                                // time: 1700000000 and 12345 ticks at 100 a second give
                                // 1700000123.45.
                                emit.Add(static_cast<double>(*btime) + static_cast<double>(s->starttime) / ticks);
                              }
                            });
}

}  // namespace tav::metrics
