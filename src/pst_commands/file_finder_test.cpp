#include "src/pst_commands/file_finder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qx {
namespace {

namespace fs = std::filesystem;

class FileFinder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qx_finder_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  fs::path root_;
};

TEST(ArchiveFileName, ExtensionRule) {
  const std::pair<const char*, bool> cases[] = {
      {"a.pst", true},  {"b.Ost", true},     {"x.PsT", true},      {".pst", false},  {"a.pst.bak", false},
      {"a.psts", false}, {"noext", false},   {"dir/c.OST", true},  {"a.", false},    {"..pst", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_archive_file_name(name), expected) << name;
}

TEST_F(FileFinder, WalksDepthFirstAndDeduplicates) {
  touch(root_ / "a.pst");
  touch(root_ / "sub" / "b.OST");
  touch(root_ / "sub" / "deeper" / "c.pst");
  touch(root_ / "c.txt");
  touch(root_ / ".pst");
  auto found = scan_for_pst_files(root_.string());
  ASSERT_EQ(found.size(), 3u);
  // Every file of a sub-tree comes together (depth first).
  auto pos = [&](const fs::path& p) { return std::find(found.begin(), found.end(), p.string()) - found.begin(); };
  EXPECT_LT(pos(root_ / "a.pst"), 3);
  EXPECT_EQ(std::abs(pos(root_ / "sub" / "b.OST") - pos(root_ / "sub" / "deeper" / "c.pst")), 1);

  // A file given again after its folder appears once; another spelling twice.
  std::vector<std::string> paths = {root_.string(), (root_ / "a.pst").string(), (root_ / "." / "a.pst").string(),
                                    (root_ / "a.pst").string()};
  auto merged = scan_paths_for_pst_files(paths);
  EXPECT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged.back(), (root_ / "." / "a.pst").string());
  EXPECT_TRUE(scan_paths_for_pst_files(std::vector<std::string>{}).empty());
}

TEST_F(FileFinder, SingleFilesAndMissingPaths) {
  EXPECT_EQ(scan_for_pst_files((root_ / "missing.pst").string()), std::vector<std::string>{(root_ / "missing.pst").string()});
  touch(root_ / "notes.txt");
  EXPECT_TRUE(scan_for_pst_files((root_ / "notes.txt").string()).empty());
  EXPECT_TRUE(check_file_exists(root_.string()));
  EXPECT_TRUE(check_file_exists((root_ / "notes.txt").string()));
  EXPECT_FALSE(check_file_exists((root_ / "nope").string()));
  EXPECT_FALSE(check_file_exists(""));
}

TEST_F(FileFinder, FollowsLinksButNotCycles) {
  touch(root_ / "real" / "inside.pst");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  fs::create_directory_symlink(root_, root_ / "real" / "back_to_root");  // a cycle
  auto found = scan_for_pst_files(root_.string());
  // Reached both through the folder and through the link, under each path text.
  EXPECT_NE(std::find(found.begin(), found.end(), (root_ / "real" / "inside.pst").string()), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), (root_ / "link" / "inside.pst").string()), found.end());
  EXPECT_EQ(found.size(), 2u);
}

TEST(FileUri, PercentEncodesEverythingButPathCharacters) {
  EXPECT_EQ(file_uri("/home/me/My Mail/50%;$(rm).pst"), "file:///home/me/My%20Mail/50%25%3B%24%28rm%29.pst");
  EXPECT_EQ(file_uri("/tmp/\xC3\xA9t\xC3\xA9"), "file:///tmp/%C3%A9t%C3%A9");
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A stand-in xdg-open on PATH records the arguments it was started with.
TEST_F(FileFinder, OpenFolderCreatesThePathAndPassesOneUri) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path record = root_ / "args.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".tmp'\n/bin/mv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  const fs::path target = root_ / "new folder" / "$(touch pwned)";
  auto opened = open_folder(target.string());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(fs::is_directory(target));
  // The stand-in runs detached: look for its record, for up to two minutes.
  for (int i = 0; i < 12000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::string count, uri;
  std::getline(in, count);
  std::getline(in, uri);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(uri, file_uri(target));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(FileFinder, OpenFolderWithoutAFileManagerFails) {
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (root_ / "empty").c_str(), 1);
  auto opened = open_folder(root_.string());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");
}

}  // namespace
}  // namespace qx
