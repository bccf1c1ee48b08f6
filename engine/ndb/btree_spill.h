// The spill file of an index: entries in ascending id order, packed
// little-endian in pages of 4096 bytes, every page but the last one full (a
// block entry in 20 bytes: id, offset, stored and inflated sizes; a node
// entry in 24: id, parent id, data and subnode block ids). The page being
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

// How an entry is packed in a spill file.
template <typename Entry>
struct SpillRecord;

template <>
struct SpillRecord<BbtEntry> {
  static constexpr std::size_t kBytes = 20;
  static constexpr const char* kIndexName = "block index";
  static constexpr const char* kNamePattern = ".qx_bbt_XXXXXX";
  static std::uint64_t key(const BbtEntry& e) { return e.bid; }
};

template <>
struct SpillRecord<NbtEntry> {
  static constexpr std::size_t kBytes = 24;
  static constexpr const char* kIndexName = "node index";
  static constexpr const char* kNamePattern = ".qx_nbt_XXXXXX";
  static std::uint64_t key(const NbtEntry& e) { return e.nid; }
};

template <typename Entry>
class IndexSpillFile {
 public:
  static constexpr std::size_t kRecordBytes = SpillRecord<Entry>::kBytes;
  static constexpr std::size_t kPageBytes = 4096;
  static constexpr std::size_t kPageEntries = kPageBytes / kRecordBytes;

  // A new, empty file in `folder` that has no name there: made without one
  // where the file system allows, else unlinked at once.
  static Result<std::unique_ptr<IndexSpillFile>> create(const std::filesystem::path& folder, std::uint64_t cache_bytes);
  ~IndexSpillFile();
  IndexSpillFile(const IndexSpillFile&) = delete;
  IndexSpillFile& operator=(const IndexSpillFile&) = delete;

  // An id above the last one.
  void append(const Entry& entry);
  // The last entry, replaced by one of the same id.
  void replace_last(const Entry& entry);

  std::size_t size() const { return pages_written_ * kPageEntries + tail_.size(); }
  const Entry& back() const { return tail_.back(); }
  std::optional<std::size_t> position(std::uint64_t id) const;
  std::optional<Entry> find_exact(std::uint64_t id) const;
  Entry at(std::size_t i) const;
  // Entries from `first` on, into `out` (up to its size), read from the file
  // without the cache; the count read.
  std::size_t read_run(std::size_t first, std::span<Entry> out) const;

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

  IndexSpillFile(int fd, std::size_t slots_per_shard);
  // Calls `use(records)` with page `page`'s records under its shard's
  // lock; a page that cannot be read is not used (false).
  template <typename Use>
  bool with_page(std::size_t page, Use&& use) const;
  bool read_pages(std::size_t first_page, std::size_t count, std::uint8_t* out) const;
  void fail(std::string what, int error_number) const;

  int fd_ = -1;
  std::size_t pages_written_ = 0;
  std::vector<std::uint64_t> first_ids_;  // of each written page
  std::vector<Entry> tail_;  // the page being filled
  std::size_t slots_per_shard_;
  mutable std::array<Shard, kShards> shards_;
  mutable std::atomic<bool> failed_{false};
  mutable std::mutex error_mutex_;
  mutable std::optional<EngineError> error_;
};

using BbtSpillFile = IndexSpillFile<BbtEntry>;
using NbtSpillFile = IndexSpillFile<NbtEntry>;
extern template class IndexSpillFile<BbtEntry>;
extern template class IndexSpillFile<NbtEntry>;

}  // namespace qx
