// Byte sources of an archive: every read of a PST or OST goes through one.
//
// `PstSource` is private to one reader: an open file with its own chunk
// cache, or a view of a shared in-memory copy of the file. `SharedPstSource`
// is shared by many readers on many threads (a small pool of handles of the
// same file with a sharded chunk cache, or the in-memory copy); each reader
// reads it through its own `SharedPstCursor`.
//
// Both cache the file in aligned chunks of 65,536 bytes (chunk number =
// offset >> 16), two ways per set, least recently used way replaced. The file
// is taken as unchanging while a source is open: chunks are never
// invalidated.
//
// Reads fail with Io errors: the platform's, or the reader's own
// ("unexpected end of PST file", "unexpected end of PST slice", "read offset
// overflow", "offset overflow", "seek offset overflow").
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/error.h"

namespace qx {

// What to open: a file path with the size found when it was resolved, or a
// shared, immutable copy of the whole file.
struct PstInput {
  using Memory = std::shared_ptr<const std::vector<std::uint8_t>>;

  std::filesystem::path path;  // file form
  std::uint64_t size = 0;      // file form: size at resolve time
  Memory memory;               // memory form when set

  static PstInput file(std::filesystem::path path, std::uint64_t size) { return {std::move(path), size, nullptr}; }
  static PstInput in_memory(Memory bytes) { return {{}, 0, std::move(bytes)}; }

  bool is_memory() const { return memory != nullptr; }
  // The size held by the file form, or the length of the copy.
  std::uint64_t length() const { return memory ? memory->size() : size; }
};

inline constexpr std::size_t kChunkSize = 65536;

// The bytes of one chunk; never changed once read, so a reader may keep
// them past their eviction from the cache.
using ChunkData = std::shared_ptr<const std::vector<std::uint8_t>>;

// One way of a cache set.
struct CachedChunk {
  ChunkData data;
  std::uint64_t chunk = 0;
  std::uint64_t last_use = 0;
};

struct ChunkSet {
  CachedChunk first;
  CachedChunk second;
};

enum class ChunkWay : std::uint8_t { First, Second };

class ChunkCache {
 public:
  explicit ChunkCache(std::size_t set_count) : sets_(set_count) {}

  std::size_t set_count() const { return sets_.size(); }
  std::uint64_t tick() const { return tick_; }
  std::uint64_t advance() { return ++tick_; }
  const ChunkSet& set(std::size_t index) const { return sets_[index]; }

  // Stores a chunk in its set, replacing the empty way, else the one used
  // least recently (a tie replaces `first`). Returns the way and the number
  // of bytes the replaced data held.
  std::pair<ChunkWay, std::size_t> insert(std::size_t set_index, std::uint64_t chunk, std::vector<std::uint8_t> bytes);
  std::pair<ChunkWay, std::size_t> insert(std::size_t set_index, std::uint64_t chunk, ChunkData bytes);

  // The way holding `chunk`, marked as used now; null when not cached.
  const std::vector<std::uint8_t>* lookup(std::size_t set_index, std::uint64_t chunk);
  // The same, sharing the bytes.
  ChunkData lookup_shared(std::size_t set_index, std::uint64_t chunk);

  const std::vector<std::uint8_t>* way_data(std::size_t set_index, ChunkWay way) const;

 private:
  std::vector<ChunkSet> sets_;
  std::uint64_t tick_ = 0;
};

// An open file, read-only, that other processes may still read, write or
// delete. Closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  static Result<FileHandle> open_read(const std::filesystem::path& path);
  Result<std::uint64_t> length() const;
  // One read at the handle's position; 0 at the end. Interruptions retried.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) const;
  // One positional read; does not use or move the handle's position.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  Result<void> seek(std::uint64_t offset) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What the B-tree, block and heap readers read through: a position and
// exact reads at it. Implemented by PstSource and SharedPstCursor.
class PstByteSource {
 public:
  virtual ~PstByteSource() = default;
  virtual Result<void> seek_to(std::uint64_t offset) = 0;
  virtual Result<void> read_exact(std::span<std::uint8_t> buffer) = 0;
  virtual std::uint64_t length() const = 0;
};

class PstSource final : public PstByteSource {
 public:
  static constexpr std::size_t kSetCount = 128;

