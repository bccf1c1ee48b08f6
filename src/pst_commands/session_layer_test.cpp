// The file and workspace shell commands as the page calls them.
#include "src/pst_commands/session_layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "src/lib/app.h"
#include "src/recovery/session_cache.h"

namespace qx {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A shell without windows: events go nowhere and each query answers false, so an App can be built
// without a user interface.
class NoWindows : public shell::Shell {
 public:
  void emit_to(std::string_view, std::string_view, const json&) override {}
  bool window_exists(std::string_view) override { return false; }
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void set_focus(std::string_view) override {}
  void close(std::string_view) override {}
  std::optional<bool> is_visible(std::string_view) override { return false; }
};

class SessionShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. A folder left behind under
    // the same id is removed first.
    dir_ = fs::temp_directory_path() / ("qx_layer_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Copied into a string because setenv may invalidate the pointer getenv returned. An empty
    // optional records that the variable was unset, so TearDown can unset it again instead of
    // leaving an empty value.
    const char* old = std::getenv("LOCALAPPDATA");
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LOCALAPPDATA", (dir_ / "appdata").c_str(), 1);
    // Built only after LOCALAPPDATA points into the test folder: registering restores the
    // workspace setting, which would otherwise come from the user's own profile.
    app_ = std::make_unique<App>(std::make_shared<NoWindows>());
    register_session_layer(*app_);
  }
  void TearDown() override {
    // The App goes first, while the folder and the variable it was built with are still in place.
    app_.reset();
    if (old_) ::setenv("LOCALAPPDATA", old_->c_str(), 1); else ::unsetenv("LOCALAPPDATA");
    fs::remove_all(dir_);
  }
  // Turns the callback interface into a plain return value: the callback fulfils the promise and
  // get() blocks until then. The callback may hold `done` by reference because this function does
  // not return before the result is there.
  shell::CallResult call(std::string command, json args = json::object()) {
    std::promise<shell::CallResult> done;
    bool handled = app_->dispatch_app_command(
        {"main", std::move(command), std::move(args), [&](shell::CallResult r) { done.set_value(std::move(r)); }});
    EXPECT_TRUE(handled);
    return done.get_future().get();
  }
  fs::path dir_;
  std::optional<std::string> old_;
  std::unique_ptr<App> app_;
};

TEST_F(SessionShellCommands, FileCommandsAndTheirArguments) {
  // The upper-case extension checks that the scan ignores case.
  std::ofstream(dir_ / "mail.PST") << "x";
  EXPECT_EQ(*call("scan_for_pst_files", {{"folderPath", dir_.string()}}), json::array({(dir_ / "mail.PST").string()}));
  // The file is reached twice, through its folder and by its own path, yet is expected once in the
  // answer.
  EXPECT_EQ(*call("scan_paths_for_pst_files", {{"paths", {dir_.string(), (dir_ / "mail.PST").string()}}}),
            json::array({(dir_ / "mail.PST").string()}));
  EXPECT_EQ(*call("check_file_exists", {{"path", (dir_ / "nope").string()}}), json(false));
  EXPECT_FALSE(call("scan_for_pst_files", {{"folderPath", 3}}));
  // One number among the strings is enough to refuse the list.
  EXPECT_FALSE(call("scan_paths_for_pst_files", {{"paths", {"a", 1}}}));
  EXPECT_FALSE(call("check_file_exists"));
}

TEST_F(SessionShellCommands, WorkspaceSetGetAndReset) {
  const fs::path chosen = dir_ / "work" / "space";
  // The blanks around the path must be gone from customPath and from the settings file below.
  auto set = call("set_recovery_workspace", {{"path", "  " + chosen.string() + " "}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["customPath"], chosen.string());
  EXPECT_EQ((*set)["isCustom"], true);
  EXPECT_TRUE(fs::is_directory(chosen));
  auto got = call("get_recovery_workspace");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["activePath"], (*set)["activePath"]);
  EXPECT_GT((*got)["freeBytes"].get<std::uint64_t>(), 0u);
  const fs::path setting = dir_ / "appdata" / "Korvane" / "Ferrowind" / "recovery_workspace.txt";
  std::ifstream in(setting);
  // Compares the whole content, so the file must hold the bare path without a line end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), chosen.string());

  auto refused = call("set_recovery_workspace", {{"path", 5}});
  ASSERT_FALSE(refused);
  EXPECT_EQ((*call("get_recovery_workspace"))["isCustom"], true);  // unchanged

  auto cleared = call("set_recovery_workspace", {{"path", nullptr}});
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["isCustom"], false);
  EXPECT_EQ((*cleared)["customPath"], "");
  EXPECT_EQ((*cleared)["activePath"], default_workspace_root().string());
  // Going back to the default deletes the settings file rather than emptying it.
  EXPECT_FALSE(fs::exists(setting));

  // A regular file cannot have a folder below it, so creating the workspace must fail.
  std::ofstream(dir_ / "file") << "x";
  auto unusable = call("set_recovery_workspace", {{"path", (dir_ / "file" / "sub").string()}});
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(unusable.error().starts_with("Cannot use workspace folder '"));
}

}  // namespace
}  // namespace qx
