// Clean-up of the recovery workspace and the remove-pst command.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "engine/common/folder_in_use.h"
#include "src/recovery/index_build.h"
#include "src/recovery/path_text.h"
#include "src/recovery/recovery_outputs.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/workspace.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

// Tests against the room left before adding, so the sum cannot wrap: with b = 10, any a above
// UINT64_MAX - 10 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Gives paths one spelling for comparison, for example "/a/./b/../c" becomes "/a/c". It works on
// the text and does not resolve links, and it falls back to the path as given when no absolute
// form can be made.
fs::path normalised(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// A private folder of ours: a real directory (not a link), owned by this
// user, with no access for anyone else (tightened when it is ours but
// looser).
bool private_folder(const fs::path& dir) {
  // An existing name is no failure here; the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // lstat looks at the name itself, so a link to a folder is refused even when its target would
  // pass.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Running totals of one clean-up. A removed folder counts as one in files_removed, however many
// files it held.
struct Sweep {
  std::uint64_t files_removed = 0;
  std::uint64_t bytes_freed = 0;
};

// The writer's spill folders are hidden (".pst_spill_…").
bool is_recovery_folder_name(const std::string& name) {
  return name.starts_with(".qx_rec_") || name.starts_with("pst_spill_") || name.starts_with(".pst_spill_");
}

// The ending is matched in either letter case, so "ancient.PST" qualifies. The length test keeps
// the substr position from going below zero.
bool ends_with_pst(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".pst";
}

// Sweeps the direct children of one root: recovery folders by name and age, and .pst files only
// when files_allowed is set. Errors on one entry skip that entry, and a root that cannot be opened
// is left alone. protected_files and busy_folders must hold paths from normalised(), because they
// are compared with such paths.
void sweep_root(const fs::path& root, bool files_allowed, std::chrono::seconds folder_age,
                std::chrono::seconds file_age, const std::set<fs::path>& protected_files,
                const std::vector<fs::path>& busy_folders, Sweep& sweep) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  // This flag spares the recovery folders only. Files in a busy root are still judged one by one,
  // so an unrelated old .pst there can go.
  const bool busy = std::find(busy_folders.begin(), busy_folders.end(), normalised(root)) != busy_folders.end();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code e;
    const fs::file_status status = entry.symlink_status(e);
    // Links are neither followed nor deleted.
    if (e || fs::is_symlink(status)) continue;
    const auto modified = fs::last_write_time(entry.path(), e);
    if (e) continue;
    // A time stamp in the future counts as age zero. Left negative, it would fall below even a
    // file_age of 0 and the file would survive the prompt mode.
    const auto age = modified > now ? fs::file_time_type::duration::zero() : now - modified;
    const std::string name = entry.path().filename().string();
    if (fs::is_directory(status)) {
      // The index and spill folders of a recovery still running in this
      // root are not leftovers.
      if (!is_recovery_folder_name(name) || busy || age < folder_age || folder_in_use(entry.path())) continue;
      // The size has to be taken while the folder still exists.
      const std::uint64_t size = directory_size(entry.path());
      // remove_all reports failure as the largest uintmax_t value, so both that and the error code
      // are checked before anything is counted.
      if (fs::remove_all(entry.path(), e) != static_cast<std::uintmax_t>(-1) && !e) {
        ++sweep.files_removed;
        sweep.bytes_freed = saturating_add(sweep.bytes_freed, size);
      }
      continue;
    }
    if (!files_allowed || !fs::is_regular_file(status) || name.empty() || !ends_with_pst(name)) continue;
    // Three separate reasons to keep a volume: the session still refers to it, a recovery in this
    // process is writing it, or another process has it locked.
    if (protected_files.count(normalised(entry.path())) || is_active_output(entry.path()) ||
        output_locked_elsewhere(entry.path()))
      continue;
    if (age < file_age) continue;
    const std::uintmax_t size = fs::file_size(entry.path(), e);
    if (e) continue;
    remove_search_index_of(entry.path());
    if (fs::remove(entry.path(), e) && !e) {
      ++sweep.files_removed;
      sweep.bytes_freed = saturating_add(sweep.bytes_freed, size);
    }
  }
}

}  // namespace

