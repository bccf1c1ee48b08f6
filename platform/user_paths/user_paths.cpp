#include "platform/user_paths/user_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qx {
namespace fs = std::filesystem;

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

Result<fs::path> home_dir() {
  if (const char* home = env("HOME")) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return fail(EngineError::not_found("home folder of the current user"));
}

}  // namespace

Result<fs::path> local_app_data_dir() {
  if (const char* local = env("LOCALAPPDATA")) return fs::path(local);
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / ".local" / "share";
}

Result<fs::path> settings_dir() {
  auto base = local_app_data_dir();
  if (!base) return fail(base.error());
  return *base / "Korvane" / "Ferrowind";
}

Result<fs::path> workspace_setting_path() {
  auto dir = settings_dir();
  if (!dir) return fail(dir.error());
  return *dir / "recovery_workspace.txt";
}

Result<fs::path> read_overrides_path() {
  auto dir = settings_dir();
  if (!dir) return fail(dir.error());
  return *dir / "read_overrides.json";
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(IoError::from_error_code(ec, "create " + parent.string()));
  }
  static std::atomic<unsigned> sequence{0};
  std::random_device random;
  std::ostringstream name;
  name << "." << path.filename().string() << ".tmp-" << getpid() << "-" << sequence++ << "-" << random();
  fs::path temp = parent / name.str();

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(IoError::from_errno(errno, "create " + temp.string()));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(IoError::from_errno(e, "write " + temp.string()));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(e, "flush " + temp.string()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(e, "replace " + path.string()));
  }
  // Make the rename itself durable.
  if (int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(IoError::from_errno(errno, "open " + path.string()));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail(IoError::from_errno(errno, "read " + path.string()));
  return content.str();
}

}  // namespace qx
