#include "src/recovery/path_text.h"

#include <sys/stat.h>

namespace qx {

bool has_metadata(const std::filesystem::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace qx
