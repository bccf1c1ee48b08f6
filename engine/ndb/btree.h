// The node B-tree (NBT: node id -> data and subnode block ids) and the block
// B-tree (BBT: block id -> place and size in the file), read whole into
// sorted arrays.
//
// Page layout (BTPAGE): entries from offset 0; then, for 512-byte pages,
// cEnt at 488 (Unicode) or 496 (ANSI) and cLevel at 491 / 499; for 4 KB
// pages, cEnt 16-bit at 4056, cEntMax at 4058, cbEnt at 4060, cLevel at
// 4061, ptype and ptypeRepeat at 4072 and 4073.
//
//   entry           ANSI                          Unicode / 4 KB
//   BTENTRY         key, bid, ib: 32-bit each     64-bit each (24 bytes)
//   BBTENTRY        bid, ib 32-bit, cb 16-bit     bid, ib 64-bit, cb 16-bit
//                                                 (4 KB: inflated size at 18)
//   NBTENTRY        nid, bidData, bidSub,         nid 64 (low 32 used), bidData
//                   nidParent: 32-bit each         64, bidSub 64, nidParent 32
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/ndb/source.h"

namespace qx {

using Nid = std::uint32_t;
using Bid = std::uint64_t;

inline constexpr std::uint8_t kPtypeBbt = 0x80;
inline constexpr std::uint8_t kPtypeNbt = 0x81;

// Bit 1 of a block id marks an internal block (XBLOCK, XXBLOCK, SLBLOCK,
// SIBLOCK): never encoded.
constexpr bool bid_is_internal(Bid bid) { return (bid & 2) != 0; }
constexpr std::uint8_t nid_type(Nid nid) { return static_cast<std::uint8_t>(nid & 0x1F); }
constexpr Nid nid_with_type(Nid nid, std::uint8_t type) { return (nid & ~Nid{0x1F}) | type; }

struct BbtEntry {
  Bid bid = 0;
  std::uint64_t offset = 0;
  std::uint16_t stored_size = 0;
  std::uint16_t inflated_size = 0;  // the second size of 4 KB files, else stored_size
  friend bool operator==(const BbtEntry&, const BbtEntry&) = default;
};

struct NbtEntry {
  Bid data_bid = 0;
  Bid subnode_bid = 0;
  Nid nid = 0;
  Nid parent_nid = 0;
  friend bool operator==(const NbtEntry&, const NbtEntry&) = default;
};

// When and where an index goes to disk. Up to `memory_bytes` the entries
// stay in memory; past it they go, in id order, to a spill file, and only
// the first id of each of its pages stays in memory, with a cache of
// `cache_bytes` of pages in front of the file (at least a page for each of
// its shards). The file is made owner-only in `folder` without a name (or
// unlinked as soon as made), so that it goes with the index, or with the
// process however it ends. The block and the node index have defaults of
// their own.
template <typename Entry>
struct IndexSpill {
  // Asked for the folder when the index spills; unset or an empty path: the
  // system's temporary folder. When no folder can be had the index stays in
  // memory.
  std::function<Result<std::filesystem::path>()> folder;
  std::uint64_t memory_bytes = default_memory_bytes();
  std::uint64_t cache_bytes = default_cache_bytes();

  static std::uint64_t default_memory_bytes();
  static std::uint64_t default_cache_bytes();
  // The process-wide defaults (a benchmark's knob: force the spilled path
  // on a real archive).
  static void set_defaults(std::uint64_t memory_bytes, std::uint64_t cache_bytes);
};

using BbtSpill = IndexSpill<BbtEntry>;
using NbtSpill = IndexSpill<NbtEntry>;
extern template struct IndexSpill<BbtEntry>;
extern template struct IndexSpill<NbtEntry>;

template <typename Entry>
class IndexSpillFile;
using BbtSpillFile = IndexSpillFile<BbtEntry>;
using NbtSpillFile = IndexSpillFile<NbtEntry>;

// Entries of an index in ascending id order, by value. A spilled index is
// read in runs of pages straight from its file.
template <typename Index, typename Entry>
class IndexIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Entry;
  using reference = Entry;
  using pointer = void;
  using difference_type = std::ptrdiff_t;
  // Entries read ahead from a spill file.
  struct Run {
    std::size_t first = 0;
    std::vector<Entry> entries;
  };

