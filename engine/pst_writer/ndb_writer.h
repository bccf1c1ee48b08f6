// The node database of a new Unicode PST file: data blocks with their
// trailers, data trees, subnode trees, the node and block indexes, the two
// B-trees and the header.
//
// Data block on disk (Unicode), 64-byte aligned, at most 8192 bytes:
//
//   | data (cb bytes, encoded unless internal) | zero padding |
//   | cb u16 | wSig u16 | dwCRC u32 (of the stored data) | bid u64 |
//
// Block ids come from one counter that starts at 128 and rises by 4 for
// every block and page; internal blocks (XBLOCK, XXBLOCK, SLBLOCK, SIBLOCK)
// carry bit 1.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/ndb/amap_writer.h"
#include "engine/pst_writer/spill_runs.h"
#include "engine/common/attachment_data.h"
#include "engine/ltp/pc_builder.h"

namespace qx {

inline constexpr std::uint64_t kFirstBlockId = 128;
inline constexpr std::size_t kBlockPayloadMax = 8176;
inline constexpr std::size_t kXblockMaxIds = 1021;        // (8176 - 8) / 8
inline constexpr std::size_t kSlblockMaxEntries = 340;    // (8176 - 8) / 24
inline constexpr std::size_t kSiblockMaxEntries = 510;    // (8176 - 8) / 16
inline constexpr std::size_t kBbtLeafEntries = 20;
inline constexpr std::size_t kNbtLeafEntries = 15;
inline constexpr std::size_t kBtreeIndexEntries = 20;

struct BbtRecord {
  std::uint64_t bid;
  std::uint64_t offset;
  std::uint16_t size;
  std::uint16_t refs;
  std::uint32_t pad;
};
struct NbtRecord {
  std::uint64_t nid;
  std::uint64_t data_bid;
  std::uint64_t subnode_bid;
  std::uint32_t parent;
  std::uint32_t pad;
};
static_assert(sizeof(BbtRecord) == 24 && sizeof(NbtRecord) == 32);

struct SubnodeRef {
  std::uint32_t nid = 0;
  std::uint64_t data_bid = 0;
  std::uint64_t subnode_bid = 0;
};

// Header values that the store decides.
struct HeaderFields {
  std::uint32_t unique = 1;  // dwUnique
};

class BlockWriter;

// Collects the data blocks of one data tree as they are written, then lists
// them under XBLOCKs (and an XXBLOCK above them when needed).
class DataTreeWriter {
 public:
  explicit DataTreeWriter(BlockWriter& ndb) : ndb_(ndb) {}
  Result<void> add_block(std::span<const std::uint8_t> data);
  // Adds a block already written (its id and data size).
  void add_written(std::uint64_t bid, std::uint64_t size) {
    bids_.push_back(bid);
    sizes_.push_back(static_cast<std::uint32_t>(size));
    total_ += size;
  }
  // The id of the single block, of the XBLOCK or of the XXBLOCK; 0 when
  // nothing was added.
  Result<std::uint64_t> finish();
  std::uint64_t total() const { return total_; }

 private:
  BlockWriter& ndb_;
  std::vector<std::uint64_t> bids_;
  std::vector<std::uint32_t> sizes_;
  std::uint64_t total_ = 0;
};

// Where the blocks of nodes go: the file itself (NdbWriter), or a
// BlockRecorder that encodes them away from the file, to be placed in it
// later. The trees above data blocks are built here the same way for both.
class BlockWriter {
 public:
  virtual ~BlockWriter() = default;

  // Writes one block (at most 8176 bytes) and answers its id.
  Result<std::uint64_t> write_block(std::span<const std::uint8_t> data, bool internal);
  // Writes bytes as a data tree cut every `chunk` bytes (at most 8176).
  // Refuses more than 4 GiB.
  Result<std::uint64_t> write_data(std::span<const std::uint8_t> data, std::size_t chunk = kBlockPayloadMax);
  // The same for data read a slice at a time: never more than one block is
  // held.
  Result<std::uint64_t> write_streamed_data(const StreamedValue& data, std::size_t chunk = kBlockPayloadMax);
  // Writes a subnode tree (SLBLOCK, or SIBLOCK over SLBLOCKs) over the
  // entries, sorted here by Nid; 0 for none.
  Result<std::uint64_t> write_subnode_tree(std::vector<SubnodeRef> entries);

