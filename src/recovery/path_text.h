// Paths as text for replies, payloads and map keys: the path's bytes as UTF-8
// with every ill-formed sequence replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <string>

#include "engine/common/text_util.h"

namespace qx {

inline std::string lossy_path_text(const std::filesystem::path& path) { return utf8_sanitize(path.native()); }

// True when the file system reports the attributes of what the path finally
// names (links followed): a file, a folder or anything else that exists.
bool has_metadata(const std::filesystem::path& path);

}  // namespace qx
