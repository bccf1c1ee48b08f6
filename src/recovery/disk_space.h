// Free and total space of the file system that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "engine/common/error.h"

namespace qx {

struct DiskSpace {
  std::uint64_t available = 0;  // bytes the calling user may still write
  std::uint64_t total = 0;      // size of the file system as the user sees it
};

// statvfs of `path` (which must exist). An Io error carries the system's text.
Result<DiskSpace> query_disk_space(const std::filesystem::path& path);

// The mount point of the file system that holds `path` (an existing path):
// the top-most ancestor on the same device. `path` itself when it cannot be
// examined.
std::filesystem::path mount_point_of(const std::filesystem::path& path);

}  // namespace qx
