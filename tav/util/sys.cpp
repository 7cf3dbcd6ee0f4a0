#include "tav/util/sys.h"

#include <unistd.h>

#include <climits>

namespace tav::util::sys {

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace tav::util::sys