  // Bytes the blocks written so far take in the file, trailers and
  // alignment included.
  std::uint64_t block_bytes() const { return block_bytes_; }

 protected:
  virtual Result<std::uint64_t> put_block(std::span<const std::uint8_t> data, bool internal,
                                          std::uint64_t stored) = 0;
  // Highest node index used per node type, nodes and subnodes alike; the
  // header's rgnid starts each type above it.
  std::array<std::uint32_t, 32> max_index_{};
  void note_nid(std::uint32_t nid) {
    auto& slot = max_index_[nid & 0x1F];
    slot = std::max(slot, nid >> 5);
  }

 private:
  std::uint64_t block_bytes_ = 0;
  friend class NdbWriter;
};

// The blocks of one node (a message with its subnodes), encoded and
// checksummed in memory on any thread, with ids of their own; NdbWriter::
// place gives them their file ids and offsets in the order they were
// written. Blocks that list other blocks (XBLOCK, SLBLOCK and the like) get
// their ids rewritten and their CRC then.
class BlockRecorder final : public BlockWriter {
 public:
  // Ids handed out here carry this bit; translate() gives the file's id
  // once placed.
  static constexpr std::uint64_t kRecordedBit = std::uint64_t{1} << 62;

  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  std::size_t block_count() const { return blocks_.size(); }
  // The file's id of a recorded id (ids without kRecordedBit as they are).
  std::uint64_t translate(std::uint64_t bid) const;

 private:
  Result<std::uint64_t> put_block(std::span<const std::uint8_t> data, bool internal, std::uint64_t stored) override;
  struct Block {
    std::size_t at;        // in bytes_
    std::uint32_t stored;  // aligned size with the trailer
    std::uint16_t size;
    bool internal;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Block> blocks_;
  std::vector<std::uint64_t> placed_;  // file ids, by block
  friend class NdbWriter;
};

class NdbWriter final : public BlockWriter {
 public:
  // Creates the file (truncating) and writes its head.
  static Result<std::unique_ptr<NdbWriter>> create(const std::filesystem::path& path, SpillFolder* spill);

  std::uint64_t take_bid(bool internal) {
    const std::uint64_t bid = next_bid_ | (internal ? 2 : 0);
    next_bid_ += 4;
    return bid;
  }
  std::uint64_t next_bid() const { return next_bid_; }

  // Places the recorded blocks at the end of the file, in the order they
  // were recorded, and indexes them; the recorder then translates its ids.
  Result<void> place(BlockRecorder& recorded);

  Result<void> add_node(std::uint32_t nid, std::uint64_t data_bid, std::uint64_t subnode_bid, std::uint32_t parent);

  std::uint64_t node_entries() const { return nbt_.size() + nbt_written_; }
  std::uint64_t block_entries() const { return bbt_.size() + bbt_written_; }
  std::uint64_t high_offset() const { return out_.position(); }

  // Builds both B-trees, completes the allocation maps and writes the
  // header; the file is closed afterwards.
  Result<void> finish(const HeaderFields& fields);

 private:
  NdbWriter(NdbFileWriter out, SpillFolder* spill);
  struct LevelEntry {
    std::uint64_t key;
    std::uint64_t bid;
    std::uint64_t offset;
  };
  Result<std::uint64_t> write_page(std::span<std::uint8_t, 512> page, std::uint8_t type, std::uint64_t& offset);
  template <typename Rec>
  Result<LevelEntry> build_btree(SortedSpillRun<Rec>& run, std::uint8_t type, std::size_t leaf_max);

  NdbFileWriter out_;
  AllocationMaps amap_;
  SpillFolder* spill_;
  std::uint64_t next_bid_ = kFirstBlockId;
  SortedSpillRun<BbtRecord> bbt_;
  SortedSpillRun<NbtRecord> nbt_;
  std::uint64_t bbt_written_ = 0;
  std::uint64_t nbt_written_ = 0;
  Result<std::uint64_t> put_block(std::span<const std::uint8_t> data, bool internal, std::uint64_t stored) override;
};

}  // namespace qx
