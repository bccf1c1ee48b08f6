// Bounded-memory sorting of the recovery's index entries. Entries are kept
// in memory up to a byte bound; beyond it each full buffer is sorted (on
// the worker pool) and written as a run file into the run's index folder,
// and reading merges the runs back in order with the last buffer, which is
// never written. The folder, `.qx_rec_idx_<unique>` inside the workspace
// root, is created on the first spill and removed with all its files when
// the run ends, on every path.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <tbb/parallel_sort.h>

#include "engine/common/error.h"
#include "engine/common/folder_in_use.h"

namespace qx {

class RecoveryIndexFolder {
 public:
  // `parent` empty: the system's temporary folder.
  explicit RecoveryIndexFolder(std::filesystem::path parent);
  ~RecoveryIndexFolder();
  RecoveryIndexFolder(const RecoveryIndexFolder&) = delete;
  RecoveryIndexFolder& operator=(const RecoveryIndexFolder&) = delete;

  // The folder, created on first use (owner-only permissions).
  Result<std::filesystem::path> path();
  bool created() const { return created_.has_value(); }
  // Removes the folder now (also done on destruction).
  void remove();

 private:
  std::filesystem::path parent_;
  std::optional<std::filesystem::path> created_;
  FolderInUse mark_;  // held while the folder exists
};

// One sorted run on disk, read back in chunks of whole records.
class RunReader {
 public:
  RunReader(std::FILE* file, std::size_t record_size);
  ~RunReader();
  RunReader(RunReader&&) = delete;
  // Up to `max_records` records into `out`; the count read, 0 at the end.
  Result<std::size_t> read(void* out, std::size_t max_records);

 private:
  std::FILE* file_;
  std::size_t record_size_;
};

Result<std::FILE*> write_run_file(const std::filesystem::path& path, const void* data, std::size_t bytes);
Result<std::FILE*> open_run_file(const std::filesystem::path& path);

// Sorts records of the index (on the worker pool when there are many);
// records already in order are left as they are.
template <typename Records, typename Less>
void sort_index_records(Records& records, Less less) {
  if (std::is_sorted(records.begin(), records.end(), less)) return;
  if (records.size() < (std::size_t{1} << 14)) std::sort(records.begin(), records.end(), less);
  else tbb::parallel_sort(records.begin(), records.end(), less);
}

// Memory straight from the system, for the sorters' buffers: a buffer
// written out goes back whole at once, where a heap would keep its pages
// for the next.
template <typename T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

// Merges sorted sources: each is a range of records in memory, refilled
// from its run (if it has one) when used up. A tournament of losers keeps
// the source with the least head on top: one comparison per level for each
// record taken.
template <typename Record, typename Less>
class RunMerger {
 public:
  struct Source {
    const Record* next = nullptr;
    const Record* end = nullptr;
    RunReader* run = nullptr;              // null: the range is all there is
    std::vector<Record>* chunk = nullptr;  // where the run's records are read to
  };

  RunMerger(std::vector<Source> sources, Less less) : sources_(std::move(sources)), less_(less) {}

  template <typename Visit>
  Result<void> merge(Visit&& visit) {
    for (;;) {
      auto record = next();
      if (!record) return std::unexpected(std::move(record).error());
      if (!*record) return {};
      visit(**record);
    }
  }

  // The next record in order, null at the end; it stays valid until the
  // next call.
  Result<const Record*> next() {
    const std::size_t k = sources_.size();
    if (k == 0) return nullptr;
    if (!started_) {
      for (std::size_t i = 0; i < k; ++i)
        if (auto filled = refill(i); !filled) return std::unexpected(std::move(filled).error());
      losers_.assign(k, 0);
      losers_[0] = build(1);
      started_ = true;
    } else {
      const std::size_t w = losers_[0];
      Source& s = sources_[w];
      if (s.next != s.end) {
        if (++s.next == s.end)
          if (auto filled = refill(w); !filled) return std::unexpected(std::move(filled).error());
        replay(w);
      }
    }
    const Source& s = sources_[losers_[0]];
    if (s.next == s.end) return nullptr;  // the least source is empty: all are
    return s.next;
  }

 private:
  // Whether source a's head goes before source b's; an empty source goes last.
  bool before(std::size_t a, std::size_t b) const {
    const Source& x = sources_[a];
    const Source& y = sources_[b];
    if (y.next == y.end) return x.next != x.end || a < b;
    if (x.next == x.end) return false;
    if (less_(*x.next, *y.next)) return true;
    if (less_(*y.next, *x.next)) return false;
    return a < b;
  }

  // Node `node` of the implicit tree: leaves are k..2k-1. Answers the
  // winner below it and keeps the loser at the node.
  std::size_t build(std::size_t node) {
    const std::size_t k = sources_.size();
    if (node >= k) return node - k;
    const std::size_t l = build(2 * node);
    const std::size_t r = build(2 * node + 1);
    if (before(l, r)) {
      losers_[node] = r;
      return l;
    }
    losers_[node] = l;
    return r;
  }

  void replay(std::size_t source) {
    std::size_t winner = source;
    for (std::size_t node = (source + sources_.size()) / 2; node > 0; node /= 2)
      if (before(losers_[node], winner)) std::swap(losers_[node], winner);
    losers_[0] = winner;
  }

  Result<void> refill(std::size_t i) {
    Source& s = sources_[i];
    if (s.next != s.end || !s.run) return {};
    auto n = s.run->read(s.chunk->data(), s.chunk->size());
    if (!n) return std::unexpected(std::move(n).error());
    s.next = s.chunk->data();
    s.end = s.next + *n;
    return {};
  }

