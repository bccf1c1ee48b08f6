// Clean-up of the recovery workspace, remove-pst, and the per-user
// temporary folder they live in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>

#include "engine/common/folder_in_use.h"
#include "src/recovery/recovery_outputs.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/workspace.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Fixture that points TMPDIR at a folder of its own, so the default roots resolve inside it and
// the sweeps under test cannot reach real files.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // An unset variable is remembered as nullopt, so that TearDown can unset it again instead of
    // leaving it empty.
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    // Process id and test name together keep parallel runs and neighbouring tests apart.
    root_ = fs::temp_directory_path() / ("qx_ws_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same id may have left files behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TMPDIR", root_.c_str(), 1);
    cache_ = root_ / ".qx_pst_cache";
    fs::create_directories(cache_);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // A file or folder `age` seconds old.
  fs::path make(const fs::path& path, int age, bool folder = false) {
    fs::create_directories(path.parent_path());
    if (folder) {
      fs::create_directories(path);
      std::ofstream(path / "run_0.run") << "xxxx";
    } else {
      std::ofstream(path) << "pst bytes";
    }
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    // The time is set last, since writing the file, or creating one inside the folder, would make
    // it new again.
    fs::last_write_time(path, when);
    return path;
  }

  std::optional<std::string> old_tmpdir_;
  fs::path root_;
  fs::path cache_;
  ArchiveSessionState state_;
};

TEST_F(Workspace, DefaultFoldersLiveInTheUsersTemporaryFolder) {
  EXPECT_EQ(default_workspace_root(), root_ / ".qx_pst_cache");
  EXPECT_EQ(default_recovered_root(), root_ / "qx_pst_recovered");
  ::unsetenv("TMPDIR");
  // With TMPDIR gone, the function must fall back to a private folder, not to the shared /tmp
  // itself.
  const fs::path own = user_temp_dir();
  EXPECT_NE(own, fs::path("/tmp"));
  struct stat info {};
  ASSERT_EQ(::lstat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, ::getuid());
  // The mask 077 covers the group and other bits, which must all be clear.
  EXPECT_EQ(info.st_mode & 077, 0u);
}