// Unlike the sweep, this has no age limit and no name filter: whatever is not in use goes, and the
// root itself follows only when nothing was kept.
void remove_workspace_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  const std::vector<fs::path> busy = active_output_folders();
  const bool root_busy = std::find(busy.begin(), busy.end(), normalised(root)) != busy.end();
  bool kept = false;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code e;
    // is_directory follows links, so the second test keeps a link to a folder from being treated
    // as a folder.
    const bool folder = it->is_directory(e) && !it->is_symlink(e);
    // The name also ties side files to their volume: for "x.pst.lock" or "x.pst.lease" the stem is
    // "x.pst", and the side file stays as long as that volume is locked elsewhere.
    const std::string name = path.filename().string();
    // What another recovery (here or in another process) is writing or
    // still uses stays.
    if ((folder && root_busy && is_recovery_folder_name(name)) || (folder && folder_in_use(path)) ||
        is_active_output(path) ||
        output_locked_elsewhere(path) || ((name.ends_with(".lock") || name.ends_with(".lease")) &&
                                          output_locked_elsewhere(path.parent_path() / path.stem()))) {
      kept = true;
      continue;
    }
    fs::remove_all(path, e);
  }
  // remove deletes an empty folder only, so an entry that could not be deleted above also keeps
  // the root.
  if (!kept) fs::remove(root, ec);
}

fs::path user_temp_dir() {
  // A relative TMPDIR is ignored, since its meaning would change with the working directory.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(tmpdir, ec)) return fs::path(tmpdir);
  }
  // The user id makes the name differ per user: uid 501 gets /tmp/qx-501.
  const fs::path shared = fs::path("/tmp") / ("qx-" + std::to_string(::getuid()));
  if (private_folder(shared)) return shared;
  // Someone else holds that name: a folder in the user's cache instead.
  fs::path cache;
  // XDG_CACHE_HOME wins over HOME, and either one counts only as an absolute path.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') cache = xdg;
  else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') cache = fs::path(home) / ".cache";
  if (!cache.empty()) {
    std::error_code ec;
    fs::create_directories(cache, ec);
    const fs::path own = cache / "qx-tmp";
    if (private_folder(own)) return own;
  }
  return shared;
}

// Recurses through real subfolders and adds up what can be read. A folder that cannot be opened
// adds 0, so the result can be too low but the call does not fail.
std::uint64_t directory_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    const fs::file_status status = it->symlink_status(e);
    if (e) continue;
    if (fs::is_directory(status) && !fs::is_symlink(status)) {
      total = saturating_add(total, directory_size(it->path()));
    } else {
      // lstat gives a link's own size, not that of its target.
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) == 0) total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
    }
  }
  return total;
}

