/*
 * Collects storages and streams as directory entries, then turns them into a compound file in one
 * forward pass. Adding an entry only appends it and records its id under the parent's path;
 * write_cfb later links siblings, gives every stream its start sector and sizes the FAT. All
 * positions are settled before the first byte goes out, because the header comes first and already
 * names the directory, mini FAT, FAT and DIFAT sectors. The contents must then be written in
 * exactly the order in which their sectors were allocated.
 */
#include "engine/cfb/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "engine/common/charset.h"
#include "engine/common/try.h"

namespace qx {

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kMiniCutoff = 4096;
constexpr std::uint32_t kEntriesPerFatSector = kSectorSize / 4;
// The last of the 128 slots in a DIFAT sector links to the next one, which leaves 127 for FAT
// sector numbers.
constexpr std::uint32_t kDifatEntriesPerSector = kEntriesPerFatSector - 1;
// Sector numbers from 0xFFFFFFFA up are reserved markers.
constexpr std::uint64_t kMaxSectors = 0xFFFFFFFAull;

// "a/b/c" gives "a/b" and "c"; a path without a slash gives an empty parent, the root's key. Both
// views point into `path` and must not outlive it.
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Makes the middle of the range the subtree's root and recurses into both halves, so the depth
// grows with the logarithm of the count. `sorted` must follow cfb_name_order, or searches by name
// take the wrong branch. For a, B, AB the middle index is 1: B is returned, with a on its left and
// AB on its right. The bounds are signed because mid - 1 reaches -1 at the left edge, which ends
// the recursion.
std::uint32_t build_sibling_tree(std::vector<CfbDirEntry>& entries, const std::vector<std::uint32_t>& sorted,
                                 std::int64_t low, std::int64_t high) {
  if (high < low) return kCfbNoStream;
  const std::int64_t mid = (low + high) / 2;
  const std::uint32_t id = sorted[static_cast<std::size_t>(mid)];
  const std::uint32_t left = build_sibling_tree(entries, sorted, low, mid - 1);
  const std::uint32_t right = build_sibling_tree(entries, sorted, mid + 1, high);
  entries[id].left_sibling = left;
  entries[id].right_sibling = right;
  entries[id].colour = 1;
  return id;
}

Result<void> write_zeros(BufferedFile& out, std::uint64_t count) {
  static const std::array<char, kSectorSize> kZeros{};
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
    TRY(out.write(std::string_view(kZeros.data(), n)));
    count -= n;
  }
  return {};
}

// Writes a stream's bytes followed by zeros up to a multiple of `unit`.
Result<void> write_padded(BufferedFile& out, const AttachmentData& data, std::uint32_t unit) {
  // The slices must add up to data.size(): start sectors were computed from that size, and a
  // different length would shift everything written after it.
  TRY(data.for_each_slice([&](std::span<const std::uint8_t> slice) { return out.write(as_chars(slice)); }));
  const std::uint64_t tail = data.size() % unit;
  // 9000 bytes in units of 512 leave a tail of 296 and get 216 zeros. An exact multiple must skip
  // this, or it would gain a whole unit of zeros.
  if (tail != 0) TRY(write_zeros(out, unit - tail));
  return {};
}

// Adds no padding itself, so callers fill `values` up to a multiple of 128 entries first.
Result<void> write_u32_sectors(BufferedFile& out, const std::vector<std::uint32_t>& values) {
  std::string bytes(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i)
    put_u32(reinterpret_cast<std::uint8_t*>(bytes.data()) + 4 * i, values[i]);
  return out.write(bytes);
}

// Links `count` consecutive sectors: first 2 and count 3 set table[2] = 3, table[3] = 4 and
// table[4] to end of chain. The table must already reach first + count.
void chain(std::vector<std::uint32_t>& table, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i)
    table[first + i] = i + 1 == count ? kCfbEndOfChain : static_cast<std::uint32_t>(first + i + 1);
}

}  // namespace

// The root has to be entry 0, where write_cfb stores the mini stream's start and size. Registering
// the empty path lets names without a slash find it as their parent.
CompoundFileWriter::CompoundFileWriter() {
  CfbDirEntry root;
  root.name = "Root Entry";
  root.object_type = CfbObjectType::Root;
  entries_.push_back(std::move(root));
  children_[""];
  storages_[""] = 0;
}

std::uint32_t CompoundFileWriter::add_storage(std::string_view path) {
  const auto [parent, name] = split_path(path);
  CfbDirEntry entry;
  entry.name = std::string(name);
  entry.object_type = CfbObjectType::Storage;
  const auto id = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(std::move(entry));
  children_[std::string(parent)].push_back(id);
  children_[std::string(path)];
  storages_[std::string(path)] = id;
  return id;
}

std::uint32_t CompoundFileWriter::add_stream(std::string_view path, AttachmentData data) {
  const auto [parent, name] = split_path(path);
  CfbDirEntry entry;
  entry.name = std::string(name);
  entry.object_type = CfbObjectType::Stream;
  // The size has to be taken before the next line moves `data` away.
  entry.size = data.size();
  entry.data = std::move(data);
  const auto id = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(std::move(entry));
  children_[std::string(parent)].push_back(id);
  return id;
}