  PstSource(PstSource&&) noexcept = default;
  PstSource& operator=(PstSource&&) noexcept = default;

  // Reads at the position and moves it by the count; may return fewer
  // bytes than asked, 0 at or past the end.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  Result<void> read_exact(std::span<std::uint8_t> buffer) override;
  Result<void> seek_to(std::uint64_t offset) override;
  Result<std::uint64_t> seek_to_end();
  std::uint64_t length() const override;
  std::uint64_t position() const { return position_; }
  bool is_memory() const { return std::holds_alternative<Memory>(state_); }
  // The file form's cache (tests and benchmarks); null for the memory form.
  const ChunkCache* cache() const;

 private:
  friend Result<PstSource> open_pst_source(const PstInput& input);

  struct File {
    ChunkCache cache{kSetCount};
    FileHandle handle;
    std::uint64_t file_length = 0;
    std::uint64_t file_position = 0;
  };
  struct Memory {
    PstInput::Memory bytes;  // shared with the input; never copied
  };

  explicit PstSource(File file) : state_(std::move(file)) {}
  explicit PstSource(Memory memory) : state_(std::move(memory)) {}

  Result<std::size_t> read_file(File& file, std::span<std::uint8_t> buffer);

  std::variant<File, Memory> state_;
  std::uint64_t position_ = 0;
};

Result<PstSource> open_pst_source(const PstInput& input);

// Up to four handles of one path and the length reported for the first.
struct FileHandlePool {
  std::vector<FileHandle> handles;
  std::uint64_t file_length = 0;
};
Result<FileHandlePool> open_file_handle_pool(const std::filesystem::path& path);

// The shared file record: handles, length and 16 locked cache shards.
struct SharedFile {
  static constexpr std::size_t kShardCount = 16;
  static constexpr std::size_t kSetsPerShard = 8;

  struct Shard {
    std::mutex mutex;
    ChunkCache cache{kSetsPerShard};
  };

  std::vector<FileHandle> handles;
  std::uint64_t file_length = 0;
  std::array<Shard, kShardCount> shards;
};

// The chunk a reader used last, kept by the reader: its next reads inside
// that chunk need no lock and no cache lookup.
struct HeldChunk {
  std::uint64_t chunk = 0;
  ChunkData data;
};

// Positional read through the shards; never moves any cursor. May return
// fewer bytes than asked (0 at or past the end). With `held`, reads inside
// the chunk it holds are served from it, and it is left holding the last
// chunk read.
Result<std::size_t> read_source_at(SharedFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                                   HeldChunk* held = nullptr);

class SharedPstSource {
 public:
  SharedPstSource() = default;
  bool is_memory() const { return memory_ != nullptr; }
  std::uint64_t length() const;
  const std::shared_ptr<SharedFile>& file() const { return file_; }
  const PstInput::Memory& memory() const { return memory_; }

 private:
  friend Result<SharedPstSource> open_shared_pst_source(const PstInput& input);
  std::shared_ptr<SharedFile> file_;
  PstInput::Memory memory_;
};

Result<SharedPstSource> open_shared_pst_source(const PstInput& input);

// Tells the system that these (offset, length) ranges of the file will be
// read soon, so that it fetches them from disk while the caller works on
// something else. Advice only: nothing happens for the memory form, and a
// refusal is ignored. Ranges are widened to whole cache chunks and merged.
void advise_will_read(const SharedPstSource& source, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges);

// One reader's view of a shared source. An uncached cursor reads the file
// directly, past the shared chunk cache: for long runs of blocks read once
// (a large attachment), which would only push out what other readers need.
class SharedPstCursor final : public PstByteSource {
 public:
  explicit SharedPstCursor(SharedPstSource source, bool cached = true);

  Result<void> seek_to(std::uint64_t offset) override;
  Result<void> read_exact(std::span<std::uint8_t> buffer) override;
  std::uint64_t length() const override { return length_; }
  std::uint64_t position() const { return position_; }

 private:
  SharedPstSource source_;
  std::uint64_t base_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  bool cached_ = true;
  HeldChunk held_;
};

}  // namespace qx
