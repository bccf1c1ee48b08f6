/*
 * Reads a compound file held in memory into a tree of nodes, each with its name, class id and
 * data. The header leads to the FAT, the FAT to the directory, and the directory's root entry to
 * the mini stream that holds the small streams. The tree is then walked from the root, and stream
 * contents are copied out along their sector chains. Marks for used sectors and visited entries
 * are shared by these steps, so loops and overlaps end in an error. The first problem found ends
 * the read, and no partial tree is returned.
 */
#include "engine/cfb/reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/cfb/entry.h"
#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"

namespace qx {

namespace {

constexpr std::size_t kHeaderSize = 512;
// Storages nest at most this deep.
constexpr int kMaxDepth = 32;

EngineError corrupt(std::string detail) { return EngineError::invalid_data("compound file: " + std::move(detail)); }

// Serves one read: the tables and marks fill up as it goes and are not reset.
class CfbReader {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader.
  explicit CfbReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The order is fixed: chains need the FAT, entries need the directory, and small streams need
  // the mini stream and mini FAT loaded before the children are read.
  Result<CfbNode> read() {
    TRY(read_header());
    TRY(read_fat());
    directory_ = TRY(read_chain(fat_, first_directory_, std::nullopt, used_sectors_, "directory"));
    if (directory_.size() < kCfbEntrySize) return fail(corrupt("the directory holds no root entry"));
    // Rounds down, so a partial entry at the end is not reachable.
    entry_count_ = directory_.size() / kCfbEntrySize;
    if (entry_type(0) != static_cast<std::uint8_t>(CfbObjectType::Root))
      return fail(corrupt("entry 0 is not the root storage"));

    // For the root entry, start and size describe the mini stream. When it is empty the mini
    // tables stay empty, and a small stream that is not empty then fails the size check in
    // read_chain.
    const std::uint64_t mini_size = entry_size(0);
    if (mini_size > 0) {
      mini_stream_ = TRY(read_chain(fat_, entry_start(0), mini_size, used_sectors_, "mini stream"));
      const Binary mini_fat_bytes =
          TRY(read_chain(fat_, first_mini_fat_, std::nullopt, used_sectors_, "mini FAT"));
      mini_fat_.resize(mini_fat_bytes.size() / 4);
      for (std::size_t i = 0; i < mini_fat_.size(); ++i) mini_fat_[i] = load_le<std::uint32_t>(&mini_fat_bytes[4 * i]);
      // Counts whole mini sectors only: 100 bytes give one, and the 36 left over cannot be
      // addressed. This keeps the subspan in read_chain within the mini stream.
      used_mini_.assign(mini_stream_.size() / kCfbMiniSectorSize, false);
    }

    visited_.assign(entry_count_, false);
    // A link back to the root is thereby rejected as a repeat.
    visited_[0] = true;
    CfbNode root;
    root.name = "Root Entry";
    root.storage = true;
    std::memcpy(root.clsid.data(), entry(0).data() + 80, 16);
    TRY(read_children(0, root, 0));
    return root;
  }

 private:
  Result<void> read_header() {
    if (bytes_.size() < kHeaderSize) return fail(corrupt("shorter than its header"));
    if (!std::equal(kCfbSignature.begin(), kCfbSignature.end(), bytes_.begin())) return fail(corrupt("no signature"));
    if (load_le<std::uint16_t>(&bytes_[28]) != 0xFFFE) return fail(corrupt("unknown byte order"));
    const std::uint16_t shift = load_le<std::uint16_t>(&bytes_[30]);
    // 9 means sectors of 512 bytes (version 3), 12 sectors of 4096 bytes.
    if (shift != 9 && shift != 12) return fail(corrupt("sector shift " + std::to_string(shift)));
    if (load_le<std::uint16_t>(&bytes_[32]) != 6) return fail(corrupt("mini sector shift is not 6"));
    sector_size_ = std::size_t{1} << shift;
    version3_ = shift == 9;
    fat_sector_count_ = load_le<std::uint32_t>(&bytes_[44]);
    first_directory_ = load_le<std::uint32_t>(&bytes_[48]);
    mini_cutoff_ = load_le<std::uint32_t>(&bytes_[56]);
    first_mini_fat_ = load_le<std::uint32_t>(&bytes_[60]);
    first_difat_ = load_le<std::uint32_t>(&bytes_[68]);
    difat_sector_count_ = load_le<std::uint32_t>(&bytes_[72]);
    // The header fills the whole first sector of a version 4 file.
    sector_count_ = bytes_.size() < sector_size_ ? 0 : (bytes_.size() - sector_size_) / sector_size_;
    // One mark for each whole sector after the header. A file of 2,600 bytes with 512-byte sectors
    // has (2600 - 512) / 512 = 4, and the last 40 bytes are ignored.
    used_sectors_.assign(sector_count_, false);
    return {};
  }

