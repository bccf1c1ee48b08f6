/*
 * Checks on a real file system that OutputFolder writes inside the folder it was opened on and
 * does not pass through symbolic links found there. The fixture lays out a folder to write into
 * and a sibling holding one known file. Two of the tests plant links from the first to the second,
 * act through OutputFolder, then compare the sibling with its starting state.
 */
#include "engine/common/output_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace qx {
namespace {

namespace fs = std::filesystem;

class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side apart; a leftover tree under the same
    // name is removed before the new one is made.
    dir_ = fs::temp_directory_path() / ("qx_output_folder_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "target");
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "elsewhere" / "mine.txt") << "mine";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Directory order is unspecified, so comparing this list with a fixed one works because a single
  // name is expected.
  std::vector<std::string> elsewhere() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "elsewhere")) names.push_back(e.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(OutputFolderTest, EntersRealFoldersOnlyAndMakesMissingOnes) {
  const fs::path target = dir_ / "target";
  fs::create_directories(target / "real");
  fs::create_symlink(dir_ / "elsewhere", target / "to_folder");
  fs::create_symlink(dir_ / "nothing", target / "dangling");
  std::ofstream(target / "file") << "x";

  auto folder = OutputFolder::open(target);
  ASSERT_TRUE(folder) << folder.error().render();
  struct Case {
    fs::path relative;
    std::string error;  // empty: entered
  };
  const std::string link = " is a symbolic link; nothing is written through it";
  // The cases run in order on one OutputFolder: "new" is made by the second, and the third goes
  // down through it and makes two more levels. The path with ".." is refused at that part, before
  // its link is reached, so the error names real/.. and not to_folder.
  const Case cases[] = {
      {"real", ""},
      {"new", ""},
      {"new/deeper/still", ""},
      {"to_folder", "I/O error: " + (target / "to_folder").string() + link},
      {"real/../to_folder/sub",
       "argument cannot be null or empty: not a folder name: " + (target / "real" / "..").string()},
      {"dangling", "I/O error: " + (target / "dangling").string() + link},
      {"file/sub", "I/O error: " + (target / "file").string() + " exists and is not a folder"},
  };
  for (const Case& c : cases) {
    auto entered = folder->enter_path(c.relative);
    if (c.error.empty()) {
      ASSERT_TRUE(entered) << c.relative << ": " << entered.error().render();
      EXPECT_EQ(entered->path(), target / c.relative);
      // symlink_status does not follow links, so a link to a folder would fail here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / c.relative))) << c.relative;
    } else {
      ASSERT_FALSE(entered) << c.relative;
      EXPECT_EQ(entered.error().render(), c.error) << c.relative;
    }
  }
  EXPECT_EQ(elsewhere(), std::vector<std::string>{"mine.txt"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "nothing")));
}

TEST_F(OutputFolderTest, TheChosenFolderMayItselfBeALink) {
  fs::create_symlink(dir_ / "target", dir_ / "chosen");
  auto folder = OutputFolder::open(dir_ / "chosen");
  ASSERT_TRUE(folder) << folder.error().render();
  auto made = folder->create_file("a.eml");
  ASSERT_TRUE(made) << made.error().render();
  // The reported path keeps the name the caller chose, while the file itself lands in the link's
  // target.
  EXPECT_EQ(made->path, dir_ / "chosen" / "a.eml");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "target" / "a.eml"));
  EXPECT_FALSE(OutputFolder::open(dir_ / "no_such"));
}

// Whatever holds a name (a file, a folder, a link to a file, a link to
// nothing) makes it taken; the next free number is used and nothing is
// written through a link.
TEST_F(OutputFolderTest, UniqueFilesPassOverEveryTakenName) {
  const fs::path target = dir_ / "target";
  std::ofstream(target / "r.pdf") << "earlier";
  fs::create_directories(target / "r (1).pdf");
  fs::create_symlink(dir_ / "elsewhere" / "mine.txt", target / "r (2).pdf");
  fs::create_symlink(dir_ / "elsewhere" / "new.txt", target / "r (3).pdf");
  auto folder = OutputFolder::open(target);
  ASSERT_TRUE(folder);

  auto first = folder->create_unique_file("r.pdf");
  ASSERT_TRUE(first) << first.error().render();
  // The plain name is a file, (1) a folder, (2) a link to a file and (3) a dangling link, so (4)
  // is the first free.
  EXPECT_EQ(first->path, target / "r (4).pdf");
  ASSERT_EQ(::write(first->fd.get(), "new", 3), 3);
  ASSERT_TRUE(first->fd.close(first->path));
  // Names the caller has claimed are passed over too.
  auto second = folder->create_unique_file("r.pdf", [&](const fs::path& p) { return p == target / "r (5).pdf"; });
  ASSERT_TRUE(second);
  // (4) now exists from the first call and the callback claims (5), which is not on disk, so (6)
  // is next.
  EXPECT_EQ(second->path, target / "r (6).pdf");

  // create_file does not renumber; a taken name is an error.
  auto taken = folder->create_file("r.pdf");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().io_kind(), IoErrorKind::AlreadyExists);
  EXPECT_FALSE(folder->create_file("../escape"));
  EXPECT_FALSE(folder->create_file(".."));

  std::ifstream in(target / "r.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
  EXPECT_EQ(elsewhere(), std::vector<std::string>{"mine.txt"});
  std::ifstream mine(dir_ / "elsewhere" / "mine.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
}

}  // namespace
}  // namespace qx
