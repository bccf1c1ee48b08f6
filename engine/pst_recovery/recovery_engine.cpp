#include "engine/pst_recovery/recovery_engine.h"

#include <fcntl.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "engine/common/allocator.h"
#include "engine/common/text_util.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/store_root.h"
#include "engine/ltp/name_id_map.h"
#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"
#include "engine/pst_recovery/carve_pass.h"
#include "engine/pst_recovery/deep_scan.h"
#include "engine/pst_recovery/disk_index.h"
#include "engine/pst_recovery/extractor.h"
#include "engine/pst_recovery/index_rebuild.h"
#include "engine/pst_recovery/reader_pool.h"
#include "engine/pst_recovery/ltp_parser.h"
#include "engine/pst_recovery/ndb_carver.h"
#include "engine/pst_recovery/recovery_progress.h"
#include "engine/pst_recovery/text_and_filters.h"

namespace qx {

namespace {

constexpr std::string_view kPhaseCarve = "Phase 1: Scanning NDB B-Tree pages & trailer signatures...";
constexpr std::string_view kPhaseIndex = "Phase 2: Rebuilding NDB node & block indexes...";
constexpr std::string_view kPhaseFolders = "Phase 3: Reconstructing folder hierarchy...";
constexpr std::string_view kPhaseItems = "Phase 4: Extracting messages, recipients & attachments...";
constexpr std::string_view kLostAndFound = "Lost & Found";

// Memory of each sorter of the index (the live block entries by offset,
// the block-index candidates, the live and the carved node entries) before
// it spills to disk.
constexpr std::size_t kIndexMemoryBytes = 16u << 20;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

std::string file_name_of(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return utf8_sanitize(name.empty() ? path : name);
}

// One folder of the rebuilt tree.
struct TreeFolder {
  Nid nid = 0;
  std::string name;
  std::string container_class;
  bool keep_empty = false;
  std::vector<std::size_t> children;  // positions in the folder list
  std::vector<Nid> messages;
};

class Engine {
 public:
  Engine(const std::string& source, bool deep, const std::string& output_folder, RecoverySink& sink,
         const RecoveryProgressCallback& progress, const RecoveryCancelCallback& cancel)
      : source_(source),
        deep_(deep),
        sink_(sink),
        progress_(progress, cancel),
        cancel_(cancel),
        index_folder_(output_folder) {}

  std::expected<RecoverySummary, std::string> run() {
    progress_.set_phase(std::string(kPhaseCarve), deep_ ? "Carving raw NBT & BBT page tables and block trailers..."
                                                        : "Carving raw NBT & BBT page tables...");
    progress_.report(3);
    if (progress_.cancelled()) return failure(std::string(kRecoveryCancelled));
    if (auto opened = open_source(); !opened) return std::unexpected(opened.error());
    if (auto found = find_structures(); !found) return std::unexpected(found.error());
    if (auto carved = carve(); !carved) return std::unexpected(carved.error());
    if (auto rebuilt = rebuild(); !rebuilt) return std::unexpected(rebuilt.error());
    open_reader();
    build_tree();
    if (progress_.cancelled()) return failure(std::string(kRecoveryCancelled));
    if (deep_) find_deleted_items();
    // What only the search for deleted items needed is not kept while the
    // messages are read.
    std::vector<NbtEntry>().swap(indexes_.stale_nodes);
    std::vector<NbtEntry>().swap(indexes_.older_copies);
    drop_reader_cache();
    if (auto written = write_tree(); !written) return std::unexpected(written.error());
    // A spilled index that failed to be written or read back answered
    // "absent" for what it lost: the run fails rather than leave items out.
    for (const Result<void>& index : {indexes_.index.bbt.status(), indexes_.index.nbt.status()})
      if (!index) return failure("Failed to read the archive indexes: " + index.error().render());
    index_folder_.remove();
    return summary();
  }

 private:
  // ---- source -------------------------------------------------------------

  std::expected<void, std::string> open_source() {
    auto file = FileHandle::open_read(source_);
    if (!file) return failure("Failed to open source archive '" + source_ + "': " + file.error().render());
    file_ = std::move(*file);
    auto length = file_.length();
    if (!length) return failure("Failed to open source archive '" + source_ + "': " + length.error().render());
    length_ = *length;
    ::posix_fadvise(file_.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return {};
  }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    return file_.read_at(offset, buffer);
  }

  bool read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
      auto n = file_.read_at(offset + done, buffer.subspan(done));
      if (!n || *n == 0) return false;
      done += *n;
    }
    return true;
  }

  // ---- phase 1: header, layout, live trees, carving ------------------------

