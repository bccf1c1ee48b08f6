/*
 * Reads the two page trees of an archive and turns them into sorted indexes, blocks by bid and
 * nodes by nid. walk_tree checks pages through validate_btree_page and hands the leaves to a
 * callback that decodes their entries; build_btree_indexes then sorts the nodes, groups them by
 * parent and joins both indexes. Where a key repeats, the entry read last wins. An index lives
 * either in memory or, past its memory bound, in a spill file: once file_ is set the in-memory
 * arrays are empty, so accessors test file_ first. Lookups are binary searches in memory, which
 * makes ascending order the rule everything rests on.
 */
#include "engine/ndb/btree.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/common/binary_reader.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/ndb/btree_spill.h"

namespace qx {

namespace {

std::string dec(std::uint64_t value) { return std::to_string(value); }

// Entry sizes in bytes for one tree; validate_btree_page picks leaf for level 0 and intermediate
// above it.
struct Sizes {
  std::size_t leaf;
  std::size_t intermediate;
};

// Intermediate entries are 24 or 12 bytes in both trees, because walk_tree reads the child offset
// at byte 16 or 8 of either. The trees differ in their leaves alone.
Sizes bbt_sizes(BtreeLayout layout) { return layout.wide() ? Sizes{24, 24} : Sizes{12, 12}; }
Sizes nbt_sizes(BtreeLayout layout) { return layout.wide() ? Sizes{32, 24} : Sizes{16, 12}; }

// Walks a tree iteratively. `on_leaf(page)` appends the leaf entries.
template <typename OnLeaf>
Result<void> walk_tree(PstByteSource& source, std::uint64_t stream_length, std::uint64_t root, BtreeLayout layout,
                       std::uint8_t ptype, Sizes sizes, const char* tree_name, OnLeaf on_leaf) {
  // A page still to be read, with the level of the page that listed it, so the level check can
  // wait until the page is loaded.
  struct Pending {
    std::uint64_t offset;
    int parent_level;  // -1 for the root
  };
  std::vector<Pending> stack{{root, -1}};
  // Covers the whole walk, not just the path from the root, so a page listed by two different
  // parents is refused as well. This also guarantees that the loop ends.
  std::unordered_set<std::uint64_t> visited;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    if (!visited.insert(pending.offset).second)
      return fail(EngineError::invalid_data(std::string(tree_name) + " page at offset " + dec(pending.offset) +
                                            " is referenced twice (page cycle)"));
    BtreePage page = TRY(validate_btree_page(source, stream_length, pending.offset, layout, ptype, sizes.leaf,
                                             sizes.intermediate));
    // Levels must fall strictly on the way down: below a level 2 page, 1 and 0 are accepted and 2
    // is not. The root has no parent and may have any level.
    if (pending.parent_level >= 0 && page.level >= pending.parent_level)
      return fail(EngineError::invalid_data(std::string(tree_name) + " page at offset " + dec(pending.offset) +
                                            " has level " + dec(page.level) + ", not below its parent's level " +
                                            dec(static_cast<std::uint64_t>(pending.parent_level))));
    if (page.level == 0) {
      on_leaf(page);
      continue;
    }
    std::vector<std::uint64_t> children;
    for (std::size_t i = 0; i < page.entry_count; ++i) {
      const std::size_t at = i * page.entry_size;
      // The count comes from the page and may claim more than fits. With a 488-byte area and
      // 24-byte entries, entry 20 ends at 480 and entry 21 would end at 504, so reading stops
      // after 20.
      if (at + page.entry_size > page.entry_area_end) break;
      const std::uint64_t child = layout.wide() ? load_le<std::uint64_t>(page.bytes.data() + at + 16)
                                                : load_le<std::uint32_t>(page.bytes.data() + at + 8);
      if (child == pending.offset)
        return fail(EngineError::invalid_data(std::string(tree_name) + " page at offset " + dec(pending.offset) +
                                              " references itself"));
      children.push_back(child);
    }
    // The stack gives back the last page pushed, so pushing in reverse visits the first child
    // first. Leaves then arrive in tree order, which lets read_bbt_page append straight to its
    // index and makes "last entry wins" follow that order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, page.level});
  }
  return {};
}

// The list keeps its room (room never filled holds no memory; a shrinking
// copy would hold the list twice at the peak) unless more than half of it
// were repeats.
template <typename Entry, typename Key>
void sort_keep_last(std::vector<Entry>& list, Key key) {
  const auto less = [&](const Entry& a, const Entry& b) { return key(a) < key(b); };
  // A list already in order (a rebuilt index) is not sorted again: the
  // stable sort would take a buffer as large as the list.
  if (!std::is_sorted(list.begin(), list.end(), less)) std::stable_sort(list.begin(), list.end(), less);
  // Of each run of equal keys keep the last element.
  std::size_t out = 0;
  // The stable sort leaves equal keys in input order, so the last of a run is the one read last.
  // Keys 5, 5, 7 become the second 5 and the 7, moved down in place.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i + 1 < list.size() && key(list[i + 1]) == key(list[i])) continue;
    list[out++] = list[i];
  }
  // Ten entries cut to four release the spare room (8 < 10); cut to five they keep it.
  const bool mostly_repeats = out * 2 < list.size();
  list.resize(out);
  if (mostly_repeats) list.shrink_to_fit();
}

}  // namespace

