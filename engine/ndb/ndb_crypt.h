// Block encodings of the PST node database.
//
// Data blocks of a PST are stored under one of three encodings named by the
// header's bCryptMethod: none, NDB_CRYPT_PERMUTE (a byte substitution) or
// NDB_CRYPT_CYCLIC (a keyed substitution). Internal blocks (XBLOCK,
// XXBLOCK, SLBLOCK, SIBLOCK) are never encoded. The readers decode, the
// writer encodes, the recovery engine tries both; all share these tables.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/common/crc32.h"

namespace qx {

using NdbTable = std::array<std::uint8_t, 256>;

// The three published substitution tables: mpbbR, mpbbS and mpbbI.
// mpbbI is the inverse of mpbbR; mpbbS is its own inverse.
extern const NdbTable kMpbbR;
extern const NdbTable kMpbbS;
extern const NdbTable kMpbbI;

// Inverse permutations of mpbbI, mpbbS and mpbbR, built once on first use.
// `inverse_i` (which equals mpbbR) encodes a permute block.
struct NdbEncodeTables {
  NdbTable inverse_i;
  NdbTable inverse_s;
  NdbTable inverse_r;
};
const NdbEncodeTables& ndb_encode_tables();

// Block encoding byte of the header (bCryptMethod), reduced to what the
// reader knows: anything else reads as none.
enum class NdbCrypt : std::uint8_t { None = 0, Permute = 1, Cyclic = 2 };

// Every byte b of `in` becomes table[b] in `out` (which may be in.data();
// otherwise the two do not overlap). Vectorized where the processor allows.
void ndb_substitute(const NdbTable& table, std::span<const std::uint8_t> in, std::uint8_t* out);

// NDB_CRYPT_PERMUTE: every byte b becomes mpbbI[b] (decode) or mpbbR[b]
// (encode).
void ndb_permute_decode(std::span<std::uint8_t> data);
void ndb_permute_encode(std::span<std::uint8_t> data);

// NDB_CRYPT_CYCLIC over the whole buffer with the block id's low 32 bits as
// key. The same call encodes and decodes.
void ndb_crypt_cyclic(std::span<std::uint8_t> data, std::uint32_t key);

// Decodes a stored data block in place by the file's method (0, 1 or 2;
// other values leave the bytes). The caller skips internal blocks.
void ndb_decode_block(std::span<std::uint8_t> data, std::uint8_t crypt_method, std::uint32_t key);
// The inverse, for writers.
void ndb_encode_block(std::span<std::uint8_t> data, std::uint8_t crypt_method, std::uint32_t key);

// The checksum of block and page trailers: CRC-32 from seed 0 without
// final inversion (crc32_update(0, data)).
inline std::uint32_t ndb_crc(std::span<const std::uint8_t> data) { return crc32_update(0, data); }

}  // namespace qx
