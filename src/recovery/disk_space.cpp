/*
 * Reads the size of a file system and finds where it is mounted.
 */
#include "src/recovery/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace qx {

Result<DiskSpace> query_disk_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return fail(EngineError(IoError::from_errno(errno)));
  // Block counts are in units of f_frsize; f_bsize serves where that is zero.
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  auto bytes = [unit](std::uint64_t blocks) {
    // Clamps at UINT64_MAX instead of wrapping. Testing for zero blocks first avoids a division by
    // zero.
    return blocks != 0 && unit > UINT64_MAX / blocks ? UINT64_MAX : blocks * unit;
  };
  return DiskSpace{bytes(info.f_bavail), bytes(info.f_blocks)};
}

std::filesystem::path mount_point_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::absolute(path, ec);
  if (ec) return path;
  current = current.lexically_normal();
  struct stat here {};
  if (::stat(current.c_str(), &here) != 0) return path;
  // The root is its own parent, which ends the climb; a parent on another device ends it earlier.
  while (current.has_parent_path() && current.parent_path() != current) {
    std::filesystem::path parent = current.parent_path();
    struct stat above {};
    if (::stat(parent.c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
    current = parent;
  }
  return current;
}

}  // namespace qx