namespace {

template <typename Entry>
struct SpillDefaults {
  // One pair of defaults per entry type, shared by the whole process: 16 MiB of index memory and 4
  // MiB of cache.
  static inline std::atomic<std::uint64_t> memory{std::uint64_t{16} << 20};
  static inline std::atomic<std::uint64_t> cache{std::uint64_t{4} << 20};
};

// The spill file of an index of `Entry`s, in the folder its settings name
// or the system's temporary one; none when neither can be had or the file
// cannot be made (the index then stays in memory).
template <typename Entry>
std::unique_ptr<IndexSpillFile<Entry>> make_spill_file(const IndexSpill<Entry>& spill) {
  std::filesystem::path folder;
  if (spill.folder) {
    // A folder callback that yields nothing calls the spill off, whereas one that yields an empty
    // path falls through to the system's temporary folder.
    auto asked = spill.folder();
    if (!asked) return nullptr;
    folder = std::move(*asked);
  }
  if (folder.empty()) {
    std::error_code error;
    folder = std::filesystem::temp_directory_path(error);
    if (error) return nullptr;
  }
  auto made = IndexSpillFile<Entry>::create(folder, spill.cache_bytes);
  return made ? std::move(*made) : nullptr;
}

// An iterator's entry at `at`, read ahead 16 pages at a time from a spill
// file.
template <typename Entry, typename Run>
Entry from_run(const IndexSpillFile<Entry>& file, std::size_t at, std::shared_ptr<Run>& run) {
  // The run holds the entries from first up to first + size. A position outside that window, in
  // either direction, loads a new window that starts at the position itself, so forward iteration
  // gains most.
  if (!run || at < run->first || at >= run->first + run->entries.size()) {
    // A run shared with a copy of the iterator is left to the copy.
    if (!run || run.use_count() > 1) run = std::make_shared<Run>();
    run->entries.resize(16 * IndexSpillFile<Entry>::kPageEntries);
    // The buffer is offered at full size and then cut to the count read_run returns, so the window
    // test above never counts slots that were not filled.
    run->entries.resize(file.read_run(at, run->entries));
    run->first = at;
  }
  return run->entries[at - run->first];
}

}  // namespace

template <typename Entry>
std::uint64_t IndexSpill<Entry>::default_memory_bytes() {
  return SpillDefaults<Entry>::memory.load(std::memory_order_relaxed);
}
template <typename Entry>
std::uint64_t IndexSpill<Entry>::default_cache_bytes() {
  return SpillDefaults<Entry>::cache.load(std::memory_order_relaxed);
}
template <typename Entry>
void IndexSpill<Entry>::set_defaults(std::uint64_t memory_bytes, std::uint64_t cache_bytes) {
  // The two values are stored separately, so a thread reading them at the same moment may see the
  // new memory bound with the old cache size. Nothing else is ordered by them, which is why
  // relaxed access is enough.
  SpillDefaults<Entry>::memory.store(memory_bytes, std::memory_order_relaxed);
  SpillDefaults<Entry>::cache.store(cache_bytes, std::memory_order_relaxed);
}
// The member functions are defined in this source file, so other sources can link to them just for
// the entry types named here. A further entry type needs its own line.
template struct IndexSpill<BbtEntry>;
template struct IndexSpill<NbtEntry>;

