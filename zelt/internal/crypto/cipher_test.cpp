/*
 * Checks the cipher against its definition: output byte i must be input byte i XORed with key byte
 * i % 2048, and a second pass must restore the input. Data lengths fall on both sides of the
 * 2048-byte block edge, key lengths on both sides of the accepted minimum. MakeKey supplies a
 * patterned key, so a wrong index shows as a wrong byte.
 */
#include "zelt/internal/crypto/cipher.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelt::internal::crypto {
namespace {

// A key whose bytes all differ from their neighbours, so a shifted index shows.
std::vector<uint8_t> MakeKey(size_t n) {
  std::vector<uint8_t> key(n);
  // The i / 256 term breaks the 256-byte period of i * 7. It makes key[0] 3 and key[2048] 11;
  // without it both would be 3 and BlockBoundaryReusesKeyStart could not tell them apart.
  for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3 + i / 256);
  return key;
}

TEST(XOR, EnciphersBlockwiseAndRestores) {
  struct Case {
    const char* name;
    size_t data_len;
    size_t key_len;
  };
  const Case cases[] = {
      {"empty", 0, 2048},        {"one byte", 1, 2048},     {"one block", 2048, 2048},
      {"block plus one", 2049, 2048}, {"three blocks", 6000, 2048}, {"long key", 2100, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> key = MakeKey(c.key_len);
    std::vector<uint8_t> plain(c.data_len);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 251);
    std::vector<uint8_t> data = plain;

    EXPECT_EQ(XOR(data, key), static_cast<int64_t>(c.data_len));
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_EQ(data[i], plain[i] ^ key[i % 2048]) << "byte " << i;
    }
    EXPECT_EQ(XOR(data, key), static_cast<int64_t>(c.data_len));
    EXPECT_EQ(data, plain);
  }
}

TEST(XOR, BlockBoundaryReusesKeyStart) {
  std::vector<uint8_t> key = MakeKey(4096);
  // Zero data comes out as the key bytes themselves, so the checks below show directly which index
  // was used.
  std::vector<uint8_t> data(2049, 0);
  XOR(data, key);
  EXPECT_EQ(data[2047], key[2047]);
  EXPECT_EQ(data[2048], key[0]);  // not key[2048]: bytes past 2048 are unused
  EXPECT_NE(key[0], key[2048]);
}

TEST(XOR, ShortKeyChangesNothing) {
  for (size_t key_len : {size_t{0}, size_t{16}, size_t{2047}}) {
    SCOPED_TRACE(key_len);
    std::vector<uint8_t> key = MakeKey(key_len);
    std::vector<uint8_t> data = {1, 2, 3, 4};
    EXPECT_EQ(XOR(data, key), 0);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4}));
  }
}

}  // namespace
}  // namespace zelt::internal::crypto
