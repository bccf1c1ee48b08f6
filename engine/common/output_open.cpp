/*
 * Opens and cuts files by descriptor, repeating open and ftruncate when a signal interrupts them
 * and keeping errno from the step that failed.
 */
#include "engine/common/output_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

int open_output_file(const std::filesystem::path& path, int flags, mode_t mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || !truncate) return fd;
  struct stat st {};
  // Devices and pipes have no length to cut; a failed fstat falls through to ftruncate.
  if (::fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size == 0)) return fd;
  int rc = -1;
  do {
    rc = ::ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so the ftruncate failure is kept across it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int truncate_no_follow(const std::filesystem::path& path, off_t size) {
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open from waiting on a pipe without a reader.
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  int rc = -1;
  if (::fstat(fd, &st) != 0) {
    rc = -1;
  } else if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
  } else {
    do {
      rc = ::ftruncate(fd, size);
    } while (rc != 0 && errno == EINTR);
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

}  // namespace qx