BbtIndex::BbtIndex() = default;
BbtIndex::BbtIndex(BbtSpill spill) : spill_(std::move(spill)) {}
BbtIndex::~BbtIndex() = default;
BbtIndex::BbtIndex(BbtIndex&&) noexcept = default;

// A spill file belongs to one index, so copying a spilled index appends its entries anew, and the
// copy makes a file of its own once it passes the bound. An index in memory is copied array by
// array.
BbtIndex::BbtIndex(const BbtIndex& other) : spill_(other.spill_), spill_refused_(other.spill_refused_) {
  if (other.file_) {
    for (const BbtEntry& e : other) append_ascending(e);
    return;
  }
  low_ = other.low_;
  place_ = other.place_;
  runs_ = other.runs_;
  whole_ = other.whole_;
}

BbtIndex& BbtIndex::operator=(const BbtIndex& other) {
  // The copy is built in full before it is moved in, so an exception while copying leaves this
  // index as it was.
  if (this != &other) *this = BbtIndex(other);
  return *this;
}
BbtIndex& BbtIndex::operator=(BbtIndex&&) noexcept = default;

// Accepts entries in any order and with repeats. After the sort the appends cannot be refused,
// though one of them may move the index to a spill file part way.
BbtIndex::BbtIndex(std::vector<BbtEntry> entries, BbtSpill spill) : spill_(std::move(spill)) {
  sort_keep_last(entries, [](const BbtEntry& e) { return e.bid; });
  reserve(entries.size());
  for (const BbtEntry& e : entries) append_ascending(e);
}

// Adds an entry whose bid is not below the last one. A higher bid is appended and an equal one
// replaces the last entry; a lower one returns false and changes nothing, leaving the caller to
// sort. In memory the bid is split: its low half goes to low_, and its high half is kept once per
// run of equal values in runs_.
bool BbtIndex::append_ascending(const BbtEntry& entry) {
  if (file_) {
    if (file_->size() != 0) {
      const Bid last = file_->back().bid;
      if (entry.bid < last) return false;
      if (entry.bid == last) {
        file_->replace_last(entry);
        return true;
      }
    }
    file_->append(entry);
    return true;
  }
  const auto high = static_cast<std::uint32_t>(entry.bid >> 32);
  const auto low = static_cast<std::uint32_t>(entry.bid);
  // Offsets are packed in units of 64 bytes: 17408 is stored as 272. An offset such as 17410, or
  // one whose unit number reaches kWhole, cannot be packed, so the full entry goes to whole_ and
  // the place carries kWhole as a marker.
  const bool whole = entry.offset % 64 != 0 || entry.offset / 64 >= kWhole;
  // Bits 0 to 31 hold the offset unit or the marker, bits 32 to 47 the stored size and bits 48 to
  // 63 the inflated size.
  const std::uint64_t place = (whole ? std::uint64_t{kWhole} : entry.offset / 64) |
                              std::uint64_t{entry.stored_size} << 32 | std::uint64_t{entry.inflated_size} << 48;
  if (!low_.empty()) {
    const BbtEntry last = back();
    if (entry.bid < last.bid) return false;
    if (entry.bid == last.bid) {
      // The later entry stays.
      if (static_cast<std::uint32_t>(place_.back()) == kWhole) whole_.pop_back();
      // The bid is the same, so low_ and runs_ stay as they are. whole_ must keep exactly one
      // entry for each marked place, in bid order, hence the pop of the old one before the new one
      // may be pushed.
      place_.back() = place;
      if (whole) whole_.push_back(entry);
      return true;
    }
  }
  // Must come before the push to low_, since start is the position the new entry is about to take.
  // Three bids with high half 0 followed by one with high half 1 give runs starting at 0 and 3.
  if (runs_.empty() || runs_.back().high != high) runs_.push_back({high, low_.size()});
  low_.push_back(low);
  place_.push_back(place);
  if (whole) whole_.push_back(entry);
  // Twelve bytes are the 4 in low_ and the 8 in place_. Sizes are counted, not capacities, so
  // reserved room does not trigger a spill. The entry is already stored at this point and moves to
  // the file with the rest.
  if (!spill_refused_ &&
      low_.size() * 12 + whole_.size() * sizeof(BbtEntry) + runs_.size() * sizeof(HighRun) > spill_.memory_bytes)
    spill();
  return true;
}

