#include "src/recovery/recovery_outputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>

namespace qx {

namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable released;
  std::multiset<std::filesystem::path> held;  // normalised paths
  std::map<std::filesystem::path, int> leases;  // base path -> descriptor holding a shared lock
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

std::filesystem::path with_suffix(const std::filesystem::path& key, const char* suffix) {
  std::filesystem::path file = key;
  file += suffix;
  return file;
}

// "<path>.lock": held exclusively while a recovery writes the output.
std::filesystem::path lock_path(const std::filesystem::path& key) { return with_suffix(key, ".lock"); }
// "<path>.lease": held shared while a process keeps the volumes in use.
std::filesystem::path lease_path(const std::filesystem::path& key) { return with_suffix(key, ".lease"); }

// True when some open file description other than ours holds a lock on
// `file` (an exclusive lock cannot be had).
bool locked_by_someone(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// True when `fd` is still the file that `path` names.
bool names_same_file(int fd, const std::filesystem::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

// Another process (a second instance, a test run beside this one) writing
// the same output holds an exclusive lock on "<path>.lock". Answers the
// locked descriptor, -1 when cancelled, -2 when no lock file can be made
// (the output is then guarded within this process only).
int lock_across_processes(const std::filesystem::path& key, const std::function<bool()>& cancelled) {
  const std::filesystem::path file = lock_path(key);
  while (true) {
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        ::close(fd);
        return -2;
      }
      if (cancelled && cancelled()) {
        ::close(fd);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The holder removes the file when it lets go: locked, but only of use
    // while the path still names this file.
    if (names_same_file(fd, file)) return fd;
    ::close(fd);
  }
}

// The output bases `volume` may belong to: the volume itself, and the base
// of a "<stem>_part_<n>" volume.
std::vector<std::filesystem::path> output_bases(const std::filesystem::path& volume) {
  const std::filesystem::path key = normalised(volume);
  std::vector<std::filesystem::path> bases{key};
  const std::string stem = key.stem().string();
  if (auto at = stem.rfind("_part_"); at != std::string::npos && at + 6 < stem.size() &&
                                      stem.find_first_not_of("0123456789", at + 6) == std::string::npos)
    bases.push_back(key.parent_path() / (stem.substr(0, at) + ".pst"));
  return bases;
}

// Deletes "<base>.lease" unless another process still holds it. The file is
// removed while locked exclusively, so a holder can only be one that opens
// it afterwards, which lease_output sees and answers with a fresh file.
void remove_unheld_lease_file(const std::filesystem::path& base) {
  const std::filesystem::path file = lease_path(base);
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(file.c_str());
  ::close(fd);
}

}  // namespace

std::optional<ActiveOutput> ActiveOutput::acquire(const std::filesystem::path& path,
                                                  const std::function<bool()>& cancelled) {
  const std::filesystem::path key = normalised(path);
  Registry& r = registry();
  {
    std::unique_lock lock(r.mutex);
    while (r.held.count(key) != 0) {
      if (cancelled && cancelled()) return std::nullopt;
      r.released.wait_for(lock, std::chrono::milliseconds(50));
    }
    r.held.insert(key);
  }
  ActiveOutput output(key);
  // The volumes are about to be rewritten: this process no longer keeps the
  // earlier ones in use.
  release_output_lease(key);
  output.lock_fd_ = lock_across_processes(key, cancelled);
  if (output.lock_fd_ == -1) return std::nullopt;
  return output;
}

ActiveOutput::ActiveOutput(ActiveOutput&& other) noexcept
    : path_(std::move(other.path_)), held_(other.held_), lock_fd_(other.lock_fd_) {
  other.held_ = false;
  other.lock_fd_ = -2;
}

ActiveOutput::~ActiveOutput() {
  if (lock_fd_ >= 0) {
    std::error_code ec;
    std::filesystem::remove(lock_path(path_), ec);
    ::close(lock_fd_);
  }
  if (!held_) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.held.find(path_); it != r.held.end()) r.held.erase(it);
  }
  r.released.notify_all();
}

void lease_output(ActiveOutput&& output) {
  const std::filesystem::path file = lease_path(output.path_);
  int fd = -1;
  // A lease file another process removes while this one opens it is of no
  // use: take the lock on the file the path names now.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_SH) != 0) {
      ::close(fd);
      return;
    }
    if (!names_same_file(fd, file)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto old = r.leases.find(output.path_); old != r.leases.end()) ::close(old->second);
  r.leases[output.path_] = fd;
}

void release_output_lease(const std::filesystem::path& base) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.leases.find(normalised(base));
  if (it == r.leases.end()) return;
  ::close(it->second);
  r.leases.erase(it);
}

void release_all_output_leases() {
  std::map<std::filesystem::path, int> leases;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    leases.swap(r.leases);
  }
  for (const auto& [path, fd] : leases) {
    ::close(fd);
    remove_unheld_lease_file(path);
  }
}

void forget_output_lease(const std::filesystem::path& volume) {
  for (const auto& base : output_bases(volume)) {
    release_output_lease(base);
    // A running recovery of this output takes its lease again when done.
    if (!is_active_output(base)) remove_unheld_lease_file(base);
  }
}

bool output_locked_elsewhere(const std::filesystem::path& volume) {
  const std::vector<std::filesystem::path> bases = output_bases(volume);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& base : bases)
      if (r.leases.count(base)) return false;  // ours
  }
  for (const auto& base : bases)
    if (locked_by_someone(lock_path(base)) || locked_by_someone(lease_path(base))) return true;
  return false;
}

bool output_leased_elsewhere(const std::filesystem::path& base) {
  const std::filesystem::path key = normalised(base);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.leases.count(key)) return false;  // ours
  }
  return locked_by_someone(lease_path(key));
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
