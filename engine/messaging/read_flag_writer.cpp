/*
 * Locates the two stored copies of a message's flags, sets or clears bit 0 in each, and writes the
 * changed blocks back at their old offsets. patch_read_flag indexes the node and block B-trees,
 * then find_pc_flags and find_row_flags each hand back a BlockPatch: a decoded block and the
 * offset of the value inside it. Edits happen in these memory copies first, and the file is opened
 * for writing only once both places are known and a change is needed. write_patch then turns one
 * BlockPatch back into stored bytes. Lookups separate "absent" or "refused" results from real
 * errors, which travel up through TRY.
 */
#include "engine/messaging/read_flag_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <vector>

#include "engine/common/binary_reader.h"
#include "engine/common/entry_id.h"
#include "engine/common/try.h"
#include "engine/ndb/btree.h"
#include "engine/ndb/header.h"
#include "engine/messaging/indexed.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"
#include "engine/ltp/heap.h"

namespace qx {

namespace {

constexpr std::uint16_t kFlagsId = 0x0E07;
// The property id and its type in one word: 0x0E07 << 16 | 0x0003. Table columns are matched by
// this full tag, while property context records hold id and type as two 16-bit fields.
constexpr std::uint32_t kFlagsTag = 0x0E070003;

// One data block of the file, decoded, with the place of a 4-byte value in
// it.
struct BlockPatch {
  // Supplies the file offset, stored size and block id that write_patch needs to find, verify and
  // re-encode the block.
  BbtEntry entry;
  std::vector<std::uint8_t> data;  // decoded
  std::size_t at = 0;              // offset of the 32-bit value in `data`
};

// The data blocks of a node's data tree, decoded, with their BBT entries.
struct NodeBlocks {
  // Runs parallel to `data`: index i names the same block in both, and heap block numbers index
  // them too.
  std::vector<BbtEntry> entries;
  std::vector<std::vector<std::uint8_t>> data;
};

// An id missing from the block B-tree gives an empty optional, not an error; a block that cannot
// be read gives an error.
Result<std::optional<NodeBlocks>> read_blocks(PstReader& reader, Bid bid) {
  const std::optional<BbtEntry> top = reader.index->bbt.find(bid);
  if (!top) return std::optional<NodeBlocks>();
  NodeBlocks out;
  // An internal id names a block that lists other blocks, so its leaves are collected; otherwise
  // the block itself is the only data block.
  if (bid_is_internal(top->bid)) {
    const auto xblock = TRY(read_block(reader, *top));
    TRY(collect_xblock_leaves(reader, xblock, 0, out.entries));
  } else {
    out.entries.push_back(*top);
  }
  for (const auto& e : out.entries) out.data.push_back(TRY(read_block(reader, e)));
  return std::optional<NodeBlocks>(std::move(out));
}

// Block index and offset of an allocation's first byte.
std::optional<std::pair<std::size_t, std::size_t>> locate(const HeapOnNode& heap, std::uint32_t hid,
                                                          std::span<const std::uint8_t>& view) {
  auto v = heap.view(hid);
  if (!v) return std::nullopt;
  view = *v;
  // The upper 16 bits of a heap id are the block index, so 0x00020040 lies in block 2. The offset
  // is a pointer difference, which holds only while the view points into that block's own bytes.
  const std::size_t block = hid >> 16;
  return std::make_pair(block, static_cast<std::size_t>(v->data() - heap.blocks[block].data()));
}

// The leaf allocations of a BTH, bounded against loops.
std::vector<std::uint32_t> bth_leaves(const HeapOnNode& heap, std::span<const std::uint8_t> header, std::size_t key_size) {
  std::vector<std::uint32_t> leaves;
  if (header.size() < 8) return leaves;
  // The number of index levels above the leaves; with 0 the root allocation is itself a leaf.
  const std::uint8_t levels = header[3];
  const std::uint32_t root = load_le<std::uint32_t>(header.data() + 4);
  if (root == 0) return leaves;
  std::vector<std::pair<std::uint32_t, int>> queue{{root, levels}};
  std::set<std::uint32_t> seen;
  // The queue grows while it is walked, hence the index loop. The cap bounds the work on a damaged
  // tree.
  for (std::size_t i = 0; i < queue.size() && i < 100000; ++i) {
    // Copied, not referenced: emplace_back below may reallocate the queue.
    const auto [hid, level] = queue[i];
    if (!seen.insert(hid).second) continue;
    if (level == 0) {
      leaves.push_back(hid);
      continue;
    }
    auto v = heap.view(hid);
    if (!v) continue;
    // An index record is a key followed by the 4-byte heap id of the next level down, 6 bytes for
    // a 2-byte key. A partial record at the end is ignored.
    const std::size_t record = key_size + 4;
    for (std::size_t at = 0; at + record <= v->size(); at += record) {
      queue.emplace_back(load_le<std::uint32_t>(v->data() + at + key_size), level - 1);
    }
  }
  return leaves;
}

// Accepts an entry id or a plain number, hexadecimal or decimal: "0x200024" and "2097188" give the
// same node id.
std::optional<Nid> nid_of_key(std::string_view key) {
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (key.empty()) return std::nullopt;
  if (auto parsed = parse_entry_id_nid(key)) return parsed->nid;
  std::uint32_t value = 0;
  std::string_view digits = key;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  // std::from_chars does not accept a leading plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole text must be consumed, so "12abc" is refused, as is a number that does not fit 32
  // bits.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// Where the flags value of a message's property context lies.
Result<std::optional<BlockPatch>> find_pc_flags(PstReader& reader, Bid data_bid) {
  auto blocks = TRY(read_blocks(reader, data_bid));
  if (!blocks) return std::optional<BlockPatch>();
  auto heap = read_hn_block(blocks->data);
  if (!heap) return std::optional<BlockPatch>();
  auto header = heap->view(heap->user_root);
  // The tree must have 2-byte keys and 6-byte values; the 8-byte record steps below depend on it.
  if (!header || header->size() < 8 || (*header)[1] != 2 || (*header)[2] != 6) return std::optional<BlockPatch>();
  for (std::uint32_t leaf : bth_leaves(*heap, *header, 2)) {
    std::span<const std::uint8_t> view;
    auto place = locate(*heap, leaf, view);
    if (!place) continue;
    for (std::size_t at = 0; at + 8 <= view.size(); at += 8) {
      if (load_le<std::uint16_t>(view.data() + at) == kFlagsId && load_le<std::uint16_t>(view.data() + at + 2) == 0x0003) {
        BlockPatch patch;
        patch.entry = blocks->entries[place->first];
        patch.data = std::move(blocks->data[place->first]);
        // The value follows the 2-byte id and 2-byte type. For an allocation at block offset 12
        // and a record at 16, it lies at 12 + 16 + 4 = 32.
        patch.at = place->second + at + 4;
        return std::optional<BlockPatch>(std::move(patch));
      }
    }
  }
  return std::optional<BlockPatch>();
}

// NoRow lets the caller patch the property context alone; NotPatchable stops the whole operation.
enum class RowLookup : std::uint8_t { Found, NoRow, NotPatchable };

// Where the flags cell of the message's contents-table row lies.
Result<RowLookup> find_row_flags(PstReader& reader, const NbtEntry& table, Nid message, BlockPatch& out) {
  auto blocks = TRY(read_blocks(reader, table.data_bid));
  if (!blocks) return RowLookup::NoRow;
  auto heap = read_hn_block(blocks->data);
  if (!heap) return RowLookup::NotPatchable;
  auto info = heap->view(heap->user_root);
  if (!info || info->size() < 22) return RowLookup::NotPatchable;
  const std::size_t columns = (*info)[1];
  // A 22-byte fixed part is followed by 8 bytes per column: tag, 16-bit cell offset, cell width,
  // and number in the row's existence bitmap.
  if (info->size() < 22 + 8 * columns) return RowLookup::NotPatchable;
  const std::uint16_t ceb_offset = load_le<std::uint16_t>(info->data() + 6);
  const std::uint16_t row_size = load_le<std::uint16_t>(info->data() + 8);
  const std::uint32_t row_index = load_le<std::uint32_t>(info->data() + 10);
  const std::uint32_t rows = load_le<std::uint32_t>(info->data() + 14);
  std::optional<std::uint16_t> cell;
  std::uint8_t bit = 0;
  for (std::size_t i = 0; i < columns; ++i) {
    const std::uint8_t* c = info->data() + 22 + 8 * i;
    if (load_le<std::uint32_t>(c) == kFlagsTag && c[6] == 4) {
      cell = load_le<std::uint16_t>(c + 4);
      bit = c[7];
    }
  }
  // Find the row number of the message.
  std::optional<std::uint32_t> row;
  if (auto header = heap->view(row_index); header && header->size() >= 8) {
    for (std::uint32_t leaf : bth_leaves(*heap, *header, 4)) {
      auto v = heap->view(leaf);
      if (!v) continue;
      for (std::size_t at = 0; at + 8 <= v->size(); at += 8) {
        if (load_le<std::uint32_t>(v->data() + at) == message) row = load_le<std::uint32_t>(v->data() + at + 4);
      }
    }
  }
  // Tested before the column checks, so a table that does not list the message is NoRow even if it
  // also lacks the flags column.
  if (!row) return RowLookup::NoRow;
  if (!cell || row_size == 0 || *cell + 4 > row_size || ceb_offset + bit / 8 >= row_size) return RowLookup::NotPatchable;
  // Multiplied in 64 bits, so a huge row number from the file cannot wrap past the bounds checks.
  const std::uint64_t row_start = std::uint64_t{*row} * row_size;

  // The matrix: a heap allocation or a subnode's data tree.
  if ((rows & 0x1F) == 0) {
    std::span<const std::uint8_t> view;
    auto place = locate(*heap, rows, view);
    if (!place || row_start + row_size > view.size()) return RowLookup::NotPatchable;
    // Bitmap bits count from the high end: bit 10 is mask 0x20 of byte 1. A clear bit means the
    // row has no flags value, so the cell bytes mean nothing.
    if (!(view[row_start + ceb_offset + bit / 8] & (0x80 >> (bit % 8)))) return RowLookup::NotPatchable;
    out.entry = blocks->entries[place->first];
    out.data = std::move(blocks->data[place->first]);
    out.at = place->second + row_start + *cell;
    return RowLookup::Found;
  }
  const auto subnodes = TRY(reader.read_subnode_entries(table.subnode_bid));
  const SubnodeEntry* matrix = nullptr;
  for (const auto& s : subnodes)
    if (s.nid == rows) matrix = &s;
  if (!matrix) return RowLookup::NotPatchable;
  auto matrix_blocks = TRY(read_blocks(reader, matrix->data_bid));
  if (!matrix_blocks) return RowLookup::NotPatchable;
  std::uint64_t base = 0;
  for (std::size_t i = 0; i < matrix_blocks->data.size(); ++i) {
    const auto& b = matrix_blocks->data[i];
    if (row_start >= base && row_start + row_size <= base + b.size()) {
      const std::size_t local = static_cast<std::size_t>(row_start - base);
      if (!(b[local + ceb_offset + bit / 8] & (0x80 >> (bit % 8)))) return RowLookup::NotPatchable;
      out.entry = matrix_blocks->entries[i];
      out.data = std::move(matrix_blocks->data[i]);
      out.at = local + *cell;
      return RowLookup::Found;
    }
    base += b.size();
  }
  // The row is split across two blocks.
  return RowLookup::NotPatchable;
}

// Encodes and writes one patched block with its trailer, after checking
// that the file still holds the bytes that were read.
Result<bool> write_patch(int fd, const PstReader& reader, BlockPatch& patch) {
  // Data plus a 16-byte trailer, rounded up to 64: 100 bytes of data occupy 128, with the trailer
  // at 112.
  const std::uint64_t stored = (std::uint64_t{patch.entry.stored_size} + 16 + 63) / 64 * 64;
  std::vector<std::uint8_t> region(stored);
  if (::pread(fd, region.data(), region.size(), static_cast<off_t>(patch.entry.offset)) != static_cast<ssize_t>(region.size()))
    return fail(IoError::from_errno(errno, "read block"));
  const std::uint8_t* trailer = region.data() + stored - 16;
  const auto data_size = patch.entry.stored_size;
  // The trailer holds the data size at 0, the CRC at 4 and the block id at 8. False reports a
  // mismatch; I/O failures are errors.
  if (load_le<std::uint16_t>(trailer) != data_size || load_le<std::uint64_t>(trailer + 8) != patch.entry.bid) return false;
  if (load_le<std::uint32_t>(trailer + 4) != ndb_crc(std::span<const std::uint8_t>(region.data(), data_size))) return false;
  std::vector<std::uint8_t> encoded = patch.data;
  // The block id is an input to the encoding, so the block must be encoded under the id it already
  // has. Internal blocks are stored unencoded.
  if (!bid_is_internal(patch.entry.bid))
    ndb_encode_block(encoded, reader.crypt_method, static_cast<std::uint32_t>(patch.entry.bid));
  std::copy(encoded.begin(), encoded.end(), region.begin());
  // The CRC covers the encoded bytes, so it is computed after encoding; stored - 12 is the
  // trailer's CRC field.
  store_le<std::uint32_t>(region.data() + stored - 12, ndb_crc(std::span<const std::uint8_t>(encoded.data(), data_size)));
  if (::pwrite(fd, region.data(), region.size(), static_cast<off_t>(patch.entry.offset)) != static_cast<ssize_t>(region.size()))
    return fail(IoError::from_errno(errno, "write block"));
  return true;
}

}  // namespace

Result<ReadFlagOutcome> patch_read_flag(const std::filesystem::path& archive, std::string_view entry_id, bool read) {
  const auto nid = nid_of_key(entry_id);
  // An unreadable key is answered before the archive is touched.
  if (!nid) return ReadFlagOutcome::NotFound;
  const PstInput input = TRY(resolve_pst_input(archive, 0));
  PstSource source = TRY(open_pst_source(input));
  const PstHeaderInfo header = TRY(parse_pst_header(source));
  if (!header.unicode() || header.four_k_pages() || header.crypt_method > 2) return ReadFlagOutcome::NotPatchable;
  const BtreeLayout layout{true, false};
  std::vector<BbtEntry> bbt;
  std::vector<NbtEntry> nbt;
  TRY(read_bbt_page(source, source.length(), header.bbt_root.offset, layout, bbt));
  TRY(read_nbt_page(source, source.length(), header.nbt_root.offset, layout, nbt));
  const BtreeIndexes index = build_btree_indexes(std::move(bbt), std::move(nbt));
  TRY(index.nbt.status());
  PstReader reader;
  // The reader keeps pointers to `source` and `index`, so both must outlive it.
  reader.source = &source;
  reader.index = &index;
  reader.file_length = source.length();
  reader.crypt_method = header.crypt_method;
  reader.unicode = true;

  const std::optional<NbtEntry> message = index.nbt.find(*nid);
  // The type test matters because folders are nodes too: 0x8022 may exist in the tree but is not a
  // message.
  if (!message || nid_type(*nid) != kNidTypeNormalMessage) return ReadFlagOutcome::NotFound;
  auto pc = TRY(find_pc_flags(reader, message->data_bid));
  if (!pc) return ReadFlagOutcome::NotPatchable;
  const std::uint32_t flags = load_le<std::uint32_t>(pc->data.data() + pc->at);
  // Only bit 0 moves: 0x10 marked read becomes 0x11, and unread turns it back to 0x10.
  const std::uint32_t wanted = (flags & ~1u) | (read ? 1u : 0u);

  std::optional<BlockPatch> row;
  // The contents table shares the folder's node index and differs in type: folder 0x8022 has table
  // 0x802E. Without a table, only the property context is patched.
  if (const std::optional<NbtEntry> table = index.nbt.find(nid_with_type(message->parent_nid, kNidTypeContentsTable))) {
    BlockPatch found;
    const RowLookup lookup = TRY(find_row_flags(reader, *table, *nid, found));
    // Going on would leave the listing and the message disagreeing about the flag.
    if (lookup == RowLookup::NotPatchable) return ReadFlagOutcome::NotPatchable;
    if (lookup == RowLookup::Found) row = std::move(found);
  }
  const bool row_current = !row || load_le<std::uint32_t>(row->data.data() + row->at) == wanted;
  if (flags == wanted && row_current) return ReadFlagOutcome::AlreadySet;

  store_le<std::uint32_t>(pc->data.data() + pc->at, wanted);
  if (row) {
    const std::uint32_t cell = load_le<std::uint32_t>(row->data.data() + row->at);
    // The row keeps its own other bits instead of taking over those of the property context.
    store_le<std::uint32_t>(row->data.data() + row->at, (cell & ~1u) | (read ? 1u : 0u));
  }
  const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno, "open " + archive.string()));
  struct Closer {
    int fd;
    // Closes the descriptor on every return below, including those made by TRY.
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Check both blocks before changing either.
  for (BlockPatch* p : {&*pc, row ? &*row : nullptr}) {
    // The second pointer is null when there is no row to patch.
    if (!p) continue;
    const std::uint64_t stored = (std::uint64_t{p->entry.stored_size} + 16 + 63) / 64 * 64;
    std::vector<std::uint8_t> region(stored);
    if (::pread(fd, region.data(), region.size(), static_cast<off_t>(p->entry.offset)) != static_cast<ssize_t>(region.size()))
      return ReadFlagOutcome::NotPatchable;
    const std::uint8_t* trailer = region.data() + stored - 16;
    if (load_le<std::uint16_t>(trailer) != p->entry.stored_size || load_le<std::uint64_t>(trailer + 8) != p->entry.bid ||
        load_le<std::uint32_t>(trailer + 4) != ndb_crc(std::span<const std::uint8_t>(region.data(), p->entry.stored_size)))
      return ReadFlagOutcome::NotPatchable;
  }
  // If the row is written but the property context is not, a repeated call still sees the old flag
  // there and patches both again.
  if (row && !TRY(write_patch(fd, reader, *row))) return ReadFlagOutcome::NotPatchable;
  if (!TRY(write_patch(fd, reader, *pc))) return ReadFlagOutcome::NotPatchable;
  // Written is reported only after the sync succeeds.
  if (::fsync(fd) != 0) return fail(IoError::from_errno(errno, "sync " + archive.string()));
  return ReadFlagOutcome::Written;
}

// Errors and refusals both become false; patch_read_flag tells them apart.
bool write_back_read_flag(const std::filesystem::path& archive, std::string_view entry_id, bool read) {
  auto outcome = patch_read_flag(archive, entry_id, read);
  return outcome && (*outcome == ReadFlagOutcome::Written || *outcome == ReadFlagOutcome::AlreadySet);
}

}  // namespace qx