// Copies what must be protected under the lock, then sweeps without it, so slow disk work does not
// hold up the sessions. The two default roots lose folders and .pst files, a custom folder loses
// recovery folders only.
nlohmann::json cleanup_recovery_workspace_files(ArchiveSessionState& state, bool prompt) {
  std::optional<fs::path> custom;
  std::set<fs::path> protected_files;
  {
    SessionLock lock(state);
    if (!lock.poisoned()) {
      custom = state.custom_workspace;
      for (const auto& [source, volume] : state.recovered_primary_volume) protected_files.insert(normalised(volume));
      for (const auto& [source, list] : state.recovered_volumes)
        for (const auto& volume : list) protected_files.insert(normalised(volume));
      // An open store may read a file that is in neither volume map, so its path is protected too.
      for (const auto& [key, entry] : state.open_stores)
        if (const auto* live = std::get_if<LiveStoreEntry>(&entry)) protected_files.insert(normalised(live->opened_path));
    }
  }
  // The prompt mode takes work folders from five minutes on, so one of 299 seconds stays and one
  // of 400 goes. The routine mode waits a day for both kinds.
  const std::chrono::seconds folder_age(prompt ? 300 : 86'400);
  const std::chrono::seconds file_age(prompt ? 0 : 86'400);
  std::vector<fs::path> busy;
  // sweep_root looks for normalised(root) in this list, so the entries need the same form.
  for (const auto& folder : active_output_folders()) busy.push_back(normalised(folder));

  Sweep sweep;
  const fs::path cache = default_workspace_root();
  const fs::path recovered = default_recovered_root();
  std::error_code ec;
  if (fs::is_directory(cache, ec)) sweep_root(cache, true, folder_age, file_age, protected_files, busy, sweep);
  if (fs::is_directory(recovered, ec)) sweep_root(recovered, true, folder_age, file_age, protected_files, busy, sweep);
  // A custom workspace that is one of the default roots has been swept already. Elsewhere the .pst
  // files may be the user's own, hence the false for files_allowed.
  if (custom && fs::is_directory(*custom, ec) && normalised(*custom) != normalised(cache) &&
      normalised(*custom) != normalised(recovered))
    sweep_root(*custom, false, folder_age, file_age, protected_files, busy, sweep);
  return {{"success", true}, {"filesRemoved", sweep.files_removed}, {"bytesFreed", sweep.bytes_freed}};
}

// Works in three steps: stop index builds and drop the stores they belong to, take the recorded
// volumes out of the state, then delete the files with no lock held. Each file is checked for
// other users before it goes.
nlohmann::json remove_pst_command(ArchiveSessionState& state, const std::string& archive_path) {
  std::vector<fs::path> files;
  {
    SessionLock lock(state);
    if (!lock.poisoned()) {
      std::vector<std::string> keys{archive_path};
      auto primary = state.recovered_primary_volume.find(archive_path);
      if (primary != state.recovered_primary_volume.end()) {
        const std::string volume_text = lossy_path_text(primary->second);
        keys.push_back(volume_text);
        // Matching keys are gathered before anything is erased, because erasing while this loop
        // runs would invalidate its iterator.
        for (const auto& [key, entry] : state.open_stores)
          if (const auto* live = std::get_if<LiveStoreEntry>(&entry);
              live && (live->opened_path == archive_path || live->opened_path == volume_text))
            keys.push_back(key);
      }
      for (const auto& key : keys) {
        cancel_index_build(state, key);
        if (auto it = state.open_stores.find(key);
            it != state.open_stores.end() && std::holds_alternative<LiveStoreEntry>(it->second))
          state.open_stores.erase(it);
      }
    }
  }
  {
    SessionLock lock(state);
    if (!lock.poisoned()) {
      state.scan_modes.erase(archive_path);
      if (auto it = state.recovered_primary_volume.find(archive_path); it != state.recovered_primary_volume.end()) {
        files.push_back(it->second);
        state.recovered_primary_volume.erase(it);
      }
      if (auto it = state.recovered_volumes.find(archive_path); it != state.recovered_volumes.end()) {
        files.insert(files.end(), it->second.begin(), it->second.end());
        state.recovered_volumes.erase(it);
      }
      // Volumes are compared as text here because the store keys and opened_path are strings.
      std::set<std::string> names;
      for (const auto& file : files) names.insert(lossy_path_text(file));
      for (auto it = state.open_stores.begin(); it != state.open_stores.end();) {
        const auto* live = std::get_if<LiveStoreEntry>(&it->second);
        // Catches stores under any key: the archive's own, a volume's path, or another key whose
        // live store has a recorded volume open.
        const bool drop = it->first == archive_path || names.count(it->first) != 0 ||
                          (live != nullptr && names.count(live->opened_path) != 0);
        // erase hands back the next valid iterator; advancing the erased one would be undefined.
        it = drop ? state.open_stores.erase(it) : std::next(it);
      }
    }
  }
  // The recorded volumes are files this process wrote for the archive (a
  // recovery's output or a snapshot's restored volumes), wherever the
  // workspace was: they go with it, as they would at shutdown.
  Sweep sweep;
  // The primary volume is normally in the volume list as well, so the same path can come up twice
  // and must be handled once.
  std::set<fs::path> done;
  for (const auto& file : files) {
    const fs::path path = normalised(file);
    // The second test is what spares the source archive if it was recorded among its own volumes.
    if (!done.insert(path).second || path == normalised(fs::path(archive_path))) continue;
    forget_output_lease(path);
    if (is_active_output(path) || output_locked_elsewhere(path)) continue;
    std::error_code ec;
    // This also filters out volumes that no longer exist: they give an error and are not counted.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) continue;
    remove_search_index_of(path);
    if (fs::remove(path, ec) && !ec) {
      ++sweep.files_removed;
      sweep.bytes_freed = saturating_add(sweep.bytes_freed, size);
    }
  }
  return {{"success", true}, {"filesRemoved", sweep.files_removed}, {"bytesFreed", sweep.bytes_freed}};
}

}  // namespace qx