  std::expected<void, std::string> find_structures() {
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(length_, 4096));
    if (!head.empty() && !read_exact_at(0, head)) head.clear();
    header_ = read_header_facts(head);
    flags_.header_damaged = !header_.magic_ok || !header_.crc_ok;
    if (header_.magic_ok && header_.version_ok) {
      layout_ = header_.layout;
    } else {
      // The layout from the pages of the first part of the file.
      std::vector<std::uint8_t> probe(std::min<std::uint64_t>(length_, 64u << 20));
      if (!read_exact_at(0, probe)) probe.clear();
      auto detected = detect_layout(probe, 0);
      if (!detected) {
        return failure("No PST or OST structures were found in '" + file_name_of(source_) +
                       "': it holds no page or block of the personal-folders format.");
      }
      layout_ = *detected;
      flags_.layout_detected = true;
    }
    if (header_.usable() && header_.layout == layout_) {
      crypt_method_ = header_.crypt_method;
      crypt_known_ = true;
    }
    return walk_live_trees();
  }

  // The live entries go into bounded sorters as the walk finds them: the
  // blocks by offset, which the carving pass takes from it in file order;
  // the nodes by id, for the rebuild.
  std::expected<void, std::string> walk_live_trees() {
    live_blocks_.emplace(index_folder_, "live", kIndexMemoryBytes);
    found_nodes_.emplace(index_folder_, kIndexMemoryBytes);
    const bool header_layout = header_.magic_ok && header_.version_ok && header_.layout == layout_;
    auto reader = [this](std::uint64_t offset, std::span<std::uint8_t> page) { return read_exact_at(offset, page); };
    if (header_layout) {
      // The two trees are walked side by side, each on the pool.
      LiveTree nodes, blocks;
      std::optional<EngineError> blocks_failed;
      const LiveEntrySink block_sink{[&](std::span<const BbtEntry> entries) {
                                       for (const BbtEntry& e : entries) {
                                         if (blocks_failed) return;
                                         if (auto pushed = live_blocks_->push(e); !pushed)
                                           blocks_failed = std::move(pushed).error();
                                       }
                                     },
                                     {},
                                     [&] {
                                       live_blocks_->discard();
                                       blocks_failed.reset();
                                     }};
      std::optional<EngineError> nodes_failed;
      const LiveEntrySink node_sink = live_node_sink(nodes_failed);
      arena_.execute([&] {
        tbb::parallel_invoke(
            [&] { nodes = walk_live_tree(reader, header_.nbt_root.offset, kPtypeNbt, layout_, length_, &node_sink); },
            [&] {
              blocks = walk_live_tree(reader, header_.bbt_root.offset, kPtypeBbt, layout_, length_, &block_sink);
            });
      });
      for (const auto* failed : {&blocks_failed, &nodes_failed})
        if (*failed) return failure("Failed to rebuild the archive indexes: " + (*failed)->render());
      node_gaps_ = std::move(nodes.gaps);
      flags_.node_tree_rebuilt = !node_gaps_.empty();
      flags_.block_tree_rebuilt = !blocks.gaps.empty();
    } else {
      node_gaps_.push_back(KeyRange{});
      flags_.node_tree_rebuilt = true;
      flags_.block_tree_rebuilt = true;
    }
    return {};
  }

  // Hands the live node entries of a walk to the node sorter.
  LiveEntrySink live_node_sink(std::optional<EngineError>& failed) {
    return LiveEntrySink{{},
                         [this, &failed](std::span<const NbtEntry> entries) {
                           for (const NbtEntry& e : entries) {
                             if (failed) return;
                             if (auto pushed = found_nodes_->add_live(e); !pushed) failed = std::move(pushed).error();
                           }
                         },
                         [this, &failed] {
                           found_nodes_->discard_live();
                           failed.reset();
                         }};
  }

  std::expected<void, std::string> carve() {
    CarveOptions options;
    options.layout = layout_;
    options.deep = deep_;
    // Carved block entries, and the live ones with their verdicts, go
    // straight into the bounded sorter of the block index: on a large
    // source they are millions.
    found_blocks_.emplace(index_folder_, kIndexMemoryBytes);
    options.on_block = [this](const BbtEntry& entry, bool trailer) {
      if (auto added = found_blocks_->add(entry, trailer); !added) {
        found_error_ = added.error().render();
        return false;
      }
      ++carved_found_;
      if (trailer) flags_.blocks_carved = true;
      return true;
    };
    if (auto opened = live_blocks_->open(); !opened)
      return failure("Failed to rebuild the archive indexes: " + opened.error().render());
    options.next_to_verify = [this] { return live_blocks_->next(); };
    options.on_node = [this](const CarvedNbtEntry& entry) {
      if (auto added = found_nodes_->add_carved(entry); !added) {
        found_error_ = added.error().render();
        return false;
      }
      return true;
    };
    options.on_verdict = [this](const BbtEntry& entry, BlockCheck verdict) {
      if (auto added = found_blocks_->add_live(entry, verdict); !added) {
        found_error_ = added.error().render();
        return false;
      }
      return true;
    };
    options.on_progress = [this](std::uint64_t done) {
      progress_.report(3 + static_cast<std::uint32_t>(37 * (length_ ? static_cast<double>(done) / length_ : 1)));
      return !progress_.cancelled();
    };
    auto result = carve_source([this](std::uint64_t offset, std::span<std::uint8_t> b) { return read_at(offset, b); },
                               length_, options);
    if (!result) return failure("Failed to read source archive '" + source_ + "': " + result.error().render());
    if (result->stopped) return failure("Failed to rebuild the archive indexes: " + found_error_);
    if (result->cancelled || progress_.cancelled()) return failure(std::string(kRecoveryCancelled));
    live_blocks_.reset();
    carve_ = std::move(*result);
    if (auto adopted = adopt_newest_node_tree(); !adopted) return adopted;
    if (carved_found_ == 0 && found_nodes_->carved_count() == 0 && found_nodes_->live_count() == 0)
      return failure("No PST or OST structures were found in '" + file_name_of(source_) +
                     "': no B-tree page or data block checked.");
    return {};
  }

  // Without a header, the newest carved node tree stands in
  // for it, so that older copies of its pages (nodes deleted since) are not
  // taken for live ones.
  std::expected<void, std::string> adopt_newest_node_tree() {
    // With a readable header the root it names is newer than every page
    // left: a lost root leaves only older trees, which must not stand in.
    if (found_nodes_->live_count() > 0 || (header_.magic_ok && header_.version_ok)) return {};
    const NewestPage& newest = carve_.newest_nbt;
    if (!newest.found || newest.level < carve_.top_nbt_level) return {};
    auto reader = [this](std::uint64_t offset, std::span<std::uint8_t> page) { return read_exact_at(offset, page); };
    std::optional<EngineError> failed;
    const LiveEntrySink sink = live_node_sink(failed);
    LiveTree nodes = walk_live_tree(reader, newest.offset, kPtypeNbt, layout_, length_, &sink);
    if (failed) return failure("Failed to rebuild the archive indexes: " + failed->render());
    if (found_nodes_->live_count() == 0) return {};
    node_gaps_ = std::move(nodes.gaps);
    return {};
  }

  // ---- phase 2: indexes -----------------------------------------------------

  BlockCheck verify_block(const BbtEntry& entry) {
    if (entry.stored_size > layout_.max_block_data()) return BlockCheck::Mismatch;
    std::vector<std::uint8_t> bytes(layout_.aligned_block_size(entry.stored_size));
    if (entry.offset > length_ || length_ - entry.offset < bytes.size()) return BlockCheck::Mismatch;
    if (!read_exact_at(entry.offset, bytes)) return BlockCheck::Mismatch;
    return check_block(bytes, entry.offset, entry.bid, entry.stored_size, layout_);
  }

  std::expected<void, std::string> rebuild() {
    progress_.set_phase(std::string(kPhaseIndex), "Merging live and carved B-tree entries...");
    progress_.report(41);
    IndexInputs inputs;
    inputs.found_blocks = &*found_blocks_;
    inputs.found_nodes = &*found_nodes_;
    inputs.node_gaps = &node_gaps_;
    if (deep_) inputs.slack_nodes = &carve_.slack_nodes;
    // The sorts of the large lists run on the pool.
    Result<RebuiltIndexes> rebuilt = arena_.execute([&] {
      return rebuild_indexes(
          inputs, [this](const BbtEntry& e) { return verify_block(e); }, index_folder_, kIndexMemoryBytes);
    });
    if (!rebuilt) return failure("Failed to rebuild the archive indexes: " + rebuilt.error().render());
    indexes_ = std::move(*rebuilt);
    found_blocks_.reset();
    found_nodes_.reset();
    flags_.index_spilled = indexes_.spilled;
    if (indexes_.dropped_blocks > 0)
      warnings_.push_back(std::to_string(indexes_.dropped_blocks) + " damaged blocks were left out.");
    if (!crypt_known_) detect_crypt();
    if (progress_.cancelled()) return failure(std::string(kRecoveryCancelled));
    return {};
  }

  void detect_crypt() {
    std::vector<std::vector<std::uint8_t>> samples;
    std::vector<Bid> bids;
    for (const BbtEntry& e : indexes_.index.bbt) {
      if (bid_is_internal(e.bid) || e.stored_size < 16) continue;
      std::vector<std::uint8_t> bytes(e.stored_size);
      if (!read_exact_at(e.offset, bytes)) continue;
      samples.push_back(std::move(bytes));
      bids.push_back(e.bid);
      if (samples.size() >= 256) break;
    }
    crypt_method_ = detect_crypt_method(samples, bids).value_or(header_.crypt_known ? header_.crypt_method : 1);
    crypt_known_ = true;
    flags_.layout_detected = true;
  }

  // ---- phase 3: the folder tree ---------------------------------------------

  // The folder walk and the deep scan read much of the file through this
  // thread's reader; its chunk cache (up to 64 MiB) is of no use to the
  // writing, which reads through the workers' shared cache, so it starts
  // afresh, and what it held goes back to the system.
  void drop_reader_cache() {
    if (pst_source_) {
      if (auto fresh = open_pst_source(PstInput::file(source_, length_))) *pst_source_ = std::move(*fresh);
    }
    release_freed_memory();
  }

  void open_reader() {
    auto source = open_pst_source(PstInput::file(source_, length_));
    if (source) pst_source_.emplace(std::move(*source));
    reader_.source = pst_source_ ? static_cast<PstByteSource*>(&*pst_source_) : nullptr;
    reader_.index = &indexes_.index;
    reader_.file_length = length_;
    reader_.crypt_method = crypt_method_;
    reader_.unicode = layout_.unicode;
    reader_.four_k_pages = layout_.four_k;
    reader_.names = nullptr;
    if (!reader_.source) return;
    if (auto shared = open_shared_pst_source(PstInput::file(source_, length_))) pool_.share(std::move(*shared));
    store_ = read_store_facts(reader_);
    reader_.store_key = store_.record_key;
    reader_.default_code_page = store_.code_page;
    names_ = read_name_id_map(reader_);
    context_ = make_item_context(names_, make_named_property_table(names_));
  }

  std::size_t add_folder(Nid nid, std::string name, std::string container_class, bool keep_empty) {
    folders_.push_back(TreeFolder{nid, std::move(name), std::move(container_class), keep_empty, {}, {}});
    return folders_.size() - 1;
  }

  std::size_t lost_and_found() {
    if (!lost_and_found_) {
      lost_and_found_ = add_folder(0, std::string(kLostAndFound), "IPF.Note", false);
      top_level_.push_back(*lost_and_found_);
    }
    return *lost_and_found_;
  }

  void build_tree() {
    progress_.set_phase(std::string(kPhaseFolders), "Rebuilding the folder tree from folder nodes...");
    progress_.report(43);
    if (!reader_.source) return;
    const NbtIndex& nodes = indexes_.index.nbt;

    // Folder records.
    std::unordered_map<Nid, FolderRecord> records;
    for (const NbtEntry& node : nodes) {
      if (nid_type(node.nid) != kNidTypeNormalFolder) continue;
      records.emplace(node.nid, read_folder_record(reader_, node));
      if (progress_.cancelled()) return;
    }

    // The top of the user's folders.
    std::optional<Nid> top;
    for (const Nid nid : store_.ipm_subtree) {
      if (records.count(nid)) {
        top = nid;
        break;
      }
    }
    if (!top && store_.ipm_subtree_id) {
      for (const auto& [nid, record] : records)
        if (record.long_term_id == store_.ipm_subtree_id && (!top || nid < *top)) top = nid;
    }
    if (!top) {
      // Folders named like a top, in ascending node order; of two trees
      // (an offline-folder file's mailbox and public folders) the mailbox's.
      std::unordered_set<Nid> parents;
      for (const auto& [nid, record] : records) parents.insert(record.parent);
      std::vector<RootCandidate> named;
      for (const auto& [nid, record] : records) {
        if (!names_top_of_hierarchy(record.name)) continue;
        RootCandidate candidate;
        candidate.nid = nid;
        if (auto parent = records.find(record.parent); parent != records.end() && record.parent != nid)
          candidate.parent_name = parent->second.name;
        candidate.holds_items = parents.count(nid) > 0 || !indexes_.index.children_of(nid).empty();
        named.push_back(std::move(candidate));
      }
      std::sort(named.begin(), named.end(), [](const RootCandidate& a, const RootCandidate& b) { return a.nid < b.nid; });
      top = choose_root_candidate(named);
    }
    if (!top && records.count(kNidTopOfHierarchy)) top = kNidTopOfHierarchy;

    // Parents: a folder's own parent when that folder is known and the
    // chain up from it reaches neither itself nor a loop.
    auto parent_of = [&](Nid nid) -> std::optional<Nid> {
      auto it = records.find(nid);
      if (it == records.end()) return std::nullopt;
      const Nid parent = it->second.parent;
      if (parent == nid || !records.count(parent)) return std::nullopt;
      return parent;
    };
    std::unordered_map<Nid, std::optional<Nid>> parent;  // none: hangs under the output's top
    for (const auto& [nid, record] : records) {
      std::optional<Nid> p = parent_of(nid);
      // Follow the chain to break cycles.
      std::unordered_set<Nid> seen{nid};
      for (std::optional<Nid> up = p; up; up = parent_of(*up)) {
        if (!seen.insert(*up).second) {
          p.reset();
          break;
        }
        if (seen.size() > kMaxFolderDepth) break;
      }
      parent.emplace(nid, p);
    }

    // Which folders are part of the user's tree (below the top).
    auto below_top = [&](Nid nid) {
      if (!top) return false;
      std::size_t depth = 0;
      for (std::optional<Nid> up = parent[nid]; up && depth < kMaxFolderDepth; up = parent[*up], ++depth)
        if (*up == *top) return true;
      return false;
    };

    // The store's own folders beside the top (search roots, views,
    // reminders, free/busy data) are not the user's; they are left out when
    // the top is known. Folders whose chain is broken are the user's.
    auto beside_top = [&](Nid nid) {
      if (!top) return false;
      std::size_t depth = 0;
      std::optional<Nid> up = parent[nid];
      for (; up && depth < kMaxFolderDepth; up = parent[*up], ++depth) {
        if (*up == *top) return false;
        if (*up == kNidRootFolder) return true;
      }
      return false;
    };
    std::unordered_set<Nid> system_folders{kNidRootFolder};

    // Folders in nid order for a stable tree; children in nid order too.
    std::vector<Nid> order;
    for (const auto& [nid, record] : records) order.push_back(nid);
    std::sort(order.begin(), order.end());
    std::unordered_map<Nid, std::size_t> position;
    for (Nid nid : order) {
      if (top && nid == *top) continue;
      if (nid == kNidRootFolder || beside_top(nid)) {
        system_folders.insert(nid);
        continue;
      }
      const FolderRecord& record = records[nid];
      const bool user = below_top(nid);
      std::string name = record.name.empty() ? "Recovered Folder " + std::to_string(nid >> 5) : record.name;
      position[nid] = add_folder(nid, std::move(name), record.container_class, user && record.readable);
    }
    for (Nid nid : order) {
      auto at = position.find(nid);
      if (at == position.end()) continue;
      std::optional<Nid> p = parent[nid];
      auto parent_at = p ? position.find(*p) : position.end();
      if (parent_at != position.end()) {
        folders_[parent_at->second].children.push_back(at->second);
      } else {
        top_level_.push_back(at->second);
      }
    }

    // Messages: by the folder their node names.
    for (const NbtEntry& node : nodes) {
      if (nid_type(node.nid) != kNidTypeNormalMessage) continue;
      ++message_total_;
      if (top && node.parent_nid == *top) {
        top_messages_.push_back(node.nid);
        continue;
      }
      if (top && system_folders.count(node.parent_nid)) {
        --message_total_;
        continue;
      }
      auto at = position.find(node.parent_nid);
      if (at != position.end()) {
        folders_[at->second].messages.push_back(node.nid);
      } else {
        folders_[lost_and_found()].messages.push_back(node.nid);
        flags_.lost_and_found = true;
      }
    }
  }

  // ---- deep scan: deleted items ---------------------------------------------

  void find_deleted_items() {
    DeepScanFinds finds = run_deep_scan(DeepScanInput{
        .reader = reader_,
        .indexes = indexes_,
        .layout = layout_,
        .file_length = length_,
        .crypt_method = crypt_method_,
        .code_page = store_.code_page,
        .sorter_bytes = kIndexMemoryBytes,
        .progress = progress_,
        .index_folder = index_folder_,
        .arena = arena_,
        .pool = pool_,
        .warnings = warnings_,
        .read_exact_at = [this](std::uint64_t offset, std::span<std::uint8_t> buffer) {
          return read_exact_at(offset, buffer);
        },
        .stop_requested = [this] { return stop_requested(); },
        .drop_reader_cache = [this] { drop_reader_cache(); },
    });
    for (const Nid nid : finds.deleted_nodes) {
      deleted_nodes_.insert(nid);
      folders_[lost_and_found()].messages.push_back(nid);
      ++message_total_;
    }
    loose_ = std::move(finds.loose);
    relinked_nodes_ = std::move(finds.relinked_nodes);
    // Loose items are written into Lost & Found, which exists only once
    // something goes there.
    if (!finds.stopped && !loose_.empty()) {
      lost_and_found();
      flags_.lost_and_found = true;
    }
  }

  // ---- phase 4: writing ------------------------------------------------------

  std::uint32_t item_percentage() const {
    const std::uint64_t total = message_total_ + loose_.size();
    if (total == 0) return 95;
    return 45 + static_cast<std::uint32_t>(50.0 * static_cast<double>(processed_) / static_cast<double>(total));
  }

  void count_progress() {
    progress_.set_counts(sink_.folder_count(), items_, deleted_);
    progress_.report(item_percentage());
  }

  // Items of a batch are passed in place: what the sink leaves of them is
  // freed when the reading threads reuse the batch.
  std::expected<void, std::string> write_item(RecoveredItem&& item) {
    if (progress_.cancelled()) return failure(std::string(kRecoveryCancelled));
    const bool deleted = item.deleted;
    if (auto written = sink_.write_item(std::move(item)); !written) return written;
    ++items_;
    if (deleted) ++deleted_;
    return {};
  }

  bool stop_requested() {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (cancel_ && cancel_()) {
      stop_.store(true, std::memory_order_relaxed);
      return true;
    }
    return false;
  }

  struct Extracted {
    std::optional<RecoveredItem> item;
    bool partial = false;
  };

  Extracted extract(PstReader& reader, Nid nid, std::string_view folder_class) {
    Extracted out;
    std::string warning;
    out.item = extract_message(reader, nid, folder_class, context_, &warning, deleted_nodes_.count(nid) != 0);
    out.partial = !warning.empty();
    return out;
  }

  // Called on this thread once a batch is read and no reading runs. What
  // the reading threads freed inside their allocator arenas stays resident
  // until it is trimmed; every 32nd batch (at most ~2000 messages or 1 GB
  // read) it goes back to the system. Trimming after every batch costs
  // more than it saves, and never trimming lets the resident size grow
  // with the number of messages read.
  void batch_read() {
    constexpr std::uint64_t kTrimEvery = 32;
    if (++batches_read_ % kTrimEvery == 0) release_freed_memory();
  }

  // Messages are read ahead on the worker pool, a few in a row by each
  // task, while this thread writes them in order as they become ready. The
  // window holds at most 512 messages and about 32 MB of stored data (a larger
  // message alone), so memory stays bounded whatever the attachments; the
  // sizes come from one parallel pass over the folder's nodes first. Four
  // messages a thread kept this thread waiting for the one at the head
  // while the other threads had run out of reads; 32 keep them busy.
  std::expected<void, std::string> write_messages(const std::vector<Nid>& nids, std::string_view folder_class) {
    if (nids.empty()) return {};
    constexpr std::uint64_t kWindowBytes = 32u << 20;
    // What the reading threads freed goes back to the system every 16,384
    // messages: trimming every 2,048 doubled the page faults (each trim
    // hands back pages the next messages fault in again) for no lower peak.
    constexpr std::size_t kWritesPerTrim = 16384;
    const std::size_t max_window = std::clamp<std::size_t>(
        32 * static_cast<std::size_t>(arena_.max_concurrency()), 8, 512);
    // Limited to one thread (a global control), each message is read here.
    const bool alongside = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1 &&
                           arena_.max_concurrency() > 1;
    std::vector<std::uint64_t> sizes(nids.size(), 0);
    auto size_of = [&](PstReader& reader, std::size_t i) {
      sizes[i] = reader.node_total_size(nids[i], 0, AttachmentHint::Unknown, true);
    };
    pool_.read_each(nids.size(), size_of);

    struct Slot {
      Extracted extracted;
      std::size_t index = 0;
      std::atomic<bool> ready{false};
    };
    std::deque<std::shared_ptr<Slot>> window;
    std::uint64_t window_bytes = 0;
    std::size_t next = 0;
    // Every task started is waited for before this returns: the tasks use
    // the window's slots and this engine.
    // (Held by each task too: it is told after the last use of anything else.)
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    auto read_one = [this, &nids, folder_class](Slot& slot) {
      if (stop_requested()) return;
      PstReader* reader = pool_.worker_reader();
      if (reader == nullptr) return;
      slot.extracted = extract(*reader, nids[slot.index], folder_class);
    };
    // A reading task takes a few messages in a row: one hand-over between
    // threads for each run of them rather than for each message.
    constexpr std::size_t kRun = 8;
    auto refill = [&] {
      if (!window.empty() && window.size() + kRun > max_window) return;
      while (next < nids.size() && window.size() < max_window && (window.empty() || window_bytes < kWindowBytes)) {
        std::vector<std::shared_ptr<Slot>> run;
        while (run.size() < kRun && next < nids.size() && window.size() < max_window &&
               (window.empty() || window_bytes < kWindowBytes)) {
          auto slot = std::make_shared<Slot>();
          slot->index = next;
          window_bytes += sizes[next];
          ++next;
          window.push_back(slot);
          run.push_back(std::move(slot));
        }
        if (!alongside) {
          for (auto& slot : run) {
            if (pool_.shared()) read_one(*slot);
            else slot->extracted = extract(reader_, nids[slot->index], folder_class);
            slot->ready.store(true, std::memory_order_release);
          }
          continue;
        }
        running->fetch_add(1, std::memory_order_relaxed);
        arena_.enqueue([run = std::move(run), &read_one, running] {
          for (const auto& slot : run) {
            read_one(*slot);
            slot->ready.store(true, std::memory_order_release);
            slot->ready.notify_one();
          }
          running->fetch_sub(1, std::memory_order_release);
          running->notify_all();
        });
      }
    };
    auto wait_for_tasks = [&] {
      for (std::size_t n = running->load(std::memory_order_acquire); n != 0; n = running->load(std::memory_order_acquire))
        running->wait(n, std::memory_order_acquire);
    };
    std::expected<void, std::string> written;
    std::size_t since_trim = 0;
    while (written) {
      refill();
      if (window.empty()) break;
      if (stop_.load(std::memory_order_relaxed) || progress_.cancelled()) {
        written = failure(std::string(kRecoveryCancelled));
        break;
      }
      std::shared_ptr<Slot> slot = std::move(window.front());
      window.pop_front();
      slot->ready.wait(false, std::memory_order_acquire);
      window_bytes -= sizes[slot->index];
      Extracted& e = slot->extracted;
      ++processed_;
      if (!e.item) {
        ++unreadable_;
        count_progress();
        continue;
      }
      if (e.partial) ++partial_;
      e.item->deleted = deleted_nodes_.count(nids[slot->index]) != 0;
      written = write_item(std::move(*e.item));
      count_progress();
      if (++since_trim == kWritesPerTrim) {
        since_trim = 0;
        release_freed_memory();
      }
    }
    // The run ends on an error: the reads still queued return at once.
    if (!written) stop_.store(true, std::memory_order_relaxed);
    wait_for_tasks();
    return written;
  }

  // Returns whether the folder appeared in the output.
  std::expected<bool, std::string> write_folder(std::size_t at) {
    const TreeFolder& folder = folders_[at];
    const std::uint64_t items_before = items_;
    if (auto begun = sink_.begin_folder(folder.name, folder_kind_of(folder.container_class), 0, folder.keep_empty);
        !begun)
      return std::unexpected(begun.error());
    progress_.set_folder(folder.name);
    progress_.set_phase(std::string(kPhaseItems), "Recovering items in '" + folder.name + "'...");
    const std::string folder_class = folder.container_class.empty() ? "IPF.Note" : folder.container_class;
    if (auto written = write_messages(folder.messages, folder_class); !written)
      return std::unexpected(written.error());
    if (lost_and_found_ && at == *lost_and_found_) {
      // Carved contexts (given their subnode trees or alone) are read again
      // on the worker pool, a batch at a time, the next batch while this
      // thread writes the last one in order.
      constexpr std::size_t kLooseBatch = 64;
      std::vector<std::optional<RecoveredItem>> whole, ahead;
      auto read_batch = [&](std::size_t begin, std::vector<std::optional<RecoveredItem>>& out) {
        const std::size_t end = std::min(loose_.size(), begin + kLooseBatch);
        out.assign(end - begin, std::nullopt);
        tbb::parallel_for(begin, end, [&](std::size_t i) {
          if (loose_[i].fragment || stop_requested()) return;
          if (PstReader* reader = pool_.worker_reader())
            out[i - begin] = loose_item(*reader, loose_[i], store_.code_page, context_);
        });
      };
      auto read_here = [&](std::size_t begin, std::vector<std::optional<RecoveredItem>>& out) {
        const std::size_t end = std::min(loose_.size(), begin + kLooseBatch);
        out.assign(end - begin, std::nullopt);
        for (std::size_t i = begin; i < end; ++i)
          if (!loose_[i].fragment) out[i - begin] = loose_item(reader_, loose_[i], store_.code_page, context_);
      };
      tbb::task_group reading;
      if (pool_.shared()) arena_.execute([&] { read_batch(0, whole); });
      else read_here(0, whole);
      for (std::size_t begin = 0; begin < loose_.size(); begin += kLooseBatch) {
        const std::size_t end = std::min(loose_.size(), begin + kLooseBatch);
        if (stop_.load(std::memory_order_relaxed) || progress_.cancelled())
          return std::unexpected(std::string(kRecoveryCancelled));
        batch_read();
        const bool more = end < loose_.size();
        if (more && pool_.shared()) arena_.execute([&] { reading.run([&, end] { read_batch(end, ahead); }); });
        // Waits for the batch read ahead on every way out of this one.
        struct Join {
          tbb::task_arena& arena;
          tbb::task_group& group;
          ~Join() { arena.execute([&] { group.wait(); }); }
        } join{arena_, reading};
        for (std::size_t i = begin; i < end; ++i) {
          LooseItem& loose = loose_[i];
          ++processed_;
          if (!whole[i - begin] && !loose.fragment) {
            // The context no longer reads as one (it did when found).
            ++unreadable_;
            count_progress();
            continue;
          }
          RecoveredItem item =
              whole[i - begin] ? std::move(*whole[i - begin]) : item_from_header_fragment(*loose.fragment);
          item.deleted = true;
          if (!loose.allocated && written_keys_.repeated(item)) {
            count_progress();
            continue;
          }
          if (auto written = write_item(std::move(item)); !written) {
            stop_.store(true, std::memory_order_relaxed);
            return std::unexpected(written.error());
          }
          count_progress();
        }
        if (more && !pool_.shared()) read_here(end, ahead);
        arena_.execute([&] { reading.wait(); });
        whole.swap(ahead);
      }
      loose_.clear();
    }
    for (std::size_t child : folders_[at].children)
      if (auto written = write_folder(child); !written) return written;
    if (auto ended = sink_.end_folder(); !ended) return std::unexpected(ended.error());
    const bool appeared = folders_[at].keep_empty || items_ > items_before;
    if (appeared) ++distinct_folders_;
    return appeared;
  }

  std::expected<void, std::string> write_tree() {
    progress_.set_phase(std::string(kPhaseItems), "Recovering items...");
    count_progress();
    // Keys of the live items, so that carved copies of them are not
    // written twice. Only needed when loose items exist.
    if (!loose_.empty()) {
      written_keys_.collect(pool_, indexes_.index.nbt, deleted_nodes_, relinked_nodes_, context_);
      drop_reader_cache();
    }
    if (auto written = write_messages(top_messages_, "IPF.Note"); !written) return written;
    // Lost & Found last.
    std::vector<std::size_t> order = top_level_;
    if (lost_and_found_) {
      order.erase(std::remove(order.begin(), order.end(), *lost_and_found_), order.end());
      order.push_back(*lost_and_found_);
    }
    for (std::size_t at : order)
      if (auto written = write_folder(at); !written) return std::unexpected(written.error());
    return {};
  }

  RecoverySummary summary() {
    RecoverySummary s;
    s.items = items_;
    s.deleted_items = deleted_;
    s.folders = std::max<std::uint64_t>(1, distinct_folders_);
    s.flags = flags_;
    if (unreadable_ > 0) warnings_.push_back(std::to_string(unreadable_) + " message nodes could not be read.");
    if (partial_ > 0) warnings_.push_back(std::to_string(partial_) + " messages were recovered without some attachments.");
    s.warnings = warnings_;
    s.text = "Recovered " + std::to_string(items_) + " items (" + std::to_string(deleted_) +
             " deleted/slack) across " + std::to_string(s.folders) + " folders from '" + file_name_of(source_) + "'";
    progress_.set_counts(sink_.folder_count(), items_, deleted_);
    progress_.set_detail(s.text);
    progress_.report(96);
    return s;
  }

  std::string source_;
  bool deep_;
  RecoverySink& sink_;
  RecoveryProgress progress_;
  const RecoveryCancelCallback& cancel_;
  std::atomic<bool> stop_{false};
  RecoveryIndexFolder index_folder_;

  FileHandle file_;
  std::uint64_t length_ = 0;
  HeaderFacts header_;
  NdbLayout layout_;
  std::uint8_t crypt_method_ = 1;
  bool crypt_known_ = false;
  RecoveryFlags flags_;
  std::vector<std::string> warnings_;

  std::optional<LiveBlocksByOffset> live_blocks_;
  std::optional<FoundNodes> found_nodes_;
  std::vector<KeyRange> node_gaps_;
  CarveResult carve_;
  std::optional<FoundBlocks> found_blocks_;
  std::string found_error_;
  std::uint64_t carved_found_ = 0;  // carved leaf entries and blocks found by their trailers
  RebuiltIndexes indexes_;

  std::optional<PstSource> pst_source_;
  PstReader reader_;
  StoreFacts store_;
  NameIdMap names_;
  ItemContext context_;
  tbb::task_arena arena_;
  ReaderPool pool_{reader_, arena_};

  std::vector<TreeFolder> folders_;
  std::vector<std::size_t> top_level_;
  std::vector<Nid> top_messages_;
  std::optional<std::size_t> lost_and_found_;
  std::unordered_set<Nid> deleted_nodes_;
  std::vector<Nid> relinked_nodes_;  // carved contexts read under ids of their own, ascending
  std::vector<LooseItem> loose_;
  LiveItemKeys written_keys_;

  std::uint64_t message_total_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t items_ = 0;
  std::uint64_t deleted_ = 0;
  std::uint64_t distinct_folders_ = 0;
  std::uint64_t unreadable_ = 0;
  std::uint64_t partial_ = 0;
  std::uint64_t batches_read_ = 0;
};

}  // namespace

std::expected<RecoverySummary, std::string> run_recovery(const std::string& source, bool deep,
                                                         const std::string& output_folder, RecoverySink& sink,
                                                         const RecoveryProgressCallback& progress,
                                                         const RecoveryCancelCallback& cancel) {
  bound_allocator_retention();
  auto result = [&] {
    Engine engine(source, deep, output_folder, sink, progress, cancel);
    return engine.run();
  }();
  // What the engine held (the indexes, the reading threads' buffers) goes
  // back to the system before the caller finishes and opens the output.
  release_freed_memory();
  return result;
}

}  // namespace qx