void BbtIndex::spill() {
  std::unique_ptr<BbtSpillFile> file = make_spill_file(spill_);
  if (!file) {
    // Remembered so that later appends do not try again to make a file each time; the index then
    // grows in memory without a bound.
    spill_refused_ = true;
    return;
  }
  // memory_at reads the arrays, so they are emptied after this loop, and file_ is set last.
  for (std::size_t i = 0; i < low_.size(); ++i) file->append(memory_at(i));
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<std::uint32_t>().swap(low_);
  std::vector<std::uint64_t>().swap(place_);
  std::vector<HighRun>().swap(runs_);
  std::vector<BbtEntry>().swap(whole_);
  file_ = std::move(file);
}

void BbtIndex::reserve(std::size_t count) {
  if (file_) return;
  // Room up to the spill bound only: past it the arrays are let go.
  if (!spill_refused_) count = std::min<std::size_t>(count, spill_.memory_bytes / 12 + 1);
  // The one extra slot is for the entry whose append crosses the bound, since the check runs after
  // the push.
  low_.reserve(count);
  place_.reserve(count);
}

void BbtIndex::shrink_to_fit() {
  low_.shrink_to_fit();
  place_.shrink_to_fit();
  runs_.shrink_to_fit();
  whole_.shrink_to_fit();
}

std::size_t BbtIndex::size() const { return file_ ? file_->size() : low_.size(); }

BbtEntry BbtIndex::operator[](std::size_t i) const { return file_ ? file_->at(i) : memory_at(i); }

BbtEntry BbtIndex::memory_at(std::size_t i) const {
  const std::uint64_t place = place_[i];
  // Finds the first run that starts after i; the run before it holds i. The first run starts at 0,
  // so there is always one before. With runs at 0 and 3, position 2 falls in the first and
  // position 3 in the second.
  auto run = std::upper_bound(runs_.begin(), runs_.end(), i,
                              [](std::size_t at, const HighRun& r) { return at < r.start; });
  const Bid bid = std::uint64_t{std::prev(run)->high} << 32 | low_[i];
  if (static_cast<std::uint32_t>(place) == kWhole) {
    // An exact hit is certain: append_ascending puts an entry in whole_ for each marked place and
    // keeps them in bid order.
    auto it = std::lower_bound(whole_.begin(), whole_.end(), bid, [](const BbtEntry& e, Bid v) { return e.bid < v; });
    return *it;
  }
  // Undoes the packing: unit 272 becomes offset 17408 again.
  return BbtEntry{bid, (place & 0xFFFFFFFFu) * 64, static_cast<std::uint16_t>(place >> 32),
                  static_cast<std::uint16_t>(place >> 48)};
}

std::optional<std::size_t> BbtIndex::position(Bid bid) const {
  return file_ ? file_->position(bid) : memory_position(bid);
}

// Two binary searches: the run by the high half of the bid, then the low half inside that run.
// low_ ascends within a run but may drop where the next one begins, so searching the whole array
// would miss entries.
std::optional<std::size_t> BbtIndex::memory_position(Bid bid) const {
  const auto high = static_cast<std::uint32_t>(bid >> 32);
  auto run = std::lower_bound(runs_.begin(), runs_.end(), high, [](const HighRun& r, std::uint32_t h) { return r.high < h; });
  if (run == runs_.end() || run->high != high) return std::nullopt;
  // A run ends where the next one starts, and the last one at the end of low_.
  const std::size_t end = std::next(run) == runs_.end() ? low_.size() : std::next(run)->start;
  const auto low = static_cast<std::uint32_t>(bid);
  auto it = std::lower_bound(low_.begin() + static_cast<std::ptrdiff_t>(run->start),
                             low_.begin() + static_cast<std::ptrdiff_t>(end), low);
  if (it == low_.begin() + static_cast<std::ptrdiff_t>(end) || *it != low) return std::nullopt;
  return static_cast<std::size_t>(it - low_.begin());
}

