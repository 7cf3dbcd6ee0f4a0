// The right to act as the one active server, held in the store: a key whose
// value names its holder, with a time to live that the holder renews. Every
// acquisition moves an epoch on, so that what an active server writes can
// be fenced by the epoch it acquired.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tav/error.h"
#include "zelt/store/redis.h"

namespace zelt::store {

class Lease {
 public:
  // The lease under key (its epoch under key + ":epoch") for holder, a
  // value unique to this instance.
  Lease(Client& client, std::string key, std::string holder, std::chrono::milliseconds ttl);

  // Takes the lease when nobody holds it, or extends it when this holder
  // does: the epoch of this holding; nothing while another holds it.
  tav::Result<std::optional<int64_t>> TryAcquire();
  // Extends the lease; false when it is no longer this holder's (it expired
  // and may have been taken).
  tav::Result<bool> Renew();
  // Gives the lease up if this holder has it, so a standby need not wait
  // for it to expire.
  tav::Status Release();

  const std::string& Holder() const { return holder_; }

 private:
  Client& client_;
  const std::string key_, epochKey_, holder_, ttl_;
};

}  // namespace zelt::store
