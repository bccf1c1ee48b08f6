/*
 * Turns node data into 64-byte aligned blocks, links them into data and subnode trees, and ends
 * the file with its two B-trees and header. The tree builders reach storage through the virtual
 * put_block, so the same code fills either the file or a recorder in memory. Recorded blocks carry
 * provisional ids until place swaps them for file ids, children before the lists that name them.
 * Meanwhile block and node records gather in two sorted runs, and the id counter and highest node
 * indexes grow. finish uses up that state, so it comes after the last block and node.
 */
#include "engine/pst_writer/ndb_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"
#include "engine/ndb/ndb_crypt.h"

namespace qx {

namespace {

constexpr std::uint8_t kCryptPermute = 1;
constexpr std::uint64_t kMaxTreeBytes = 0xFFFFFFFFull;

bool bbt_less(const BbtRecord& a, const BbtRecord& b) { return a.bid < b.bid; }
bool nbt_less(const NbtRecord& a, const NbtRecord& b) { return a.nid < b.nid; }

std::uint64_t record_key(const BbtRecord& r) { return r.bid; }
std::uint64_t record_key(const NbtRecord& r) { return r.nid; }

std::uint32_t crc_partial_size() { return 471; }
std::uint32_t crc_full_size() { return 516; }

}  // namespace

NdbWriter::NdbWriter(NdbFileWriter out, SpillFolder* spill)
    : out_(std::move(out)), spill_(spill), bbt_("bbt", bbt_less, 131072, spill), nbt_("nbt", nbt_less, 131072, spill) {}

Result<std::unique_ptr<NdbWriter>> NdbWriter::create(const std::filesystem::path& path, SpillFolder* spill) {
  auto file = TRY(NdbFileWriter::create(path));
  std::unique_ptr<NdbWriter> writer(new NdbWriter(std::move(file), spill));
  TRY(writer->amap_.start(writer->out_));
  return writer;
}

Result<std::uint64_t> BlockWriter::write_block(std::span<const std::uint8_t> data, bool internal) {
  if (data.size() > kBlockPayloadMax) {
    return fail(EngineError::invalid_operation("block of " + std::to_string(data.size()) + " bytes exceeds 8176"));
  }
  // Room for the data and its 16-byte trailer, rounded up to 64: 100 bytes give 179 / 64 * 64 =
  // 128, an empty block gives 64, and the largest payload of 8176 gives exactly 8192.
  const std::uint64_t stored = (data.size() + 16 + 63) / 64 * 64;
  const std::uint64_t bid = TRY(put_block(data, internal, stored));
  block_bytes_ += stored;
  return bid;
}

namespace {

// The stored form of a block's data: internal blocks as they are, the
// others permute-encoded, copied and encoded in one pass.
void store_block_data(std::span<const std::uint8_t> data, bool internal, std::uint8_t* out) {
  if (internal) std::memcpy(out, data.data(), data.size());
  else ndb_substitute(ndb_encode_tables().inverse_i, data, out);
}

}  // namespace

Result<std::uint64_t> NdbWriter::put_block(std::span<const std::uint8_t> data, bool internal, std::uint64_t stored) {
  const std::uint64_t bid = take_bid(internal);
  // The signature in the trailer depends on the offset as well as the id, so space is allocated
  // first. The bytes are then appended at the end of the file, which has to be the offset just
  // allocated; nothing else may be appended between the two calls.
  const std::uint64_t offset = TRY(amap_.allocate(out_, stored, 64));
  // The block is built in place in the file's buffer.
  const std::span<std::uint8_t> space = TRY(out_.append_space(stored));
  std::uint8_t* out = space.data();
  store_block_data(data, internal, out);
  // The trailer takes the last 16 bytes of the stored size, not the place right after the data:
  // for 100 bytes in a 128-byte block it starts at 112.
  std::uint8_t* trailer = out + stored - 16;
  store_le<std::uint16_t>(trailer, static_cast<std::uint16_t>(data.size()));
  store_le<std::uint16_t>(trailer + 2, block_signature(offset, bid));
  store_le<std::uint32_t>(trailer + 4, writer_crc(std::span<const std::uint8_t>(out, data.size())));
  store_le<std::uint64_t>(trailer + 8, bid);
  TRY(bbt_.push(BbtRecord{bid, offset, static_cast<std::uint16_t>(data.size()), 2, 0}));
  return bid;
}

Result<std::uint64_t> BlockRecorder::put_block(std::span<const std::uint8_t> data, bool internal, std::uint64_t stored) {
  const std::size_t at = bytes_.size();
  // resize zeroes the new bytes, which gives the padding and the trailer fields left open until
  // place. It may also move the buffer, so out is taken afterwards and Block keeps an offset, not
  // a pointer.
  bytes_.resize(at + stored);
  std::uint8_t* out = bytes_.data() + at;
  store_block_data(data, internal, out);
  std::uint8_t* trailer = out + stored - 16;
  store_le<std::uint16_t>(trailer, static_cast<std::uint16_t>(data.size()));
  // The CRC of a block listing others is taken once its ids are final.
  if (!internal) store_le<std::uint32_t>(trailer + 4, writer_crc(std::span<const std::uint8_t>(out, data.size())));
  // The block's index above two clear bits, plus the mark: the third block gets kRecordedBit | 8.
  // The internal flag is kept in the Block entry, from which place derives bit 1 of the file id.
  const std::uint64_t id = kRecordedBit | std::uint64_t{blocks_.size()} << 2;
  blocks_.push_back(Block{at, static_cast<std::uint32_t>(stored), static_cast<std::uint16_t>(data.size()), internal});
  return id;
}

// Undoes the shift made in put_block: kRecordedBit | 8 gives index 2. File ids and 0 pass
// unchanged, so a missing subnode tree stays 0. A recorded id whose block is not placed yet also
// gives 0.
std::uint64_t BlockRecorder::translate(std::uint64_t bid) const {
  if ((bid & kRecordedBit) == 0) return bid;
  const std::size_t index = static_cast<std::size_t>((bid & ~kRecordedBit) >> 2);
  return index < placed_.size() ? placed_[index] : 0;
}

Result<void> NdbWriter::place(BlockRecorder& recorded) {
  recorded.placed_.assign(recorded.blocks_.size(), 0);
  for (std::size_t i = 0; i < recorded.blocks_.size(); ++i) {
    const BlockRecorder::Block& block = recorded.blocks_[i];
    std::uint8_t* data = recorded.bytes_.data() + block.at;
    if (block.internal) {
      // XBLOCK and XXBLOCK: ids from byte 8; SLBLOCK: (nid, data, subnode)
      // entries; SIBLOCK: (nid, SLBLOCK) entries. Every listed block was
      // recorded (and so placed) before the list.
      const std::uint16_t count = load_le<std::uint16_t>(data + 2);
      auto fix = [&](std::uint8_t* at) { store_le<std::uint64_t>(at, recorded.translate(load_le<std::uint64_t>(at))); };
      for (std::size_t k = 0; k < count; ++k) {
        if (data[0] == 1) {
          fix(data + 8 + 8 * k);
        } else if (data[1] == 0) {
          // Entry k = 1 of an SLBLOCK starts at byte 32, with its data id at 40 and its subnode id
          // at 48. The nid in front is final already and is left alone.
          fix(data + 8 + 24 * k + 8);
          fix(data + 8 + 24 * k + 16);
        } else {
          fix(data + 8 + 16 * k + 8);
        }
      }
    }
    const std::uint64_t bid = take_bid(block.internal);
    const std::uint64_t offset = TRY(amap_.allocate(out_, block.stored, 64));
    // The trailer is completed in the recorded copy, which then goes to
    // the file as it stands (room made for it would be zeroed first).
    std::uint8_t* trailer = data + block.stored - 16;
    store_le<std::uint16_t>(trailer + 2, block_signature(offset, bid));
    // The listed ids were rewritten above, so the checksum can be taken now. That of a data block
    // was stored at recording, and its bytes have not changed since.
    if (block.internal) store_le<std::uint32_t>(trailer + 4, writer_crc(std::span<const std::uint8_t>(data, block.size)));
    store_le<std::uint64_t>(trailer + 8, bid);
    TRY(out_.append(std::span<const std::uint8_t>(data, block.stored)));
    TRY(bbt_.push(BbtRecord{bid, offset, block.size, 2, 0}));
    recorded.placed_[i] = bid;
  }
  // These blocks did not pass through this writer's write_block, and the recorder noted subnode
  // ids in its own table, so both are merged here. Without the maxima the header could offer node
  // indexes that are already in use.
  block_bytes_ += recorded.block_bytes_;
  for (std::size_t t = 0; t < max_index_.size(); ++t) max_index_[t] = std::max(max_index_[t], recorded.max_index_[t]);
  return {};
}

Result<void> DataTreeWriter::add_block(std::span<const std::uint8_t> data) {
  const std::uint64_t bid = TRY(ndb_.write_block(data, false));
  add_written(bid, data.size());
  return {};
}

// Picks the smallest form that holds the blocks: one block stands for itself, up to 1021 go under
// an XBLOCK, and more get an XXBLOCK on top. Lists are written after the blocks they name, an
// order that BlockRecorder placement depends on.
Result<std::uint64_t> DataTreeWriter::finish() {
  if (bids_.empty()) return std::uint64_t{0};
  if (bids_.size() == 1) return bids_.front();
  if (total_ > kMaxTreeBytes) {
    return fail(EngineError::invalid_operation("node data of " + std::to_string(total_) + " bytes exceeds 4 GiB"));
  }
  auto xblock = [&](std::uint8_t level, std::span<const std::uint64_t> ids, std::uint64_t total) -> Result<std::uint64_t> {
    std::vector<std::uint8_t> body(8 + 8 * ids.size());
    body[0] = 1;
    body[1] = level;
    store_le<std::uint16_t>(body.data() + 2, static_cast<std::uint16_t>(ids.size()));
    store_le<std::uint32_t>(body.data() + 4, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kMaxTreeBytes)));
    for (std::size_t i = 0; i < ids.size(); ++i) store_le<std::uint64_t>(body.data() + 8 + 8 * i, ids[i]);
    return ndb_.write_block(body, true);
  };
  if (bids_.size() <= kXblockMaxIds) return xblock(1, bids_, total_);
  // One XXBLOCK over XBLOCKs of 1021 ids each.
  std::vector<std::uint64_t> upper;
  // 2000 blocks give two XBLOCKs, of 1021 and 979 ids. An XBLOCK states the bytes below it, which
  // is why sizes_ is kept beside the ids; the XXBLOCK states the whole total.
  for (std::size_t first = 0; first < bids_.size(); first += kXblockMaxIds) {
    const std::size_t n = std::min(kXblockMaxIds, bids_.size() - first);
    std::uint64_t part = 0;
    for (std::size_t i = first; i < first + n; ++i) part += sizes_[i];
    upper.push_back(TRY(xblock(1, std::span<const std::uint64_t>(bids_).subspan(first, n), part)));
  }
  // Small chunks can get here: 4 GiB in full blocks takes 515 XBLOCKs, but more than 1021 * 1021 =
  // 1042441 blocks no longer fit under one list.
  if (upper.size() > kXblockMaxIds) return fail(EngineError::invalid_operation("node data too large for an XXBLOCK"));
  return xblock(2, upper, total_);
}

