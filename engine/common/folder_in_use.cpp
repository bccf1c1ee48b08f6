#include "engine/common/folder_in_use.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

namespace {

int open_folder(const std::filesystem::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

FolderInUse FolderInUse::hold(const std::filesystem::path& folder) {
  FolderInUse mark;
  const int fd = open_folder(folder);
  if (fd < 0) return mark;
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return mark;
  }
  mark.fd_ = fd;
  return mark;
}

void FolderInUse::release() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the descriptor drops its lock
  fd_ = -1;
}

bool folder_in_use(const std::filesystem::path& folder) {
  const int fd = open_folder(folder);
  if (fd < 0) return false;
  // Locks belong to open descriptions, so a mark held through another
  // descriptor of this same process blocks this one too.
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

}  // namespace qx
