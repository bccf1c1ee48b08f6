#include "platform/user_paths/user_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qx {
namespace {
namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UserPaths, ApplicationDataFolderByEnvironment) {
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/la", "/xdg", "/home/u", "/la/Korvane/Ferrowind/read_overrides.json"},
      {nullptr, "/xdg", "/home/u", "/xdg/Korvane/Ferrowind/read_overrides.json"},
      {"", "/xdg", "/home/u", "/xdg/Korvane/Ferrowind/read_overrides.json"},  // empty counts as unset
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Korvane/Ferrowind/read_overrides.json"},
      {nullptr, "relative/dir", "/home/u", "/home/u/.local/share/Korvane/Ferrowind/read_overrides.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LOCALAPPDATA", c.local);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto path = read_overrides_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->string(), c.expected);
  }
  ScopedEnv env;
  env.set("LOCALAPPDATA", "/la");
  EXPECT_EQ(workspace_setting_path()->string(), "/la/Korvane/Ferrowind/recovery_workspace.txt");
}

TEST(UserPaths, AtomicWriteReplacesWholeAndLeavesNoTemporaryFiles) {
  fs::path dir = fs::temp_directory_path() / ("qx_user_paths_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path file = dir / "Korvane" / "Ferrowind" / "read_overrides.json";

  ASSERT_TRUE(write_file_atomic(file, R"({"a.pst":{"x":true}})"));
  ASSERT_TRUE(write_file_atomic(file, "{}"));
  EXPECT_EQ(*read_file(file), "{}");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A target that cannot be replaced (a folder) fails and keeps nothing.
  fs::create_directories(dir / "busy");
  fs::create_directories(dir / "busy" / "child");
  auto failed = write_file_atomic(dir / "busy", "x");
  EXPECT_FALSE(failed);
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);  // Korvane and busy
  EXPECT_FALSE(read_file(dir / "missing.json"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx
