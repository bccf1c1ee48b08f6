// Disk-spilled work data of the PST writer: the per-run spill folder, sorted
// runs of fixed-size records, and sequential record files.
//
// A writer collects far more index entries and table rows than it may keep
// in memory. `SortedSpillRun` keeps up to `limit` records, writes them as a
// sorted run file in the spill folder when full, and at the end merges the
// runs (and what is still in memory) into one ascending sequence. Without a
// spill folder everything stays in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/folder_in_use.h"

namespace qx {

// Creates a fresh hidden work folder ".<base>_<random>" under `parent`.
Result<std::filesystem::path> create_spill_folder(const std::filesystem::path& parent, std::string_view base);
// Removes the folder and everything in it; failures are ignored.
void remove_spill_folder(const std::filesystem::path& folder) noexcept;

// Owns a spill folder, marked in use while owned, and removes it when
// dropped.
class SpillFolder {
 public:
  SpillFolder() = default;
  explicit SpillFolder(std::filesystem::path path) : path_(std::move(path)), mark_(FolderInUse::hold(path_)) {}
  SpillFolder(SpillFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), mark_(std::move(other.mark_)), counter_(other.counter_) {}
  SpillFolder& operator=(SpillFolder&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::exchange(other.path_, {});
      mark_ = std::move(other.mark_);
      counter_ = other.counter_;
    }
    return *this;
  }
  ~SpillFolder() { release(); }

  bool present() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // A unique file name inside the folder.
  std::filesystem::path file(std::string_view stem);
  void release() noexcept {
    if (!path_.empty()) remove_spill_folder(path_);
    path_.clear();
    mark_.release();
  }

 private:
  std::filesystem::path path_;
  FolderInUse mark_;
  std::uint64_t counter_ = 0;
};

// A file of raw records written once, then read back in order.
class RecordFile {
 public:
  static Result<RecordFile> create(std::filesystem::path path);
  RecordFile() = default;
  RecordFile(RecordFile&& other) noexcept { *this = std::move(other); }
  RecordFile& operator=(RecordFile&& other) noexcept;
  ~RecordFile();

  Result<void> write(const void* data, std::size_t size);
  // Switches from writing to reading from the start.
  Result<void> rewind();
  // Reads exactly `size` bytes; false at a clean end of file.
  Result<bool> read(void* data, std::size_t size);
  void remove() noexcept;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
};

template <typename T>
  requires std::is_trivially_copyable_v<T>
class SortedSpillRun {
 public:
  using Less = bool (*)(const T&, const T&);

  SortedSpillRun(std::string name, Less less, std::size_t limit = 131072, SpillFolder* folder = nullptr)
      : name_(std::move(name)), less_(less), limit_(limit), folder_(folder) {}

  std::uint64_t size() const { return total_; }

  Result<void> push(const T& value) {
    memory_.push_back(value);
    ++total_;
    if (folder_ && folder_->present() && memory_.size() >= limit_) return spill();
    return {};
  }

  // Visits every record in ascending order, then empties the builder.
  Result<void> drain(const std::function<Result<void>(const T&)>& visit) {
    sort_memory();
    if (runs_.empty()) {
      for (const T& v : memory_) {
        auto r = visit(v);
        if (!r) return r;
      }
      clear();
      return {};
    }
    struct Head {
      T value;
      std::size_t source;  // runs_.size() means memory_
    };
    auto greater = [this](const Head& a, const Head& b) {
      if (less_(b.value, a.value)) return true;
      if (less_(a.value, b.value)) return false;
      return a.source > b.source;
    };
    std::priority_queue<Head, std::vector<Head>, decltype(greater)> heads(greater);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      auto rewound = runs_[i].rewind();
      if (!rewound) return rewound;
      T v;
      auto got = runs_[i].read(&v, sizeof(T));
      if (!got) return std::unexpected(got.error());
      if (*got) heads.push(Head{v, i});
    }
    std::size_t memory_pos = 0;
    if (!memory_.empty()) heads.push(Head{memory_[memory_pos++], runs_.size()});
    while (!heads.empty()) {
      Head h = heads.top();
      heads.pop();
      auto r = visit(h.value);
      if (!r) return r;
      if (h.source == runs_.size()) {
        if (memory_pos < memory_.size()) heads.push(Head{memory_[memory_pos++], h.source});
      } else {
        T v;
        auto got = runs_[h.source].read(&v, sizeof(T));
        if (!got) return std::unexpected(got.error());
        if (*got) heads.push(Head{v, h.source});
      }
    }
    clear();
    return {};
  }

  void clear() {
    memory_.clear();
    memory_.shrink_to_fit();
    for (auto& run : runs_) run.remove();
    runs_.clear();
    total_ = 0;
  }

 private:
  // Records most often come in order already (block ids rise as blocks
  // are written): those are left as they are.
  void sort_memory() {
    if (!std::is_sorted(memory_.begin(), memory_.end(), less_)) std::stable_sort(memory_.begin(), memory_.end(), less_);
  }

  Result<void> spill() {
    sort_memory();
    auto file = RecordFile::create(folder_->file(name_));
    if (!file) return std::unexpected(file.error());
    auto written = file->write(memory_.data(), memory_.size() * sizeof(T));
    if (!written) return written;
    runs_.push_back(std::move(*file));
    memory_.clear();
    return {};
  }

  std::string name_;
  Less less_;
  std::size_t limit_;
  SpillFolder* folder_;
  std::vector<T> memory_;
  std::vector<RecordFile> runs_;
  std::uint64_t total_ = 0;
};

}  // namespace qx