Result<std::uint64_t> BlockWriter::write_data(std::span<const std::uint8_t> data, std::size_t chunk) {
  if (data.size() > kMaxTreeBytes) {
    return fail(EngineError::invalid_operation("value of " + std::to_string(data.size()) + " bytes exceeds 4 GiB"));
  }
  // A chunk of 0 would keep the loop below from advancing, and one above 8176 would be refused by
  // write_block.
  chunk = std::clamp<std::size_t>(chunk, 1, kBlockPayloadMax);
  // Empty data ends here too and gets a real block of size 0, unlike a DataTreeWriter without
  // blocks, whose finish gives id 0.
  if (data.size() <= kBlockPayloadMax && data.size() <= chunk) return write_block(data, false);
  DataTreeWriter tree(*this);
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    TRY(tree.add_block(data.subspan(at, std::min(chunk, data.size() - at))));
  }
  return tree.finish();
}

Result<std::uint64_t> BlockWriter::write_streamed_data(const StreamedValue& data, std::size_t chunk) {
  if (data.size > kMaxTreeBytes) {
    return fail(EngineError::invalid_operation("value of " + std::to_string(data.size) + " bytes exceeds 4 GiB"));
  }
  chunk = std::clamp<std::size_t>(chunk, 1, kBlockPayloadMax);
  DataTreeWriter tree(*this);
  std::vector<std::uint8_t> block;
  block.reserve(chunk);
  std::uint64_t seen = 0;
  TRY(data.read([&](std::span<const std::uint8_t> slice) -> Result<void> {
    seen += slice.size();
    while (!slice.empty()) {
      // Takes what the block still lacks or what the slice still has, whichever is less. With a
      // chunk of 8176 and slices of 5000, the second slice gives 3176 bytes to the first block and
      // leaves 1824 for the next.
      const std::size_t n = std::min(chunk - block.size(), slice.size());
      block.insert(block.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(n));
      slice = slice.subspan(n);
      if (block.size() == chunk) {
        TRY(tree.add_block(block));
        block.clear();
      }
    }
    return {};
  }));
  if (seen != data.size) {
    return fail(EngineError::invalid_data("value gave " + std::to_string(seen) + " of its " + std::to_string(data.size) +
                                          " bytes"));
  }
  // A value of one block is written as that block, not as a tree.
  if (tree.total() == 0) return write_block(block, false);
  // The rest after the last full chunk. A value of exactly one chunk leaves nothing here, and
  // finish gives back that single block; an empty value took the branch above and got an empty
  // block.
  if (!block.empty()) TRY(tree.add_block(block));
  return tree.finish();
}

