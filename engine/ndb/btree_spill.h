// The spill file of a block index: entries in ascending id order, packed
// 20 bytes each (id, offset, stored and inflated sizes, little-endian) in
// pages of 4096 bytes, every page but the last one full. The page being
// filled stays in memory; the others are read back through a cache split
// into shards, each under its own lock, so that lookups from many threads
// seldom wait on each other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/error.h"
#include "engine/ndb/btree.h"

namespace qx {

class BbtSpillFile {
 public:
  static constexpr std::size_t kRecordBytes = 20;
  static constexpr std::size_t kPageBytes = 4096;
  static constexpr std::size_t kPageEntries = kPageBytes / kRecordBytes;  // 204

  // A new, empty file in `folder` that has no name there: made without one
  // where the file system allows, else unlinked at once.
  static Result<std::unique_ptr<BbtSpillFile>> create(const std::filesystem::path& folder, std::uint64_t cache_bytes);
  ~BbtSpillFile();
  BbtSpillFile(const BbtSpillFile&) = delete;
  BbtSpillFile& operator=(const BbtSpillFile&) = delete;

  // An id above the last one.
  void append(const BbtEntry& entry);
  // The last entry, replaced by one of the same id.
  void replace_last(const BbtEntry& entry);

  std::size_t size() const { return pages_written_ * kPageEntries + tail_.size(); }
  const BbtEntry& back() const { return tail_.back(); }
  std::optional<std::size_t> position(Bid bid) const;
  std::optional<BbtEntry> find_exact(Bid bid) const;
  BbtEntry at(std::size_t i) const;
  // Entries from `first` on, into `out` (up to its size), read from the file
  // without the cache; the count read.
  std::size_t read_run(std::size_t first, std::span<BbtEntry> out) const;

  Result<void> status() const;
  std::uint64_t memory_bytes() const;

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::uint32_t kNoPage = 0xFFFFFFFFu;
  struct Shard {
    std::mutex mutex;
    std::vector<std::uint32_t> pages;     // the page of each slot, kNoPage when free
    std::vector<std::uint8_t> referenced;  // the clock's marks
    std::unique_ptr<std::uint8_t[]> bytes; // slots of kPageBytes
    std::unordered_map<std::uint32_t, std::uint32_t> slot_of;
    std::size_t hand = 0;
  };

  BbtSpillFile(int fd, std::size_t slots_per_shard);
  // Calls `use(records)` with page `page`'s records under its shard's
  // lock; a page that cannot be read is not used (false).
  template <typename Use>
  bool with_page(std::size_t page, Use&& use) const;
  bool read_pages(std::size_t first_page, std::size_t count, std::uint8_t* out) const;
  void fail(std::string what, int error_number) const;

  int fd_ = -1;
  std::size_t pages_written_ = 0;
  std::vector<Bid> first_ids_;  // of each written page
  std::vector<BbtEntry> tail_;  // the page being filled
  std::size_t slots_per_shard_;
  mutable std::array<Shard, kShards> shards_;
  mutable std::atomic<bool> failed_{false};
  mutable std::mutex error_mutex_;
  mutable std::optional<EngineError> error_;
};

}  // namespace qx
