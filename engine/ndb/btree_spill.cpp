#include "engine/ndb/btree_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/common/binary_reader.h"

namespace qx {

namespace {

void encode(const BbtEntry& e, std::uint8_t* out) {
  store_le<std::uint64_t>(out, e.bid);
  store_le<std::uint64_t>(out + 8, e.offset);
  store_le<std::uint16_t>(out + 16, e.stored_size);
  store_le<std::uint16_t>(out + 18, e.inflated_size);
}

BbtEntry decode(const std::uint8_t* in) {
  return BbtEntry{load_le<std::uint64_t>(in), load_le<std::uint64_t>(in + 8), load_le<std::uint16_t>(in + 16),
                  load_le<std::uint16_t>(in + 18)};
}

Bid record_id(const std::uint8_t* records, std::size_t i) {
  return load_le<std::uint64_t>(records + i * BbtSpillFile::kRecordBytes);
}

// The slot of `bid` among a full page's records, if there.
std::optional<std::size_t> search_page(const std::uint8_t* records, Bid bid) {
  std::size_t lo = 0, hi = BbtSpillFile::kPageEntries;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (record_id(records, mid) < bid) lo = mid + 1;
    else hi = mid;
  }
  if (lo < BbtSpillFile::kPageEntries && record_id(records, lo) == bid) return lo;
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<BbtSpillFile>> BbtSpillFile::create(const std::filesystem::path& folder,
                                                           std::uint64_t cache_bytes) {
  const std::size_t slots = std::max<std::size_t>(cache_bytes / kPageBytes / kShards, 1);
#ifdef O_TMPFILE
  // A file that never has a name, where the file system allows it.
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0)
    return std::unique_ptr<BbtSpillFile>(new BbtSpillFile(fd, slots));
#endif
  std::string name = (folder / ".qx_bbt_XXXXXX").string();
  // mkostemp makes the file owner-only.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        EngineError(IoError::from_errno(errno, "Cannot create the block index's spill file in " + folder.string())));
  ::unlink(name.c_str());
  return std::unique_ptr<BbtSpillFile>(new BbtSpillFile(fd, slots));
}

BbtSpillFile::BbtSpillFile(int fd, std::size_t slots_per_shard) : fd_(fd), slots_per_shard_(slots_per_shard) {
  tail_.reserve(kPageEntries);
  for (Shard& shard : shards_) {
    shard.pages.assign(slots_per_shard_, kNoPage);
    shard.referenced.assign(slots_per_shard_, 0);
    shard.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(slots_per_shard_ * kPageBytes);
    shard.slot_of.reserve(slots_per_shard_);
  }
}

BbtSpillFile::~BbtSpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

void BbtSpillFile::fail(std::string what, int error_number) const {
  std::lock_guard lock(error_mutex_);
  if (!error_) error_ = EngineError(IoError::from_errno(error_number, what));
  failed_.store(true, std::memory_order_release);
}

void BbtSpillFile::append(const BbtEntry& entry) {
  if (tail_.size() == kPageEntries) {
    std::array<std::uint8_t, kPageBytes> page{};
    for (std::size_t i = 0; i < kPageEntries; ++i) encode(tail_[i], page.data() + i * kRecordBytes);
    const auto at = static_cast<off_t>(pages_written_ * kPageBytes);
    std::size_t done = 0;
    while (done < page.size()) {
      const ssize_t n = ::pwrite(fd_, page.data() + done, page.size() - done, at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail("Cannot write the block index's spill file", n < 0 ? errno : ENOSPC);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    first_ids_.push_back(tail_.front().bid);
    ++pages_written_;
    tail_.clear();
  }
  tail_.push_back(entry);
}

void BbtSpillFile::replace_last(const BbtEntry& entry) { tail_.back() = entry; }

bool BbtSpillFile::read_pages(std::size_t first_page, std::size_t count, std::uint8_t* out) const {
  const std::size_t bytes = count * kPageBytes;
  const auto at = static_cast<off_t>(first_page * kPageBytes);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd_, out + done, bytes - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("Cannot read the block index's spill file", n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

template <typename Use>
bool BbtSpillFile::with_page(std::size_t page, Use&& use) const {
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
  while (shard.pages[slot] != kNoPage && shard.referenced[slot]) {
    shard.referenced[slot] = 0;
    slot = (slot + 1) % slots_per_shard_;
  }
  shard.hand = (slot + 1) % slots_per_shard_;
  if (shard.pages[slot] != kNoPage) shard.slot_of.erase(shard.pages[slot]);
  shard.pages[slot] = kNoPage;
  std::uint8_t* bytes = shard.bytes.get() + slot * kPageBytes;
  if (!read_pages(page, 1, bytes)) return false;
  shard.pages[slot] = key;
  shard.referenced[slot] = 1;
  shard.slot_of.emplace(key, static_cast<std::uint32_t>(slot));
  use(bytes);
  return true;
}

std::optional<std::size_t> BbtSpillFile::position(Bid bid) const {
  if (!tail_.empty() && bid >= tail_.front().bid) {
    auto it = std::lower_bound(tail_.begin(), tail_.end(), bid, [](const BbtEntry& e, Bid v) { return e.bid < v; });
    if (it == tail_.end() || it->bid != bid) return std::nullopt;
    return pages_written_ * kPageEntries + static_cast<std::size_t>(it - tail_.begin());
  }
  auto page = std::upper_bound(first_ids_.begin(), first_ids_.end(), bid);
  if (page == first_ids_.begin()) return std::nullopt;
  const auto p = static_cast<std::size_t>(page - first_ids_.begin()) - 1;
  std::optional<std::size_t> slot;
  with_page(p, [&](const std::uint8_t* records) { slot = search_page(records, bid); });
  if (!slot) return std::nullopt;
  return p * kPageEntries + *slot;
}

std::optional<BbtEntry> BbtSpillFile::find_exact(Bid bid) const {
  if (!tail_.empty() && bid >= tail_.front().bid) {
    auto it = std::lower_bound(tail_.begin(), tail_.end(), bid, [](const BbtEntry& e, Bid v) { return e.bid < v; });
    if (it == tail_.end() || it->bid != bid) return std::nullopt;
    return *it;
  }
  auto page = std::upper_bound(first_ids_.begin(), first_ids_.end(), bid);
  if (page == first_ids_.begin()) return std::nullopt;
  const auto p = static_cast<std::size_t>(page - first_ids_.begin()) - 1;
  std::optional<BbtEntry> found;
  with_page(p, [&](const std::uint8_t* records) {
    if (auto slot = search_page(records, bid)) found = decode(records + *slot * kRecordBytes);
  });
  return found;
}

BbtEntry BbtSpillFile::at(std::size_t i) const {
  const std::size_t page = i / kPageEntries;
  if (page == pages_written_) return tail_[i % kPageEntries];
  BbtEntry entry;
  with_page(page, [&](const std::uint8_t* records) { entry = decode(records + (i % kPageEntries) * kRecordBytes); });
  return entry;
}

std::size_t BbtSpillFile::read_run(std::size_t first, std::span<BbtEntry> out) const {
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
    const std::size_t last_page = std::min((first + count - 1) / kPageEntries, pages_written_ - 1);
    const std::size_t pages = last_page - page + 1;
    bytes.resize(pages * kPageBytes);
    if (!read_pages(page, pages, bytes.data())) {
      for (; done < count; ++done) out[done] = BbtEntry{};
      break;
    }
    const std::size_t upto = std::min(count, (last_page + 1) * kPageEntries - first);
    for (; done < upto; ++done) {
      const std::size_t at = first + done - page * kPageEntries;
      out[done] = decode(bytes.data() + (at / kPageEntries) * kPageBytes + (at % kPageEntries) * kRecordBytes);
    }
  }
  return count;
}

Result<void> BbtSpillFile::status() const {
  if (!failed_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(error_mutex_);
  return std::unexpected(*error_);
}

std::uint64_t BbtSpillFile::memory_bytes() const {
  std::uint64_t total = first_ids_.capacity() * sizeof(Bid) + tail_.capacity() * sizeof(BbtEntry);
  total += kShards * slots_per_shard_ * (kPageBytes + 4 + 1 + 16);
  return total;
}

}  // namespace qx
