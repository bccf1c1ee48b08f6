// Work folders (spill runs, recovery indexes) marked as in use.
//
// A process that works in a folder holds a shared lock on the folder
// itself for as long as it does. Clean-up of a shared workspace, in this
// process or another one (a second window, a command-line run beside the
// application), passes over every folder whose lock it cannot take, so it
// never removes the files of a job still running.
#pragma once

#include <filesystem>
#include <utility>

namespace qx {

class FolderInUse {
 public:
  FolderInUse() = default;
  // Takes the mark on `folder`; holds nothing when the folder cannot be
  // opened (the folder is then guarded only by its age and name).
  static FolderInUse hold(const std::filesystem::path& folder);

  FolderInUse(FolderInUse&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderInUse& operator=(FolderInUse&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FolderInUse(const FolderInUse&) = delete;
  FolderInUse& operator=(const FolderInUse&) = delete;
  ~FolderInUse() { release(); }

  bool held() const { return fd_ >= 0; }
  void release() noexcept;

 private:
  int fd_ = -1;
};

// True while anyone (this process included) holds `folder`'s mark.
bool folder_in_use(const std::filesystem::path& folder);

}  // namespace qx
