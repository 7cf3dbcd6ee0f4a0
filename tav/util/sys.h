// Facts about the machine the host reports, and socket settings the
// standard library does not offer.
#pragma once

#include <string>

namespace tav::util::sys {

// The machine's host name, or empty text when it cannot be read.
std::string Hostname();

// Steers what arrives on fd's port-sharing group (SO_REUSEPORT) to the
// sockets at positions first .. first+count-1, by the receiving CPU. A
// position past the group's end falls back to the kernel's own choice, so
// once the sockets before first have closed, the group spreads over what
// is left as before. fd must be bound (and listening, for TCP); the
// program replaces any other of the group. Returns 0 or the errno.
int SteerReusePort(int fd, unsigned first, unsigned count);

}  // namespace tav::util::sys