Result<std::uint64_t> BlockWriter::write_subnode_tree(std::vector<SubnodeRef> entries) {
  if (entries.empty()) return std::uint64_t{0};
  // The first nid of an SLBLOCK becomes its key in the SIBLOCK, which is right only for sorted
  // entries. Entries with equal nids keep the order they came in.
  std::stable_sort(entries.begin(), entries.end(), [](const SubnodeRef& a, const SubnodeRef& b) { return a.nid < b.nid; });
  for (const auto& e : entries) note_nid(e.nid);
  auto slblock = [&](std::span<const SubnodeRef> part) -> Result<std::uint64_t> {
    std::vector<std::uint8_t> body(8 + 24 * part.size());
    body[0] = 2;
    body[1] = 0;
    store_le<std::uint16_t>(body.data() + 2, static_cast<std::uint16_t>(part.size()));
    for (std::size_t i = 0; i < part.size(); ++i) {
      std::uint8_t* p = body.data() + 8 + 24 * i;
      store_le<std::uint64_t>(p, part[i].nid);
      store_le<std::uint64_t>(p + 8, part[i].data_bid);
      store_le<std::uint64_t>(p + 16, part[i].subnode_bid);
    }
    return write_block(body, true);
  };
  // 340 entries take 8 + 8160 = 8168 bytes, and another would pass 8176. So 341 entries give
  // SLBLOCKs of 340 and 1 under a SIBLOCK, and the limit is 510 * 340 = 173400.
  if (entries.size() <= kSlblockMaxEntries) return slblock(entries);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> children;
  for (std::size_t first = 0; first < entries.size(); first += kSlblockMaxEntries) {
    const std::size_t n = std::min(kSlblockMaxEntries, entries.size() - first);
    children.emplace_back(entries[first].nid, TRY(slblock(std::span<const SubnodeRef>(entries).subspan(first, n))));
  }
  if (children.size() > kSiblockMaxEntries) return fail(EngineError::invalid_operation("too many subnodes in one node"));
  std::vector<std::uint8_t> body(8 + 16 * children.size());
  body[0] = 2;
  body[1] = 1;
  store_le<std::uint16_t>(body.data() + 2, static_cast<std::uint16_t>(children.size()));
  for (std::size_t i = 0; i < children.size(); ++i) {
    store_le<std::uint64_t>(body.data() + 8 + 16 * i, children[i].first);
    store_le<std::uint64_t>(body.data() + 16 + 16 * i, children[i].second);
  }
  return write_block(body, true);
}

