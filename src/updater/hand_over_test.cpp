/*
 * Runs the real update script against scratch folders in which copies of /bin/sleep play the
 * application. The fixture builds an install folder, a second folder and a package; a test
 * launches the script with the id of a process and the package path, then hands the script's id to
 * a Child. Child reaps what it holds from a thread, so an ended process leaves the process table
 * while the test still polls. The outcome is read from files, /proc and exit statuses.
 */
#include "src/updater/hand_over.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "src/updater/updater_test_support.h"

extern char** environ;

namespace qx::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run;
using testing::shell_quote;

// A child process, reaped by a thread of its own as soon as it ends (the
// script must see it gone, not as a zombie).
class Child {
 public:
  // Takes `argv` by value because posix_spawn wants writable char pointers, which stay valid until
  // the call returns. args[0] is used as a path, with no search of PATH.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
    if (pid_ > 0)
      reaper_ = std::thread([this] {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The status is stored before the flag, so whoever sees done() true also reads the final
        // status.
        status_ = status;
        done_ = true;
      });
  }
  // Adopts a process that launch_update_script started. waitpid accepts it because the script,
  // despite its own session, is still a child of this test process. The id must be positive.
  explicit Child(pid_t adopted) : pid_(adopted) {
    reaper_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      done_ = true;
    });
  }
  // A child that still runs is killed first, or the join would last as long as its `sleep 30`. Id
  // 0 must not reach kill, where it means the caller's whole process group.
  ~Child() {
    if (pid_ > 0 && !done_) ::kill(pid_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  pid_t pid() const { return pid_; }
  bool done() const { return done_; }
  int status() const { return status_; }
  bool wait_done(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return done_;
  }

 private:
  // 0 when the spawn failed; no reaper thread exists then.
  pid_t pid_ = 0;
  std::thread reaper_;
  std::atomic<bool> done_{false};
  std::atomic<int> status_{0};
};

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return fs::exists(path);
}

// Waits up to `limit` until `pid` has a child running `name`: for the
// update script, that it has reached its wait for the application (a
// `sleep` of its polling loop).
bool wait_for_child(pid_t pid, const std::string& name, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::string parent = std::to_string(pid);
  // The body runs before the clock is looked at, so even a zero limit gets one full scan of /proc.
  do {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string status = testing::read_file(entry.path() / "status");
      // The newlines on both sides of the PPid line keep parent 12 from matching 123. The kernel
      // cuts the Name field to 15 characters, so `name` must not be longer.
      if (status.find("\nPPid:\t" + parent + "\n") != std::string::npos && status.starts_with("Name:\t" + name + "\n"))
        return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::scratch_dir("handover");
    install_ = root_ / "install";
    elsewhere_ = root_ / "elsewhere";
    for (const auto& dir : {install_, elsewhere_}) {
      fs::create_directory(dir);
      // A real copy, not a link: the script compares /proc/<pid>/exe with the executable's path,
      // and that link names the resolved file.
      fs::copy_file("/bin/sleep", dir / "qx-vantrel");
    }
    testing::write_file(install_ / "qx-vantrel.install", "");
    testing::write_file(install_ / "old.txt", "old");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The next version: its executable writes "restarted" beside itself.
  fs::path make_package() {
    fs::path source = root_ / "next";
    fs::create_directory(source);
    testing::write_file(source / "qx-vantrel", "#!/bin/sh\necho \"$$\" > \"${0%/*}/restarted\"\n");
    fs::permissions(source / "qx-vantrel", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    testing::write_file(source / "qx-vantrel.install", "");
    testing::write_file(source / "new.txt", "new");
    fs::path package = root_ / "QX-Vantrel-PST-OST-Recovery-Setup-2.0.0.tar.gz";
    // Packs the contents of "next" without the folder itself, since the script looks for
    // qx-vantrel.install directly in its staging folder. EXPECT is used because ASSERT needs a
    // function that returns void.
    EXPECT_TRUE(run("tar -czf " + shell_quote(package.string()) + " -C " + shell_quote(source.string()) + " ."));
    return package;
  }

  HandOverInputs inputs(pid_t pid, const fs::path& package) const {
    return HandOverInputs{pid, package.string(), (install_ / "qx-vantrel").string()};
  }

  fs::path root_, install_, elsewhere_;
};

TEST_F(HandOver, ReplacesTheFolderAfterTheApplicationEndsAndStartsTheNewCopy) {
  fs::path package = make_package();
  std::string exe = (install_ / "qx-vantrel").string();
  // Three sleepers: the one whose id the script gets, one from the same path that it has to find
  // by itself, and one from another folder that it must leave alone.
  Child application({exe, "30"});
  Child second({exe, "30"});
  Child other({(elsewhere_ / "qx-vantrel").string(), "30"});
  ASSERT_GT(application.pid(), 0);
  // A descriptor of ours without close-on-exec, as a listening socket would be.
  int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);

  auto launched = launch_update_script(inputs(application.pid(), package));
  ::close(leaked);
  ASSERT_TRUE(launched) << launched.error();
  Child script(*launched);

  ASSERT_TRUE(wait_for_child(*launched, "sleep", 20s)) << "the script never waited for the application";
  // The script waits for the application, holding nothing but /dev/null.
  std::vector<std::string> descriptors;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(*launched) + "/fd"))
    descriptors.push_back(fd.path().filename().string() + "->" + fs::read_symlink(fd.path()).string());
  // Directory order is unspecified, so the list is sorted before it is compared.
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));
  EXPECT_FALSE(fs::exists(install_ / "new.txt"));
  EXPECT_EQ(::getsid(*launched), *launched);  // a session of its own

  ::kill(application.pid(), SIGTERM);  // the application's orderly exit
  ASSERT_TRUE(application.wait_done(5s));
  // The new copy writes this file, so its presence shows that the swap and the restart both
  // happened. The script's fixed pauses alone take 0.5 + 0.4 s.
  ASSERT_TRUE(wait_for_file(install_ / "restarted", 20s));
  // The restarted copy ran after the application's process was gone.
  EXPECT_FALSE(run("ps -p " + std::to_string(application.pid()) + " >/dev/null"));
  ASSERT_TRUE(script.wait_done(10s));
  EXPECT_TRUE(WIFEXITED(script.status()) && WEXITSTATUS(script.status()) == 0);

  EXPECT_TRUE(second.wait_done(1s)) << "a second instance in the install folder was left running";
  // SIGTERM rather than SIGKILL: the sleeper ends at the first request, within the 5 s the script
  // allows.
  EXPECT_TRUE(WIFSIGNALED(second.status()) && WTERMSIG(second.status()) == SIGTERM);
  EXPECT_FALSE(other.done()) << "an instance in another folder was stopped";
  EXPECT_TRUE(run("ps -p " + std::to_string(other.pid()) + " >/dev/null"));

  EXPECT_EQ(testing::read_file(install_ / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(install_ / "old.txt"));
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(root_ / "install.update-old"));
  EXPECT_FALSE(fs::exists(root_ / "install.update-stage"));
}

