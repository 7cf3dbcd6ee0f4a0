// Facts about the machine the host reports.
#pragma once

#include <string>

namespace tav::util::sys {

// The machine's host name, or empty text when it cannot be read.
std::string Hostname();

}  // namespace tav::util::sys
