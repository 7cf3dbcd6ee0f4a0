// Helpers shared by the UDP path benchmarks (udp_ingest, udp_fanout): heap
// allocation counts, process CPU time, medians and small socket helpers.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace udpbench {

// Calls of the global operator new (every form) since the process started;
// counted by the overrides in udp_common.cpp.
int64_t Allocations();

// User plus system CPU time of the whole process.
std::chrono::nanoseconds ProcessCPU();
// The part of it spent in the kernel.
std::chrono::nanoseconds ProcessSystemCPU();

// CPU time of every thread of the process, by thread id, from
// /proc/self/task/*/schedstat (nanoseconds run). Allocates.
std::map<int, uint64_t> ThreadCPU();

double Median(std::vector<double> v);

// A UDP socket bound to 127.0.0.1 on a port of the kernel's choice; its
// port in *port. Ends the process on failure.
int BoundLoopbackSocket(uint16_t* port, int rcvbuf = 0, bool nonblocking = false);

sockaddr_in Loopback(uint16_t port);

// Raises RLIMIT_NOFILE to at least n (up to the hard limit); false when the
// hard limit is lower.
bool RaiseFileLimit(uint64_t n);

// "--name=value" from argv, or fallback.
double Flag(int argc, char** argv, const std::string& name, double fallback);

[[noreturn]] void Die(const std::string& what);

// Runs one pair: only the server side (only == 1), only the bare side
// (only == 2), or both, the first alternating from pair to pair so that
// drift in the machine's load hits both sides alike.
void RunPair(int pair, int only, const std::function<void()>& server, const std::function<void()>& bare);

}  // namespace udpbench
