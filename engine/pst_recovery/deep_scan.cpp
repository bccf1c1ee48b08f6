#include "engine/pst_recovery/deep_scan.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "engine/common/binary_reader.h"
#include "engine/common/props.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/messaging/message_reader.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/pst_recovery/ltp_parser.h"
#include "engine/pst_recovery/subnode_relink.h"

namespace qx {

namespace {

constexpr std::string_view kPhaseDeleted = "Phase 5: Recovering deleted items & slack-space fragments...";

constexpr std::int32_t kMessageFlagHasAttachments = 0x10;
constexpr std::uint8_t kPtypeAmap = 0x84;

class DeepScan {
 public:
  explicit DeepScan(DeepScanInput in) : in_(std::move(in)) {}

  DeepScanFinds find_deleted_items() {
    in_.progress.set_phase(std::string(kPhaseDeleted), "Collecting deleted message nodes...");
    in_.progress.report(44);
    if (!in_.reader.source) return {};
    // Deleted message nodes whose data still checks: readable through the
    // index once added to it.
    std::vector<NbtEntry> extra;
    for (const NbtEntry& node : in_.indexes.stale_nodes) {
      if (nid_type(node.nid) != kNidTypeNormalMessage) continue;
      if (!in_.indexes.index.bbt.find(node.data_bid)) continue;
      extra.push_back(node);
    }
    // Earlier versions of live messages: read under node ids of their own,
    // taken from the top of the id space no file reaches.
    for (const NbtEntry& node : extra) taken_nids_.push_back(node.nid);
    std::sort(taken_nids_.begin(), taken_nids_.end());
    for (NbtEntry node : in_.indexes.older_copies) {
      if (!in_.indexes.index.bbt.find(node.data_bid)) continue;
      auto nid = spare_message_nid();
      if (!nid) break;
      node.nid = *nid;
      extra.push_back(node);
    }
    if (!extra.empty()) {
      std::vector<NbtEntry> all = in_.indexes.index.nbt.take();
      all.insert(all.end(), extra.begin(), extra.end());
      BbtIndex blocks = std::move(in_.indexes.index.bbt);
      in_.indexes.index = build_btree_indexes(std::move(blocks), std::move(all));
      for (const NbtEntry& node : extra) finds_.deleted_nodes.push_back(node.nid);
    }
    if (in_.progress.cancelled()) return stopped();
    carved_contexts();
    if (in_.progress.cancelled()) return stopped();
    slack_fragments();
    return std::move(finds_);
  }

 private:
  // What was found when a cancel stopped the search.
  DeepScanFinds stopped() {
    finds_.stopped = true;
    return std::move(finds_);
  }

  // Whether the allocation map page over a block (one every 253,952 bytes
  // from 0x4400 in 512-byte-page files; 496 bytes of bits, after 4 bytes of
  // padding in ANSI files; each bit 64 bytes, the first byte's high bit
  // first) checks and marks every 64 bytes of it in use. False when the
  // page is gone or does not check, and in 4 KB-page files.
  bool block_allocated(const BbtEntry& e) {
    constexpr std::uint64_t kFirst = 0x4400, kSpan = 496 * 8 * 64;
    if (in_.layout.four_k || e.offset < kFirst) return false;
    const std::uint64_t page_at = kFirst + (e.offset - kFirst) / kSpan * kSpan;
    auto found = amap_pages_.find(page_at);
    if (found == amap_pages_.end()) {
      std::vector<std::uint8_t> page(in_.layout.page_size());
      bool good = page_at + page.size() <= in_.file_length && in_.read_exact_at(page_at, page);
      if (good) {
        const std::size_t t = in_.layout.page_trailer_offset();
        const std::uint32_t crc = load_le<std::uint32_t>(page.data() + t + (in_.layout.unicode ? 4 : 8));
        good = page[t] == kPtypeAmap && page[t + 1] == kPtypeAmap && ndb_crc_fast(std::span(page).first(t)) == crc &&
               (page[in_.layout.unicode ? 0 : 4] & 0x80) != 0;  // the page itself is in use
      }
      if (!good) page.clear();
      else if (!in_.layout.unicode) page.erase(page.begin(), page.begin() + 4);
      found = amap_pages_.emplace(page_at, std::move(page)).first;
    }
    const std::vector<std::uint8_t>& bits = found->second;
    if (bits.empty()) return false;
    const std::uint64_t first = (e.offset - page_at) / 64;
    const std::uint64_t last = (e.offset + in_.layout.aligned_block_size(e.stored_size) - 1 - page_at) / 64;
    if (last >= 496 * 8) return false;
    for (std::uint64_t i = first; i <= last; ++i)
      if ((bits[i / 8] & (0x80u >> (i % 8))) == 0) return false;
    return true;
  }