// Tries the bid as given, then, if its lowest bit is set, the same bid with that bit cleared: 0x25
// also finds an entry stored as 0x24. An even bid gets no second try, and an exact match wins over
// the cleared form.
std::optional<BbtEntry> BbtIndex::find(Bid bid) const {
  if (file_) {
    if (auto found = file_->find_exact(bid)) return found;
    if (bid & 1) return file_->find_exact(bid & ~Bid{1});
    return std::nullopt;
  }
  if (auto at = memory_position(bid)) return memory_at(*at);
  if (bid & 1) {
    if (auto at = memory_position(bid & ~Bid{1})) return memory_at(*at);
  }
  return std::nullopt;
}

// The run is the iterator's read-ahead buffer and stays untouched while the index is in memory.
BbtEntry BbtIndex::iterated(std::size_t at, std::shared_ptr<Iterator::Run>& run) const {
  return file_ ? from_run(*file_, at, run) : memory_at(at);
}

std::vector<BbtEntry> BbtIndex::to_vector() const {
  std::vector<BbtEntry> out;
  out.reserve(size());
  for (const BbtEntry& e : *this) out.push_back(e);
  return out;
}

// Counts capacity, so room reserved but not yet filled is included.
std::uint64_t BbtIndex::memory_bytes() const {
  return low_.capacity() * sizeof(std::uint32_t) + place_.capacity() * sizeof(std::uint64_t) +
         runs_.capacity() * sizeof(HighRun) + whole_.capacity() * sizeof(BbtEntry) +
         (file_ ? file_->memory_bytes() : 0);
}

// Entries and lookups are returned without an error of their own, so a spill file that failed has
// to be asked for here. An index in memory reports success.
Result<void> BbtIndex::status() const { return file_ ? file_->status() : Result<void>{}; }

NbtIndex::NbtIndex() = default;
NbtIndex::~NbtIndex() = default;
NbtIndex::NbtIndex(NbtIndex&&) noexcept = default;
NbtIndex& NbtIndex::operator=(NbtIndex&&) noexcept = default;

// The entries must already ascend by nid without repeats, because find does a binary search and
// nothing here sorts. Whether to spill is settled once, at this point; if no file can be made, the
// vector simply stays.
NbtIndex::NbtIndex(std::vector<NbtEntry> sorted, NbtSpill spill) : entries_(std::move(sorted)), spill_(std::move(spill)) {
  if (entries_.size() * sizeof(NbtEntry) <= spill_.memory_bytes) return;
  if (std::unique_ptr<NbtSpillFile> file = make_spill_file(spill_)) {
    for (const NbtEntry& e : entries_) file->append(e);
    std::vector<NbtEntry>().swap(entries_);
    file_ = std::move(file);
  }
}

// Goes through a full vector in memory, then applies the same spill settings, so a copy that
// spills owns a separate file.
NbtIndex::NbtIndex(const NbtIndex& other) : NbtIndex(other.to_vector(), other.spill_) {}

NbtIndex& NbtIndex::operator=(const NbtIndex& other) {
  if (this != &other) *this = NbtIndex(other.to_vector(), other.spill_);
  return *this;
}

std::size_t NbtIndex::size() const { return file_ ? file_->size() : entries_.size(); }

NbtEntry NbtIndex::at(std::size_t i) const { return file_ ? file_->at(i) : entries_[i]; }

// Exact matches only: unlike BbtIndex::find, there is no second try with the lowest bit cleared.
std::optional<NbtEntry> NbtIndex::find(Nid nid) const {
  if (file_) return file_->find_exact(nid);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), nid, [](const NbtEntry& e, Nid v) { return e.nid < v; });
  if (it == entries_.end() || it->nid != nid) return std::nullopt;
  return *it;
}

NbtEntry NbtIndex::iterated(std::size_t at, std::shared_ptr<Iterator::Run>& run) const {
  return file_ ? from_run(*file_, at, run) : entries_[at];
}

