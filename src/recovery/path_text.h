// Paths as text for replies, payloads and map keys: the path's bytes as UTF-8
// with every ill-formed sequence replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qx {

std::string lossy_utf8(std::string_view bytes);

inline std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// True when the file system reports the attributes of what the path finally
// names (links followed): a file, a folder or anything else that exists.
bool has_metadata(const std::filesystem::path& path);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace qx