  // Sector 0 follows the header sector, hence the + 1. The caller must have checked n against
  // sector_count_.
  std::span<const std::uint8_t> sector(std::uint32_t n) const {
    return bytes_.subspan((std::size_t{n} + 1) * sector_size_, sector_size_);
  }

  // Collects the FAT's sector numbers, first from the header and then from the DIFAT chain, and
  // joins those sectors into one table.
  Result<void> read_fat() {
    // Bounds the lists and the reservation below by the real file size.
    if (fat_sector_count_ > sector_count_) return fail(corrupt("more FAT sectors than the file holds"));
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < kCfbHeaderDifatSlots && fat_sectors.size() < fat_sector_count_; ++i)
      fat_sectors.push_back(load_le<std::uint32_t>(&bytes_[76 + 4 * i]));
    std::uint32_t next = first_difat_;
    // The last word of a DIFAT sector links to the next one, so 512 bytes hold 127 numbers. For
    // 300 FAT sectors the header gives 109, the first DIFAT sector 127 and the second the other
    // 64.
    const std::size_t per_sector = sector_size_ / 4 - 1;
    for (std::uint32_t k = 0; fat_sectors.size() < fat_sector_count_; ++k) {
      // The used mark stops a chain that loops back on itself.
      if (k >= difat_sector_count_ || next >= sector_count_ || used_sectors_[next])
        return fail(corrupt("the DIFAT chain ends before the FAT's " + std::to_string(fat_sector_count_) + " sectors"));
      used_sectors_[next] = true;
      const auto difat = sector(next);
      for (std::size_t i = 0; i < per_sector && fat_sectors.size() < fat_sector_count_; ++i)
        fat_sectors.push_back(load_le<std::uint32_t>(&difat[4 * i]));
      next = load_le<std::uint32_t>(&difat[4 * per_sector]);
    }
    fat_.reserve(fat_sectors.size() * (sector_size_ / 4));
    // Appended in the listed order, so that the index into fat_ is the sector number it describes.
    for (const std::uint32_t n : fat_sectors) {
      if (n >= sector_count_ || used_sectors_[n]) return fail(corrupt("FAT sector " + hex_number(n) + " is unusable"));
      used_sectors_[n] = true;
      const auto s = sector(n);
      for (std::size_t i = 0; i < sector_size_; i += 4) fat_.push_back(load_le<std::uint32_t>(&s[i]));
    }
    return {};
  }

  // The bytes of the chain from `start` through `table`, over sectors of the
  // file or of the mini stream (when `table` is the mini FAT): `size` bytes
  // of it, or the whole chain. No sector is used twice in the file.
  Result<Binary> read_chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                            std::optional<std::uint64_t> size, std::vector<bool>& used, std::string_view what) {
    // Told apart by address, so callers must pass the member mini_fat_ itself and not a copy.
    const bool mini = &table == &mini_fat_;
    const std::size_t unit = mini ? kCfbMiniSectorSize : sector_size_;
    const std::size_t available = mini ? mini_stream_.size() : bytes_.size();
    // Checked before the reserve, so a false size cannot ask for more memory than the source
    // holds.
    if (size && *size > available) return fail(corrupt(std::string(what) + " of " + std::to_string(*size) + " bytes exceeds the file"));
    Binary out;
    if (size) out.reserve(static_cast<std::size_t>(*size));
    std::uint32_t n = start;
    // With a size given, the walk stops once it is reached and does not follow the rest of the
    // chain. Without one, only the end marker stops it.
    while (n != kCfbEndOfChain && (!size || out.size() < *size)) {
      // The free marker and the other special values are far larger than the table, so the range
      // check catches them. The used mark catches loops and sectors shared between chains.
      if (n >= table.size() || n >= used.size() || used[n])
        return fail(corrupt(std::string(what) + ": sector " + hex_number(n) + " is outside the file, free or used twice"));
      used[n] = true;
      const auto data = mini ? std::span<const std::uint8_t>(mini_stream_).subspan(std::size_t{n} * unit, unit)
                             : sector(n);
      // The last sector may be used in part: 700 bytes from 512-byte sectors take 512 and then
      // 188.
      const std::size_t take = size ? std::min<std::uint64_t>(unit, *size - out.size()) : unit;
      out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      n = table[n];
    }
    if (size && out.size() < *size)
      return fail(corrupt(std::string(what) + ": the chain ends after " + std::to_string(out.size()) + " of " +
                          std::to_string(*size) + " bytes"));
    return out;
  }

  // The id must be below entry_count_.
  std::span<const std::uint8_t> entry(std::uint32_t id) const {
    return std::span<const std::uint8_t>(directory_).subspan(std::size_t{id} * kCfbEntrySize, kCfbEntrySize);
  }
  std::uint8_t entry_type(std::uint32_t id) const { return entry(id)[66]; }
  std::uint32_t entry_start(std::uint32_t id) const { return load_le<std::uint32_t>(entry(id).data() + 116); }
  std::uint64_t entry_size(std::uint32_t id) const {
    const std::uint64_t size = load_le<std::uint64_t>(entry(id).data() + 120);
    return version3_ ? size & 0xFFFFFFFFu : size;  // version 3 readers ignore the high half
  }

