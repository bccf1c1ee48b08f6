#include "src/recovery/recovery_outputs.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace qx {

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable released;
  std::multiset<std::filesystem::path> held;  // normalised paths
};

Registry& registry() {
  static Registry r;
  return r;
}

std::filesystem::path normalised(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

}  // namespace

std::optional<ActiveOutput> ActiveOutput::acquire(const std::filesystem::path& path,
                                                  const std::function<bool()>& cancelled) {
  const std::filesystem::path key = normalised(path);
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  while (r.held.count(key) != 0) {
    if (cancelled && cancelled()) return std::nullopt;
    r.released.wait_for(lock, std::chrono::milliseconds(50));
  }
  r.held.insert(key);
  return ActiveOutput(key);
}

ActiveOutput::ActiveOutput(ActiveOutput&& other) noexcept : path_(std::move(other.path_)), held_(other.held_) {
  other.held_ = false;
}

ActiveOutput::~ActiveOutput() {
  if (!held_) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.held.find(path_); it != r.held.end()) r.held.erase(it);
  }
  r.released.notify_all();
}

bool is_active_output(const std::filesystem::path& file) {
  const std::filesystem::path key = normalised(file);
  const std::string name = key.filename().string();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& held : r.held) {
    if (held == key) return true;
    if (held.parent_path() != key.parent_path()) continue;
    const std::string prefix = held.stem().string() + "_part_";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t digits = prefix.size();
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits > prefix.size() && (digits == name.size() || name[digits] == '.')) return true;
  }
  return false;
}

std::vector<std::filesystem::path> active_output_folders() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::set<std::filesystem::path> folders;
  for (const auto& held : r.held) folders.insert(held.parent_path());
  return {folders.begin(), folders.end()};
}

}  // namespace qx
