#include "tav/util/sys.h"

#include <linux/filter.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tav::util::sys {

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int SteerReusePort(int fd, unsigned first, unsigned count) {
  if (count == 0) return EINVAL;
  // A = cpu % count + first: the position of the socket that takes it.
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<__u32>(SKF_AD_OFF + SKF_AD_CPU)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, count},
      {BPF_ALU | BPF_ADD | BPF_K, 0, 0, first},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) return errno;
  return 0;
}

void* AllocateLarge(size_t bytes, size_t align) {
  if (bytes < kHugePage || align > kHugePage) return ::operator new(bytes, std::align_val_t{align});
  // Whole huge pages, so that the last one is not shared with other data.
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, whole);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: without huge pages the memory is as good, only slower.
  ::madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

void FreeLarge(void* p, size_t bytes, size_t align) noexcept {
  if (bytes < kHugePage || align > kHugePage) {
    ::operator delete(p, std::align_val_t{align});
  } else {
    std::free(p);
  }
}

}  // namespace tav::util::sys
