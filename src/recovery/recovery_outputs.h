// The outputs that recoveries are writing and volumes that are being
// restored right now, process-wide. A recovery holds its output base path
// for its whole run, so two recoveries never write (or discard) the same
// volumes at once; the workspace clean-up leaves everything registered here
// alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace qx {

class ActiveOutput {
 public:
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
};

// True when `file` is a registered path or one of the volumes derived from a
// registered base path (its stem + "_part_" + digits, any extension, in the
// same folder).
bool is_active_output(const std::filesystem::path& file);

// The folders that hold a registered path.
std::vector<std::filesystem::path> active_output_folders();

}  // namespace qx
