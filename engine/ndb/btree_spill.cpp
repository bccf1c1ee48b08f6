/*
 * Packs index entries into fixed-size records, writes them page by page to an unnamed temporary
 * file and answers lookups from it. Entries collect in an in-memory tail; when another arrives at
 * a full tail, the tail goes out as one page and its first id is kept. A lookup picks the tail or
 * a page by comparing ids, then searches that page through a sharded clock cache, while runs
 * bypass the cache. Appending takes no lock, so it must be finished before lookups start on other
 * threads. An I/O failure is remembered for status(), and the lookup that meets it gives an empty
 * answer.
 */
#include "engine/ndb/btree_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "engine/common/binary_reader.h"

namespace qx {

namespace {

// The offsets must match decode and SpillRecord::kBytes: 8 + 8 + 2 + 2 = 20 bytes. The id comes
// first because record_id reads it from the record's start.
void encode(const BbtEntry& e, std::uint8_t* out) {
  store_le<std::uint64_t>(out, e.bid);
  store_le<std::uint64_t>(out + 8, e.offset);
  store_le<std::uint16_t>(out + 16, e.stored_size);
  store_le<std::uint16_t>(out + 18, e.inflated_size);
}

void encode(const NbtEntry& e, std::uint8_t* out) {
  store_le<std::uint32_t>(out, e.nid);
  store_le<std::uint32_t>(out + 4, e.parent_nid);
  store_le<std::uint64_t>(out + 8, e.data_bid);
  store_le<std::uint64_t>(out + 16, e.subnode_bid);
}

template <typename Entry>
Entry decode(const std::uint8_t* in);

template <>
BbtEntry decode<BbtEntry>(const std::uint8_t* in) {
  return BbtEntry{load_le<std::uint64_t>(in), load_le<std::uint64_t>(in + 8), load_le<std::uint16_t>(in + 16),
                  load_le<std::uint16_t>(in + 18)};
}

template <>
NbtEntry decode<NbtEntry>(const std::uint8_t* in) {
  // The initialisers follow NbtEntry's member order, block ids first, while the record starts with
  // the two node ids; hence the offsets 8, 16, 0, 4.
  return NbtEntry{load_le<std::uint64_t>(in + 8), load_le<std::uint64_t>(in + 16), load_le<std::uint32_t>(in),
                  load_le<std::uint32_t>(in + 4)};
}

// Reads just the id, so that a binary search need not decode whole records. A node id must be
// loaded as 32 bits, since the next four bytes hold the parent id.
template <typename Entry>
std::uint64_t record_id(const std::uint8_t* records, std::size_t i) {
  const std::uint8_t* record = records + i * SpillRecord<Entry>::kBytes;
  if constexpr (std::is_same_v<Entry, NbtEntry>) return load_le<std::uint32_t>(record);
  else return load_le<std::uint64_t>(record);
}

// The slot of `id` among a full page's records, if there.
template <typename Entry>
std::optional<std::size_t> search_page(const std::uint8_t* records, std::uint64_t id) {
  constexpr std::size_t kEntries = IndexSpillFile<Entry>::kPageEntries;
  std::size_t lo = 0, hi = kEntries;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (record_id<Entry>(records, mid) < id) lo = mid + 1;
    else hi = mid;
  }
  // lo is now the first slot whose id is not below the one sought, or kEntries when all are below
  // it; the bound is tested first so that no record past the last is read.
  if (lo < kEntries && record_id<Entry>(records, lo) == id) return lo;
  return std::nullopt;
}

template <typename Entry>
std::uint64_t id_of(const Entry& e) {
  return SpillRecord<Entry>::key(e);
}

template <typename Entry>
std::string spill_text(const char* what) {
  return std::string(what) + " the " + SpillRecord<Entry>::kIndexName + "'s spill file";
}

}  // namespace

template <typename Entry>
Result<std::unique_ptr<IndexSpillFile<Entry>>> IndexSpillFile<Entry>::create(const std::filesystem::path& folder,
                                                           std::uint64_t cache_bytes) {
  // Each shard gets at least one slot, since with_page needs one to read into. A 1 MiB cache gives
  // 1048576 / 4096 / 16 = 16 slots a shard; 0 bytes gives 1.
  const std::size_t slots = std::max<std::size_t>(cache_bytes / kPageBytes / kShards, 1);
#ifdef O_TMPFILE
  // A file that never has a name, where the file system allows it.
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0)
    return std::unique_ptr<IndexSpillFile>(new IndexSpillFile(fd, slots));
#endif
  // mkostemp writes the chosen name over the X's in place, so this must be a writable string, and
  // unlink then uses the real name.
  std::string name = (folder / SpillRecord<Entry>::kNamePattern).string();
  // mkostemp makes the file owner-only.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(EngineError(IoError::from_errno(errno, spill_text<Entry>("Cannot create") + " in " + folder.string())));
  ::unlink(name.c_str());
  return std::unique_ptr<IndexSpillFile>(new IndexSpillFile(fd, slots));
}

