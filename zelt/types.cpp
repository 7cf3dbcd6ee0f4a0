#include "zelt/types.h"

#include "tav/util/addr.h"
#include "tav/util/sys.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zelt {


std::string_view NetworkIP(std::string_view network) {
  const size_t slash = network.rfind('/');
  return slash == std::string_view::npos ? network : network.substr(0, slash);
}

Node::Node(const Node& other) {
  std::lock_guard lock(other.locker);
  CopyFrom(other);
}

Node& Node::operator=(const Node& other) {
  if (this != &other) {
    std::scoped_lock lock(locker, other.locker);
    CopyFrom(other);
  }
  return *this;
}

void Node::CopyFrom(const Node& other) {
  ID = other.ID;
  Namespace = other.Namespace;
  Network = other.Network;
  Hostname = other.Hostname;
  InternalAddr = other.InternalAddr;
  ExternalAddr = other.ExternalAddr;
  State.store(other.State.load());
  Ping = other.Ping;
  HardwareAddr = other.HardwareAddr;
  Active = other.Active;
  ++Changes;  // a remembered ping no longer matches what it compared
  endpoint_ = other.endpoint_;
  endpointOf_ = other.endpointOf_;
  endpointRead_ = other.endpointRead_;
}

std::string Node::IP() const {
  std::lock_guard lock(locker);
  return std::string(NetworkIP(Network));
}

NodeValue Node::Value() const {
  std::lock_guard lock(locker);
  return NodeValue{
      .ID = ID,
      .IP = std::string(NetworkIP(Network)),
      .Address = ExternalAddr.empty() ? InternalAddr : ExternalAddr,
      .State = State.load(),
      .HardwareAddr = HardwareAddr,
  };
}

std::optional<boost::asio::ip::udp::endpoint> Node::ExternalEndpoint() {
  std::lock_guard lock(locker);
  if (ExternalAddr.empty()) return std::nullopt;
  if (!endpointRead_ || endpointOf_ != ExternalAddr) {
    endpoint_ = tav::util::addr::ParseUdpEndpoint(ExternalAddr);
    endpointOf_ = ExternalAddr;
    endpointRead_ = true;
  }
  return endpoint_;
}

namespace {

// Blocks of one size for one type of object, carved from chunks that double
// up to 2 MiB, the last ones asked for as huge pages; a freed block goes to
// the next taker. Thread-safe: records are made and dropped on any thread.
class BlockPool {
 public:
  BlockPool(size_t size, size_t align) : size_((std::max(size, sizeof(void*)) + align - 1) / align * align) {}

  void* Take() {
    std::lock_guard lock(mu_);
    if (free_ != nullptr) {
      void* p = free_;
      free_ = *static_cast<void**>(p);
      return p;
    }
    if (next_ == nullptr || end_ - next_ < static_cast<ptrdiff_t>(size_)) Grow();
    void* p = next_;
    next_ += size_;
    return p;
  }

  void Give(void* p) noexcept {
    std::lock_guard lock(mu_);
    *static_cast<void**>(p) = free_;
    free_ = p;
  }

 private:
  static constexpr size_t kFirst = 64 * 1024;
  static constexpr size_t kLarge = tav::util::sys::kHugePage;

  void Grow() {
    // A small deployment takes small chunks; a large one 2 MiB at a time.
    const size_t bytes = std::clamp(carved_, kFirst, kLarge);
    // Never given back: blocks are reused, chunks are not.
    void* chunk = tav::util::sys::AllocateLarge(bytes, 64);
    next_ = static_cast<char*>(chunk);
    end_ = next_ + bytes;
    carved_ += bytes;
  }

  const size_t size_;
  std::mutex mu_;
  void* free_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  size_t carved_ = 0;
};

template <typename T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <typename U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}

  // Never destroyed: records may outlive every other static object.
  static BlockPool& Pool() {
    static BlockPool* pool = new BlockPool(sizeof(T), alignof(T));
    return *pool;
  }
  T* allocate(size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    return static_cast<T*>(Pool().Take());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) {
      ::operator delete(p, std::align_val_t{alignof(T)});
    } else {
      Pool().Give(p);
    }
  }
  template <typename U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

std::shared_ptr<Node> NewNode() {
#if defined(TAV_ADDRESS_SANITIZER)
  // The address sanitizer watches each record on its own.
  return std::make_shared<Node>();
#else
  return std::allocate_shared<Node>(PooledAllocator<Node>());
#endif
}

}  // namespace zelt
