#include "engine/ndb/ndb_crypt.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qx {
namespace {

std::vector<std::uint8_t> all_bytes() {
  std::vector<std::uint8_t> v(256 * 3);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

TEST(NdbCrypt, TablesAreThePublishedPermutations) {
  // mpbbI undoes mpbbR, mpbbS undoes itself; the first bytes of each table
  // as published.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(kMpbbI[kMpbbR[b]], b);
    EXPECT_EQ(kMpbbS[kMpbbS[b]], b);
  }
  EXPECT_EQ(kMpbbR[0], 0x41);
  EXPECT_EQ(kMpbbS[0], 0x14);
  EXPECT_EQ(kMpbbI[0], 0x47);
  const auto& encode = ndb_encode_tables();
  EXPECT_EQ(encode.inverse_i, kMpbbR);
  EXPECT_EQ(encode.inverse_s, kMpbbS);
  EXPECT_EQ(encode.inverse_r, kMpbbI);
}

TEST(NdbCrypt, PermuteRoundTrips) {
  auto data = all_bytes();
  const auto original = data;
  ndb_permute_encode(data);
  EXPECT_NE(data, original);
  EXPECT_EQ(data[0], kMpbbR[original[0]]);
  ndb_permute_decode(data);
  EXPECT_EQ(data, original);
}

// The vector paths take 64 bytes a step and mask or loop over the rest:
// every length around those steps, copied and in place, matches the table
// byte by byte.
TEST(NdbCrypt, SubstituteMatchesTheTableAtEveryLength) {
  const auto source = all_bytes();
  for (const NdbTable* table : {&kMpbbR, &kMpbbI, &kMpbbS}) {
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 191u, 200u, 256u, 511u, 767u, 768u}) {
      std::vector<std::uint8_t> expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = (*table)[source[i]];
      std::vector<std::uint8_t> copied(n + 1, 0xEE);
      ndb_substitute(*table, std::span<const std::uint8_t>(source.data(), n), copied.data());
      EXPECT_EQ(std::vector<std::uint8_t>(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(n)), expected) << n;
      EXPECT_EQ(copied[n], 0xEE) << "wrote past the end at " << n;
      std::vector<std::uint8_t> in_place(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
      ndb_substitute(*table, in_place, in_place.data());
      EXPECT_EQ(in_place, expected) << n;
    }
  }
}

TEST(NdbCrypt, CyclicIsItsOwnInverseAndDependsOnKey) {
  for (std::uint32_t key : {0u, 1u, 0x12345678u, 0xFFFFFFFFu, 0x00010001u}) {
    auto data = all_bytes();
    const auto original = data;
    ndb_crypt_cyclic(data, key);
    EXPECT_NE(data, original) << key;
    ndb_crypt_cyclic(data, key);
    EXPECT_EQ(data, original) << key;
  }
  // Keys whose halves XOR to the same 16 bits encode alike.
  auto a = all_bytes(), b = all_bytes();
  ndb_crypt_cyclic(a, 0x00010000u);
  ndb_crypt_cyclic(b, 0x00000001u);
  EXPECT_EQ(a, b);
}

TEST(NdbCrypt, BlockCodecByMethod) {
  for (std::uint8_t method : {0, 1, 2, 7}) {
    auto data = all_bytes();
    const auto original = data;
    ndb_encode_block(data, method, 0x4444);
    EXPECT_EQ(data == original, method == 0 || method == 7);
    ndb_decode_block(data, method, 0x4444);
    EXPECT_EQ(data, original);
  }
}

}  // namespace
}  // namespace qx
