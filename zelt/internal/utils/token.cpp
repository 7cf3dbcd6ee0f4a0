#include "zelt/internal/utils/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>

#include "tav/util/pool.h"

namespace zelt::internal::utils {
namespace {

constexpr size_t kTokenSize = 32;

// Fetched once: looking the algorithm up per digest costs as much as the
// digest of a short input.
const EVP_MD* Md5() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

std::tm LocalTime(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Appends "YYYYMMDDHH" of t in the local zone.
void AppendHourStamp(std::string& out, Clock::time_point t) {
  std::tm tm = LocalTime(t);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H", &tm);
  out.append(stamp, 10);
}

// The token for the hour of t, into a pooled input buffer.
std::string TimeToken(std::string_view id, std::span<const uint8_t> key, Clock::time_point t) {
  std::string input = tav::util::pool::GetBuffer();
  input.append(id);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  AppendHourStamp(input, t);
  std::string token = md5Sum(input);
  tav::util::pool::PutBuffer(std::move(input));
  return token;
}

bool SameToken(std::string_view want, std::string_view got) {
  // Constant time, so that the time of a refusal says nothing about how
  // much of a guess was right.
  return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

std::string md5Sum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, Md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kTokenSize, '0');
  for (unsigned int i = 0; i < size && 2 * i + 1 < out.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string buildTimeToken(std::string_view id, std::span<const uint8_t> key, Clock::time_point t) {
  return TimeToken(id, key, t);
}

bool validateTimeToken(std::string_view id, std::span<const uint8_t> key, Clock::time_point t,
                       std::string_view token) {
  return SameToken(TimeToken(id, key, t), token);
}

std::string BuildAccessToken(std::string_view id, std::span<const uint8_t> key) {
  return buildTimeToken(id, key, Clock::now());
}

bool ValidateAccessToken(std::string_view id, std::span<const uint8_t> key, std::string_view token) {
  return validateAccessTokenAt(id, key, token, Clock::now());
}

bool validateAccessTokenAt(std::string_view id, std::span<const uint8_t> key, std::string_view token,
                           Clock::time_point now) {
  // Anything but 32 digits cannot match: spare the digests.
  if (token.size() != kTokenSize) return false;
  if (validateTimeToken(id, key, now, token)) return true;
  using std::chrono::minutes;
  const int minute = LocalTime(now).tm_min;
  if (minute > 50) return validateTimeToken(id, key, now + minutes(30), token);
  if (minute < 10) return validateTimeToken(id, key, now - minutes(30), token);
  return false;
}

}  // namespace zelt::internal::utils
