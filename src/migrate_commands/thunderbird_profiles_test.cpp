// list-thunderbird-profiles and the in-use test of a profile.
#include "src/migrate_commands/thunderbird_profiles.h"

#include <unistd.h>

#include <fstream>

#include "src/migrate_commands/migrate_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test starts with the three variables unset, so the real profiles of the user running the
// tests can't leak into the results; a test sets just those it needs.
class ThunderbirdProfiles : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    ::unsetenv("APPDATA");
    ::unsetenv("HOME");
    ::unsetenv("USERPROFILE");
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ScratchTest::TearDown();
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Member initializers run in the constructor, before SetUp unsets HOME, so this still sees the
  // real value that TearDown puts back.
  std::optional<std::string> saved_home_ = [] {
    const char* h = std::getenv("HOME");
    return h ? std::optional<std::string>(h) : std::nullopt;
  }();
};

TEST_F(ThunderbirdProfiles, ReadsProfilesIniInFileOrder) {
  const fs::path tb = dir_ / "appdata" / "Thunderbird";
  // The text mixes CRLF and LF endings, blanks around a name, an absolute path, an empty name and
  // a missing IsRelative. Profile1 stands before Profile0 to show that file order counts, not the
  // number in the header.
  write(tb / "profiles.ini",
        "[General]\r\nStartWithLastProfile=1\r\n\r\n"
        "[Profile1]\r\nName= second \r\nIsRelative=0\r\nPath=/abs/second\r\n\r\n"
        "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\nPath=Profiles/abc.default-release\r\nDefault=1\r\n"
        "[Profile2]\r\nName=\r\nPath=Profiles/nameless\r\n"
        "[Profile3]\nName=no-relative-key\nPath=Profiles/x\n"
        "[Install4F96D1932A9F858E]\nDefault=Profiles/abc.default-release\nLocked=1\n");
  ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
  // The nameless entry is dropped. Profile3 has no IsRelative line, so its path is taken as
  // relative and joined to the base folder.
  EXPECT_EQ(find_thunderbird_profiles(),
            (json{{"profiles",
                   {{{"name", "second"}, {"path", "/abs/second"}},
                    {{"name", "default-release"}, {"path", (tb / "Profiles/abc.default-release").string()}},
                    {{"name", "no-relative-key"}, {"path", (tb / "Profiles/x").string()}}}}}));
}

TEST_F(ThunderbirdProfiles, FallsBackFromAppdataToHomeThenUserprofile) {
  ::setenv("APPDATA", (dir_ / "empty").c_str(), 1);
  // APPDATA names a folder that does not exist and no home variable is set, so no base folder is
  // left to read.
  EXPECT_EQ(find_thunderbird_profiles(), (json{{"profiles", json::array()}}));
  write(dir_ / "user" / ".thunderbird" / "profiles.ini", "[Profile0]\nName=u\nPath=p\n");
  ::setenv("USERPROFILE", (dir_ / "user").c_str(), 1);
  EXPECT_EQ(find_thunderbird_profiles()["profiles"].size(), 1u);
  ::setenv("HOME", (dir_ / "nothing").c_str(), 1);  // HOME wins over USERPROFILE
  // The profile below USERPROFILE is still there, but HOME is set and hides it although its own
  // folder holds no profiles.ini.
  EXPECT_EQ(find_thunderbird_profiles()["profiles"].size(), 0u);
  // The bytes ff and fe never occur in UTF-8, so the whole file is refused, not just the name that
  // holds them.
  write(dir_ / "nothing" / ".thunderbird" / "profiles.ini", "[Profile0]\nName=\xff\xfe\nPath=p\n");
  EXPECT_EQ(find_thunderbird_profiles(), (json{{"profiles", json::array()}})) << "not UTF-8";
}

TEST_F(ThunderbirdProfiles, InUseWhenParentlockIsHeldOrLockNamesALiveProcess) {
  const fs::path profile = dir_ / "profile";
  fs::create_directories(profile);
  EXPECT_FALSE(thunderbird_profile_in_use(profile));
  write(profile / ".parentlock", "");
  EXPECT_FALSE(thunderbird_profile_in_use(profile)) << "an unlocked file is left by a client that quit";

  // A python3 process holds the lock the way a running client does. It says
  // so on its stdout and keeps the lock until stopped (or until this process
  // is gone).
  const std::string script =
      "import fcntl,os,sys,time\n"
      "parent=os.getppid()\n"
      "f=open(sys.argv[1],'r+')\n"
      "fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB)\n"
      "print('ready', flush=True)\n"
      "while os.getppid()==parent: time.sleep(0.5)\n";
  // The lock must belong to another process, because F_GETLK does not report locks the calling
  // process holds itself.
  auto holder = testing::ChildProcess::spawn({"python3", "-c", script, (profile / ".parentlock").string()});
  const pid_t child = holder.pid();
  // Waiting for "ready" makes sure the lock is held before the probe; without it the next check
  // would race with the start of python3.
  ASSERT_EQ(holder.read_line(std::chrono::seconds(60)), "ready") << "the lock holder did not start";
  EXPECT_TRUE(thunderbird_profile_in_use(profile));
  holder.stop();
  // The lock file is still there, but the kernel drops an fcntl lock when its holder exits.
  EXPECT_FALSE(thunderbird_profile_in_use(profile));

  // The lock link: alive (this process) or dead (a reaped child).
  fs::create_symlink("127.0.0.1:+" + std::to_string(::getpid()), profile / "lock");
  EXPECT_TRUE(thunderbird_profile_in_use(profile));
  // create_symlink fails on an existing name, so the first link has to go before the second is
  // made.
  fs::remove(profile / "lock");
  // The stopped holder's pid serves as the dead process, which is why it was saved while the
  // holder ran.
  fs::create_symlink("127.0.0.1:+" + std::to_string(child), profile / "lock");
  EXPECT_FALSE(thunderbird_profile_in_use(profile));
}

}  // namespace
}  // namespace qx
