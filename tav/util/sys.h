// Facts about the machine the host reports, and socket settings the
// standard library does not offer.
#pragma once

#include <cstddef>
#include <new>
#include <string>

// Defined when the address sanitizer watches this build, under gcc or clang:
// code that pools memory then leaves each object to the sanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define TAV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_ADDRESS_SANITIZER 1
#endif
#endif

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

// Memory for a table read at random, asked for as 2 MiB pages when it is
// that large: a page walk per read costs more than the read itself once the
// table outgrows what the TLB maps in small pages (and twice as much under a
// hypervisor). Smaller sizes come from the heap. bytes must be the same for
// FreeLarge; throws std::bad_alloc.
inline constexpr size_t kHugePage = size_t{2} << 20;
void* AllocateLarge(size_t bytes, size_t align);
void FreeLarge(void* p, size_t bytes, size_t align) noexcept;

// A standard allocator over AllocateLarge, for vectors that are such tables.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T), alignof(T)); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tav::util::sys
