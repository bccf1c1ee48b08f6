// The shell commands that find archive files on disk and work with local
// paths: scan_for_pst_files, scan_paths_for_pst_files, check_file_exists and
// open_folder. They take no job slot and touch no engine state.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// "pst" or "ost" after the last "." of the file name, ASCII case-insensitive;
// a name whose only dot is its first character has no extension.
bool is_archive_file_name(const std::filesystem::path& path);

// Depth first, in the order the file system lists entries; links to folders
// are followed, but a link that leads back into a folder being walked is not
// entered again. Files are added once (texts compared exactly).
void walk_for_pst_files(const std::filesystem::path& folder, std::vector<std::string>& found);

std::vector<std::string> scan_for_pst_files(std::string_view folder_path);
std::vector<std::string> scan_paths_for_pst_files(std::span<const std::string> paths);

// True when what the path finally names (links followed) exists.
bool check_file_exists(std::string_view path);

// Creates the folder (with its parents) when it does not exist, then starts
// the desktop's file manager on it (xdg-open with a file:// URI, no shell),
// without waiting. Fails with the system's text when it cannot be started.
std::expected<void, std::string> open_folder(std::string_view path);

// file:// URI of an absolute path, every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

}  // namespace qx
