/*
 * Tests the package checks, the update folder, path text, the packaging script and the package
 * writer against real files and outside tools. Packages come from python3's tarfile, a digest is
 * compared with sha256sum, and the script's output is listed with tar, so those commands must be
 * on the path. The tests that touch the disk work in scratch folders and remove them at the end; a
 * failed ASSERT returns early and leaves the folder behind.
 */
#include "src/updater/package.h"

#include <gtest/gtest.h>

#include "src/updater/update_folder.h"
#include "src/updater/updater_test_support.h"

namespace qx::updater {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::shell_quote;

// Writes a package with python3's tarfile; `members` is Python code that
// adds members to the open archive `t` (helpers f(name, data), d(name)).
fs::path python_package(const fs::path& folder, const std::string& name, const std::string& members) {
  fs::path out = folder / name;
  // Only regular members carry data; links, devices and fifos get size 0 and no body. Since i.size
  // is set from the data, header and body agree.
  std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz')\n"
      "def f(n, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
      "    i = tarfile.TarInfo(n); i.size = len(data) if kind == tarfile.REGTYPE else 0; i.type = kind\n"
      "    i.linkname = link; t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
      "def d(n):\n"
      "    i = tarfile.TarInfo(n); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n" +
      members + "\nt.close()\n";
  testing::write_file(folder / "make.py", script);
  // ASSERT_TRUE needs a void function, so a failed run is only recorded and the caller carries on
  // with the returned path.
  EXPECT_TRUE(run("python3 " + shell_quote((folder / "make.py").string()) + " " + shell_quote(out.string())));
  return out;
}

TEST(PackageMembers, OnlyRelativeFilesAndFoldersWithTheMarkerPass) {
  fs::path folder = testing::scratch_dir("package");
  const std::string marker = "f('qx-vantrel.install', b'')\n";
  struct Case {
    const char* name;
    std::string members;
    const char* error;  // substring of the refusal; null: accepted
  };
  // The 273-character long name does not fit the plain header's name and prefix fields, so it
  // arrives through an extended header. In "dotted" the folder "./" normalises to an empty name,
  // which a folder may have and a file may not. The links and devices sit beside a valid marker,
  // so their kind alone causes the refusal.
  const Case cases[] = {
      {"good", marker + "f('qx-vantrel', b'#!/bin/sh\\n')\nd('share')\nf('share/notes.txt', b'n' * 3000)", nullptr},
      {"dotted", "f('./qx-vantrel.install', b'')\nd('./')\nf('./lib/a.so')", nullptr},
      {"long names", marker + "f('d/' + 'n' * 150 + '/' + 'm' * 120, b'y')", nullptr},
      {"parent", marker + "f('../x')", "leaves the folder"},
      {"inner parent", marker + "f('a/../../x')", "leaves the folder"},
      {"absolute", marker + "f('/etc/x')", "absolute member name /etc/x"},
      {"symlink", marker + "f('qx-vantrel', kind=tarfile.SYMTYPE, link='/bin/sh')", "is a symbolic link"},
      {"hard link", marker + "f('a')\nf('b', kind=tarfile.LNKTYPE, link='a')", "is a hard link"},
      {"device", marker + "f('null', kind=tarfile.CHRTYPE)", "not a file or folder"},
      {"fifo", marker + "f('pipe', kind=tarfile.FIFOTYPE)", "not a file or folder"},
      {"no marker", "f('qx-vantrel')", "no qx-vantrel.install at the top"},
      {"marker deeper", "f('sub/qx-vantrel.install')", "no qx-vantrel.install at the top"},
      {"oversized", marker + "f('big', b'z' * 5000)", "size cap"},
  };
  PackageLimits limits;
  // Sized between the cases: "good" adds up to 0 + 10 + 3000 = 3010 bytes and passes, while
  // "oversized" has a member of 5000 and does not.
  limits.max_total_bytes = 4096;
  for (const auto& c : cases) {
    fs::path package = python_package(folder, std::string(c.name) + ".tar.gz", c.members);
    auto checked = check_package_members(package, limits);
    if (!c.error) {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error());
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_NE(checked.error().find(c.error), std::string::npos) << c.name << ": " << checked.error();
    }
  }
  // A damaged package is refused, not half-read.
  std::string good = testing::read_file(folder / "good.tar.gz");
  testing::write_file(folder / "cut.tar.gz", good.substr(0, good.size() / 2));
  auto cut = check_package_members(folder / "cut.tar.gz", limits);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("damaged package"), std::string::npos) << cut.error();
  fs::remove_all(folder);
}