template <typename Entry>
IndexSpillFile<Entry>::IndexSpillFile(int fd, std::size_t slots_per_shard) : fd_(fd), slots_per_shard_(slots_per_shard) {
  tail_.reserve(kPageEntries);
  for (Shard& shard : shards_) {
    shard.pages.assign(slots_per_shard_, kNoPage);
    shard.referenced.assign(slots_per_shard_, 0);
    // Left uninitialised: a slot's bytes are used only once a page has been read into them.
    shard.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(slots_per_shard_ * kPageBytes);
    shard.slot_of.reserve(slots_per_shard_);
  }
}

template <typename Entry>
IndexSpillFile<Entry>::~IndexSpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps the first error only. The flag is set after the error is stored, so a status() that sees
// the flag finds the error there.
template <typename Entry>
void IndexSpillFile<Entry>::fail(std::string what, int error_number) const {
  std::lock_guard lock(error_mutex_);
  if (!error_) error_ = EngineError(IoError::from_errno(error_number, what));
  failed_.store(true, std::memory_order_release);
}

template <typename Entry>
void IndexSpillFile<Entry>::append(const Entry& entry) {
  // The flush waits for the next entry, so once anything has been appended the tail is never
  // empty, which back() and replace_last() rely on. A page holds 204 block or 170 node entries,
  // and the 16 bytes left over stay zero.
  if (tail_.size() == kPageEntries) {
    std::array<std::uint8_t, kPageBytes> page{};
    for (std::size_t i = 0; i < kPageEntries; ++i) encode(tail_[i], page.data() + i * kRecordBytes);
    const auto at = static_cast<off_t>(pages_written_ * kPageBytes);
    std::size_t done = 0;
    while (done < page.size()) {
      const ssize_t n = ::pwrite(fd_, page.data() + done, page.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(spill_text<Entry>("Cannot write"), n < 0 ? errno : ENOSPC);
        // Leaves just the write loop: the page is still counted below, so size() and the positions
        // of later entries do not shift.
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    first_ids_.push_back(id_of(tail_.front()));
    ++pages_written_;
    tail_.clear();
  }
  tail_.push_back(entry);
}

template <typename Entry>
void IndexSpillFile<Entry>::replace_last(const Entry& entry) { tail_.back() = entry; }

template <typename Entry>
bool IndexSpillFile<Entry>::read_pages(std::size_t first_page, std::size_t count, std::uint8_t* out) const {
  const std::size_t bytes = count * kPageBytes;
  const auto at = static_cast<off_t>(first_page * kPageBytes);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd_, out + done, bytes - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before the page does, for instance after a failed write; errno says
    // nothing then, so EIO is reported.
    if (n <= 0) {
      fail(spill_text<Entry>("Cannot read"), n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `use` runs under the shard's lock and must neither keep the pointer, as the slot may be refilled
// later, nor ask for a page of the same shard, as the mutex is not recursive.
template <typename Entry>
template <typename Use>
bool IndexSpillFile<Entry>::with_page(std::size_t page, Use&& use) const {
  Shard& shard = shards_[page % kShards];
  const auto key = static_cast<std::uint32_t>(page);
  std::lock_guard lock(shard.mutex);
  if (auto it = shard.slot_of.find(key); it != shard.slot_of.end()) {
    shard.referenced[it->second] = 1;
    use(shard.bytes.get() + std::size_t{it->second} * kPageBytes);
    return true;
  }
  // The clock: the first slot not used since the hand last passed it.
  std::size_t slot = shard.hand;
  // Ends within one turn plus a step, because each mark passed is cleared.
  while (shard.pages[slot] != kNoPage && shard.referenced[slot]) {
    shard.referenced[slot] = 0;
    slot = (slot + 1) % slots_per_shard_;
  }
  shard.hand = (slot + 1) % slots_per_shard_;
  if (shard.pages[slot] != kNoPage) shard.slot_of.erase(shard.pages[slot]);
  // Marked free before the read overwrites the bytes, so that a failed read cannot leave the old
  // page number on damaged contents.
  shard.pages[slot] = kNoPage;
  std::uint8_t* bytes = shard.bytes.get() + slot * kPageBytes;
  if (!read_pages(page, 1, bytes)) return false;
  shard.pages[slot] = key;
  shard.referenced[slot] = 1;
  shard.slot_of.emplace(key, static_cast<std::uint32_t>(slot));
  use(bytes);
  return true;
}

template <typename Entry>
std::optional<std::size_t> IndexSpillFile<Entry>::position(std::uint64_t bid) const {
  if (!tail_.empty() && bid >= id_of(tail_.front())) {
    auto it = std::lower_bound(tail_.begin(), tail_.end(), bid, [](const Entry& e, std::uint64_t v) { return id_of(e) < v; });
    if (it == tail_.end() || id_of(*it) != bid) return std::nullopt;
    return pages_written_ * kPageEntries + static_cast<std::size_t>(it - tail_.begin());
  }
  // The page is the last one whose first id is not above `bid`: with first ids 4 and 820, id 100
  // gives page 0 and id 820 page 1. An id below the first page's is absent.
  auto page = std::upper_bound(first_ids_.begin(), first_ids_.end(), bid);
  if (page == first_ids_.begin()) return std::nullopt;
  const auto p = static_cast<std::size_t>(page - first_ids_.begin()) - 1;
  std::optional<std::size_t> slot;
  with_page(p, [&](const std::uint8_t* records) { slot = search_page<Entry>(records, bid); });
  if (!slot) return std::nullopt;
  return p * kPageEntries + *slot;
}

template <typename Entry>
std::optional<Entry> IndexSpillFile<Entry>::find_exact(std::uint64_t bid) const {
  if (!tail_.empty() && bid >= id_of(tail_.front())) {
    auto it = std::lower_bound(tail_.begin(), tail_.end(), bid, [](const Entry& e, std::uint64_t v) { return id_of(e) < v; });
    if (it == tail_.end() || id_of(*it) != bid) return std::nullopt;
    return *it;
  }
  auto page = std::upper_bound(first_ids_.begin(), first_ids_.end(), bid);
  if (page == first_ids_.begin()) return std::nullopt;
  const auto p = static_cast<std::size_t>(page - first_ids_.begin()) - 1;
  std::optional<Entry> found;
  with_page(p, [&](const std::uint8_t* records) {
    if (auto slot = search_page<Entry>(records, bid)) found = decode<Entry>(records + *slot * kRecordBytes);
  });
  return found;
}

// `i` must be below size(). A page that cannot be read gives a default entry, which only status()
// tells from a real one.
template <typename Entry>
Entry IndexSpillFile<Entry>::at(std::size_t i) const {
  const std::size_t page = i / kPageEntries;
  if (page == pages_written_) return tail_[i % kPageEntries];
  Entry entry;
  with_page(page, [&](const std::uint8_t* records) { entry = decode<Entry>(records + (i % kPageEntries) * kRecordBytes); });
  return entry;
}

template <typename Entry>
std::size_t IndexSpillFile<Entry>::read_run(std::size_t first, std::span<Entry> out) const {
  const std::size_t total = size();
  if (first >= total) return 0;
  const std::size_t count = std::min(out.size(), total - first);
  std::size_t done = 0;
  // Whole pages in one read each time, then the rest from the tail.
  std::vector<std::uint8_t> bytes;
  while (done < count) {
    const std::size_t i = first + done;
    const std::size_t page = i / kPageEntries;
    if (page >= pages_written_) {
      for (; done < count; ++done) out[done] = tail_[(first + done) - pages_written_ * kPageEntries];
      break;
    }
    // With 2 block pages written (408 entries), first 200 and count 300, pages 0 and 1 come in one
    // read and fill 208 entries; the next round takes the other 92 from the tail.
    const std::size_t last_page = std::min((first + count - 1) / kPageEntries, pages_written_ - 1);
    const std::size_t pages = last_page - page + 1;
    bytes.resize(pages * kPageBytes);
    if (!read_pages(page, pages, bytes.data())) {
      // The rest of the run, tail entries included, becomes default entries and the full count is
      // still returned, so callers must consult status() to notice.
      for (; done < count; ++done) out[done] = Entry{};
      break;
    }
    const std::size_t upto = std::min(count, (last_page + 1) * kPageEntries - first);
    for (; done < upto; ++done) {
      const std::size_t at = first + done - page * kPageEntries;
      out[done] = decode<Entry>(bytes.data() + (at / kPageEntries) * kPageBytes + (at % kPageEntries) * kRecordBytes);
    }
  }
  return count;
}

template <typename Entry>
Result<void> IndexSpillFile<Entry>::status() const {
  if (!failed_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(error_mutex_);
  return std::unexpected(*error_);
}

template <typename Entry>
std::uint64_t IndexSpillFile<Entry>::memory_bytes() const {
  // Capacities rather than sizes, as the reserved room is held too; the cache counts in full even
  // before its slots are filled.
  std::uint64_t total = first_ids_.capacity() * sizeof(std::uint64_t) + tail_.capacity() * sizeof(Entry);
  total += kShards * slots_per_shard_ * (kPageBytes + 4 + 1 + 16);
  return total;
}

// The member definitions live in this source file, so another entry type needs its own
// instantiation here, besides a SpillRecord, an encode and a decode.
template class IndexSpillFile<BbtEntry>;
template class IndexSpillFile<NbtEntry>;

}  // namespace qx