TEST_F(HandOver, FailedExtractionKeepsTheOldFolderAndThePackage) {
  fs::path package = root_ / "QX-Vantrel-PST-OST-Recovery-Setup-2.0.0.tar.gz";
  std::string good = testing::read_file(make_package());
  // make_package wrote to this same path, so the complete archive is replaced by its first 40
  // bytes.
  testing::write_file(package, good.substr(0, 40));  // gzip magic, then nothing usable
  // An application that has already ended lets the script pass its waiting loop at once.
  Child gone({"/bin/true"});
  ASSERT_TRUE(gone.wait_done(5s));

  auto launched = launch_update_script(inputs(gone.pid(), package));
  ASSERT_TRUE(launched) << launched.error();
  Child script(*launched);
  ASSERT_TRUE(script.wait_done(20s));
  // tar fails, so the `&&` chain stops before the first rename and the old folder is never moved.
  EXPECT_TRUE(WIFEXITED(script.status()) && WEXITSTATUS(script.status()) == 1);
  EXPECT_EQ(testing::read_file(install_ / "old.txt"), "old");
  EXPECT_TRUE(fs::exists(install_ / "qx-vantrel.install"));
  EXPECT_FALSE(fs::exists(install_ / "restarted"));
  EXPECT_TRUE(fs::exists(package));
  EXPECT_FALSE(fs::exists(root_ / "install.update-stage"));
  EXPECT_FALSE(fs::exists(root_ / "install.update-old"));
}

TEST(UpdateScript, QuotesEveryInputAndNeverEvaluatesOne) {
  const std::string& script = update_script_text();
  EXPECT_EQ(script.find("eval"), std::string::npos);
  // The only unquoted expansions are plain assignments and case subjects.
  for (const char* raw : {" $setup", " $exe ", " $dir ", " $pid ", " $stage", " $old"})
    EXPECT_EQ(script.find(raw), std::string::npos) << raw;
  // Paths with spaces, quotes and a leading dash reach the script as bytes.
  fs::path root = testing::scratch_dir("quoting");
  // If the shell ever evaluated this name, `touch` would leave a file called "pwned" behind.
  fs::path install = root / "in 'stall' $(touch pwned)";
  fs::create_directory(install);
  testing::write_file(install / "qx-vantrel.install", "");
  Child gone({"/bin/true"});
  ASSERT_TRUE(gone.wait_done(5s));
  // The package does not exist, so extraction fails and the install folder must stay as it was.
  auto launched = launch_update_script({gone.pid(), (root / "missing package.tar.gz").string(),
                                        (install / "qx-vantrel").string()});
  ASSERT_TRUE(launched);
  Child script_process(*launched);
  ASSERT_TRUE(script_process.wait_done(20s));
  EXPECT_TRUE(fs::exists(install / "qx-vantrel.install"));
  // The script inherits the test's working directory, hence the check of the relative path as well
  // as of the scratch folder.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(root / "pwned"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qx::updater