std::vector<NbtEntry> NbtIndex::to_vector() const {
  if (!file_) return entries_;
  std::vector<NbtEntry> out(file_->size());
  // Cut to the number of entries read_run returns, so no blank entries are left at the end.
  out.resize(file_->read_run(0, out));
  return out;
}

// Hands over the entries and leaves an empty index behind. The file has to be read before it is
// dropped, and std::exchange makes sure entries_ ends up empty.
std::vector<NbtEntry> NbtIndex::take() {
  std::vector<NbtEntry> out = file_ ? to_vector() : std::exchange(entries_, {});
  file_.reset();
  return out;
}

// Counts the entries themselves, not the vector's capacity as BbtIndex does.
std::uint64_t NbtIndex::memory_bytes() const {
  return entries_.size() * sizeof(NbtEntry) + (file_ ? file_->memory_bytes() : 0);
}

Result<void> NbtIndex::status() const { return file_ ? file_->status() : Result<void>{}; }

// The numbers returned are positions in nbt, not nids, and the span points into children, so it is
// good only while this object lives unchanged. A parent without children gives an empty span.
std::span<const std::uint32_t> BtreeIndexes::children_of(Nid parent) const {
  auto it = std::lower_bound(parent_ranges.begin(), parent_ranges.end(), parent,
                             [](const ParentRange& r, Nid v) { return r.parent < v; });
  if (it == parent_ranges.end() || it->parent != parent) return {};
  return std::span(children).subspan(it->start, it->count);
}

Result<BtreePage> validate_btree_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                                      BtreeLayout layout, std::uint8_t ptype, std::size_t leaf_entry_size,
                                      std::size_t intermediate_entry_size) {
  const std::size_t page_size = layout.page_size();
  if (offset == 0)
    return fail(
        EngineError::invalid_data("Invalid zero B-tree page offset (expected ptype " + hex_number(ptype) + ")"));
  std::uint64_t end;
  // Without this check an offset near 2^64 would wrap to a small end and pass the length test
  // below.
  if (__builtin_add_overflow(offset, page_size, &end))
    return fail(EngineError::invalid_data("B-tree page offset overflow at " + dec(offset)));
  if (end > stream_length)
    return fail(EngineError::invalid_data("B-tree page (ptype " + hex_number(ptype) + ") at offset " + dec(offset) +
                                          " (" + dec(page_size) + " bytes) exceeds stream length " +
                                          dec(stream_length)));
  BtreePage page;
  page.bytes.resize(page_size);
  TRY(source.seek_to(offset));
  TRY(source.read_exact(page.bytes));
  const std::uint8_t* p = page.bytes.data();
  // The 4K page keeps its fields behind a 4056-byte entry area, with the page type stored twice;
  // both copies must match the tree being read.
  if (layout.four_k_pages) {
    const std::uint8_t type = p[4072], repeat = p[4073];
    if (type != ptype || repeat != ptype)
      return fail(EngineError::invalid_data("Invalid 4K B-tree page trailer at offset " + dec(offset) +
                                            ": expected ptype " + hex_number(ptype) + ", got " + hex_number(type) +
                                            "/" + hex_number(repeat)));
    page.entry_count = load_le<std::uint16_t>(p + 4056);
    const std::uint16_t max_entries = load_le<std::uint16_t>(p + 4058);
    const std::uint8_t entry_size = p[4060];
    page.level = p[4061];
    page.entry_size = page.level == 0 ? leaf_entry_size : intermediate_entry_size;
    // A stored entry size of 0, like a maximum count of 0 below, counts as not given and is not
    // checked.
    if (entry_size != 0 && entry_size != page.entry_size)
      return fail(EngineError::invalid_data("Unexpected 4K B-tree entry size " + dec(entry_size) + " at offset " +
                                            dec(offset) + " (expected " + dec(page.entry_size) + ")"));
    if (max_entries != 0 && page.entry_count > max_entries)
      return fail(EngineError::invalid_data("4K B-tree entry count " + dec(page.entry_count) + " exceeds cEntMax " +
                                            dec(max_entries) + " at offset " + dec(offset)));
    // 169 entries of 24 bytes fill the 4056 bytes exactly, and a count of 170 is refused.
    if (page.entry_count * page.entry_size > 4056)
      return fail(EngineError::invalid_data("4K B-tree entry table size overflows 4056-byte page body at offset " +
                                            dec(offset)));
    page.entry_area_end = 4056;
  } else if (layout.unicode) {
    // Here the count is a single byte that is not compared with the area, so code looping over
    // entries has to stop at entry_area_end itself.
    page.entry_count = p[488];
    page.level = p[491];
    page.entry_area_end = 488;
  } else {
    page.entry_count = p[496];
    page.level = p[499];
    page.entry_area_end = 496;
  }
  // The 4K branch has set this already, as its own checks depend on it.
  if (!layout.four_k_pages) page.entry_size = page.level == 0 ? leaf_entry_size : intermediate_entry_size;
  return page;
}

