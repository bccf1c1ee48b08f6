#include "src/updater/update_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qx::updater {

namespace fs = std::filesystem;

Outcome<fs::path> update_dir() {
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = fs::path(home) / ".cache";
  } else {
    return std::unexpected(std::string("no cache folder (HOME is not set)"));
  }
  return cache / "Korvane" / "Ferrowind" / std::string(kUpdateFolderName);
}

std::string update_dir_refusal(const fs::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return folder.string() + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return folder.string() + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
  if ((st.st_mode & 077) != 0) return folder.string() + " is open to other users";
  return {};
}

Outcome<fs::path> prepare_update_dir() {
  auto folder = update_dir();
  if (!folder) return folder;
  std::error_code ec;
  fs::create_directories(folder->parent_path(), ec);
  if (ec) return std::unexpected(folder->parent_path().string() + ": " + ec.message());
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(folder->string() + ": " + std::strerror(errno));
  if (std::string refusal = update_dir_refusal(*folder); !refusal.empty()) return std::unexpected(refusal);
  return folder;
}

void clear_update_dir() {
  auto folder = update_dir();
  if (!folder) return;
  std::error_code ec;
  // remove_all does not follow a link: a linked folder loses only the link.
  fs::remove_all(*folder, ec);
}

Outcome<void> prune_update_dir(const fs::path& folder, std::string_view keep1, std::string_view keep2) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name == keep1 || name == keep2) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  return {};
}

std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    auto b = static_cast<unsigned char>(raw[i]);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= raw.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      unsigned c1 = static_cast<unsigned char>(raw[i + 1]);
      if (length == 2) valid = b >= 0xC2;
      if (length == 3) valid = !(b == 0xE0 && c1 < 0xA0) && !(b == 0xED && c1 >= 0xA0);
      if (length == 4) valid = b <= 0xF4 && !(b == 0xF0 && c1 < 0x90) && !(b == 0xF4 && c1 >= 0x90);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw, i, length);
    i += length;
  }
  return out;
}

}  // namespace qx::updater