  // A message node id of the top of the id space no file reaches, for a
  // message read under an id of its own; none when they are used up. The
  // ones given out all lie above the next.
  std::optional<Nid> spare_message_nid() {
    auto used = [&](Nid nid) {
      return std::binary_search(taken_nids_.begin(), taken_nids_.end(), nid) || in_.indexes.index.nbt.contains(nid);
    };
    while (spare_ > 0 && used((spare_ << 5) | kNidTypeNormalMessage)) --spare_;
    if (spare_ == 0) return std::nullopt;
    return (spare_-- << 5) | kNidTypeNormalMessage;
  }

  // Blocks no node, subnode tree or data tree refers to, read as message
  // property contexts. Each is given back the subnode tree no node refers
  // to that belongs to it (see subnode_relink.h), so that what it keeps in
  // subnodes (long bodies, recipients, attachments) comes back with it.
  void carved_contexts() {
    in_.progress.set_detail("Scanning unreferenced blocks for message property contexts...");
    in_.progress.report(44);
    // Which blocks of the index something refers to, by their position in
    // it (a reference ignores bit 0 of the id).
    const BbtIndex& bbt = in_.indexes.index.bbt;
    std::vector<bool> referenced_at(bbt.size());
    auto refer = [&](Bid bid) {
      bid &= ~Bid{1};
      if (auto at = bbt.position(bid)) referenced_at[*at] = true;
      if (auto at = bbt.position(bid | 1)) referenced_at[*at] = true;
    };
    auto referenced = [&](Bid bid) {
      auto at = bbt.position(bid);
      return at && referenced_at[*at];
    };
    for (const NbtEntry node : in_.indexes.index.nbt) {
      refer(node.data_bid);
      refer(node.subnode_bid);
    }
    const bool wide = in_.layout.unicode || in_.layout.four_k;
    const std::size_t id_size = wide ? 8 : 4;
    // The internal blocks (data and subnode tree lists) are read on the
    // pool, a run of index positions a task: each run keeps the positions
    // its lists refer to and its tree tops in index order, and the runs are
    // then taken in order, as one pass over the index would take them.
    struct ListRun {
      std::vector<std::size_t> referenced;
      std::vector<Bid> subnode_tops;
      std::vector<Bid> data_tops;
    };
    // The runs are read a window at a time, so that what they refer to is
    // held for a window of the index, not the whole of it.
    constexpr std::size_t kRunPositions = 4096, kListWindow = 64;
    auto read_lists = [&](PstReader& reader, std::size_t r, ListRun& run) {
      auto refer_here = [&](Bid bid) {
        bid &= ~Bid{1};
        if (auto at = bbt.position(bid)) run.referenced.push_back(*at);
        if (auto at = bbt.position(bid | 1)) run.referenced.push_back(*at);
      };
      const std::size_t end = std::min(bbt.size(), (r + 1) * kRunPositions);
      for (std::size_t i = r * kRunPositions; i < end; ++i) {
        const BbtEntry e = bbt[i];
        if (!bid_is_internal(e.bid)) continue;
        auto block = read_block(reader, e);
        if (!block || block->size() < 8) continue;
        const std::uint8_t type = (*block)[0];
        const std::uint8_t level = (*block)[1];
        const std::size_t count = load_le<std::uint16_t>(block->data() + 2);
        if (type == 1) {
          run.data_tops.push_back(e.bid);
          for (std::size_t k = 0; k < count && 8 + (k + 1) * id_size <= block->size(); ++k) {
            const std::uint8_t* p = block->data() + 8 + k * id_size;
            refer_here(wide ? load_le<std::uint64_t>(p) : load_le<std::uint32_t>(p));
          }
        } else if (type == 2) {
          run.subnode_tops.push_back(e.bid);
          const std::size_t header = wide ? 8 : 4;
          const std::size_t entry = level == 0 ? 3 * id_size : 2 * id_size;
          for (std::size_t k = 0; k < count && header + (k + 1) * entry <= block->size(); ++k) {
            const std::uint8_t* p = block->data() + header + k * entry;
            for (std::size_t f = 1; f < entry / id_size; ++f)
              refer_here(wide ? load_le<std::uint64_t>(p + f * id_size) : load_le<std::uint32_t>(p + f * id_size));
          }
        }
      }
    };
    std::vector<Bid> subnode_tops;  // subnode blocks, those of live trees among them
    std::vector<Bid> data_tops;     // data tree blocks, likewise
    const std::size_t run_count = (bbt.size() + kRunPositions - 1) / kRunPositions;
    for (std::size_t first = 0; first < run_count && !in_.progress.cancelled(); first += kListWindow) {
      std::vector<ListRun> runs(std::min(kListWindow, run_count - first));
      in_.pool.read_each(runs.size(), [&](PstReader& reader, std::size_t r) { read_lists(reader, first + r, runs[r]); });
      for (ListRun& run : runs) {
        for (std::size_t at : run.referenced) referenced_at[at] = true;
        subnode_tops.insert(subnode_tops.end(), run.subnode_tops.begin(), run.subnode_tops.end());
        data_tops.insert(data_tops.end(), run.data_tops.begin(), run.data_tops.end());
      }
    }
    if (in_.progress.cancelled()) return;
    // Contexts and trees go into the relinker as compact records, so that
    // what is held grows by a few dozen bytes a message, whatever the
    // messages hold.
    SubnodeRelinker relinker;
    const std::size_t first_loose = finds_.loose.size();
    // Room for every block that may hold a context: the lists then grow
    // without the copies of doubling, and room never written takes no
    // memory.
    // (The index is walked by position: an entry's position is where its
    // id is, no search needed.)
    std::size_t candidates = 0;
    for (std::size_t i = 0; i < bbt.size(); ++i) candidates += !referenced_at[i] && !bid_is_internal(bbt[i].bid);
    for (Bid bid : data_tops) candidates += !referenced(bid);
    finds_.loose.reserve(first_loose + candidates);
    relinker.reserve_contexts(candidates);
    auto context_flags = [](const PropertyBag& bag) -> std::optional<bool> {
      auto it = bag.find(tags::kMessageFlags);
      if (it == bag.end()) return std::nullopt;
      return (it->second.value.as_i32_or(0) & kMessageFlagHasAttachments) != 0;
    };
    // The blocks, data trees and subnode trees are read and parsed on the
    // pool, a window of runs at a time, and what they hold is taken here in
    // index order (the relinker and the loose items keep that order; the
    // allocation map is asked on this thread).
    struct FoundContext {
      Bid bid = 0;
      std::vector<Nid> value_nids;
      std::optional<bool> has_attachments;
    };
    constexpr std::size_t kContextRun = 1024, kWindowRuns = 64;
    auto in_windows = [&](std::size_t count, auto&& read_one, auto&& take) {
      using Found = typename std::invoke_result_t<decltype(read_one)&, PstReader&, std::size_t>::value_type;
      std::vector<std::vector<Found>> found;
      for (std::size_t first = 0; first < count && !in_.progress.cancelled(); first += kContextRun * kWindowRuns) {
        const std::size_t last = std::min(count, first + kContextRun * kWindowRuns);
        found.assign((last - first + kContextRun - 1) / kContextRun, {});
        in_.pool.read_each(found.size(), [&](PstReader& reader, std::size_t r) {
          const std::size_t end = std::min(last, first + (r + 1) * kContextRun);
          for (std::size_t i = first + r * kContextRun; i < end; ++i) {
            if (auto one = read_one(reader, i)) found[r].push_back(std::move(*one));
          }
        });
        for (auto& run : found)
          for (Found& one : run) take(one);
      }
    };
    in_windows(
        bbt.size(),
        [&](PstReader& reader, std::size_t i) -> std::optional<FoundContext> {
          if (referenced_at[i]) return std::nullopt;
          const BbtEntry e = bbt[i];
          if (bid_is_internal(e.bid)) return std::nullopt;
          auto block = read_block(reader, e);
          if (!block) return std::nullopt;
          auto bag = read_carved_message_context(*block, in_.code_page);
          if (!bag) return std::nullopt;
          return FoundContext{e.bid, context_value_nids(*block), context_flags(*bag)};
        },
        [&](FoundContext& c) {
          relinker.add_context(c.bid, c.value_nids, c.has_attachments);
          const std::optional<BbtEntry> entry = bbt.find(c.bid);
          finds_.loose.push_back(LooseItem{.context = c.bid, .allocated = entry && block_allocated(*entry)});
        });
    // Contexts too large for one block: data trees nothing refers to whose
    // first block is a property context's heap.
    in_windows(
        data_tops.size(),
        [&](PstReader& reader, std::size_t i) -> std::optional<FoundContext> {
          const Bid bid = data_tops[i];
          if (referenced(bid)) return std::nullopt;
          // Most of them are attachment data, some of many megabytes: their
          // first block says so.
          auto head = reader.read_node_data_head(bid);
          if (!head || head->empty() || !may_start_carved_message_context(head->front())) return std::nullopt;
          auto blocks = reader.read_node_data(bid);
          if (!blocks || blocks->empty()) return std::nullopt;
          auto bag = read_carved_message_context(*blocks, in_.code_page);
          if (!bag) return std::nullopt;
          const std::optional<bool> flags = context_flags(*bag);
          return FoundContext{bid, context_value_nids(std::move(*blocks)), flags};
        },
        [&](FoundContext& c) {
          relinker.add_context(c.bid, c.value_nids, c.has_attachments);
          const std::optional<BbtEntry> top = bbt.find(c.bid);
          finds_.loose.push_back(LooseItem{.context = c.bid, .context_tree = true, .allocated = top && block_allocated(*top)});
        });
    std::vector<Bid>().swap(data_tops);
    // The allocation map pages are only asked about the contexts.
    decltype(amap_pages_)().swap(amap_pages_);
    if (relinker.context_count() == 0 || in_.progress.cancelled()) return;

    // The subnode trees no node refers to, whose every block is at hand.
    relinker.reserve_trees(static_cast<std::size_t>(
        std::count_if(subnode_tops.begin(), subnode_tops.end(), [&](Bid bid) { return !referenced(bid); })));
    struct FoundTree {
      Bid bid = 0;
      std::vector<SubnodeEntry> entries;
    };
    in_windows(
        subnode_tops.size(),
        [&](PstReader& reader, std::size_t i) -> std::optional<FoundTree> {
          const Bid bid = subnode_tops[i];
          if (referenced(bid)) return std::nullopt;
          auto entries = reader.read_subnode_entries(bid);
          if (!entries || entries->empty()) return std::nullopt;
          const bool whole = std::all_of(entries->begin(), entries->end(), [&](const SubnodeEntry& s) {
            return bbt.find(s.data_bid) && (s.subnode_bid == 0 || bbt.find(s.subnode_bid));
          });
          if (!whole) return std::nullopt;
          return FoundTree{bid, std::move(*entries)};
        },
        [&](FoundTree& t) { relinker.add_tree(t.bid, t.entries); });
    std::vector<Bid>().swap(subnode_tops);
    std::vector<bool>().swap(referenced_at);
    if (relinker.tree_count() == 0) return;
    // No block is read again before the items are: the reader's cache
    // goes before the matching.
    in_.drop_reader_cache();
    const std::vector<std::uint32_t> chosen = relinker.match();
    std::vector<NbtEntry> relinked;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (chosen[i] == SubnodeRelinker::kNone) continue;
      auto nid = spare_message_nid();
      if (!nid) break;
      LooseItem& loose = finds_.loose[first_loose + i];
      relinked.push_back(NbtEntry{loose.context, relinker.tree_bid(chosen[i]), *nid, 0});
      finds_.relinked_nodes.push_back(*nid);
      loose.node = *nid;
    }
    std::sort(finds_.relinked_nodes.begin(), finds_.relinked_nodes.end());
    if (relinked.empty()) return;
    std::vector<NbtEntry> all = in_.indexes.index.nbt.take();
    all.insert(all.end(), relinked.begin(), relinked.end());
    std::vector<NbtEntry>().swap(relinked);
    BbtIndex blocks = std::move(in_.indexes.index.bbt);
    in_.indexes.index = build_btree_indexes(std::move(blocks), std::move(all));
  }

