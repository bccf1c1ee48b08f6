// libFuzzer entry point over the archive reader's parsers.
//
// An input that starts with the PST signature "!BDN" is a whole archive:
// it is opened as an indexed store and every node is read (properties,
// tables, subnodes, data trees). Any other input is one byte that picks a
// parser, then that parser's bytes:
//   0  a heap block: heap-on-node, BTH leaves, property context
//   1  a table context: the bytes are the table's one data block
//   2  B-tree pages: the bytes follow a 4 KB gap; walked as ANSI, Unicode
//      and 4 KB pages, both trees
//   3  data and subnode trees: the first 96 bytes are eight BBT entries (bid
//      32, offset 32, size 16, inflated 16 bits), the rest is the file
// Every failure must come back as an EngineError; nothing may crash, hang
// or grow without bound.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/common/binary_reader.h"
#include "engine/ndb/header.h"
#include "engine/messaging/indexed.h"
#include "engine/ltp/heap.h"
#include "engine/ltp/property_context.h"
#include "engine/ltp/table_context.h"

namespace {

using namespace qx;
using Buffer = std::vector<std::uint8_t>;

std::shared_ptr<std::vector<std::uint8_t>> copy(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<std::vector<std::uint8_t>>(data, data + size);
}

void walk_store(const IndexedStore& store) {
  auto source = open_pst_source(store.input);
  if (!source) return;
  PstReader reader = store.make_reader(*source);
  std::size_t visited = 0;
  for (const NbtEntry node : store.index.nbt) {
    if (++visited > 2000) break;
    (void)reader.read_node_props(node.nid);
    const auto type = nid_type(node.nid);
    if (type == kNidTypeHierarchyTable || type == kNidTypeContentsTable || type == 0x0F || type == 0x11)
      (void)read_table_context(reader, node.subnode_bid, node.data_bid);
    if (auto subnodes = reader.read_subnode_entries(node.subnode_bid)) {
      (void)reader.read_node_props(node.nid, &*subnodes);
      for (const SubnodeEntry& sub : *subnodes) (void)reader.read_node_bytes(sub.data_bid);
    }
    (void)reader.node_total_size(node.nid, 0, AttachmentHint::Unknown, true);
  }
}

void fuzz_heap(const std::uint8_t* data, std::size_t size) {
  SubnodeMap subnodes;
  subnodes[0x41] = Buffer(data, data + std::min<std::size_t>(size, 64));
  (void)read_property_context(std::span<const std::uint8_t>(data, size), subnodes);
  auto heap = read_hn_block(std::span<const std::uint8_t>(data, size));
  if (!heap) return;
  if (auto root = heap->view(heap->user_root)) {
    (void)collect_bth_leaves(*heap, *root, 6, 8);
    (void)collect_bth_leaves(*heap, *root, 8, 8);
  }
}

struct MiniArchive {
  PstInput input;
  PstSource source;
  BtreeIndexes index;
  PstReader reader;
};

std::unique_ptr<MiniArchive> mini_archive(std::shared_ptr<std::vector<std::uint8_t>> image, std::vector<BbtEntry> bbt,
                                          std::vector<NbtEntry> nbt) {
  auto input = PstInput::in_memory(image);
  auto source = open_pst_source(input);
  auto archive = std::unique_ptr<MiniArchive>(
      new MiniArchive{input, std::move(*source), build_btree_indexes(std::move(bbt), std::move(nbt)), {}});
  archive->reader.file_length = image->size();
  archive->reader.source = &archive->source;
  archive->reader.index = &archive->index;
  return archive;
}

void fuzz_table(const std::uint8_t* data, std::size_t size) {
  auto image = copy(data, size);
  const auto stored = static_cast<std::uint16_t>(std::min<std::size_t>(size, 0xFFFF));
  // The data block is the input; a subnode block, when the input is long
  // enough, is its tail read as an SLBLOCK.
  std::vector<BbtEntry> bbt = {{0x04, 0, stored, stored}};
  if (size > 64) bbt.push_back({0x0A, size - 64, 64, 64});
  auto archive = mini_archive(image, bbt, {});
  for (bool unicode : {true, false}) {
    archive->reader.unicode = unicode;
    (void)read_table_context(archive->reader, size > 64 ? 0x0A : 0, 0x04);
    (void)read_table_row_nids(archive->reader, size > 64 ? 0x0A : 0, 0x04);
  }
}

void fuzz_btree(const std::uint8_t* data, std::size_t size) {
  Buffer image(4096, 0);
  image.insert(image.end(), data, data + size);
  auto input = PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(std::move(image)));
  auto source = open_pst_source(input);
  for (BtreeLayout layout : {BtreeLayout{false, false}, BtreeLayout{true, false}, BtreeLayout{true, true}}) {
    std::vector<BbtEntry> bbt;
    std::vector<NbtEntry> nbt;
    (void)read_bbt_page(*source, source->length(), 4096, layout, bbt);
    (void)read_nbt_page(*source, source->length(), 4096, layout, nbt);
    (void)build_btree_indexes(std::move(bbt), std::move(nbt));
  }
}

void fuzz_trees(const std::uint8_t* data, std::size_t size) {
  if (size < 96) return;
  std::vector<BbtEntry> bbt;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t* e = data + 12 * i;
    bbt.push_back({load_le<std::uint32_t>(e), load_le<std::uint32_t>(e + 4), load_le<std::uint16_t>(e + 8),
                   load_le<std::uint16_t>(e + 10)});
  }
  auto archive = mini_archive(copy(data, size), bbt, {{bbt[0].bid, bbt[1].bid, 0x200024, 0}});
  for (int mode = 0; mode < 4; ++mode) {
    archive->reader.crypt_method = static_cast<std::uint8_t>(mode % 3);
    archive->reader.four_k_pages = mode == 3;
    archive->reader.unicode = mode != 1;
    for (const BbtEntry& entry : bbt) {
      (void)read_block(archive->reader, entry);
      (void)archive->reader.read_node_data(entry.bid);
      (void)archive->reader.read_node_bytes(entry.bid);
      (void)archive->reader.read_subnode_entries(entry.bid);
      (void)archive->reader.data_tree_size(entry.bid, 0);
    }
    (void)archive->reader.node_total_size(0x200024, 0, AttachmentHint::Unknown, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "!BDN", 4) == 0) {
    (void)parse_pst_header_bytes(std::span<const std::uint8_t>(data, size));
    auto store = open_indexed_store(PstInput::in_memory(copy(data, size)), false, std::nullopt);
    if (store) walk_store(*store);
    return 0;
  }
  if (size < 1) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 4) {
    case 0: fuzz_heap(body, length); break;
    case 1: fuzz_table(body, length); break;
    case 2: fuzz_btree(body, length); break;
    case 3: fuzz_trees(body, length); break;
  }
  return 0;
}
