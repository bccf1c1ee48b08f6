#include "src/pst_commands/file_finder.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "src/recovery/path_text.h"

extern char** environ;

namespace qx {
namespace {

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

void add_once(std::vector<std::string>& found, std::string text) {
  if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
}

// `ancestors` holds the canonical paths of the folders being walked, so a
// link that closes a cycle is not entered again.
void walk(const std::filesystem::path& folder, std::vector<std::string>& found,
          std::unordered_set<std::string>& ancestors) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  std::string key = ec ? folder.native() : canonical.native();
  if (!ancestors.insert(key).second) return;

  std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec);
  if (!ec) {
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::filesystem::path path = folder / it->path().filename();
      if (is_folder(path)) {
        walk(path, found, ancestors);
      } else if (is_archive_file_name(path)) {
        add_once(found, lossy_path_text(path));
      }
    }
  }
  ancestors.erase(key);
}

}  // namespace

bool is_archive_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  if (extension.size() != 3) return false;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension == "pst" || extension == "ost";
}

void walk_for_pst_files(const std::filesystem::path& folder, std::vector<std::string>& found) {
  std::unordered_set<std::string> ancestors;
  walk(folder, found, ancestors);
}

std::vector<std::string> scan_for_pst_files(std::string_view folder_path) {
  std::vector<std::string> found;
  const std::filesystem::path path{std::string(folder_path)};
  if (is_folder(path)) {
    walk_for_pst_files(path, found);
  } else if (is_archive_file_name(path)) {
    found.push_back(lossy_path_text(path));
  }
  return found;
}

std::vector<std::string> scan_paths_for_pst_files(std::span<const std::string> paths) {
  std::vector<std::string> found;
  for (const std::string& text : paths) {
    const std::filesystem::path path{text};
    if (is_folder(path)) {
      walk_for_pst_files(path, found);
    } else if (is_archive_file_name(path)) {
      add_once(found, lossy_path_text(path));
    }
  }
  return found;
}

bool check_file_exists(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  return has_metadata(std::filesystem::path(std::string(path)));
}

std::string file_uri(const std::filesystem::path& absolute_path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute_path.native()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kDigits[c >> 4];
      uri += kDigits[c & 0x0F];
    }
  }
  return uri;
}

std::expected<void, std::string> open_folder(std::string_view path_text) {
  if (path_text.find('\0') != std::string_view::npos) return std::unexpected(std::string(std::strerror(EINVAL)));
  std::filesystem::path path{std::string(path_text)};
  std::error_code ec;
  if (!has_metadata(path)) std::filesystem::create_directories(path, ec);  // failure ignored: the file manager still gets the path

  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  const std::string uri = file_uri(absolute.lexically_normal());

  // The URI is one argument vector entry: nothing in the path reaches a shell.
  char program[] = "xdg-open";
  std::vector<char> argument(uri.begin(), uri.end());
  argument.push_back('\0');
  char* argv[] = {program, argument.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  // Reap the child in the background so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qx