  // Internet headers in the bytes no checked block or page covers.
  void slack_fragments() {
    in_.progress.set_detail("Searching slack space for message header fragments...");
    in_.progress.report(44);
    // (offset, end) of every block, 8 bytes each: the offset in the high 40
    // bits, the aligned size (at most 24 bits) in the low ones. A block past
    // 1 TiB or larger than 16 MiB is no block of a file this reads. They go
    // through a bounded sorter (by offset), so that a large archive's
    // millions of blocks are not held at once.
    SpillSorter<std::uint64_t, std::less<std::uint64_t>> covered(in_.index_folder, "covered", in_.sorter_bytes);
    auto unsearched = [this](const EngineError& error) {
      in_.warnings.push_back("The search of slack space for header fragments stopped: " + error.render());
    };
    for (const BbtEntry& e : in_.indexes.index.bbt) {
      const std::uint64_t size = in_.layout.aligned_block_size(e.stored_size);
      if (e.offset >= (1ull << 40) || size >= (1ull << 24)) continue;
      if (auto pushed = covered.push(e.offset << 24 | size); !pushed) return unsearched(pushed.error());
    }
    if (auto opened = in_.arena.execute([&] { return covered.open(); }); !opened) return unsearched(opened.error());
    // The bytes between blocks, in 4 MB pieces, scanned on the worker pool
    // a window of pieces at a time; what each piece holds is taken in file
    // order. A piece that does not read ends its gap.
    struct Piece {
      std::uint64_t from = 0, size = 0;
      bool first = false;  // of its gap
      bool read = false;
      std::vector<HeaderFragment> found;
    };
    constexpr std::size_t kWindowPieces = 4096;
    std::vector<Piece> pieces;
    tbb::enumerable_thread_specific<std::vector<std::uint8_t>> buffers;
    auto scan_in = [&](Piece& piece, auto& bytes) {
      if (in_.stop_requested()) return;
      bytes.resize(piece.size);
      if (!in_.read_exact_at(piece.from, bytes)) return;
      piece.read = true;
      piece.found = find_header_fragments(bytes, piece.from, 200);
      if (in_.crypt_method == 1) {
        ndb_permute_decode(bytes);
        for (auto& fragment : find_header_fragments(bytes, piece.from, 200)) piece.found.push_back(std::move(fragment));
      }
    };
    // Most gaps are a page or two, a few (free space in the file) are many
    // megabytes. The large pieces are scanned first, at most four at a
    // time, each in a buffer of its own that goes back to the system when
    // it is done: a large archive has enough of them to keep every thread
    // on one, which held a 4 MB buffer a thread. The small ones then go to
    // every thread.
    constexpr std::uint64_t kLargePiece = 1u << 20;
    tbb::task_arena large_arena(std::min(4, in_.arena.max_concurrency()));
    bool gap_ended = false;
    auto scan_window = [&] {
      std::vector<std::uint32_t> large, small;
      for (std::uint32_t i = 0; i < pieces.size(); ++i) (pieces[i].size > kLargePiece ? large : small).push_back(i);
      auto scan_each = [&](tbb::task_arena& arena, const std::vector<std::uint32_t>& which, auto&& scan) {
        arena.execute([&] {
          tbb::parallel_for(
              tbb::blocked_range<std::size_t>(0, which.size(), 1),
              [&](const auto& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i) scan(pieces[which[i]]);
              },
              tbb::simple_partitioner());
        });
      };
      scan_each(large_arena, large, [&](Piece& piece) {
        std::vector<std::uint8_t, MappedAllocator<std::uint8_t>> bytes;
        scan_in(piece, bytes);
      });
      scan_each(in_.arena, small, [&](Piece& piece) { scan_in(piece, buffers.local()); });
      for (Piece& piece : pieces) {
        if (piece.first) gap_ended = false;
        if (gap_ended) continue;
        if (!piece.read) {
          gap_ended = true;
          continue;
        }
        for (auto& fragment : piece.found)
          finds_.loose.push_back(LooseItem{.fragment = std::make_unique<HeaderFragment>(std::move(fragment))});
      }
      pieces.clear();
    };
    auto add_gap = [&](std::uint64_t from, std::uint64_t to) {
      for (bool first = true; from < to; first = false) {
        const std::uint64_t n = std::min<std::uint64_t>(to - from, 4u << 20);
        pieces.push_back(Piece{from, n, first, false, {}});
        from += n;
        if (pieces.size() == kWindowPieces) scan_window();
      }
    };
    std::uint64_t at = std::min<std::uint64_t>(in_.file_length, 0x4400);
    for (std::uint64_t n = 0;; ++n) {
      if ((n & 0xFFFF) == 0 && in_.progress.cancelled()) return;
      auto packed = covered.next();
      if (!packed) return unsearched(packed.error());
      if (*packed == nullptr) break;
      const std::uint64_t start = **packed >> 24, end = start + (**packed & 0xFFFFFF);
      if (start > at) add_gap(at, start);
      at = std::max(at, end);
    }
    if (at < in_.file_length) add_gap(at, in_.file_length);
    if (in_.progress.cancelled()) return;
    scan_window();
  }

