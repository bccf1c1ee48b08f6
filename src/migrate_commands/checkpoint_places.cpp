#include "src/migrate_commands/checkpoint_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/common/names.h"
#include "engine/common/try.h"
#include "engine/common/text_util.h"
#include "platform/user_paths/user_paths.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/recovery/path_text.h"

namespace qx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kDefaultDestination = "PST_Import";

std::string log_prefix(std::string_view label, std::string_view user) {
  return ".incremental_" + std::string(label) + "_" + sanitize_folder_name(user) + "_";
}

bool is_hex8_log_suffix(std::string_view rest) {
  if (rest.size() != 12 || !rest.ends_with(".log")) return false;
  for (char c : rest.substr(0, 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The newest regular file of the folder named prefix + 8 hex digits + ".log".
std::optional<fs::path> newest_log(const fs::path& folder, const std::string& prefix) {
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !is_hex8_log_suffix(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code fe;
    if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
    const auto time = it->last_write_time(fe);
    if (fe) continue;
    if (!best || time > best_time) {
      best = it->path();
      best_time = time;
    }
  }
  return best;
}

// A log that a completed run ended is kept for the next run's skipping,
// but leaves nothing to resume.
json answer(const fs::path& path) {
  struct stat st {};
  const bool exists = !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                      !checkpoint_log_complete(path);
  return json{{"exists", exists}, {"path", lossy_path_text(path)}};
}

}  // namespace

std::string checkpoint_label(std::string_view run_label) {
  std::string label = ascii_lowercase(run_label);
  for (char& c : label)
    if (c == ' ') c = '_';
  return label;
}

std::string service_target_tag(const ServiceTarget& target) {
  const std::string text = target.label + "|" + ascii_lowercase(target.host) + "|" + std::to_string(target.port) +
                           "|" + target.account + "|" + target.root;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(sha1_key64(text)));
  return std::string(buf, 8);
}

Result<fs::path> service_checkpoint_folder() {
  fs::path settings = TRY(settings_dir());
  std::error_code ec;
  fs::create_directories(settings, ec);
  if (ec) return fail(IoError::from_error_code(ec));
  const fs::path folder = settings / "checkpoints";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(IoError::from_error_code(std::error_code(errno, std::generic_category())));
  // Checked through a descriptor opened without following a link, so the
  // folder that is checked is the folder that is used.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_error_code(std::error_code(errno, std::generic_category())));
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ok && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0700);
  ::close(fd);
  if (!ok) return fail(EngineError::invalid_operation("Checkpoint folder is not a private folder: " + lossy_path_text(folder)));
  return folder;
}

fs::path service_checkpoint_path(const fs::path& folder, const ServiceTarget& target) {
  return folder / (log_prefix(target.label, target.account) + service_target_tag(target) + ".log");
}

fs::path thunderbird_base_folder(const fs::path& profile) {
  const fs::path local = profile / "Mail" / "Local Folders";
  std::error_code ec;
  return fs::is_directory(local, ec) ? local : profile;
}

std::string thunderbird_destination_name(std::string_view folder_name) {
  const std::string_view trimmed = trim_text(folder_name);
  return sanitize_folder_name(trimmed.empty() ? kDefaultDestination : trimmed);
}

fs::path thunderbird_checkpoint_path(const fs::path& base, std::string_view destination) {
  return base / (".incremental_thunderbird_" + sanitize_folder_name(destination) + ".log");
}

json check_migration_checkpoint(const CheckpointQuery& query, const ImapServiceHosts& hosts) {
  const std::string id = ascii_lowercase(trim_text(query.target_id));
  if (id == "thunderbird") {
    if (is_blank_text(query.profile_folder)) return json{{"exists", false}, {"path", ""}};
    const fs::path base = thunderbird_base_folder(fs::path(query.profile_folder));
    return answer(thunderbird_checkpoint_path(base, thunderbird_destination_name(query.folder_name)));
  }
  ServiceTarget target;
  target.account = query.user;
  target.root = query.folder_name;
  target.port = 993;
  std::optional<std::string> host;
  if (id == "o365" || id == "office365") {
    target.label = "o365";
  } else if (id == "exchange") {
    target.label = "exchange";
    target.port = 0;
    if (!is_blank_text(query.host)) host = std::string(trim_text(query.host));
  } else if (id == "gmail") {
    target.label = "gmail_imap";
    host = hosts.gmail;
    target.port = hosts.gmail_port;
  } else if (id == "zoho") {
    target.label = "zoho_mail_imap";
    host = is_blank_text(query.host) ? hosts.zoho : std::string(trim_text(query.host));
    target.port = hosts.zoho_port;
  } else if (id == "icloud") {
    target.label = "icloud_mail";
    host = hosts.icloud;
    target.port = hosts.icloud_port;
  } else if (id == "hostinger") {
    target.label = "hostinger_mail";
    host = hosts.hostinger;
    target.port = hosts.hostinger_port;
  } else if (id == "imap") {
    target.label = "imap_server";
    if (query.port != 0) target.port = query.port;
    if (!is_blank_text(query.host)) host = query.host;
  } else {
    target.label = checkpoint_label(id);
  }
  auto folder = service_checkpoint_folder();
  if (!folder) return json{{"exists", false}, {"path", ""}};
  if (host && !is_blank_text(query.folder_name)) {
    target.host = *host;
    return answer(service_checkpoint_path(*folder, target));
  }
  std::optional<fs::path> newest = newest_log(*folder, log_prefix(target.label, target.account));
  if (target.label == "o365") {
    // Office 365 also runs over IMAP (label office_365): the newer of the two.
    auto imap = newest_log(*folder, log_prefix("office_365", target.account));
    std::error_code a, b;
    if (imap && (!newest || fs::last_write_time(*imap, a) > fs::last_write_time(*newest, b))) newest = imap;
  }
  if (newest) return answer(*newest);
  target.host = host.value_or("");
  return answer(service_checkpoint_path(*folder, target));
}

}  // namespace qx
