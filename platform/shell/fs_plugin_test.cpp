#include "platform/shell/fs_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qx::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(FsPlugin, OnlyPathsADialogReturnedAreReachable) {
  fs::path dir = fs::temp_directory_path() / ("qx_fs_plugin_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string log = (dir / "Export_Log_Report.txt").string();
  std::string other = (dir / "other.txt").string();
  std::ofstream(other) << "secret";

  FsPlugin fs_plugin;
  EXPECT_FALSE(*fs_plugin.handle("plugin:fs|write_text_file", {{"path", log}, {"contents", "x"}}) );
  fs_plugin.admit_dialog_answer(json(log));  // the save dialog answered this path
  fs_plugin.admit_dialog_answer(nullptr);    // a cancelled dialog admits nothing

  ASSERT_TRUE(*fs_plugin.handle("plugin:fs|write_text_file", {{"path", log}, {"contents", "line 1\n"}}));
  ASSERT_TRUE(*fs_plugin.handle("plugin:fs|write_text_file", {{"path", log}, {"contents", "line 2\n"}, {"append", true}}));
  EXPECT_EQ(**fs_plugin.handle("plugin:fs|read_text_file", {{"path", log}}), json("line 1\nline 2\n"));
  EXPECT_EQ(**fs_plugin.handle("plugin:fs|exists", {{"path", log}}), json(true));
  // The same file spelled with dot segments is the same admitted path.
  EXPECT_TRUE(*fs_plugin.handle("plugin:fs|exists", {{"path", (dir / "." / "Export_Log_Report.txt").string()}}));

  const json refused[] = {
      {{"path", other}},
      {{"path", (dir / "sub" / ".." / "other.txt").string()}},
      {{"path", dir.string()}},
      {{"path", "Export_Log_Report.txt"}},  // relative
      {{"path", 5}},
      json::object(),
  };
  for (const auto& args : refused) {
    auto r = fs_plugin.handle("plugin:fs|read_text_file", args);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r) << args.dump();
  }
  EXPECT_FALSE(fs_plugin.handle("plugin:fs|remove", {{"path", log}}).has_value());  // not a command of this service
  EXPECT_FALSE(fs_plugin.handle("plugin:dialog|open", {}).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx::shell