  DeepScanInput in_;
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> amap_pages_;  // by offset; empty: unusable
  std::vector<Nid> taken_nids_;  // deleted nodes about to join the index, ascending
  std::uint32_t spare_ = (1u << 27) - 1;
  DeepScanFinds finds_;
};

// A carved context read whole over the subnode tree it was given; none
// when that does not read, or when the recipients it names do not agree
// with the ones its context lists (the tree was another message's).
std::optional<RecoveredItem> relinked_item(PstReader& reader, Nid nid, const ItemContext& context) {
  std::string warning;
  auto item = extract_message(reader, nid, "IPF.Note", context, &warning, true);
  if (!item || !warning.empty()) return std::nullopt;
  const std::string listed = item->display_to + ";" + item->display_cc + ";" +
                             props_get_text(item->properties, tags::kDisplayBcc, "");
  if (listed.size() > 2 && !item->recipients.empty()) {
    const bool named = std::any_of(item->recipients.begin(), item->recipients.end(), [&](const MailRecipient& r) {
      return (!r.display_name.empty() && listed.find(r.display_name) != std::string::npos) ||
             (!r.email_address.empty() && listed.find(r.email_address) != std::string::npos);
    });
    if (!named) return std::nullopt;
  }
  return item;
}

}  // namespace

