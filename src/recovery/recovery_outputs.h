// The outputs that recoveries are writing and volumes that are being
// restored right now. A recovery holds its output base path for its whole
// run, so two recoveries never write (or discard) the same volumes at once,
// in this process or in another one (through an exclusive lock on
// "<path>.lock", removed when released); the workspace clean-up leaves
// everything registered here, and what another process holds, alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace qx {

class ActiveOutput {
 public:
  friend void lease_output(ActiveOutput&& output);

  // Registers `path`, first waiting while another holder has it.
  // `cancelled` is polled while waiting; when it answers true the wait ends
  // without registering (none).
  static std::optional<ActiveOutput> acquire(const std::filesystem::path& path,
                                             const std::function<bool()>& cancelled = {});
  ActiveOutput(ActiveOutput&& other) noexcept;
  ActiveOutput& operator=(ActiveOutput&&) = delete;
  ActiveOutput(const ActiveOutput&) = delete;
  ~ActiveOutput();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ActiveOutput(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool held_ = true;
  int lock_fd_ = -2;  // the lock held on "<path>.lock" against other processes
};

// After a recovery succeeded its volumes stay leased until they are
// forgotten: a shared lock on "<path>.lease" tells other processes'
// clean-ups to leave the volumes alone. The lease never keeps a later
// recovery of the same archive waiting (here or elsewhere); this process
// gives its lease up when it recovers the archive again.
void lease_output(ActiveOutput&& output);
void release_output_lease(const std::filesystem::path& base);
// Also deletes the ".lease" files no other process holds.
void release_all_output_leases();

// For a volume that is forgotten: gives up this process's lease on its
// output (the volume itself, or the base of a "<stem>_part_<n>" volume) and
// deletes the ".lease" file when no other process holds it.
void forget_output_lease(const std::filesystem::path& volume);

// True when another holder (another process) keeps the lock of the output
// that `volume` belongs to: the volume itself, or the base of a
// "<stem>_part_<n>" volume.
bool output_locked_elsewhere(const std::filesystem::path& volume);

// True when another process holds a lease on the volumes of output base
// `base`: it still reads them, so they must not be rewritten in place.
bool output_leased_elsewhere(const std::filesystem::path& base);

// True when `file` is a registered path or one of the volumes derived from a
// registered base path (its stem + "_part_" + digits, any extension, in the
// same folder).
bool is_active_output(const std::filesystem::path& file);

// The folders that hold a registered path.
std::vector<std::filesystem::path> active_output_folders();

}  // namespace qx