  Result<std::string> entry_name(std::uint32_t id) const {
    const auto e = entry(id);
    const std::uint16_t length = load_le<std::uint16_t>(e.data() + 64);
    // The field is 64 bytes, or 32 code units of two bytes, so longer or odd lengths are invalid.
    if (length > 64 || length % 2 != 0) return fail(corrupt("entry " + std::to_string(id) + " has a name length of " + std::to_string(length)));
    std::string name = decode_utf16le_text(e.first(length));
    // A name becomes one component of a path, and storages hold distinct
    // names.
    if (name.empty() || name.find('/') != std::string::npos)
      return fail(corrupt("entry " + std::to_string(id) + " has no usable name"));
    return name;
  }

  // The entries of the sibling tree below `storage`, in order (left
  // subtree, node, right subtree), walked without recursion.
  Result<void> read_children(std::uint32_t storage, CfbNode& out, int depth) {
    // read_children and read_entry call each other once per nested storage, so this limit also
    // bounds the call stack.
    if (depth > kMaxDepth) return fail(corrupt("storages nest deeper than " + std::to_string(kMaxDepth)));
    std::vector<std::uint32_t> stack;
    std::uint32_t at = load_le<std::uint32_t>(entry(storage).data() + 76);
    // A node 5 with 2 on its left and 8 on its right is read as 2, 5, 8. The stack holds nodes
    // whose left side is still being walked.
    while (at != kCfbNoStream || !stack.empty()) {
      while (at != kCfbNoStream) {
        // The marks span all storages, so an entry has one parent at most and the walk must end.
        if (at >= entry_count_ || visited_[at])
          return fail(corrupt("the directory tree names entry " + hex_number(at) + " twice or past its end"));
        visited_[at] = true;
        stack.push_back(at);
        at = load_le<std::uint32_t>(entry(at).data() + 68);
      }
      const std::uint32_t id = stack.back();
      stack.pop_back();
      TRY(read_entry(id, out, depth));
      at = load_le<std::uint32_t>(entry(id).data() + 72);
    }
    return {};
  }

  // Adds one storage or stream to the parent, reading a storage's children first. A root or free
  // entry in this place is an error.
  Result<void> read_entry(std::uint32_t id, CfbNode& parent, int depth) {
    const std::uint8_t type = entry_type(id);
    if (type != static_cast<std::uint8_t>(CfbObjectType::Storage) && type != static_cast<std::uint8_t>(CfbObjectType::Stream))
      return fail(corrupt("entry " + std::to_string(id) + " of type " + std::to_string(type) + " below a storage"));
    CfbNode node;
    node.name = TRY(entry_name(id));
    // Names are equal when neither sorts before the other, which ignores case: "Data" and "DATA"
    // collide.
    for (const CfbNode& sibling : parent.children)
      if (!cfb_name_order(sibling.name, node.name) && !cfb_name_order(node.name, sibling.name))
        return fail(corrupt("two entries named \"" + node.name + "\" in one storage"));
    std::memcpy(node.clsid.data(), entry(id).data() + 80, 16);
    if (type == static_cast<std::uint8_t>(CfbObjectType::Storage)) {
      node.storage = true;
      TRY(read_children(id, node, depth + 1));
    } else if (const std::uint64_t size = entry_size(id); size > 0) {
      // The cutoff comes from the header. With 4096, a stream of 4,095 bytes lies in the mini
      // stream and one of 4,096 in ordinary sectors. Empty streams skip both, and their start
      // sector is not looked at.
      if (size < mini_cutoff_) node.data = TRY(read_chain(mini_fat_, entry_start(id), size, used_mini_, node.name));
      else node.data = TRY(read_chain(fat_, entry_start(id), size, used_sectors_, node.name));
    }
    parent.children.push_back(std::move(node));
    return {};
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t sector_size_ = 512;
  bool version3_ = true;
  std::size_t sector_count_ = 0;
  std::uint32_t fat_sector_count_ = 0;
  std::uint32_t first_directory_ = kCfbEndOfChain;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint32_t first_mini_fat_ = kCfbEndOfChain;
  std::uint32_t first_difat_ = kCfbEndOfChain;
  std::uint32_t difat_sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  // Shared by the DIFAT, the FAT, the directory, the mini stream and the large streams, so no two
  // of them can claim the same sector.
  std::vector<bool> used_sectors_;
  std::vector<bool> used_mini_;
  Binary mini_stream_;
  Binary directory_;
  std::size_t entry_count_ = 0;
  std::vector<bool> visited_;
};

}  // namespace

// The returned tree does not refer to the temporary reader, which is gone once this returns.
Result<CfbNode> read_compound_file(std::span<const std::uint8_t> bytes) { return CfbReader(bytes).read(); }

}  // namespace qx