Result<void> write_cfb(CompoundFileWriter& writer, BufferedFile& out) {
  auto& entries = writer.entries_;

  for (const auto& entry : entries) {
    if (entry.object_type == CfbObjectType::Stream && entry.size > 0xFFFFFFFFull)
      return fail(EngineError::unsupported("compound file stream \"" + entry.name + "\" is " +
                                           std::to_string(entry.size) +
                                           " bytes; a version 3 file holds at most 4,294,967,295 per stream"));
  }

  // Directory tree: each storage's children as a balanced, all-black tree.
  for (auto& [path, list] : writer.children_) {
    if (list.empty()) continue;
    auto storage = writer.storages_.find(path);
    // A parent path that was never added as a storage has no entry to link from, so its children
    // stay outside the tree.
    if (storage == writer.storages_.end()) continue;
    std::vector<std::uint32_t> sorted = list;
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return cfb_name_order(entries[a].name, entries[b].name);
    });
    entries[storage->second].child =
        build_sibling_tree(entries, sorted, 0, static_cast<std::int64_t>(sorted.size()) - 1);
  }

  // Mini stream, then large streams.
  std::vector<std::uint32_t> mini_fat;
  std::vector<std::uint32_t> mini_streams;
  std::vector<std::uint32_t> large_streams;
  for (std::uint32_t id = 0; id < entries.size(); ++id) {
    auto& entry = entries[id];
    if (entry.object_type != CfbObjectType::Stream) continue;
    if (entry.size == 0) {
      entry.start_sector = kCfbEndOfChain;
    } else if (entry.size < kMiniCutoff) {
      // For a small stream the start sector counts 64-byte units inside the mini stream, not file
      // sectors. Streams of 65 and 6 bytes take units 0 to 1 and unit 2.
      const auto first = mini_fat.size();
      const auto count = ceil_div(entry.size, kCfbMiniSectorSize);
      entry.start_sector = static_cast<std::uint32_t>(first);
      mini_fat.resize(first + count);
      chain(mini_fat, first, count);
      mini_streams.push_back(id);
    } else {
      large_streams.push_back(id);
    }
  }

  // Sector allocation; the FAT is filled once its size is known.
  std::uint64_t next_sector = 0;
  struct Run {
    std::uint64_t first;
    std::uint64_t count;
  };
  std::vector<Run> runs;
  // Hands out consecutive sectors: requests for 18 and then 10 return 0 and 18. The ranges are
  // kept in `runs` because the FAT that will hold their chains has no size yet.
  auto allocate = [&](std::uint64_t count) {
    const std::uint64_t first = next_sector;
    next_sector += count;
    if (count > 0) runs.push_back({first, count});
    return first;
  };
  for (std::uint32_t id : large_streams)
    entries[id].start_sector = static_cast<std::uint32_t>(allocate(ceil_div(entries[id].size, kSectorSize)));
  // This must come before mini_fat is padded below: two used units make 128 bytes, while the
  // padded table of 128 entries would give 8192.
  const std::uint64_t mini_bytes = mini_fat.size() * kCfbMiniSectorSize;
  if (mini_bytes > 0) {
    entries[0].start_sector = static_cast<std::uint32_t>(allocate(ceil_div(mini_bytes, kSectorSize)));
    entries[0].size = mini_bytes;
  } else {
    entries[0].start_sector = kCfbEndOfChain;
    entries[0].size = 0;
  }
  std::uint64_t mini_fat_first = kCfbEndOfChain;
  std::uint64_t mini_fat_sectors = 0;
  if (!mini_fat.empty()) {
    mini_fat_sectors = ceil_div(mini_fat.size(), kEntriesPerFatSector);
    mini_fat.resize(mini_fat_sectors * kEntriesPerFatSector, kCfbFreeSect);
    mini_fat_first = allocate(mini_fat_sectors);
  }
  const std::uint64_t dir_sectors = std::max<std::uint64_t>(1, ceil_div(entries.size(), 4));
  const std::uint64_t dir_first = allocate(dir_sectors);

  const std::uint64_t used = next_sector;
  std::uint64_t fat_sectors = ceil_div(used, kEntriesPerFatSector);
  std::uint64_t difat_sectors = 0;
  // The FAT also has to cover its own sectors and the DIFAT's, so it grows until everything fits.
  // With 128 sectors used, one FAT sector maps 128 but 129 are needed, so a second is added. The
  // DIFAT count is recomputed each round, since 110 FAT sectors need a DIFAT sector and 109 don't.
  // The loop ends because a round adds 128 entries and at most two sectors.
  for (;;) {
    difat_sectors = fat_sectors > kCfbHeaderDifatSlots ? ceil_div(fat_sectors - kCfbHeaderDifatSlots, kDifatEntriesPerSector) : 0;
    if (kEntriesPerFatSector * fat_sectors >= used + fat_sectors + difat_sectors) break;
    ++fat_sectors;
  }
  const std::uint64_t fat_first = used;
  const std::uint64_t difat_first = used + fat_sectors;
  // File sector numbers were narrowed to 32 bits above; refusing here, before any write, keeps
  // cut-off numbers and reserved markers out of the file.
  if (difat_first + difat_sectors >= kMaxSectors)
    return fail(EngineError::unsupported("compound file would need more sectors than a version 3 file can number"));

  std::vector<std::uint32_t> fat(fat_sectors * kEntriesPerFatSector, kCfbFreeSect);
  for (const Run& run : runs) chain(fat, run.first, run.count);
  for (std::uint64_t i = 0; i < fat_sectors; ++i) fat[fat_first + i] = kCfbFatSect;
  for (std::uint64_t i = 0; i < difat_sectors; ++i) fat[difat_first + i] = kCfbDifSect;

  // Header.
  std::array<std::uint8_t, kSectorSize> header{};
  std::memcpy(header.data(), kCfbSignature.data(), kCfbSignature.size());
  put_u16(&header[24], 0x003E);
  put_u16(&header[26], 0x0003);
  put_u16(&header[28], 0xFFFE);
  // These shifts must agree with the constants: 1 << 9 is kSectorSize and 1 << 6 is
  // kCfbMiniSectorSize.
  put_u16(&header[30], 9);
  put_u16(&header[32], 6);
  put_u32(&header[44], static_cast<std::uint32_t>(fat_sectors));
  put_u32(&header[48], static_cast<std::uint32_t>(dir_first));
  put_u32(&header[56], static_cast<std::uint32_t>(kMiniCutoff));
  put_u32(&header[60], static_cast<std::uint32_t>(mini_fat_first));
  put_u32(&header[64], static_cast<std::uint32_t>(mini_fat_sectors));
  put_u32(&header[68], difat_sectors > 0 ? static_cast<std::uint32_t>(difat_first) : kCfbEndOfChain);
  put_u32(&header[72], static_cast<std::uint32_t>(difat_sectors));
  for (std::uint32_t slot = 0; slot < kCfbHeaderDifatSlots; ++slot)
    put_u32(&header[76 + 4 * slot],
            slot < fat_sectors ? static_cast<std::uint32_t>(fat_first + slot) : kCfbFreeSect);
  TRY(out.write(as_chars(header)));

  // From here on the write order must repeat the allocation order, as nothing compares the file
  // position with the start sectors.
  for (std::uint32_t id : large_streams) TRY(write_padded(out, entries[id].data, kSectorSize));
  if (mini_bytes > 0) {
    for (std::uint32_t id : mini_streams) TRY(write_padded(out, entries[id].data, kCfbMiniSectorSize));
    // Each small stream is padded to 64 bytes, but the container must fill whole sectors: 128
    // bytes get 384 more zeros.
    if (mini_bytes % kSectorSize != 0) TRY(write_zeros(out, kSectorSize - mini_bytes % kSectorSize));
  }
  if (!mini_fat.empty()) TRY(write_u32_sectors(out, mini_fat));

  std::string directory(dir_sectors * kSectorSize, '\0');
  auto* dir_bytes = reinterpret_cast<std::uint8_t*>(directory.data());
  // Slot numbers equal entry ids, which is what the child and sibling links refer to.
  for (std::size_t slot = 0; slot < dir_sectors * 4; ++slot) {
    std::span<std::uint8_t, kCfbEntrySize> cell(dir_bytes + slot * kCfbEntrySize, kCfbEntrySize);
    if (slot < entries.size()) {
      encode_cfb_entry(entries[slot], cell);
    } else {
      encode_free_cfb_entry(cell);
    }
  }
  TRY(out.write(directory));
  TRY(write_u32_sectors(out, fat));

  if (difat_sectors > 0) {
    std::vector<std::uint32_t> difat(difat_sectors * kEntriesPerFatSector, kCfbFreeSect);
    std::uint64_t fat_index = kCfbHeaderDifatSlots;
    // The header already lists FAT sectors 0 to 108, so this starts at 109. With 259 FAT sectors,
    // the first DIFAT sector lists 109 to 235 and links to the second, which lists 236 to 258,
    // leaves the other slots free and ends the chain.
    for (std::uint64_t s = 0; s < difat_sectors; ++s) {
      for (std::uint32_t i = 0; i < kDifatEntriesPerSector && fat_index < fat_sectors; ++i, ++fat_index)
        difat[s * kEntriesPerFatSector + i] = static_cast<std::uint32_t>(fat_first + fat_index);
      difat[s * kEntriesPerFatSector + kDifatEntriesPerSector] =
          s + 1 == difat_sectors ? kCfbEndOfChain : static_cast<std::uint32_t>(difat_first + s + 1);
    }
    TRY(write_u32_sectors(out, difat));
  }
  return {};
}

}  // namespace qx
