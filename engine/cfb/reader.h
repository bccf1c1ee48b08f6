// A compound-file reader (MS-CFB, versions 3 and 4) over bytes in memory:
// the tree of storages and streams below the root, as the writer beside it
// takes them. It reads the OLE objects that messages carry as attachments
// (a storage saved as a compound file), to write them back as storages.
//
//   Header (512 bytes)   offset
//   signature            0    D0 CF 11 E0 A1 B1 1A E1
//   byte order           28   0xFFFE
//   sector shift         30   9 (version 3) or 12 (version 4)
//   mini sector shift    32   6
//   FAT sectors          44   count
//   first directory      48   sector
//   mini stream cutoff   56   4096
//   first mini FAT       60   sector, count at 64
//   first DIFAT          68   sector, count at 72
//   DIFAT                76   the first 109 FAT sector numbers
//
// Sector n starts at (n + 1) x sector size. Every chain is walked once: a
// chain that loops, leaves the file or runs short, a sector that two
// streams share, a directory tree that loops or nests too deep, and a name
// that a path cannot hold are all errors, never a hang or an overread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"

namespace qx {

struct CfbNode {
  std::string name;  // UTF-8
  bool storage = false;
  std::array<std::uint8_t, 16> clsid{};  // as stored
  Binary data;                           // streams only
  std::vector<CfbNode> children;         // storages only, in sibling order
};

// The root storage ("Root Entry") with everything below it; InvalidData
// naming the fault for a file that is not a whole, sound compound file.
Result<CfbNode> read_compound_file(std::span<const std::uint8_t> bytes);

}  // namespace qx
