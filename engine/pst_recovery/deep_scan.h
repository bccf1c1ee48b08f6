// The deep scan's search for deleted items: message nodes the rebuilt
// index keeps only as stale entries or older copies, message property
// contexts in blocks nothing refers to (each given back its subnode tree
// where one matches), and Internet headers in the bytes no checked block
// or page covers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tbb/task_arena.h>

#include "engine/ndb/btree.h"
#include "engine/ndb/pst_reader.h"
#include "engine/pst_recovery/disk_index.h"
#include "engine/pst_recovery/extractor.h"
#include "engine/pst_recovery/index_rebuild.h"
#include "engine/pst_recovery/ndb_carver.h"
#include "engine/pst_recovery/reader_pool.h"
#include "engine/pst_recovery/recovery_progress.h"
#include "engine/pst_recovery/text_and_filters.h"

namespace qx {

// A deleted item found without a live node: a carved property context or a
// header fragment. A context is kept by its block id only and read again
// when it is written: 32 bytes, as a damaged archive can hold one for
// every message.
struct LooseItem {
  Bid context = 0;
  std::unique_ptr<HeaderFragment> fragment;
  // A carved context given back its subnode tree: read whole under this
  // node id, the context alone when that fails.
  std::optional<Nid> node;
  bool context_tree = false;  // the context is a data tree's (its top block id)
  // The allocation map still counts its block as in use: its node was
  // lost to damage, so it is no older copy of a live item, whatever it
  // repeats.
  bool allocated = false;
};

// What the search reads through and reports to, all the engine's.
struct DeepScanInput {
  const PstReader& reader;  // this thread's; without a source nothing is searched
  RebuiltIndexes& indexes;  // the deleted nodes and the relinked contexts join its index
  const NdbLayout& layout;
  std::uint64_t file_length = 0;
  std::uint8_t crypt_method = 1;
  std::optional<std::int32_t> code_page;  // the store's
  std::size_t sorter_bytes = 0;  // memory of a sorter before it spills
  RecoveryProgress& progress;
  RecoveryIndexFolder& index_folder;
  tbb::task_arena& arena;  // the worker pool
  ReaderPool& pool;  // its readers
  std::vector<std::string>& warnings;
  // Fills the buffer from the offset; false when it cannot.
  std::function<bool(std::uint64_t, std::span<std::uint8_t>)> read_exact_at;
  std::function<bool()> stop_requested;
  // Lets go of what this thread's reader keeps in its cache.
  std::function<void()> drop_reader_cache;
};

struct DeepScanFinds {
  std::vector<Nid> deleted_nodes;  // deleted message nodes now in the index, as found
  std::vector<LooseItem> loose;  // in the order they are written
  std::vector<Nid> relinked_nodes;  // carved contexts read under ids of their own, ascending
  bool stopped = false;  // a cancel ended the search before the slack space
};

DeepScanFinds run_deep_scan(DeepScanInput in);

// A carved context as an item: read whole over the subnode tree it was
// given, else the context alone, read again from its block or data tree.
std::optional<RecoveredItem> loose_item(PstReader& reader, const LooseItem& loose,
                                        std::optional<std::int32_t> code_page, const ItemContext& context);

// The keys of the live messages written, so that the carved copies of
// them are not written twice.
class LiveItemKeys {
 public:
  // Reads every message node for its key but the deleted and the relinked
  // ones (ascending).
  void collect(ReaderPool& pool, const NbtIndex& nodes, const std::unordered_set<Nid>& deleted_nodes,
               const std::vector<Nid>& relinked_nodes, const ItemContext& context);
  // Whether a deleted item repeats one already written (an older copy of a
  // live message kept in free space).
  bool repeated(const RecoveredItem& item) const;

 private:
  static std::uint64_t key_hash(std::string_view key);
  static std::string item_key(const RecoveredItem& item);

  std::vector<std::uint64_t> keys_;  // ascending
};

}  // namespace qx
