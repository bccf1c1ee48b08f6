// The reader state every node, block, heap and item reader takes: the
// B-tree indexes, the block encoding and layout facts, and an open byte
// source. It belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/ndb/btree.h"
#include "engine/ndb/nid_set.h"
#include "engine/ndb/source.h"

namespace qx {

class NameIdMap;

// Attachment data above this size is read lazily when the reader allows it.
inline constexpr std::uint64_t kDeferredAttachmentBytes = 1u << 20;

// Fixed node ids and node types.
inline constexpr Nid kNidMessageStore = 0x21;
inline constexpr Nid kNidNameToIdMap = 0x61;
inline constexpr Nid kNidRootFolder = 0x122;
inline constexpr Nid kNidRecipientTable = 0x692;
inline constexpr Nid kNidTopOfHierarchy = 0x8022;
inline constexpr std::uint8_t kNidTypeNormalFolder = 0x02;
inline constexpr std::uint8_t kNidTypeNormalMessage = 0x04;
inline constexpr std::uint8_t kNidTypeAttachment = 0x05;
inline constexpr std::uint8_t kNidTypeHierarchyTable = 0x0D;
inline constexpr std::uint8_t kNidTypeContentsTable = 0x0E;
inline constexpr std::uint8_t kNidTypeAssociatedContentsTable = 0x0F;
inline constexpr std::uint8_t kNidTypeAttachmentTable = 0x11;

// One entry of a subnode tree (SLENTRY).
struct SubnodeEntry {
  Nid nid = 0;
  Bid data_bid = 0;
  Bid subnode_bid = 0;
  friend bool operator==(const SubnodeEntry&, const SubnodeEntry&) = default;
};

struct PstReader;

// Reads that come after the message reader is gone: an attachment too large
// to hold is read again, a block at a time, each time a writer asks for its
// bytes. Implemented by owners of a file and indexes that outlive the
// messages read from them.
class DeferredReads {
 public:
  virtual ~DeferredReads() = default;
  // Runs `body` with a reader of its own over the same file and indexes, on
  // the calling thread.
  virtual Result<void> with_reader(const std::function<Result<void>(PstReader&)>& body) const = 0;
};

// Attachment hint of node_total_size.
enum class AttachmentHint : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

struct PstReader {
  Guid store_key;
  NidSet visited_folders;
  NidSet seen_messages;
  NidSet built_folders;
  std::uint64_t file_length = 0;
  PstByteSource* source = nullptr;      // lent by the caller
  const BtreeIndexes* index = nullptr;  // lent by the store that owns it
  std::uint8_t crypt_method = 0;
  bool unicode = true;
  bool four_k_pages = false;
  // Named-property translation (name-to-id map of the file); none when null.
  const NameIdMap* names = nullptr;
  // The store's code page for 8-bit strings of nodes that name none.
  std::optional<std::int32_t> default_code_page;
  // When set, attachment data larger than kDeferredAttachmentBytes is not
  // read with its message but handed out lazily through it; else every
  // attachment is read whole.
  std::shared_ptr<const DeferredReads> deferred_reads;

  bool wide() const { return unicode || four_k_pages; }

  // The data blocks of a node's data tree, in order (an XBLOCK or XXBLOCK
  // expanded). An id the BBT cannot resolve gives an empty list.
  Result<std::vector<std::vector<std::uint8_t>>> read_node_data(Bid bid);
  // The first of those blocks, the others not read (an empty list when
  // there is none); a fault further on is not seen.
  Result<std::vector<std::vector<std::uint8_t>>> read_node_data_head(Bid bid);
  // The blocks of read_node_data handed to `visit` one at a time, with the
  // BBT entry each was read by, the same faults failing at the same block;
  // the walk stops early when `visit` returns false.
  using NodeBlockVisitor = std::function<Result<bool>(const BbtEntry&, std::vector<std::uint8_t>&&)>;
  Result<void> for_each_node_block(Bid bid, const NodeBlockVisitor& visit);
  // All of a data tree as one byte string; empty for an unresolvable id.
  Result<std::vector<std::uint8_t>> read_node_bytes(Bid bid);
  // The blocks read_node_bytes would join, in order, found without reading
  // them (only XBLOCKs and XXBLOCKs are read); empty for an unresolvable id.
  Result<std::vector<BbtEntry>> data_tree_leaves(Bid bid);
  // Every SLENTRY of a subnode tree, in order.
  Result<std::vector<SubnodeEntry>> read_subnode_entries(Bid bid);

  // Estimated data size below a block (0 when unknown). Never fails.
  std::uint64_t data_tree_size(Bid bid, int depth);
  // Estimated stored size of a message, at least 4,096. Never fails.
  std::uint64_t node_total_size(Nid nid, std::uint64_t declared_size, AttachmentHint hint, bool count_attachments);

  // The property bag of a node, values of the given subnodes resolved.
  // Named properties are translated through `names`.
  Result<PropertyBag> read_node_props(Nid nid, const std::vector<SubnodeEntry>* subnodes = nullptr);
};

// One block by its BBT entry: bounded by the file, decoded (permute or
// cyclic, never for internal blocks) or, in 4 KB-page files, inflated.
Result<std::vector<std::uint8_t>> read_block(PstReader& reader, const BbtEntry& entry);

// The outcome of inflate_4k_block: the stored bytes stand, or these bytes.
struct Inflated {
  bool keep_stored = true;
  std::vector<std::uint8_t> bytes;
};
Result<Inflated> inflate_4k_block(std::span<const std::uint8_t> stored, std::uint16_t inflated_size, Bid bid);

// The BbtEntry of every data block below an XBLOCK or XXBLOCK (depth 0 for
// the root), appended to `out`.
Result<void> collect_xblock_leaves(PstReader& reader, std::span<const std::uint8_t> block, int depth,
                                   std::vector<BbtEntry>& out);

// The SLENTRYs of one SLBLOCK.
std::vector<SubnodeEntry> parse_subnode_block(std::span<const std::uint8_t> block, bool wide);

}  // namespace qx