  IndexIterator() = default;
  IndexIterator(const Index* index, std::size_t at) : index_(index), at_(at) {}
  Entry operator*() const { return index_->iterated(at_, run_); }
  IndexIterator& operator++() {
    ++at_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator before = *this;
    ++at_;
    return before;
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.at_ == b.at_; }

 private:
  const Index* index_ = nullptr;
  std::size_t at_ = 0;
  mutable std::shared_ptr<Run> run_;
};

// The block index, 12 bytes an entry: the low 32 bits of each block id
// (binary-searched within runs of equal high bits), then the block's
// 64-byte unit in the file and its two sizes. A block whose offset is not
// on a 64-byte boundary or lies past 256 GiB is kept whole beside them.
// Past the spill bound the entries live in a spill file instead (see
// BbtSpill). Lookups may come from many threads at once; appends from one,
// before any lookup.
class BbtIndex {
 public:
  BbtIndex();
  explicit BbtIndex(BbtSpill spill);
  // Entries in any order; of equal ids the last one stays.
  explicit BbtIndex(std::vector<BbtEntry> entries, BbtSpill spill = {});
  ~BbtIndex();
  // A copy of a spilled index has a spill file of its own.
  BbtIndex(const BbtIndex& other);
  BbtIndex& operator=(const BbtIndex& other);
  BbtIndex(BbtIndex&&) noexcept;
  BbtIndex& operator=(BbtIndex&&) noexcept;

  // Appends an entry; ids must come in ascending order, an id equal to the
  // last one replacing it (the one met last stays). False (nothing added)
  // when the id is below the last one.
  bool append_ascending(const BbtEntry& entry);
  // Room for `count` entries. Pages of the room are only taken as entries
  // fill them, so an overestimate costs address space, not memory.
  void reserve(std::size_t count);
  // Frees what appending reserved beyond the entries.
  void shrink_to_fit();

  // Exact id; when absent and bit 0 is set, the id with bit 0 cleared.
  std::optional<BbtEntry> find(Bid bid) const;
  // The position (in id order) of the entry of exactly this id.
  std::optional<std::size_t> position(Bid bid) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  BbtEntry operator[](std::size_t i) const;
  BbtEntry back() const { return (*this)[size() - 1]; }
  std::vector<BbtEntry> to_vector() const;
  std::uint64_t memory_bytes() const;

  const BbtSpill& spill_settings() const { return spill_; }
  bool spilled() const { return file_ != nullptr; }
  // Fails once writing or reading the spill file has failed (a lookup that
  // met the failure answered "absent").
  Result<void> status() const;

  using Iterator = IndexIterator<BbtIndex, BbtEntry>;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  static constexpr std::uint32_t kWhole = 0xFFFFFFFFu;  // unit of an entry kept whole
  struct HighRun {
    std::uint32_t high;   // bid >> 32
    std::size_t start;    // first position of the run
  };

  friend Iterator;
  BbtEntry iterated(std::size_t at, std::shared_ptr<Iterator::Run>& run) const;
  std::optional<std::size_t> memory_position(Bid bid) const;
  BbtEntry memory_at(std::size_t i) const;
  void spill();

  std::vector<std::uint32_t> low_;     // bid & 0xFFFFFFFF, ascending within a run
  std::vector<std::uint64_t> place_;   // unit (offset / 64) | stored size << 32 | inflated size << 48
  std::vector<HighRun> runs_;          // ascending by high bits
  std::vector<BbtEntry> whole_;        // ascending by bid
  BbtSpill spill_;
  bool spill_refused_ = false;         // no spill file could be made: stay in memory
  std::unique_ptr<BbtSpillFile> file_;
};