// Runs one table of entries through both modes, then repeats the prompt sweep with a recovery
// active in the cache.
TEST_F(Workspace, SweepsByModeAgeAndNameAndSparesWhatIsInUse) {
  const fs::path custom = root_ / "custom";
  state_.custom_workspace = custom;
  // The two gone_ fields state whether the entry must have vanished after a sweep in that mode.
  struct Entry {
    fs::path path;
    int age;
    bool folder;
    bool gone_prompt;
    bool gone_routine;
  };
  // The rows sit around the limits: 299 and 400 seconds about the 300 of the prompt mode, 3600 and
  // 90'000 about the day of the routine mode. The names ".qx_rec_" and "pst_spill" show that the
  // prefix must be there in full, underscore included.
  std::vector<Entry> entries = {
      {cache_ / "old.pst", 3600, false, true, false},
      {cache_ / "ancient.PST", 90'000, false, true, true},
      {cache_ / "notes.txt", 90'000, false, false, false},
      {cache_ / ".qx_rec_idx_young", 299, true, false, false},
      {cache_ / ".qx_rec_idx_old", 400, true, true, false},
      {cache_ / ".qx_rec_", 90'000, true, true, true},
      {cache_ / "pst_spill_1", 90'000, true, true, true},
      {cache_ / "pst_spill", 90'000, true, false, false},
      {cache_ / "kept.pst", 90'000, false, false, false},
      {root_ / "qx_pst_recovered" / "r.pst", 10, false, true, false},
      {custom / "mine.pst", 90'000, false, false, false},
      {custom / ".qx_rec_idx_x", 90'000, true, true, true},
  };
  // Being recorded as a volume is all that saves kept.pst, which is old enough for both modes.
  state_.recovered_primary_volume["/src/a.pst"] = cache_ / "kept.pst";
  state_.recovered_volumes["/src/a.pst"] = {cache_ / "kept.pst"};
  for (bool prompt : {false, true}) {
    SCOPED_TRACE(prompt ? "prompt" : "routine");
    // Remakes what the previous pass deleted and resets the ages, so both modes start from the
    // same files.
    for (const auto& e : entries) make(e.path, e.age, e.folder);
    const auto result = cleanup_recovery_workspace_files(state_, prompt);
    EXPECT_EQ(result["success"], true);
    std::uint64_t removed = 0;
    for (const auto& e : entries) {
      const bool gone = prompt ? e.gone_prompt : e.gone_routine;
      EXPECT_EQ(!fs::exists(e.path), gone) << e.path;
      removed += gone;
    }
    // The table gives 4 removals for the routine mode and 7 for the prompt mode, each folder
    // counted once.
    EXPECT_EQ(result["filesRemoved"], removed);
    EXPECT_GT(result["bytesFreed"].get<std::uint64_t>(), 0u);
  }

  // A recovery writing into the cache keeps its volumes and work folders.
  auto held = ActiveOutput::acquire(cache_ / "busy_0123456789abcdef.pst");
  // The assertion matters: without the held output, the volumes below would rightly be swept.
  ASSERT_TRUE(held);
  make(cache_ / "busy_0123456789abcdef.pst", 90'000);
  // This part was not acquired by name; it must be covered through the output it belongs to.
  make(cache_ / "busy_0123456789abcdef_part_002.pst", 90'000);
  make(cache_ / ".qx_rec_idx_busy", 90'000, true);
  // An unrelated volume in the same folder shows that a busy root does not protect its other
  // files.
  make(cache_ / "other.pst", 90'000);
  cleanup_recovery_workspace_files(state_, true);
  EXPECT_TRUE(fs::exists(cache_ / "busy_0123456789abcdef.pst"));
  EXPECT_TRUE(fs::exists(cache_ / "busy_0123456789abcdef_part_002.pst"));
  EXPECT_TRUE(fs::exists(cache_ / ".qx_rec_idx_busy"));
  EXPECT_FALSE(fs::exists(cache_ / "other.pst"));
}

// Another process holding `lock_file` with `operation` (LOCK_SH or LOCK_EX),
// or a work folder's in-use mark, for the life of this object.
class LockInOtherProcess {
 public:
  LockInOtherProcess(const fs::path& lock_file, int operation)
      : LockInOtherProcess([&] {
          // Opened in the child, after the fork, so the flock belongs to that process and ends
          // with it.
          const int fd = ::open(lock_file.c_str(), O_CREAT | O_RDWR, 0600);
          return fd >= 0 && ::flock(fd, operation) == 0;
        }) {}
  static LockInOtherProcess folder_in_use(const fs::path& folder) {
    // Returned as a temporary, which the language builds directly in the caller's variable, so the
    // destructor runs once for one child.
    return LockInOtherProcess([&] {
      // Kept until the child ends.
      static FolderInUse* mark = new FolderInUse(FolderInUse::hold(folder));
      return mark->held();
    });
  }

  // Forks a child that runs take, reports the outcome through one pipe and then waits on the
  // other. When the constructor returns, the lock is either in place or known to have failed.
  template <class Take>
  explicit LockInOtherProcess(Take take) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // take runs in the child only; the parent must not hold the lock, or it would count as its
      // own.
      const char ok = take() ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char byte;
      // Blocks until the write end of the done pipe is closed. No byte is ever sent; end of file
      // is the signal, and it also comes if the parent dies.
      while (::read(done[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 0;
    // Waits for the child's answer. A child that ends early gives no byte, and locked_ stays
    // false.
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  // Closing the pipe must come before waitpid, because the child ends only on that end of file.
  // After the wait its locks are released for certain.
  ~LockInOtherProcess() {
    if (done_ >= 0) ::close(done_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  // Tests must assert this first, or a failed lock would look like a clean-up that ignores locks.
  bool locked() const { return locked_; }

 private:
  pid_t child_ = -1;
  // The -1 values mark a pipe or child that was never made, which the destructor then skips.
  int done_ = -1;
  bool locked_ = false;
};

// Covers the two side files of an output: a shared ".lease" keeps its volumes from deletion, an
// exclusive ".lock" makes a new recovery wait.
TEST_F(Workspace, WhatAnotherProcessWritesOrKeepsInUseIsSpared) {
  const fs::path base = cache_ / "kept_0123456789abcdef.pst";
  make(base, 90'000);
  make(cache_ / "kept_0123456789abcdef_part_002.pst", 90'000);
  make(cache_ / "stale.pst", 90'000);
  {
    // Volumes leased by another process survive its neighbours' clean-ups,
    // and the lease does not keep a new recovery of the archive waiting.
    LockInOtherProcess lease(cache_ / "kept_0123456789abcdef.pst.lease", LOCK_SH);
    ASSERT_TRUE(lease.locked());
    cleanup_recovery_workspace_files(state_, true);
    EXPECT_TRUE(fs::exists(base));
    EXPECT_TRUE(fs::exists(cache_ / "kept_0123456789abcdef_part_002.pst"));
    // The unlocked neighbour has to go, which proves that the sweep did run.
    EXPECT_FALSE(fs::exists(cache_ / "stale.pst"));
    // The callback would give up at the first poll, so success means that the lease caused no
    // wait.
    EXPECT_TRUE(ActiveOutput::acquire(base, [] { return true; }));
    remove_workspace_folder(cache_);
    EXPECT_TRUE(fs::exists(base));
    // The lease file stays as well: its stem is the name of the locked volume.
    EXPECT_TRUE(fs::exists(cache_ / "kept_0123456789abcdef.pst.lease"));
  }
  {
    // A recovery writing the output in another process makes this one wait
    // (here until it gives up).
    LockInOtherProcess writer(cache_ / "kept_0123456789abcdef.pst.lock", LOCK_EX);
    ASSERT_TRUE(writer.locked());
    int polls = 0;
    // Gives up at the third poll, so acquire fails after it has really waited.
    EXPECT_FALSE(ActiveOutput::acquire(base, [&] { return ++polls >= 3; }));
    EXPECT_GE(polls, 3);
  }
  // Nobody holds anything any more: the shutdown clean-up removes it all.
  remove_workspace_folder(cache_);
  EXPECT_FALSE(fs::exists(cache_));
}

// The recorded volumes are the archive's own files wherever they lie (the
// default cache, a custom workspace): they go, and the archive stays.
TEST_F(Workspace, RemovePstDeletesTheRecoveredVolumesButNeverTheArchive) {
  // The archive is placed in the cache itself, where only the comparison with its own path saves
  // it.
  const fs::path archive = make(cache_ / "archive.pst", 0);
  const fs::path first = make(cache_ / "archive_x_part_001.pst", 0);
  const fs::path second = make(cache_ / "archive_x_part_002.pst", 0);
  const fs::path elsewhere = make(root_ / "custom" / "c.pst", 0);
  const std::string key = archive.string();
  state_.recovered_primary_volume[key] = first;
  // The list repeats the primary volume and names the archive, to exercise both tests in the
  // deletion loop.
  state_.recovered_volumes[key] = {first, second, archive, elsewhere};
  state_.scan_modes[key] = 1;
  // The archive's key holds a store opened on its volume, and the next line adds the volume under
  // its own path; both must be dropped.
  state_.open_stores[key] = LiveStoreEntry{first.string(), nullptr, 0, 0, 0, false};
  state_.open_stores[first.string()] = LiveStoreEntry{first.string(), nullptr, 0, 0, 0, false};
  state_.open_stores["/other.pst"] = LiveStoreEntry{"/other.pst", nullptr, 0, 0, 0, false};

  const auto result = remove_pst_command(state_, key);
  // Five recorded paths, less the repeated first volume and the archive, leave three deletions.
  EXPECT_EQ(result["filesRemoved"], 3);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(state_.recovered_primary_volume.empty());
  EXPECT_TRUE(state_.recovered_volumes.empty());
  EXPECT_TRUE(state_.scan_modes.empty());
  // Only the unrelated "/other.pst" remains.
  EXPECT_EQ(state_.open_stores.size(), 1u);
  // An archive with nothing recorded is an ordinary success with a count of zero.
  EXPECT_EQ(remove_pst_command(state_, "/never/opened.pst")["filesRemoved"], 0);
}

// The writer's spill folders and the recovery's index folders belong to a
// job still running, here or in another process (a command-line run beside
// the application): neither the prompt's clean-up nor another instance's
// shutdown removes them, however old they look.
TEST_F(Workspace, WorkFoldersInUseAreSpared) {
  const fs::path spill = cache_ / ".pst_spill_0123456789abcdef";
  const fs::path index = cache_ / ".qx_rec_idx_0123456789abcdef";
  const fs::path ours = cache_ / ".pst_spill_fedcba9876543210";
  const fs::path stale = cache_ / ".pst_spill_00000000000000ff";
  for (const auto& folder : {spill, index, ours, stale}) make(folder, 90'000, true);
  {
    LockInOtherProcess spill_writer = LockInOtherProcess::folder_in_use(spill);
    // This child inherits the first one's pipe end. Locals are destroyed in reverse order, so it
    // ends first; the other way round, the first child would get no end of file and the wait would
    // hang.
    LockInOtherProcess index_writer = LockInOtherProcess::folder_in_use(index);
    ASSERT_TRUE(spill_writer.locked());
    ASSERT_TRUE(index_writer.locked());
    // A mark held by this very process must count as well, not just those of others.
    const FolderInUse own = FolderInUse::hold(ours);
    ASSERT_TRUE(own.held());
    EXPECT_TRUE(folder_in_use(ours));
    cleanup_recovery_workspace_files(state_, true);
    // Same age and same kind of name as the spared folders, so the in-use mark is the only
    // difference.
    EXPECT_FALSE(fs::exists(stale));
    // No output is active here, so the shutdown path has to rely on the marks of the single
    // folders.
    remove_workspace_folder(cache_);
    for (const auto& folder : {spill, index, ours}) EXPECT_TRUE(fs::exists(folder)) << folder;
  }
  // The children have been waited for by now, so their marks are gone although the folders remain.
  EXPECT_FALSE(folder_in_use(spill));
  remove_workspace_folder(cache_);
  EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace
}  // namespace qx
