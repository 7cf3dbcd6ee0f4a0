#include "zelt/store/lease.h"

#include <array>
#include <string_view>

namespace zelt::store {
namespace {

// Each script reads and writes the lease in one step. Acquiring again as
// the same holder returns the same epoch: a call sent twice after a broken
// connection takes nothing twice.
constexpr std::string_view kAcquire = R"lua(
local v = redis.call('GET', KEYS[1])
if v == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return tonumber(redis.call('GET', KEYS[2]) or '0')
end
if v then return -1 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return redis.call('INCR', KEYS[2])
)lua";

constexpr std::string_view kRenew = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)lua";

constexpr std::string_view kRelease = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
return 1
)lua";

}  // namespace

Lease::Lease(Client& client, std::string key, std::string holder, std::chrono::milliseconds ttl)
    : client_(client),
      key_(std::move(key)),
      epochKey_(key_ + ":epoch"),
      holder_(std::move(holder)),
      ttl_(std::to_string(ttl.count())) {}

tav::Result<std::optional<int64_t>> Lease::TryAcquire() {
  const std::array<std::string_view, 2> keys{key_, epochKey_};
  const std::array<std::string_view, 2> args{holder_, ttl_};
  auto r = client_.Eval(kAcquire, keys, args);
  if (!r) return std::unexpected(r.error());
  if (r->type != Reply::Type::kInteger) return tav::Fail("lease " + key_ + ": unexpected reply");
  if (r->integer < 0) return std::optional<int64_t>();
  return std::optional<int64_t>(r->integer);
}

tav::Result<bool> Lease::Renew() {
  const std::array<std::string_view, 1> keys{key_};
  const std::array<std::string_view, 2> args{holder_, ttl_};
  auto r = client_.Eval(kRenew, keys, args);
  if (!r) return std::unexpected(r.error());
  return r->type == Reply::Type::kInteger && r->integer == 1;
}

tav::Status Lease::Release() {
  const std::array<std::string_view, 1> keys{key_};
  const std::array<std::string_view, 1> args{holder_};
  auto r = client_.Eval(kRelease, keys, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace zelt::store
