// Linked into every test executable: the process gets a temporary folder of
// its own (TMPDIR), made before any test runs and removed when it exits, so
// that test processes running side by side never meet in a shared one (the
// recovery workspace and the user's temporary folder included).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateTempDir {
 public:
  PrivateTempDir() : owner_(::getpid()) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec ? std::filesystem::path("/tmp") : parent) / "qx_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    // Search indexes of test archives stay in it too.
    ::setenv("QX_PST_SEARCH_INDEX_DIR", (dir_ / "search_idx").c_str(), 1);
  }
  ~PrivateTempDir() {
    // A forked child that exits normally leaves its parent's folder alone.
    if (dir_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

 private:
  pid_t owner_;
  std::filesystem::path dir_;
};

// Before the test files' own static objects: one of them may already ask
// for the temporary folder.
__attribute__((init_priority(101))) PrivateTempDir private_temp_dir;

}  // namespace