// Expects a complete entry at e, 24 bytes if wide and 12 otherwise; the callers check this against
// entry_area_end.
BbtEntry decode_bbt_entry(const std::uint8_t* e, bool wide, bool four_k_pages) {
  BbtEntry entry;
  if (wide) {
    entry.bid = load_le<std::uint64_t>(e);
    entry.offset = load_le<std::uint64_t>(e + 8);
    entry.stored_size = load_le<std::uint16_t>(e + 16);
    // Bytes 18 and 19 are read as an inflated size on 4K pages alone. Elsewhere both sizes are the
    // same, so the rest of the code can use either layout alike.
    entry.inflated_size = four_k_pages ? load_le<std::uint16_t>(e + 18) : entry.stored_size;
  } else {
    entry.bid = load_le<std::uint32_t>(e);
    entry.offset = load_le<std::uint32_t>(e + 4);
    entry.stored_size = load_le<std::uint16_t>(e + 8);
    entry.inflated_size = entry.stored_size;
  }
  return entry;
}

// In the wide form the nid takes the low 4 bytes of an 8-byte slot, which is why data_bid starts
// at byte 8 and not at 4.
NbtEntry decode_nbt_entry(const std::uint8_t* e, bool wide) {
  NbtEntry entry;
  if (wide) {
    entry.nid = load_le<std::uint32_t>(e);
    entry.data_bid = load_le<std::uint64_t>(e + 8);
    entry.subnode_bid = load_le<std::uint64_t>(e + 16);
    entry.parent_nid = load_le<std::uint32_t>(e + 24);
  } else {
    entry.nid = load_le<std::uint32_t>(e);
    entry.data_bid = load_le<std::uint32_t>(e + 4);
    entry.subnode_bid = load_le<std::uint32_t>(e + 8);
    entry.parent_nid = load_le<std::uint32_t>(e + 12);
  }
  return entry;
}

// Appends in tree order without sorting or dropping repeats. If a page fails, the entries of the
// leaves before it remain in out.
Result<void> read_bbt_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                           BtreeLayout layout, std::vector<BbtEntry>& out) {
  const bool wide = layout.wide();
  return walk_tree(source, stream_length, offset, layout, kPtypeBbt, bbt_sizes(layout), "BBT", [&](const BtreePage& page) {
    for (std::size_t i = 0; i < page.entry_count; ++i) {
      const std::size_t at = i * page.entry_size;
      if (at + page.entry_size > page.entry_area_end) break;
      const std::uint8_t* e = page.bytes.data() + at;
      out.push_back(decode_bbt_entry(e, wide, layout.four_k_pages));
    }
  });
}