Result<void> NdbWriter::add_node(std::uint32_t nid, std::uint64_t data_bid, std::uint64_t subnode_bid, std::uint32_t parent) {
  note_nid(nid);
  return nbt_.push(NbtRecord{nid, data_bid, subnode_bid, parent, 0});
}

// Pages draw ids from the block counter but get no block record, so writing index pages adds
// nothing to the index being built. The offset is handed out as well, because the entry pointing
// to the page stores both.
Result<std::uint64_t> NdbWriter::write_page(std::span<std::uint8_t, 512> page, std::uint8_t type, std::uint64_t& offset) {
  const std::uint64_t bid = take_bid(false);
  offset = TRY(amap_.allocate(out_, kPageSize, kPageSize));
  finish_page(page, type, block_signature(offset, bid), bid);
  TRY(out_.append(page));
  return bid;
}

// Builds the tree from the bottom up. Records drained from the sorted run fill the leaves, a
// written page leaves one LevelEntry with its first key, and the entries of a level are grouped
// into pages until one is left. 45 block records give leaves of 20, 20 and 5 and a root of three
// entries at depth 1.
template <typename Rec>
Result<NdbWriter::LevelEntry> NdbWriter::build_btree(SortedSpillRun<Rec>& run, std::uint8_t type, std::size_t leaf_max) {
  std::vector<LevelEntry> level;
  std::array<std::uint8_t, 512> page{};
  std::size_t count = 0;
  std::uint64_t first_key = 0;
  auto flush_leaf = [&]() -> Result<void> {
    page[488] = static_cast<std::uint8_t>(count);
    page[489] = static_cast<std::uint8_t>(leaf_max);
    page[490] = static_cast<std::uint8_t>(sizeof(Rec));
    page[491] = 0;
    std::uint64_t offset = 0;
    const std::uint64_t bid = TRY(write_page(page, type, offset));
    level.push_back(LevelEntry{first_key, bid, offset});
    page.fill(0);
    count = 0;
    return {};
  };
  TRY(run.drain([&](const Rec& rec) -> Result<void> {
    if (count == 0) first_key = record_key(rec);
    // The struct's memory is the page format. Field order and sizes of BbtRecord and NbtRecord are
    // therefore tied to the file, and the copy expects a little-endian machine.
    std::memcpy(page.data() + count * sizeof(Rec), &rec, sizeof(Rec));
    if (++count == leaf_max) TRY(flush_leaf());
    return {};
  }));
  // An empty run still gets one empty leaf: the header needs a root to point to, and level.front()
  // below needs an entry.
  if (count > 0 || level.empty()) TRY(flush_leaf());
  std::uint8_t depth = 0;
  while (level.size() > 1) {
    ++depth;
    std::vector<LevelEntry> upper;
    for (std::size_t first = 0; first < level.size(); first += kBtreeIndexEntries) {
      const std::size_t n = std::min(kBtreeIndexEntries, level.size() - first);
      page.fill(0);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = page.data() + 24 * i;
        store_le<std::uint64_t>(p, level[first + i].key);
        store_le<std::uint64_t>(p + 8, level[first + i].bid);
        store_le<std::uint64_t>(p + 16, level[first + i].offset);
      }
      page[488] = static_cast<std::uint8_t>(n);
      page[489] = static_cast<std::uint8_t>(kBtreeIndexEntries);
      page[490] = 24;
      page[491] = depth;
      std::uint64_t offset = 0;
      const std::uint64_t bid = TRY(write_page(page, type, offset));
      upper.push_back(LevelEntry{level[first].key, bid, offset});
    }
    level = std::move(upper);
  }
  return level.front();
}

