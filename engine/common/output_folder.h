// A folder that outputs are written into, held open by its descriptor.
//
// The folder itself is found by its path as the user gave it, links and
// all: where it lies is the user's choice. Everything made or entered below
// it is reached from that descriptor (mkdirat, openat) one name at a time
// and never through a symbolic link: a folder name taken by a link, a file
// or a device is an error that names it, and a file name taken by anything
// at all, a dangling link included, counts as taken. Names handed in are
// single components, already made safe (names.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/common/error.h"

namespace qx {

// The error for a symbolic link met where a file or folder is to be written.
EngineError link_refused(const std::filesystem::path& path);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() noexcept;
  // Gives the descriptor up to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor and reports what close(2) said.
  Result<void> close(const std::filesystem::path& path);

 private:
  int fd_ = -1;
};

// A file made anew inside an OutputFolder: its path and its open descriptor
// (write only, empty).
struct CreatedFile {
  std::filesystem::path path;
  UniqueFd fd;
};

class OutputFolder {
 public:
  OutputFolder() = default;

  // Opens an existing folder by its path (links in the path followed).
  static Result<OutputFolder> open(const std::filesystem::path& path);

  // The folder `name` inside this one, made when nothing is there. Anything
  // else at that name (a link, even to a folder, a file, a device) fails
  // with an Io error that names it.
  Result<OutputFolder> enter(std::string_view name) const;
  // The same for each component of `relative` in turn ("" gives a second
  // handle on this folder). Components "." and ".." are refused.
  Result<OutputFolder> enter_path(const std::filesystem::path& relative) const;

  // Makes the file `name` anew (O_CREAT | O_EXCL | O_NOFOLLOW). Fails with
  // an AlreadyExists Io error when anything is at that name.
  Result<CreatedFile> create_file(std::string_view name) const;
  // The first of `name`, "stem (1).ext", "stem (2).ext", ... (numbered_path)
  // that create_file makes and that `taken` (called with each candidate's
  // full path before the disk is asked) does not refuse.
  template <typename Taken>
  Result<CreatedFile> create_unique_file(std::string_view name, Taken&& taken) const;
  Result<CreatedFile> create_unique_file(std::string_view name) const {
    return create_unique_file(name, [](const std::filesystem::path&) { return false; });
  }
  // create_unique_file, closed at once: the name is held, empty, for a
  // writer that opens it by its path.
  template <typename Taken>
  Result<std::filesystem::path> reserve_unique_file(std::string_view name, Taken&& taken) const;
  Result<std::filesystem::path> reserve_unique_file(std::string_view name) const {
    return reserve_unique_file(name, [](const std::filesystem::path&) { return false; });
  }

  bool is_open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The folder's path as given and entered: for messages and for writers
  // that open files by path.
  const std::filesystem::path& path() const { return path_; }

 private:
  OutputFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // One candidate of create_unique_file: the file, or nothing when the name
  // is taken on disk.
  Result<std::optional<CreatedFile>> try_create(const std::filesystem::path& name) const;
  std::filesystem::path candidate(std::string_view name, std::uint64_t n) const;

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Far more than any export makes; stops a loop over a folder where every
// candidate is taken for some odd reason.
inline constexpr std::uint64_t kMaxNumberedTries = 1'000'000;

template <typename Taken>
Result<CreatedFile> OutputFolder::create_unique_file(std::string_view name, Taken&& taken) const {
  for (std::uint64_t n = 0; n <= kMaxNumberedTries; ++n) {
    const std::filesystem::path file = candidate(name, n);
    if (taken(path_ / file)) continue;
    auto created = try_create(file);
    if (!created) return std::unexpected(std::move(created.error()));
    if (*created) return std::move(**created);
  }
  return std::unexpected(EngineError::io(IoErrorKind::AlreadyExists, "no free name for " + (path_ / name).string()));
}

template <typename Taken>
Result<std::filesystem::path> OutputFolder::reserve_unique_file(std::string_view name, Taken&& taken) const {
  auto created = create_unique_file(name, std::forward<Taken>(taken));
  if (!created) return std::unexpected(std::move(created.error()));
  if (auto closed = created->fd.close(created->path); !closed) return std::unexpected(std::move(closed.error()));
  return std::move(created->path);
}

}  // namespace qx