Result<void> read_bbt_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                           BtreeLayout layout, BbtIndex& out) {
  // A sound tree lists its blocks in ascending order and goes straight into
  // the compact index; out of order, the entries are sorted at the end.
  std::vector<BbtEntry> unordered;
  bool ordered = true;
  const bool wide = layout.wide();
  // Room for a block every 512 bytes of the file (capped at 1 GiB), so that
  // the index is seldom regrown (a regrowth holds both copies); room never
  // filled is never touched and takes no memory.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stream_length / 512, (1ull << 30) / 12)));
  auto walked = walk_tree(source, stream_length, offset, layout, kPtypeBbt, bbt_sizes(layout), "BBT", [&](const BtreePage& page) {
    for (std::size_t i = 0; i < page.entry_count; ++i) {
      const std::size_t at = i * page.entry_size;
      if (at + page.entry_size > page.entry_area_end) break;
      const BbtEntry entry = decode_bbt_entry(page.bytes.data() + at, wide, layout.four_k_pages);
      if (ordered && out.append_ascending(entry)) continue;
      // The first refused entry switches the walk over for good: what the index holds is copied
      // out and the index is replaced by an empty one with the same settings. With bids 4, 8, 6
      // the vector becomes 4, 8, 6 and is sorted to 4, 6, 8 after the walk.
      if (ordered) {
        ordered = false;
        unordered = out.to_vector();
        out = BbtIndex(out.spill_settings());
      }
      unordered.push_back(entry);
    }
  });
  // No shrinking copy: the room the last growth left is never touched, so
  // it holds no memory.
  if (!ordered) out = BbtIndex(std::move(unordered), out.spill_settings());
  // A failed spill file is reported ahead of the walk's own result. By now the index is complete
  // for the entries that were read, even if the walk stopped at a bad page.
  TRY(out.status());
  return walked;
}

// Appends nodes in tree order, repeats included; build_btree_indexes sorts them later.
Result<void> read_nbt_page(PstByteSource& source, std::uint64_t stream_length, std::uint64_t offset,
                           BtreeLayout layout, std::vector<NbtEntry>& out) {
  const bool wide = layout.wide();
  // Room for a node every 4 KiB of the file (capped at 1 GiB), as for the
  // blocks: room never filled takes no memory, and the list is seldom
  // regrown.
  out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(stream_length / 4096,
                                                                             (1ull << 30) / sizeof(NbtEntry))));
  return walk_tree(source, stream_length, offset, layout, kPtypeNbt, nbt_sizes(layout), "NBT", [&](const BtreePage& page) {
    for (std::size_t i = 0; i < page.entry_count; ++i) {
      const std::size_t at = i * page.entry_size;
      if (at + page.entry_size > page.entry_area_end) break;
      const std::uint8_t* e = page.bytes.data() + at;
      out.push_back(decode_nbt_entry(e, wide));
    }
  });
}

// The block list needs no order, since the BbtIndex constructor sorts it and drops repeats.
BtreeIndexes build_btree_indexes(std::vector<BbtEntry> bbt, std::vector<NbtEntry> nbt) {
  BbtIndex blocks(std::move(bbt));
  return build_btree_indexes(std::move(blocks), std::move(nbt));
}

BtreeIndexes build_btree_indexes(BbtIndex bbt, std::vector<NbtEntry> nbt) {
  BtreeIndexes index;
  // Has to come first: the pairs below record positions in the sorted list, and NbtIndex keeps
  // that order.
  sort_keep_last(nbt, [](const NbtEntry& e) { return e.nid; });
  std::vector<std::pair<Nid, std::uint32_t>> pairs;
  pairs.reserve(nbt.size());
  for (std::size_t i = 0; i < nbt.size(); ++i) {
    const NbtEntry& e = nbt[i];
    // Parent 0 means no parent, and a node that names itself is left out so that it never appears
    // among its own children. The parent need not be in the index.
    if (e.parent_nid != 0 && e.parent_nid != e.nid) pairs.emplace_back(e.parent_nid, static_cast<std::uint32_t>(i));
  }
  // Sorting by parent and then position puts siblings side by side in ascending nid order, and
  // also sorts parent_ranges for the search in children_of.
  std::sort(pairs.begin(), pairs.end());
  index.children.reserve(pairs.size());
  // Pairs (0x122, 3), (0x122, 5), (0x8022, 4) give the ranges {0x122, 0, 2} and {0x8022, 2, 1}
  // over the children 3, 5, 4.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || pairs[i].first != pairs[i - 1].first)
      index.parent_ranges.push_back({pairs[i].first, static_cast<std::uint32_t>(i), 0});
    ++index.parent_ranges.back().count;
    index.children.push_back(pairs[i].second);
  }
  // The node index spills where the block index does.
  index.nbt = NbtIndex(std::move(nbt), NbtSpill{bbt.spill_settings().folder});
  // Moved after its spill folder has been read for the node index, since a moved-from index may no
  // longer have one.
  index.bbt = std::move(bbt);
  return index;
}

}  // namespace qx
