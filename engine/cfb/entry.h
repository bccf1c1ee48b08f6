// The markers and header constants the compound-file (MS-CFB) reader and
// writer share, one directory entry (version 3) and the order in which
// siblings are linked.
//
//   Offset Size  Field
//   0      64    name, UTF-16LE, at most 31 code units and a 16-bit zero
//   64     2     name length in bytes, terminator included (2 x units + 2)
//   66     1     object type: 1 storage, 2 stream, 5 root storage
//   67     1     colour: 1 black (every node here)
//   68     4     left sibling   (stream ids, 0xFFFFFFFF for none)
//   72     4     right sibling
//   76     4     child
//   80     16    CLSID (zero, but for a storage copied with its own)
//   96     4     state bits (0)
//   100    8     creation time (0)
//   108    8     modified time (0)
//   116    4     starting sector (ENDOFCHAIN for storages and empty streams)
//   120    8     stream size
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/attachment_data.h"

namespace qx {

inline constexpr std::uint32_t kCfbFreeSect = 0xFFFFFFFF;
inline constexpr std::uint32_t kCfbEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kCfbFatSect = 0xFFFFFFFD;
inline constexpr std::uint32_t kCfbDifSect = 0xFFFFFFFC;
inline constexpr std::uint32_t kCfbNoStream = 0xFFFFFFFF;
inline constexpr std::size_t kCfbEntrySize = 128;

// The first eight bytes of every compound file.
inline constexpr std::array<std::uint8_t, 8> kCfbSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Streams below the header's mini-stream cutoff live in 64-byte sectors of
// the mini stream.
inline constexpr std::uint32_t kCfbMiniSectorSize = 64;
// FAT sector numbers the header itself holds; the rest go in DIFAT sectors.
inline constexpr std::uint32_t kCfbHeaderDifatSlots = 109;

enum class CfbObjectType : std::uint8_t { Storage = 1, Stream = 2, Root = 5 };

struct CfbDirEntry {
  std::string name;  // UTF-8, the last component of the path
  AttachmentData data;  // streams only
  CfbObjectType object_type = CfbObjectType::Stream;
  std::uint8_t colour = 1;
  std::uint32_t left_sibling = kCfbNoStream;
  std::uint32_t right_sibling = kCfbNoStream;
  std::uint32_t child = kCfbNoStream;
  std::uint32_t start_sector = kCfbEndOfChain;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> clsid{};  // in its stored byte order
};

// Whether `a` sorts before `b` among siblings: fewer UTF-16 code units
// first, then the full Unicode upper-case forms compared as UTF-8 bytes.
bool cfb_name_order(std::string_view a, std::string_view b);

// The 128 bytes of an entry.
void encode_cfb_entry(const CfbDirEntry& entry, std::span<std::uint8_t, kCfbEntrySize> out);

// A free directory slot: zero but for the three NOSTREAM links.
void encode_free_cfb_entry(std::span<std::uint8_t, kCfbEntrySize> out);

}  // namespace qx
