#include "engine/pst_recovery/carve_pass.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/common/try.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

namespace {

constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

class Carver {
 public:
  Carver(const CarveOptions& options, CarveResult& result) : o_(options), r_(result), layout_(options.layout) {}

  // `data` holds file bytes from `base`; the new bytes of this window are
  // [window_start, window_end).
  void window(std::span<const std::uint8_t> data, std::uint64_t base, std::uint64_t window_start,
              std::uint64_t window_end, bool at_end) {
    aligned_pages(data, base, window_start, window_end);
    verify_blocks(data, base, window_end, at_end);
    if (o_.deep) {
      trailer_blocks(data, base, window_start, window_end);
      offgrid_pages(data, base, window_start, window_end);
    }
  }

 private:
  void keep_page(std::span<const std::uint8_t> page, const CheckedPage& info) {
    if (info.level != 0) return;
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
      for (const NbtEntry& e : scratch_nbt_) r_.nbt.push_back({e, info.bid});
      slack_entries(page, info);
    }
  }

  void found(const BbtEntry& e, bool trailer) {
    if (!r_.stopped && !o_.on_block(e, trailer)) r_.stopped = true;
  }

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
        keep_page(page, *info);
      }
    }
  }

  void verify_blocks(std::span<const std::uint8_t> data, std::uint64_t base, std::uint64_t end, bool at_end) {
    while (next_ < o_.verify.size()) {
      const BbtEntry& e = o_.verify[next_];
      if (e.stored_size > layout_.max_block_data()) {
        r_.verdicts[next_++] = BlockCheck::Mismatch;
        continue;
      }
      const std::uint64_t total = layout_.aligned_block_size(e.stored_size);
      std::uint64_t block_end;
      if (__builtin_add_overflow(e.offset, total, &block_end)) {
        r_.verdicts[next_++] = BlockCheck::Mismatch;
        continue;
      }
      if (block_end > end) {
        if (!at_end) return;
        r_.verdicts[next_++] = BlockCheck::Mismatch;
        continue;
      }
      if (e.offset < base) {
        r_.verdicts[next_++] = BlockCheck::Mismatch;
        continue;
      }
      r_.verdicts[next_] = check_block(data.subspan(e.offset - base, total), e.offset, e.bid, e.stored_size, layout_);
      ++next_;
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
      const BbtEntry entry{t.bid, block_start, t.size, t.inflated_size};
      ++r_.trailer_block_count;
      if (o_.on_block) found(entry, true);
      else r_.trailer_blocks.push_back(entry);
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
        keep_page(page, *info);
      }
    }
  }

  const CarveOptions& o_;
  CarveResult& r_;
  NdbLayout layout_;
  std::size_t next_ = 0;
  std::vector<BbtEntry> scratch_bbt_;
  std::vector<NbtEntry> scratch_nbt_;
};

}  // namespace

namespace {

// Reads a window in slices on the worker pool: one thread copying from the
// page cache reads a few GB/s, well below what the carving takes. Answers
// the bytes read from the start without a gap (fewer at the end of the
// source).
Result<std::size_t> read_window(const RangeReader& read_at, std::uint64_t offset, std::span<std::uint8_t> out) {
  constexpr std::size_t kSlice = 1u << 20;
  const std::size_t slices = (out.size() + kSlice - 1) / kSlice;
  std::vector<std::size_t> got(slices, 0);
  std::vector<std::optional<EngineError>> errors(slices);
  auto read_slice = [&](std::size_t i) {
    const std::size_t from = i * kSlice;
    const std::size_t size = std::min(kSlice, out.size() - from);
    while (got[i] < size) {
      auto n = read_at(offset + from + got[i], out.subspan(from + got[i], size - got[i]));
      if (!n) {
        errors[i] = std::move(n).error();
        return;
      }
      if (*n == 0) return;
      got[i] += *n;
    }
  };
  if (slices > 1 && tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(std::size_t{0}, slices, read_slice);
  } else {
    for (std::size_t i = 0; i < slices; ++i) read_slice(i);
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < slices; ++i) {
    if (errors[i]) return fail(std::move(*errors[i]));
    total += got[i];
    if (got[i] < std::min(kSlice, out.size() - i * kSlice)) break;
  }
  return total;
}

}  // namespace

Result<CarveResult> carve_source(const RangeReader& read_at, std::uint64_t length, const CarveOptions& options) {
  CarveResult result;
  result.verdicts.assign(options.verify.size(), BlockCheck::Mismatch);
  const NdbLayout layout = options.layout;
  const std::size_t carry = align_up(std::max(layout.max_block_size(), layout.page_size()), 4096);
  const std::size_t window = std::max<std::size_t>(align_up(options.window_bytes, 4096), 2 * carry);
  std::vector<std::uint8_t> buffer(carry + window);
  Carver carver(options, result);

  std::uint64_t window_start = 0;
  std::size_t carried = 0;
  while (window_start < length) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(window, length - window_start));
    const std::size_t got = TRY(read_window(read_at, window_start, std::span(buffer.data() + carry, wanted)));
    const bool at_end = got < wanted || window_start + got >= length;
    if (got == 0) break;
    const std::uint64_t window_end = window_start + got;
    const std::span<const std::uint8_t> data(buffer.data() + carry - carried, carried + got);
    carver.window(data, window_start - carried, window_start, window_end, at_end);
    if (result.stopped) return result;
    if (options.on_progress && !options.on_progress(window_end)) {
      result.cancelled = true;
      return result;
    }
    const std::size_t keep = std::min(carry, data.size());
    std::memmove(buffer.data() + carry - keep, data.data() + data.size() - keep, keep);
    carried = keep;
    window_start = window_end;
    if (at_end) break;
  }
  return result;
}

}  // namespace qx