DeepScanFinds run_deep_scan(DeepScanInput in) { return DeepScan(std::move(in)).find_deleted_items(); }

// A carved context as an item: read whole over the subnode tree it was
// given, else the context alone, read again from its block or data tree.
std::optional<RecoveredItem> loose_item(PstReader& reader, const LooseItem& loose,
                                        std::optional<std::int32_t> code_page, const ItemContext& context) {
  if (loose.node) {
    if (auto item = relinked_item(reader, *loose.node, context)) return item;
  }
  std::optional<PropertyBag> bag;
  if (loose.context_tree) {
    auto blocks = reader.read_node_data(loose.context);
    if (blocks && !blocks->empty()) bag = read_carved_message_context(std::move(*blocks), code_page);
  } else if (const std::optional<BbtEntry> entry = reader.index->bbt.find(loose.context)) {
    auto block = read_block(reader, *entry);
    if (block) bag = read_carved_message_context(*block, code_page);
  }
  if (!bag) return std::nullopt;
  return item_from_bag(std::move(*bag), context);
}

// Every live message is read for its key: on the pool, a run of node
// positions a task.
void LiveItemKeys::collect(ReaderPool& pool, const NbtIndex& nodes,
                           const std::unordered_set<Nid>& deleted_nodes, const std::vector<Nid>& relinked_nodes,
                           const ItemContext& context) {
  constexpr std::size_t kRunNodes = 1024;
  std::vector<std::vector<std::uint64_t>> keys((nodes.size() + kRunNodes - 1) / kRunNodes);
  pool.read_each(keys.size(), [&](PstReader& reader, std::size_t r) {
    const std::size_t end = std::min(nodes.size(), (r + 1) * kRunNodes);
    for (std::size_t i = r * kRunNodes; i < end; ++i) {
      const NbtEntry node = nodes.at(i);
      if (nid_type(node.nid) != kNidTypeNormalMessage || deleted_nodes.count(node.nid) ||
          std::binary_search(relinked_nodes.begin(), relinked_nodes.end(), node.nid))
        continue;
      auto bag = read_message_bag(reader, node.nid);
      if (!bag) continue;
      RecoveredItem item = item_from_bag(std::move(*bag), context);
      keys[r].push_back(key_hash(item_key(item)));
    }
  });
  for (const auto& run : keys) keys_.insert(keys_.end(), run.begin(), run.end());
  std::sort(keys_.begin(), keys_.end());
}

bool LiveItemKeys::repeated(const RecoveredItem& item) const {
  return std::binary_search(keys_.begin(), keys_.end(), key_hash(item_key(item)));
}

// Keys are kept as 64-bit hashes, 8 bytes a live item; two keys sharing
// one (odds about n^2 / 2^65 for n items) would leave out one deleted copy.
std::uint64_t LiveItemKeys::key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::string LiveItemKeys::item_key(const RecoveredItem& item) {
  auto it = item.properties.find(tags::kInternetMessageId);
  if (it != item.properties.end()) {
    if (auto text = it->second.value.to_text(it->second.tag); text && !text->empty()) return "id:" + *text;
  }
  std::string key = "s:" + item.subject + "|" + item.sender;
  if (item.date) key += "|" + std::to_string(item.date->unix_seconds);
  return key;
}

}  // namespace qx
