// Bounded-memory sorting of the recovery's index entries. Entries are kept
// in memory up to a byte bound; beyond it each full buffer is sorted and
// written as a run file into the run's index folder, and reading merges
// the runs back in order. The folder, `.qx_rec_idx_<unique>` inside the
// workspace root, is created on the first spill and removed with all its
// files when the run ends, on every path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <type_traits>
#include <vector>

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

// One sorted run on disk, read back through a buffer.
class RunReader {
 public:
  RunReader(std::FILE* file, std::size_t record_size);
  ~RunReader();
  RunReader(RunReader&&) = delete;
  // The next record into `out`; false at the end.
  Result<bool> next(void* out);

 private:
  std::FILE* file_;
  std::size_t record_size_;
};

Result<std::FILE*> write_run_file(const std::filesystem::path& path, const void* data, std::size_t bytes);
Result<std::FILE*> open_run_file(const std::filesystem::path& path);

template <typename Record, typename Less>
class SpillSorter {
  static_assert(std::is_trivially_copyable_v<Record>);

 public:
  SpillSorter(RecoveryIndexFolder& folder, std::string name, std::size_t memory_bytes, Less less = Less())
      : folder_(folder), name_(std::move(name)), less_(less),
        capacity_(std::max<std::size_t>(memory_bytes / sizeof(Record), 16)) {}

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

  // Visits every record in order; the sorter is empty afterwards.
  Result<void> drain(const std::function<void(const Record&)>& visit) {
    std::sort(buffer_.begin(), buffer_.end(), less_);
    if (runs_.empty()) {
      for (const Record& r : buffer_) visit(r);
      clear();
      return {};
    }
    if (!buffer_.empty()) {
      if (auto s = spill(); !s) return s;
    }
    std::vector<Record>().swap(buffer_);  // the merge reads from disk only
    std::vector<std::unique_ptr<RunReader>> readers;
    for (const auto& path : runs_) {
      auto file = open_run_file(path);
      if (!file) return std::unexpected(std::move(file).error());
      readers.push_back(std::make_unique<RunReader>(*file, sizeof(Record)));
    }
    struct Head {
      Record record;
      std::size_t run;
    };
    auto greater = [this](const Head& a, const Head& b) { return less_(b.record, a.record); };
    std::priority_queue<Head, std::vector<Head>, decltype(greater)> heads(greater);
    for (std::size_t i = 0; i < readers.size(); ++i) {
      Head h{Record{}, i};
      auto more = readers[i]->next(&h.record);
      if (!more) return std::unexpected(std::move(more).error());
      if (*more) heads.push(h);
    }
    while (!heads.empty()) {
      Head h = heads.top();
      heads.pop();
      visit(h.record);
      auto more = readers[h.run]->next(&h.record);
      if (!more) return std::unexpected(std::move(more).error());
      if (*more) heads.push(h);
    }
    readers.clear();
    clear();
    return {};
  }

 private:
  Result<void> spill() {
    std::sort(buffer_.begin(), buffer_.end(), less_);
    auto folder = folder_.path();
    if (!folder) return std::unexpected(std::move(folder).error());
    const auto path = *folder / (name_ + "_" + std::to_string(runs_.size()) + ".run");
    auto file = write_run_file(path, buffer_.data(), buffer_.size() * sizeof(Record));
    if (!file) return std::unexpected(std::move(file).error());
    std::fclose(*file);
    runs_.push_back(path);
    buffer_.clear();
    return {};
  }

  void clear() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    std::error_code ec;
    for (const auto& path : runs_) std::filesystem::remove(path, ec);
    runs_.clear();
    size_ = 0;
  }

  RecoveryIndexFolder& folder_;
  std::string name_;
  Less less_;
  std::size_t capacity_;
  std::vector<Record> buffer_;
  std::vector<std::filesystem::path> runs_;
  std::uint64_t size_ = 0;
};

}  // namespace qx
