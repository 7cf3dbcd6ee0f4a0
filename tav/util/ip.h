// The machine's local IPv4 address.
#pragma once

#include <string>

namespace tav::util::ip {

// The dotted text of the first IPv4 address of the first interface that is
// up and not a loopback ("lo*"), in the order the system lists interfaces;
// empty text when there is none.
std::string Internal();

}  // namespace tav::util::ip
