// The process_* metrics of this process, read from /proc at each scrape
// (Linux; elsewhere the families are written without samples).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tav/metrics/metrics.h"

namespace tav::metrics {

// Registers process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_threads and process_start_time_seconds. A value that cannot be
// read is left out of the scrape.
void RegisterProcessMetrics(Registry& registry);

// The fields of /proc/<pid>/stat the process metrics use, in clock ticks.
struct ProcStat {
  uint64_t utime = 0;      // user CPU time
  uint64_t stime = 0;      // system CPU time
  uint64_t threads = 0;
  uint64_t starttime = 0;  // start, after boot
};

// Parses the text of /proc/<pid>/stat. The command name between the
// parentheses may hold spaces and ')', so fields are counted from the last
// ')'.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The boot time in seconds since the epoch, from the "btime" line of the
// text of /proc/stat.
std::optional<uint64_t> ParseBootTime(std::string_view text);

}  // namespace tav::metrics