  std::vector<Source> sources_;
  std::vector<std::size_t> losers_;
  Less less_;
  bool started_ = false;
};

template <typename Record, typename Less>
class SpillSorter {
  static_assert(std::is_trivially_copyable_v<Record>);

 public:
  SpillSorter(RecoveryIndexFolder& folder, std::string name, std::size_t memory_bytes, Less less = Less())
      : folder_(folder), name_(std::move(name)), less_(less),
        capacity_(std::max<std::size_t>(memory_bytes / sizeof(Record), 16)) {}
  ~SpillSorter() { (void)finish_spill(); }
  SpillSorter(const SpillSorter&) = delete;
  SpillSorter& operator=(const SpillSorter&) = delete;

  Result<void> push(const Record& record) {
    // The whole bound is asked for at once: pages are only taken as they
    // fill, and the buffer never doubles past the bound on its way there.
    if (buffer_.capacity() == 0) buffer_.reserve(capacity_);
    buffer_.push_back(record);
    ++size_;
    if (buffer_.size() >= capacity_) return spill();
    return {};
  }

  std::uint64_t size() const { return size_; }
  bool spilled() const { return !runs_.empty(); }
  // Drops every record (and run) pushed so far.
  void discard() { close(); }

  // Visits every record in order; the sorter is empty afterwards. The
  // records still in the buffer are not written out: the merge takes them
  // from memory, and reads each run back in chunks that share a quarter of
  // the bound.
  template <typename Visit>
  Result<void> drain(Visit&& visit) {
    if (auto opened = open(); !opened) return opened;
    if (!merger_) {
      for (const Record& r : buffer_) visit(r);
      clear();
      return {};
    }
    auto merged = merger_->merge(visit);
    close();
    return merged;
  }

  // The same, one record at a time: `open()`, then `next()` until it
  // answers null (the sorter is empty then); each record stays valid until
  // the next call.
  Result<void> open() {
    if (auto spilled = finish_spill(); !spilled) {
      close();
      return spilled;
    }
    sort_index_records(buffer_, less_);
    position_ = 0;
    if (runs_.empty()) return {};
    using Merger = RunMerger<Record, Less>;
    std::vector<typename Merger::Source> sources;
    const std::size_t chunk_records =
        std::max<std::size_t>(std::min<std::size_t>(capacity_ / (4 * runs_.size()), kChunkBytes / sizeof(Record)), 16);
    chunks_.resize(runs_.size());
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      auto file = open_run_file(runs_[i]);
      if (!file) {
        close();
        return std::unexpected(std::move(file).error());
      }
      readers_.push_back(std::make_unique<RunReader>(*file, sizeof(Record)));
      chunks_[i].resize(chunk_records);
      sources.push_back({nullptr, nullptr, readers_.back().get(), &chunks_[i]});
    }
    if (!buffer_.empty()) sources.push_back({buffer_.data(), buffer_.data() + buffer_.size(), nullptr, nullptr});
    merger_.emplace(std::move(sources), less_);
    return {};
  }

  Result<const Record*> next() {
    if (!merger_) {
      if (position_ < buffer_.size()) return &buffer_[position_++];
      clear();
      return nullptr;
    }
    auto record = merger_->next();
    if (!record || !*record) close();
    return record;
  }

 private:
  static constexpr std::size_t kChunkBytes = 256u << 10;


  using Buffer = std::vector<Record, MappedAllocator<Record>>;

  // A full buffer is sorted and written by a thread of its own while the
  // next one fills (the one before is waited for first): whoever pushes is
  // not held up. Only the pages the new buffer has filled are taken in the
  // meantime.
  Result<void> spill() {
    if (auto spilled = finish_spill(); !spilled) return spilled;
    auto folder = folder_.path();
    if (!folder) return std::unexpected(std::move(folder).error());
    const auto path = *folder / (name_ + "_" + std::to_string(runs_.size()) + ".run");
    runs_.push_back(path);
    writing_.swap(buffer_);
    auto write = [this, path] {
      sort_index_records(writing_, less_);
      auto file = write_run_file(path, writing_.data(), writing_.size() * sizeof(Record));
      if (file) std::fclose(*file);
      else write_error_ = std::move(file).error();
      Buffer().swap(writing_);
    };
    try {
      writer_ = std::thread(write);
    } catch (const std::system_error&) {
      write();  // no thread to be had: written here instead
      return finish_spill();
    }
    return {};
  }

  Result<void> finish_spill() {
    if (writer_.joinable()) writer_.join();
    if (!write_error_) return {};
    EngineError error = std::move(*write_error_);
    write_error_.reset();
    return std::unexpected(std::move(error));
  }

  void close() {
    (void)finish_spill();
    merger_.reset();
    readers_.clear();
    std::vector<std::vector<Record>>().swap(chunks_);
    clear();
  }

  void clear() {
    Buffer().swap(buffer_);
    std::error_code ec;
    for (const auto& path : runs_) std::filesystem::remove(path, ec);
    runs_.clear();
    size_ = 0;
  }

  RecoveryIndexFolder& folder_;
  std::string name_;
  Less less_;
  std::size_t capacity_;
  Buffer buffer_;
  Buffer writing_;  // the buffer being written out
  std::thread writer_;
  std::optional<EngineError> write_error_;
  std::vector<std::filesystem::path> runs_;
  std::uint64_t size_ = 0;
  // While the records are read one at a time.
  std::optional<RunMerger<Record, Less>> merger_;
  std::vector<std::unique_ptr<RunReader>> readers_;
  std::vector<std::vector<Record>> chunks_;
  std::size_t position_ = 0;
};

}  // namespace qx
