/*
 * Finds the machine's IPv4 address by joining two system lists on interface name: the index list
 * fixes the order, the address list supplies flags and addresses. The first usable address ends
 * the search. Both lists are allocated by the system and freed before returning.
 */
#include "tav/util/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace tav::util::ip {
namespace {

// Loopback addresses are 127/8, and ::ffff:127/8 in the mapped form.
bool FirstIPv4(const sockaddr* sa, std::string& out) {
  in_addr a{};
  if (sa->sa_family == AF_INET) {
    a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    // The last 4 of the 16 bytes hold the IPv4 address, already in network order.
    std::memcpy(&a, a6.s6_addr + 12, 4);
  } else {
    return false;
  }
  if ((ntohl(a.s_addr) >> 24) == 127) return false;
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return false;
  out = buf;
  return true;
}

}  // namespace

std::string Internal() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return "";
  ifaddrs* addrs = nullptr;
  // With a null list the inner loop never runs, so the result stays empty and names is still
  // freed.
  if (getifaddrs(&addrs) != 0) addrs = nullptr;
  std::string result;
  for (auto* n = names; n->if_index != 0 && result.empty(); ++n) {
    if (std::strncmp(n->if_name, "lo", 2) == 0) continue;
    for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || std::strcmp(a->ifa_name, n->if_name) != 0) continue;
      if ((a->ifa_flags & IFF_UP) == 0) break;
      if (FirstIPv4(a->ifa_addr, result)) break;
    }
  }
  if (addrs != nullptr) freeifaddrs(addrs);
  if_freenameindex(names);
  return result;
}

}  // namespace tav::util::ip