TEST(PackageFile, MagicNameAndHashAgreeWithTheTools) {
  fs::path folder = testing::scratch_dir("package");
  fs::path package = python_package(folder, "p.tar.gz", "f('qx-vantrel.install', b'')\nf('data', b'q' * 300000)");
  EXPECT_TRUE(has_package_magic(package));
  testing::write_file(folder / "zip", "PK\x03\x04");
  testing::write_file(folder / "one", "\x1f");
  EXPECT_FALSE(has_package_magic(folder / "zip"));
  EXPECT_FALSE(has_package_magic(folder / "one"));
  EXPECT_FALSE(has_package_magic(folder / "missing"));

  auto oracle = run("sha256sum " + shell_quote(package.string()));
  ASSERT_TRUE(oracle);
  auto ours = sha256_file(package);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, oracle->substr(0, 64));

  // ".tar.g" is shorter than the extension and covers the length check; "a.tar.gz.part" shows that
  // only the end of the name counts.
  for (const auto& [name, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"a.tar.gz", true}, {"A.TAR.GZ", true}, {"a.Tar.Gz", true}, {"a.tgz", false}, {"a.tar.gz.part", false},
           {"a.exe", false}, {".tar.g", false}})
    EXPECT_EQ(has_package_extension(name), ok) << name;
  fs::remove_all(folder);
}

