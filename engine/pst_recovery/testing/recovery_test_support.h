// Helpers shared by the recovery tests: temporary folders, the sample
// archives, the independent readers installed on the machine, and a sink
// that keeps what the engine hands it in memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/pst_recovery/recovery_types.h"

namespace qx::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "rec") {
    path_ = fs::temp_directory_path() /
            ("qx_" + tag + "_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline int run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Every PST among the samples (the one HTML page named .pst included).
inline std::vector<fs::path> sample_archives() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(QX_SAMPLES_DIR, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".pst") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline fs::path sample(const std::string& relative) { return fs::path(QX_SAMPLES_DIR) / relative; }

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Keeps the walk the engine makes: folder paths and the items in them.
class MemorySink final : public RecoverySink {
 public:
  struct Item {
    std::string folder;  // "/"-joined path
    RecoveredItem item;
  };

  std::expected<void, std::string> begin_folder(std::string_view name, std::uint8_t kind, std::uint8_t,
                                                bool keep_empty) override {
    path_.emplace_back(name);
    kinds.push_back(kind);
    if (keep_empty) ++keep_empty_folders;
    ++begun;
    return {};
  }
  std::expected<void, std::string> write_item(RecoveredItem&& item) override {
    if (fail_after && items.size() >= *fail_after) return std::unexpected(std::string("sink refused"));
    std::string folder;
    for (const auto& p : path_) folder += "/" + p;
    if (keep_items) items.push_back({folder, std::move(item)});
    else items.push_back({folder, RecoveredItem{}});
    return {};
  }
  std::expected<void, std::string> end_folder() override {
    if (!path_.empty()) path_.pop_back();
    return {};
  }
  std::uint64_t folder_count() override { return begun; }

  std::vector<Item> items;
  std::vector<std::uint8_t> kinds;
  std::uint64_t begun = 0;
  std::uint64_t keep_empty_folders = 0;
  bool keep_items = true;
  std::optional<std::size_t> fail_after;

 private:
  std::vector<std::string> path_;
};

}  // namespace qx::testing
