// The file header of a PST or OST (HEADER, ANSI and Unicode forms).
//
//   offset  ANSI         Unicode
//   0       dwMagic "!BDN" (0x4E444221)
//   8       wMagicClient ("SM" PST, "SO" OST)
//   10      wVer: below 20 ANSI, 20 and up Unicode, 36 and up 4 KB pages
//   184/216 BREFNBT bid  (32 / 64 bits)
//   188/224 BREFNBT ib
//   192/232 BREFBBT bid
//   196/240 BREFBBT ib
//   461/513 bCryptMethod (513 only when all 568 header bytes were read)
//
// No CRC is checked, and the file's own length, never the header's
// end-of-file field, bounds every later read.
#pragma once

#include <cstdint>

#include "engine/common/error.h"
#include "engine/ndb/source.h"

namespace qx {

inline constexpr std::uint32_t kPstMagic = 0x4E444221;

struct BlockRef {
  std::uint64_t bid = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

struct PstHeaderInfo {
  std::uint32_t magic = 0;
  std::uint16_t client_magic = 0;
  std::uint16_t version = 0;  // a stored 0 reads as 23
  BlockRef nbt_root;
  BlockRef bbt_root;
  std::uint8_t crypt_method = 0;  // 0 none, 1 permute, 2 cyclic

  // wVer as stored. The layout of the header, the B-tree pages and the
  // blocks follows it, also when `version` reports a stored 0 as 23.
  std::uint16_t stored_version = 0;

  bool unicode() const { return stored_version >= 20; }
  bool four_k_pages() const { return stored_version >= 36; }
  bool ost_format() const {
    return client_magic == 0x4F53 || client_magic == 0x534F || version == 15 || version == 21 || version == 36;
  }
  // The version a store keeps: 14, 15, 21 and 36 as they are, else 23.
  std::uint16_t kept_version() const {
    return version == 14 || version == 15 || version == 21 || version == 36 ? version : 23;
  }
};

// Reads the header from offset 0 of the source; the source's position moves.
Result<PstHeaderInfo> parse_pst_header(PstSource& source);
// The same over a byte buffer holding the start of a file (fuzzing, tests).
Result<PstHeaderInfo> parse_pst_header_bytes(std::span<const std::uint8_t> bytes);

}  // namespace qx