// The order matters. Writing index pages still allocates space, so the maps are completed after
// both trees, and the header comes last because it needs the roots, the totals and the final id
// counter.
Result<void> NdbWriter::finish(const HeaderFields& fields) {
  const LevelEntry bbt_root = TRY(build_btree(bbt_, kPageBbt, kBbtLeafEntries));
  const LevelEntry nbt_root = TRY(build_btree(nbt_, kPageNbt, kNbtLeafEntries));
  const AllocationMaps::Totals totals = TRY(amap_.finish(out_));

  std::array<std::uint8_t, 564> h{};
  std::memcpy(h.data(), "!BDN", 4);
  store_le<std::uint16_t>(h.data() + 8, 0x4D53);  // "SM"
  store_le<std::uint16_t>(h.data() + 10, 23);
  store_le<std::uint16_t>(h.data() + 12, 19);
  h[14] = 1;
  h[15] = 1;
  store_le<std::uint64_t>(h.data() + 24, 0x0000000100000004ull);
  // Every page and block id in the file is below the counter.
  store_le<std::uint64_t>(h.data() + 32, next_bid_);
  store_le<std::uint32_t>(h.data() + 40, fields.unique);
  // rgnid: the next free index of every node type, never below the
  // published starting points, so that a client adding nodes later picks
  // ids that collide with none written here.
  for (std::uint32_t type = 0; type < 32; ++type) {
    const std::uint32_t base = type == 3 ? 0x4000 : type == 4 ? 0x10000 : type == 8 ? 0x8000 : 0x400;
    // With a base of 0x10000, a highest index of 0x10005 gives 0x10006. A type without nodes has 0
    // + 1 and falls back to its base.
    store_le<std::uint32_t>(h.data() + 44 + 4 * type, std::max(base, max_index_[type] + 1));
  }
  store_le<std::uint64_t>(h.data() + 184, totals.file_length);
  store_le<std::uint64_t>(h.data() + 192, totals.last_amap);
  store_le<std::uint64_t>(h.data() + 200, totals.free_bytes);
  store_le<std::uint64_t>(h.data() + 208, 0);
  store_le<std::uint64_t>(h.data() + 216, nbt_root.bid);
  store_le<std::uint64_t>(h.data() + 224, nbt_root.offset);
  store_le<std::uint64_t>(h.data() + 232, bbt_root.bid);
  store_le<std::uint64_t>(h.data() + 240, bbt_root.offset);
  h[248] = 2;  // fAMapValid: VALID_AMAP2
  h[512] = 0x80;
  h[513] = kCryptPermute;
  store_le<std::uint64_t>(h.data() + 516, next_bid_);
  // Both checksums start at byte 8 and have to follow the last change to the fields. The first
  // covers bytes 8 to 478, the second 8 to 523, so it stops just before its own place at 524.
  store_le<std::uint32_t>(h.data() + 4, writer_crc(std::span<const std::uint8_t>(h.data() + 8, crc_partial_size())));
  store_le<std::uint32_t>(h.data() + 524, writer_crc(std::span<const std::uint8_t>(h.data() + 8, crc_full_size())));
  TRY(out_.write_at(0, h));
  return out_.close();
}

}  // namespace qx
