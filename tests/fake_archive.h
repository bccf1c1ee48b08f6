// Test support: a small archive built in memory, block by block, with its
// B-tree indexes made directly (no B-tree pages), and heap blocks built with
// the writer's encode_hn_block. Tests of the block, heap, property-context,
// table-context and folder-walk readers run over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/common/binary_reader.h"
#include "engine/ndb/btree.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"
#include "engine/ltp/heap.h"

namespace qx::testing {

using Bytes8 = std::vector<std::uint8_t>;

inline void put16(Bytes8& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  store_le<std::uint16_t>(b.data() + at, v);
}
inline void put32(Bytes8& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  store_le<std::uint32_t>(b.data() + at, v);
}
inline void put64(Bytes8& b, std::size_t at, std::uint64_t v) {
  if (b.size() < at + 8) b.resize(at + 8);
  store_le<std::uint64_t>(b.data() + at, v);
}
inline Bytes8 utf16(std::string_view ascii) {
  Bytes8 out;
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// One heap block (block 0) under construction.
class HeapBuilder {
 public:
  explicit HeapBuilder(std::uint8_t client_signature) : client_(client_signature), data_(12, 0) {}

  // Adds an allocation; returns its HID.
  std::uint32_t add(const Bytes8& bytes) {
    starts_.push_back(static_cast<std::uint16_t>(data_.size()));
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return static_cast<std::uint32_t>(starts_.size()) << 5;
  }
  void set_root(std::uint32_t hid) { root_ = hid; }
  Bytes8 finish() const { return encode_hn_block(data_, starts_, 12, 0, client_, root_); }

 private:
  std::uint8_t client_;
  Bytes8 data_;
  std::vector<std::uint16_t> starts_;
  std::uint32_t root_ = 0;
};

// A BTH header allocation: bType 0xB5, key and entry sizes, levels, root.
inline Bytes8 bth_header(std::uint8_t key_size, std::uint8_t entry_size, std::uint8_t levels, std::uint32_t root) {
  Bytes8 b = {0xB5, key_size, entry_size, levels};
  put32(b, 4, root);
  return b;
}

struct PcRecord {
  std::uint16_t id;
  std::uint16_t type;
  std::uint32_t value;
};

// A property-context heap: records as given (sorted by the caller when the
// order matters) in one leaf.
inline Bytes8 pc_heap(HeapBuilder& heap, const std::vector<PcRecord>& records) {
  Bytes8 leaf;
  for (const PcRecord& r : records) {
    const std::size_t at = leaf.size();
    put16(leaf, at, r.id);
    put16(leaf, at + 2, r.type);
    put32(leaf, at + 4, r.value);
  }
  const std::uint32_t leaf_hid = heap.add(leaf);
  heap.set_root(heap.add(bth_header(2, 6, 0, leaf_hid)));
  return heap.finish();
}

struct TcColumn {
  PropTag tag;
  std::uint16_t offset;
  std::uint8_t size;
  std::uint8_t bit;
};

// TCINFO in the published layout.
inline Bytes8 tc_info(const std::vector<TcColumn>& columns, std::uint16_t row_size, std::uint32_t row_index_hid,
                      std::uint32_t rows_hnid) {
  Bytes8 b = {0x7C, static_cast<std::uint8_t>(columns.size())};
  put16(b, 2, 0);
  put16(b, 4, 0);
  put16(b, 6, 0);
  put16(b, 8, row_size);
  put32(b, 10, row_index_hid);
  put32(b, 14, rows_hnid);
  put32(b, 18, 0);
  for (const TcColumn& c : columns) {
    const std::size_t at = b.size();
    put32(b, at, c.tag);
    put16(b, at + 4, c.offset);
    b.push_back(c.size);
    b.push_back(c.bit);
  }
  return b;
}

// Row index leaf of (row id, row number) pairs, Unicode layout.
inline Bytes8 row_index_leaf(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  Bytes8 b;
  for (auto [id, number] : pairs) {
    const std::size_t at = b.size();
    put32(b, at, id);
    put32(b, at + 4, number);
  }
  return b;
}

// An archive image with hand-made BBT and NBT.
class FakeArchive {
 public:
  std::uint8_t crypt_method = 0;
  bool unicode = true;
  bool four_k_pages = false;

  FakeArchive() : image_(512, 0) {}

  // Appends a block; data blocks are stored encoded by crypt_method. The
  // inflated size defaults to the stored size.
  Bid add_block(Bid bid, Bytes8 bytes, std::optional<std::uint16_t> inflated_size = std::nullopt) {
    if (!bid_is_internal(bid) && !four_k_pages) ndb_encode_block(bytes, crypt_method, static_cast<std::uint32_t>(bid));
    while (image_.size() % 64 != 0) image_.push_back(0);
    BbtEntry entry{bid, image_.size(), static_cast<std::uint16_t>(bytes.size()),
                   inflated_size.value_or(static_cast<std::uint16_t>(bytes.size()))};
    image_.insert(image_.end(), bytes.begin(), bytes.end());
    bbt_.push_back(entry);
    return bid;
  }
  // A BBT entry that points anywhere (out of the file, say).
  void add_raw_entry(BbtEntry entry) { bbt_.push_back(entry); }

  void add_node(Nid nid, Bid data_bid, Bid subnode_bid = 0, Nid parent = 0) {
    nbt_.push_back({data_bid, subnode_bid, nid, parent});
  }

  // An SLBLOCK (wide) listing the entries.
  Bid add_subnode_block(Bid bid, const std::vector<SubnodeEntry>& entries) {
    Bytes8 b = {0x02, 0x00};
    put16(b, 2, static_cast<std::uint16_t>(entries.size()));
    put32(b, 4, 0);
    for (const SubnodeEntry& e : entries) {
      const std::size_t at = b.size();
      put64(b, at, e.nid);
      put64(b, at + 8, e.data_bid);
      put64(b, at + 16, e.subnode_bid);
    }
    return add_block(bid, b);
  }

  // An XBLOCK (cLevel 1) or XXBLOCK (cLevel 2), wide ids.
  Bid add_xblock(Bid bid, std::uint8_t level, const std::vector<Bid>& children, std::uint32_t total = 0,
                 std::optional<std::uint16_t> count = std::nullopt) {
    Bytes8 b = {0x01, level};
    put16(b, 2, count.value_or(static_cast<std::uint16_t>(children.size())));
    put32(b, 4, total);
    for (Bid child : children) put64(b, b.size(), child);
    return add_block(bid, b);
  }

  struct Opened {
    PstInput input;
    PstSource source;
    BtreeIndexes index;
    PstReader reader;
  };

  std::unique_ptr<Opened> open() const {
    auto input = PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(image_));
    auto source = open_pst_source(input);
    auto opened = std::unique_ptr<Opened>(new Opened{input, std::move(*source), build_btree_indexes(bbt_, nbt_), {}});
    PstReader& r = opened->reader;
    r.file_length = image_.size();
    r.source = &opened->source;
    r.index = &opened->index;
    r.crypt_method = crypt_method;
    r.unicode = unicode;
    r.four_k_pages = four_k_pages;
    return opened;
  }

  const std::vector<std::uint8_t>& image() const { return image_; }

 private:
  std::vector<std::uint8_t> image_;
  std::vector<BbtEntry> bbt_;
  std::vector<NbtEntry> nbt_;
};

}  // namespace qx::testing