TEST(UpdateFolder, UsedOnlyWhenPrivateToUs) {
  fs::path cache = testing::scratch_dir("cache");
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  fs::path expected = cache / "Korvane" / "Ferrowind" / "qx_vantrel_pst_ost_recovery_update";
  // The rest of the test changes modes and deletes at this path, so it must lie in the scratch
  // cache before going on.
  ASSERT_EQ(*update_dir(), expected);
  auto prepared = prepare_update_dir();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);

  // Group access turns the 0700 folder into 0750, which is refused rather than repaired.
  fs::permissions(expected, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  EXPECT_FALSE(prepare_update_dir());
  EXPECT_NE(update_dir_refusal(expected).find("open to other users"), std::string::npos);

  fs::remove_all(expected);
  fs::create_directory(cache / "elsewhere");
  // The target is a real folder, so the refusal has to come from looking at the link itself.
  fs::create_directory_symlink(cache / "elsewhere", expected);
  EXPECT_NE(update_dir_refusal(expected).find("symbolic link"), std::string::npos);
  EXPECT_FALSE(prepare_update_dir());
  clear_update_dir();  // removes the link, not what it names
  EXPECT_FALSE(fs::exists(fs::symlink_status(expected)));
  EXPECT_TRUE(fs::exists(cache / "elsewhere"));

  ASSERT_TRUE(prepare_update_dir());
  for (const char* name : {"keep.tar.gz", "keep.tar.gz.part", "old.tar.gz", "stray"})
    testing::write_file(expected / name, "x");
  // A folder with content checks that pruning removes whole trees, not just files.
  fs::create_directory(expected / "folder");
  testing::write_file(expected / "folder" / "inner", "x");
  ASSERT_TRUE(prune_update_dir(expected, "keep.tar.gz", "keep.tar.gz.part"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(expected)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.tar.gz", "keep.tar.gz.part"}));
  clear_update_dir();
  EXPECT_FALSE(fs::exists(expected));
  ::unsetenv("XDG_CACHE_HOME");
  fs::remove_all(cache);
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text("/tmp/\xC3\xA9t\xC3\xA9"), "/tmp/\xC3\xA9t\xC3\xA9");
  // FF gives one replacement character (EF BF BD), and ED A0 80, an encoded surrogate, gives
  // three, one per byte. The literal is split so that the letter a is not read as part of the hex
  // escape.
  EXPECT_EQ(path_text("/tmp/\xFF" "a\xED\xA0\x80"), "/tmp/\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qx::updater

namespace qx::updater {
namespace {

TEST(PackageScript, BuildsAPackageThatPassesTheInstallChecks) {
  fs::path folder = testing::scratch_dir("package_script");
  std::string script = std::string(QX_SOURCE_DIR) + "/scripts/package.sh";
  auto out = run(shell_quote(script) + " --binary /bin/true --version 9.8.7 --out " + shell_quote(folder.string()));
  ASSERT_TRUE(out);
  fs::path package = folder / "QX-Vantrel-PST-OST-Recovery-Setup-9.8.7.tar.gz";
  EXPECT_EQ(*out, package.string() + "\n" + *sha256_file(package) + "\n");
  EXPECT_TRUE(has_package_magic(package));
  EXPECT_TRUE(check_package_members(package));
  auto listing = run("tar -tzvf " + shell_quote(package.string()));
  ASSERT_TRUE(listing);
  // Owner and group must be 0 whatever account runs the build, and the program must be executable.
  EXPECT_NE(listing->find("-rwxr-xr-x 0/0"), std::string::npos) << *listing;
  EXPECT_NE(listing->find("./qx-vantrel\n"), std::string::npos) << *listing;
  EXPECT_FALSE(run(shell_quote(script) + " --binary /bin/true --version 1.2 --out " + shell_quote(folder.string()) +
                   " 2>/dev/null"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qx::updater

#include "src/updater/package_writer.h"

namespace qx::updater {
namespace {

TEST(PackageWriter, HashesWhatItWritesAndReportsAFullDisk) {
  fs::path folder = testing::scratch_dir("writer");
  std::string bytes;
  // Unsigned arithmetic wraps at 32 bits and the top byte is kept, which gives varied but
  // repeatable data. The 123 extra bytes bring the total to 5243003, not a whole number of
  // mebibytes.
  for (unsigned i = 0; i < (5u << 20) + 123; ++i) bytes += static_cast<char>((i * 2654435761u) >> 24);
  PackageWriter writer;
  ASSERT_TRUE(writer.open(folder / "p.part"));
  // Pieces of odd sizes, as the network hands them over.
  for (std::size_t at = 0; at < bytes.size();) {
    // Pieces run from 16384 to 17360 bytes until the tail: the first is 16384, the next 16384 +
    // 752 = 17136.
    std::size_t piece = std::min<std::size_t>(bytes.size() - at, 16384 + at % 977);
    ASSERT_TRUE(writer.append(std::as_bytes(std::span(bytes.data() + at, piece))));
    at += piece;
  }
  auto digest = writer.finish();
  ASSERT_TRUE(digest);
  EXPECT_EQ(testing::read_file(folder / "p.part"), bytes);
  EXPECT_EQ(*digest, *sha256_file(folder / "p.part"));

  PackageWriter full;
  ASSERT_TRUE(full.open("/dev/full"));
  Outcome<void> appended;
  // On /dev/full every write fails with ENOSPC. The workers run behind append, so the error may
  // surface in an append or only in finish, and either is accepted. A default Outcome counts as
  // success, which lets the loop start.
  for (int i = 0; i < 16 && appended; ++i) appended = full.append(std::as_bytes(std::span(bytes.data(), 1u << 20)));
  auto finished = full.finish();
  EXPECT_FALSE(appended && finished);
  EXPECT_EQ(appended ? finished.error() : appended.error(), "No space left on device");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qx::updater
