/*
 * Lists mail profiles from an ini file and tells whether a live process holds a profile folder.
 * The listing picks one base folder from the environment, then gathers name, path and relative
 * flag line by line until a new profile header or the end of the text closes the entry. The in-use
 * test shares no state with it: it probes a file lock first, then the pid in a link.
 */
#include "src/migrate_commands/thunderbird_profiles.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/common/text_util.h"
#include "platform/user_paths/user_paths.h"
#include "src/pst_commands/disk_space_command.h"

namespace qx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return fs::path(value);
}

// A folder under APPDATA without profiles.ini falls through to the home folder, but a set HOME
// hides USERPROFILE even when nothing is found below HOME.
std::optional<fs::path> profiles_ini_folder() {
  std::error_code ec;
  if (auto appdata = env_path("APPDATA")) {
    const fs::path base = *appdata / "Thunderbird";
    if (fs::exists(base / "profiles.ini", ec)) return base;
  }
  std::optional<fs::path> home = env_path("HOME");
  if (!home) home = env_path("USERPROFILE");
  if (!home) return std::nullopt;
  const fs::path base = *home / ".thunderbird";
  if (fs::exists(base / "profiles.ini", ec)) return base;
  return std::nullopt;
}

}  // namespace

json find_thunderbird_profiles() {
  json list = json::array();
  const auto base = profiles_ini_folder();
  if (!base) return json{{"profiles", list}};
  auto text = read_file(*base / "profiles.ini");
  // Text that sanitizing would change is not UTF-8, and serializing a json string with such bytes
  // throws by default.
  if (!text || utf8_sanitize(*text) != *text) return json{{"profiles", list}};

  std::string name;
  std::string path;
  bool relative = true;
  auto close_entry = [&] { push_thunderbird_profile(*base, name, path, relative, list); };
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_text(line);
    // A header closes the entry before it, so the first one closes an entry that is still empty;
    // the last entry is closed after the loop.
    if (line.size() > 7 && line.starts_with("[Profile")) {
      close_entry();
      name.clear();
      path.clear();
      relative = true;
      continue;
    }
    if (line.size() < 5) continue;
    if (line.starts_with("Name=")) name = trim_text(line.substr(5));
    else if (line.starts_with("Path=")) path = trim_text(line.substr(5));
    else if (line.size() >= 11 && line.starts_with("IsRelative=")) relative = trim_text(line.substr(11)) == "1";
  }
  close_entry();
  return json{{"profiles", list}};
}

bool thunderbird_profile_in_use(const fs::path& profile) {
  const fs::path parentlock = profile / ".parentlock";
  const int fd = ::open(parentlock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // F_GETLK takes no lock: it overwrites the probe with a conflicting lock, or sets l_type to
    // F_UNLCK when there is none.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    if (locked) return true;
  }
  // "lock" is a link whose target text ends with "+<pid>" (or ":<pid>").
  char target[512];
  const fs::path lock = profile / "lock";
  const ssize_t n = ::readlink(lock.c_str(), target, sizeof target - 1);
  if (n > 0) {
    const std::string_view text(target, static_cast<std::size_t>(n));
    const std::size_t mark = text.find_last_of("+:");
    if (mark != std::string_view::npos && mark + 1 < text.size()) {
      long pid = 0;
      bool digits = true;
      for (char c : text.substr(mark + 1)) {
        // The bound is tested before each multiplication, so pid ends at 1,000,000,009 at most and
        // fits a 32-bit pid_t.
        if (c < '0' || c > '9' || pid > 100'000'000) {
          digits = false;
          break;
        }
        pid = pid * 10 + (c - '0');
      }
      // Signal 0 only checks that the process exists; EPERM means it does but belongs to another
      // user. A pid of 0 would address the caller's own process group.
      if (digits && pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return true;
    }
  }
  return false;
}

}  // namespace qx