// The node index: entries ascending by node id, each id once, 24 bytes a
// node in memory, past the spill bound in a spill file instead (see
// IndexSpill). Entries are handed out by value. Lookups may come from many
// threads at once.
class NbtIndex {
 public:
  NbtIndex();
  // Entries ascending by node id, each id once.
  explicit NbtIndex(std::vector<NbtEntry> sorted, NbtSpill spill = {});
  ~NbtIndex();
  // A copy of a spilled index has a spill file of its own.
  NbtIndex(const NbtIndex& other);
  NbtIndex& operator=(const NbtIndex& other);
  NbtIndex(NbtIndex&&) noexcept;
  NbtIndex& operator=(NbtIndex&&) noexcept;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  NbtEntry at(std::size_t i) const;
  std::optional<NbtEntry> find(Nid nid) const;
  bool contains(Nid nid) const { return find(nid).has_value(); }
  std::vector<NbtEntry> to_vector() const;
  // The entries, the index left empty (to add to them and build anew).
  std::vector<NbtEntry> take();
  // The list's room beyond its entries is never touched, so it is not
  // counted.
  std::uint64_t memory_bytes() const;

  const NbtSpill& spill_settings() const { return spill_; }
  bool spilled() const { return file_ != nullptr; }
  // Fails once writing or reading the spill file has failed (a lookup that
  // met the failure answered "absent").
  Result<void> status() const;

  using Iterator = IndexIterator<NbtIndex, NbtEntry>;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  friend Iterator;
  NbtEntry iterated(std::size_t at, std::shared_ptr<Iterator::Run>& run) const;

  std::vector<NbtEntry> entries_;
  NbtSpill spill_;
  std::unique_ptr<NbtSpillFile> file_;
};

struct ParentRange {
  Nid parent = 0;
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

struct BtreeIndexes {
  BbtIndex bbt;
  NbtIndex nbt;
  std::vector<ParentRange> parent_ranges;  // ascending by parent
  std::vector<std::uint32_t> children;     // positions in nbt, grouped by parent

  // Positions in nbt of the nodes that name `parent` as parent, in
  // ascending nid order.
  std::span<const std::uint32_t> children_of(Nid parent) const;
};

// One B-tree page read and checked.
struct BtreePage {
  std::vector<std::uint8_t> bytes;
  std::size_t entry_count = 0;
  std::size_t entry_area_end = 0;
  std::size_t entry_size = 0;
  std::uint8_t level = 0;
};

struct BtreeLayout {
  bool unicode = true;
  bool four_k_pages = false;
  std::size_t page_size() const { return four_k_pages ? 4096 : 512; }
  bool wide() const { return unicode || four_k_pages; }
};

Result<BtreePage> validate_btree_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                                      BtreeLayout layout, std::uint8_t ptype, std::size_t leaf_entry_size,
                                      std::size_t intermediate_entry_size);

// One leaf entry of a BBT or NBT page as the file stores it; `wide` for the
// Unicode and 4 KB-page layouts (64-bit ids and offsets). Only 4 KB pages
// keep a block's inflated size beside its stored one.
BbtEntry decode_bbt_entry(const std::uint8_t* e, bool wide, bool four_k_pages);
NbtEntry decode_nbt_entry(const std::uint8_t* e, bool wide);

// Walk the whole tree below a root page, depth first, entries in stored
// order, appending the leaf entries. A page that names itself, a page met a
// second time (a cycle or a shared page) and a child whose level is not
// below its parent's end the walk with InvalidData.
Result<void> read_bbt_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                           BtreeLayout layout, std::vector<BbtEntry>& out);
Result<void> read_nbt_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                           BtreeLayout layout, std::vector<NbtEntry>& out);

Result<void> read_bbt_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                           BtreeLayout layout, BbtIndex& out);

// Sorts both lists (stable; of equal ids the one met last in the walk
// stays) and builds the parent-to-children index.
BtreeIndexes build_btree_indexes(std::vector<BbtEntry> bbt, std::vector<NbtEntry> nbt);
BtreeIndexes build_btree_indexes(BbtIndex bbt, std::vector<NbtEntry> nbt);

}  // namespace qx
