#include "engine/pst_recovery/carve_pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "engine/common/try.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

namespace {

constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A block to check and its place in `CarveOptions::verify` (when listed
// there).
struct Listed {
  BbtEntry entry;
  std::size_t index = 0;
};

// What the checks of one window found, in the order the pass meets it,
// so that windows checked on several threads are taken in file order. Leaf
// pages are kept as places in the window's bytes and parsed when taken.
struct WindowFinds {
  struct Page {
    std::uint64_t offset = 0;
    CheckedPage info;
  };
  std::vector<Page> pages;    // leaf pages on the page grid
  std::vector<BbtEntry> trailer_blocks;  // deep: blocks found by their trailers
  std::vector<Page> offgrid;  // deep: leaf pages off the grid
  std::vector<BlockCheck> verdicts;  // one per block the window was given to check
  NewestPage newest_nbt;
  std::uint8_t top_nbt_level = 0;
  std::uint64_t bbt_pages = 0;
  std::uint64_t nbt_pages = 0;
  std::uint64_t offgrid_pages = 0;

  void clear() {
    pages.clear();
    trailer_blocks.clear();
    offgrid.clear();
    verdicts.clear();
    newest_nbt = NewestPage{};
    top_nbt_level = 0;
    bbt_pages = nbt_pages = offgrid_pages = 0;
  }
};

class Carver {
 public:
  Carver(const CarveOptions& options, WindowFinds& finds, std::span<const Listed> to_verify)
      : o_(options), r_(finds), to_verify_(to_verify), layout_(options.layout) {}

  // `data` holds file bytes from `base`; the new bytes of this window are
  // [window_start, window_end). Each window is carved on its own: pages
  // and blocks that end in it are found in it, from the bytes carried over
  // before its start.
  void window(std::span<const std::uint8_t> data, std::uint64_t base, std::uint64_t window_start,
              std::uint64_t window_end) {
    aligned_pages(data, base, window_start, window_end);
    verify_blocks(data, base, window_end);
    if (o_.deep) {
      trailer_blocks(data, base, window_start, window_end);
      offgrid_pages(data, base, window_start, window_end);
    }
  }

 private:
  void count_page(const CheckedPage& info) {
    if (info.ptype == kPtypeBbt) ++r_.bbt_pages;
    else ++r_.nbt_pages;
  }

  void note_page(const CheckedPage& info, std::uint64_t offset) {
    if (info.ptype != kPtypeNbt || !info.signature_ok) return;
    r_.top_nbt_level = std::max(r_.top_nbt_level, info.level);
    if (!r_.newest_nbt.found || info.bid > r_.newest_nbt.bid) r_.newest_nbt = NewestPage{offset, info.bid, info.level, true};
  }

  void aligned_pages(std::span<const std::uint8_t> data, std::uint64_t base, std::uint64_t start,
                     std::uint64_t end) {
    const std::size_t ps = layout_.page_size();
    const std::size_t t = layout_.page_trailer_offset();
    for (std::uint64_t at = align_up(start, ps); at + ps <= end; at += ps) {
      const std::uint8_t* p = data.data() + (at - base);
      if (p[t] != p[t + 1] || (p[t] != kPtypeBbt && p[t] != kPtypeNbt)) continue;
      const auto page = data.subspan(at - base, ps);
      if (auto info = check_btree_page(page, at, layout_)) {
        count_page(*info);
        note_page(*info, at);
        if (info->level == 0) r_.pages.push_back({at, *info});
      }
    }
  }

  // The blocks given to this window: those that end in it. One that ends
  // past the bytes read, or is larger than a block can be, keeps its
  // Mismatch.
  void verify_blocks(std::span<const std::uint8_t> data, std::uint64_t base, std::uint64_t end) {
    for (const Listed& listed : to_verify_) {
      const BbtEntry& e = listed.entry;
      BlockCheck verdict = BlockCheck::Mismatch;
      if (e.stored_size <= layout_.max_block_data()) {
        const std::uint64_t total = layout_.aligned_block_size(e.stored_size);
        std::uint64_t block_end;
        if (!__builtin_add_overflow(e.offset, total, &block_end) && block_end <= end)
          verdict = check_block(data.subspan(e.offset - base, total), e.offset, e.bid, e.stored_size, layout_);
      }
      r_.verdicts.push_back(verdict);
    }
  }

  void trailer_blocks(std::span<const std::uint8_t> data, std::uint64_t base, std::uint64_t start,
                      std::uint64_t end) {
    const std::size_t align = layout_.block_alignment();
    const std::size_t ts = layout_.block_trailer_size();
    for (std::uint64_t block_end = align_up(start + 1, align); block_end <= end; block_end += align) {
      if (block_end - base < ts) continue;
      const auto tail = data.subspan(block_end - base - ts, ts);
      const BlockTrailer t = read_block_trailer(tail, layout_);
      if (t.bid == 0 || t.size > layout_.max_block_data()) continue;
      const std::uint64_t total = layout_.aligned_block_size(t.size);
      if (total > block_end - base) continue;
      const std::uint64_t block_start = block_end - total;
      if (t.signature != ndb_signature(block_start, t.bid)) continue;
      if (ndb_crc_fast(data.subspan(block_start - base, t.size)) != t.crc) continue;
      r_.trailer_blocks.push_back(BbtEntry{t.bid, block_start, t.size, t.inflated_size});
    }
  }

  void offgrid_pages(std::span<const std::uint8_t> data, std::uint64_t base, std::uint64_t start,
                     std::uint64_t end) {
    const std::size_t ps = layout_.page_size();
    const std::size_t step = layout_.block_alignment();
    const std::size_t t = layout_.page_trailer_offset();
    // Pages that end inside this window's new bytes.
    const std::uint64_t first = start >= ps ? start - ps + 1 : 0;
    for (std::uint64_t at = std::max(align_up(first, step), align_up(base, step)); at + ps <= end; at += step) {
      if (at % ps == 0) continue;
      const std::uint8_t* p = data.data() + (at - base);
      if (p[t] != p[t + 1] || (p[t] != kPtypeBbt && p[t] != kPtypeNbt)) continue;
      const auto page = data.subspan(at - base, ps);
      if (auto info = check_btree_page(page, at, layout_)) {
        ++r_.offgrid_pages;
        if (info->level == 0) r_.offgrid.push_back({at, *info});
      }
    }
  }

  const CarveOptions& o_;
  WindowFinds& r_;
  std::span<const Listed> to_verify_;
  NdbLayout layout_;
};

// Hands each window the blocks to check that end in it, taken in offset
// order from the list or the stream: a block ends at most a largest block
// past its start, so the blocks met that end past a window wait for the
// next. Blocks that cannot be checked go with the window their start is in.
class VerifyFeed {
 public:
  explicit VerifyFeed(const CarveOptions& options) : o_(options), layout_(options.layout) {}

  Result<void> fill(std::uint64_t end, std::vector<Listed>& out) {
    out.clear();
    std::erase_if(waiting_, [&](const Listed& l) {
      if (block_end(l.entry) > end) return false;
      out.push_back(l);
      return true;
    });
    for (;;) {
      if (!head_) {
        if (auto pulled = pull(); !pulled) return pulled;
        if (!head_) return {};
      }
      if (head_->entry.offset >= end) return {};
      if (block_end(head_->entry) <= end) out.push_back(*head_);
      else waiting_.push_back(*head_);
      head_.reset();
    }
  }

  // The blocks no window was given (they end past the source).
  template <typename Visit>
  Result<void> rest(Visit&& visit) {
    for (const Listed& l : waiting_) visit(l.entry);
    waiting_.clear();
    for (;;) {
      if (!head_)
        if (auto pulled = pull(); !pulled) return pulled;
      if (!head_) return {};
      visit(head_->entry);
      head_.reset();
    }
  }

 private:
  // Where the block ends; one that cannot be checked (too large, past the
  // end of any offset) ends where it starts.
  std::uint64_t block_end(const BbtEntry& e) const {
    if (e.stored_size > layout_.max_block_data()) return e.offset;
    std::uint64_t end;
    if (__builtin_add_overflow(e.offset, layout_.aligned_block_size(e.stored_size), &end)) return e.offset;
    return end;
  }

  Result<void> pull() {
    if (o_.next_to_verify) {
      auto next = o_.next_to_verify();
      if (!next) return std::unexpected(std::move(next).error());
      if (*next) head_ = Listed{**next, 0};
    } else if (next_index_ < o_.verify.size()) {
      head_ = Listed{o_.verify[next_index_], next_index_};
      ++next_index_;
    }
    return {};
  }

  const CarveOptions& o_;
  NdbLayout layout_;
  std::optional<Listed> head_;
  std::vector<Listed> waiting_;
  std::size_t next_index_ = 0;
};

// One window in flight: its bytes (the carry before it included) and what
// was found in them. Reused from window to window.
struct WindowSlot {
  std::vector<std::uint8_t> bytes;
  std::vector<Listed> to_verify;
  WindowFinds finds;
  std::uint64_t base = 0;   // of `bytes`: the carry before the window's start
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // of the bytes read
  bool short_read = false;
  std::optional<EngineError> error;
};

// Fills `out` from `offset`; answers the bytes read (fewer at the end of
// the source).
Result<std::size_t> read_fully(const RangeReader& read_at, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = TRY(read_at(offset + got, out.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Takes the windows' finds into the result in file order, parsing the
// leaf pages they found.
class Taker {
 public:
  Taker(const CarveOptions& options, CarveResult& result) : o_(options), r_(result), layout_(options.layout) {}

  // `data` holds the window's bytes from `base`; `to_verify`, the blocks it
  // checked.
  void take(const WindowFinds& f, std::span<const std::uint8_t> data, std::uint64_t base,
            std::span<const Listed> to_verify) {
    for (const auto& p : f.pages) keep_page(data.subspan(p.offset - base, layout_.page_size()), p.info);
    for (const BbtEntry& e : f.trailer_blocks) {
      ++r_.trailer_block_count;
      if (o_.on_block) found(e, true);
      else r_.trailer_blocks.push_back(e);
    }
    for (const auto& p : f.offgrid) keep_page(data.subspan(p.offset - base, layout_.page_size()), p.info);
    for (std::size_t i = 0; i < to_verify.size(); ++i) verdict(to_verify[i], f.verdicts[i]);
    if (f.newest_nbt.found && (!r_.newest_nbt.found || f.newest_nbt.bid > r_.newest_nbt.bid))
      r_.newest_nbt = f.newest_nbt;
    r_.top_nbt_level = std::max(r_.top_nbt_level, f.top_nbt_level);
    r_.bbt_pages += f.bbt_pages;
    r_.nbt_pages += f.nbt_pages;
    r_.offgrid_pages += f.offgrid_pages;
  }

 private:
  void keep_page(std::span<const std::uint8_t> page, const CheckedPage& info) {
    if (info.ptype == kPtypeBbt) {
      scratch_bbt_.clear();
      parse_bbt_leaf(page, info, layout_, scratch_bbt_);
      if (o_.on_block) {
        for (const BbtEntry& e : scratch_bbt_) found(e, false);
      } else {
        for (const BbtEntry& e : scratch_bbt_) r_.bbt.push_back({e, info.bid});
      }
    } else {
      scratch_nbt_.clear();
      parse_nbt_leaf(page, info, layout_, scratch_nbt_);
      if (o_.on_node) {
        for (const NbtEntry& e : scratch_nbt_)
          if (!r_.stopped && !o_.on_node({e, info.bid})) r_.stopped = true;
      } else {
        for (const NbtEntry& e : scratch_nbt_) r_.nbt.push_back({e, info.bid});
      }
      slack_entries(page, info);
    }
  }

  void found(const BbtEntry& e, bool trailer) {
    if (!r_.stopped && !o_.on_block(e, trailer)) r_.stopped = true;
  }

 public:
  void verdict(const Listed& listed, BlockCheck v) {
    if (!o_.next_to_verify) r_.verdicts[listed.index] = v;
    else if (!r_.stopped && !o_.on_verdict(listed.entry, v)) r_.stopped = true;
  }

  // Blocks of a window that is not taken.
  void unchecked(std::span<const Listed> to_verify) {
    if (o_.next_to_verify)
      for (const Listed& l : to_verify) verdict(l, BlockCheck::Mismatch);
  }

 private:

  // Entries past the count of a node leaf page are what removals left:
  // message nodes among them, named by a folder, may still have their data.
  void slack_entries(std::span<const std::uint8_t> page, const CheckedPage& info) {
    if (info.entry_size == 0) return;
    const std::size_t area = layout_.page_trailer_offset() - (layout_.four_k ? 16 : layout_.unicode ? 8 : 4);
    const std::size_t capacity = area / info.entry_size;
    if (capacity <= info.entry_count) return;
    CheckedPage all = info;
    all.entry_count = static_cast<std::uint16_t>(capacity);
    scratch_nbt_.clear();
    parse_nbt_leaf(page, all, layout_, scratch_nbt_);
    for (std::size_t i = info.entry_count; i < scratch_nbt_.size(); ++i) {
      const NbtEntry& e = scratch_nbt_[i];
      if (nid_type(e.nid) != kNidTypeNormalMessage || (e.nid >> 5) == 0 || e.data_bid == 0 ||
          nid_type(e.parent_nid) != kNidTypeNormalFolder)
        continue;
      r_.slack_nodes.push_back(e);
    }
  }

  const CarveOptions& o_;
  CarveResult& r_;
  NdbLayout layout_;
  std::vector<BbtEntry> scratch_bbt_;
  std::vector<NbtEntry> scratch_nbt_;
};

}  // namespace

// Windows are read and carved on the worker pool, a few at a time, each
// from its own reused buffer, and taken in file order by one thread: the
// checks of every page and block CRC ran at a few GB/s on a single thread,
// the slowest step of a fast recovery's first phase.
Result<CarveResult> carve_source(const RangeReader& read_at, std::uint64_t length, const CarveOptions& options) {
  CarveResult result;
  if (!options.next_to_verify) result.verdicts.assign(options.verify.size(), BlockCheck::Mismatch);
  const NdbLayout layout = options.layout;
  const std::size_t carry = align_up(std::max(layout.max_block_size(), layout.page_size()), 4096);
  const std::size_t window = std::max<std::size_t>(align_up(options.window_bytes, 4096), 2 * carry);
  const std::size_t in_flight =
      std::clamp<std::size_t>(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), 1, 16);

  std::vector<std::unique_ptr<WindowSlot>> slots;
  std::vector<WindowSlot*> free_slots;
  std::mutex slots_mutex;
  std::uint64_t next_start = 0;
  std::optional<EngineError> error;
  Taker taker(options, result);
  VerifyFeed feed(options);
  std::atomic<bool> done = false;  // a short read, an error, a stop or a cancel: no window after it is taken

  tbb::parallel_pipeline(
      in_flight,
      tbb::make_filter<void, WindowSlot*>(
          tbb::filter_mode::serial_in_order,
          [&](tbb::flow_control& fc) -> WindowSlot* {
            if (next_start >= length || done) {
              fc.stop();
              return nullptr;
            }
            WindowSlot* slot;
            {
              std::lock_guard lock(slots_mutex);
              if (free_slots.empty()) {
                slots.push_back(std::make_unique<WindowSlot>());
                free_slots.push_back(slots.back().get());
              }
              slot = free_slots.back();
              free_slots.pop_back();
            }
            slot->start = next_start;
            next_start += std::min<std::uint64_t>(window, length - next_start);
            slot->end = next_start;
            if (auto fed = feed.fill(slot->end, slot->to_verify); !fed) {
              slot->error = std::move(fed).error();
              slot->to_verify.clear();
              done = true;
            }
            return slot;
          }) &
          tbb::make_filter<WindowSlot*, WindowSlot*>(
              tbb::filter_mode::parallel,
              [&](WindowSlot* slot) {
                slot->finds.clear();
                if (slot->error) return slot;
                const std::uint64_t base = slot->start - std::min<std::uint64_t>(slot->start, carry);
                slot->base = base;
                const std::size_t wanted = static_cast<std::size_t>(slot->end - base);
                slot->bytes.resize(carry + window);
                auto got = read_fully(read_at, base, std::span(slot->bytes.data(), wanted));
                if (!got) {
                  slot->error = std::move(got).error();
                  return slot;
                }
                slot->short_read = *got < wanted;
                slot->end = base + *got;
                if (slot->end > slot->start) {
                  Carver carver(options, slot->finds, slot->to_verify);
                  carver.window(std::span<const std::uint8_t>(slot->bytes.data(), *got), base, slot->start,
                                slot->end);
                }
                return slot;
              }) &
          tbb::make_filter<WindowSlot*, void>(tbb::filter_mode::serial_in_order, [&](WindowSlot* slot) {
            bool taken = false;
            if (!done || (slot->error && !error)) {
              if (slot->error) {
                error = std::move(slot->error);
                done = true;
              } else if (slot->end > slot->start) {
                taker.take(slot->finds, slot->bytes, slot->base, slot->to_verify);
                taken = true;
                if (result.stopped) {
                  done = true;
                } else if (options.on_progress && !options.on_progress(slot->end)) {
                  result.cancelled = true;
                  done = true;
                }
              }
              if (slot->short_read) done = true;
            }
            if (!taken) taker.unchecked(slot->to_verify);
            slot->error.reset();
            std::lock_guard lock(slots_mutex);
            free_slots.push_back(slot);
          }));
  if (error) return fail(std::move(*error));
  if (options.next_to_verify && !result.cancelled && !result.stopped) {
    auto rest = feed.rest([&](const BbtEntry& e) { taker.verdict(Listed{e, 0}, BlockCheck::Mismatch); });
    if (!rest) return fail(std::move(rest).error());
  }
  return result;
}

}  // namespace qx
