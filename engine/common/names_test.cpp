/*
 * Checks the name helpers against tables of inputs and exact results, then the properties that
 * must hold for hostile names, then path reservation on a real temporary folder. The table loops
 * use EXPECT, so one failing row does not hide the rows after it. The hostile-name checks are
 * purely lexical and need no folder on disk. The OutputPaths tests share a fixture that gives each
 * test an empty folder and removes it afterwards.
 */
#include "engine/common/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/common/text_util.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Lengths come out in bytes: a 3-byte character repeated 100 times gives 300 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST(SmallTextHelpers, CleanSubjectAndTruncate) {
  EXPECT_EQ(clean_subject("\x01\x02  Re: x"), "Re: x");
  // A run that covers the whole text leaves an empty string; no placeholder is put in here.
  EXPECT_EQ(clean_subject("\x03\x04 "), "");
  // Tab is 0x09, above the 0x04 that ends the dropped range, so it stops the scan at once.
  EXPECT_EQ(clean_subject("\tkeep"), "\tkeep");
  // The explicit length is needed, since building the string from the literal alone would stop at
  // the NUL.
  EXPECT_EQ(clean_subject(std::string("\0x", 2)), std::string("\0x", 2));
  EXPECT_EQ(clean_subject("trailing "), "trailing ");

  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");  // counts characters, not bytes
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(SmallTextHelpers, EscapeHtml) {
  EXPECT_EQ(escape_html("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  // Entities in the input are not recognised: the '&' of "&amp;" is escaped like any other.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
}

TEST(FolderNames, SanitizeFolderName) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string sixty = repeat("abcdefghij", 6);
  // The cut at 50 keeps the 49 letters and the space after them, which only the second trim
  // removes.
  const std::string space_at_50 = repeat("x", 49) + " " + repeat("y", 10);
  // The row " . " shows the order of steps: it is trimmed to "." first, so one '_' comes out and
  // no spaces.
  const Case cases[] = {
      {"", "Unnamed_Folder"},
      {"   ", "Unnamed_Folder"},
      {"\t", "_"},  // control characters are replaced before trimming
      {"  Inbox  ", "Inbox"},
      {"a/b\\c:d?e*f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {sixty, sixty.substr(0, 50)},
      {space_at_50, repeat("x", 49)},
      {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"del\x7F", "del_"},
      {"..", "__"},
      {" . ", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_folder_name(c.in), c.out) << c.in;
  EXPECT_EQ(folder_file_name(std::nullopt), "Unnamed_Folder");
  EXPECT_EQ(folder_file_name("Sent Items"), "Sent Items");
}

TEST(FileNames, SanitizeFileName) {
  // Ninety ASCII digits stay below the 200-byte cut, so only the character limit of 80 can shorten
  // them.
  const std::string ninety = repeat("0123456789", 9);
  // Unlike folder and attachment names, these keep their outer spaces.
  EXPECT_EQ(sanitize_file_name("  spaced  ", 80), "  spaced  ");
  EXPECT_EQ(sanitize_file_name(ninety, 80), ninety.substr(0, 80));
  EXPECT_EQ(sanitize_file_name("Re: a/b?", 80), "Re_ a_b_");
  // An empty result would make names such as ".eml"; it gets a name.
  EXPECT_EQ(sanitize_file_name("", 80), "Untitled");
  // The limit, not the rule, empties this one: the "Untitled" test has to come after the cut.
  EXPECT_EQ(sanitize_file_name("abc", 0), "Untitled");
  // Malformed bytes never reach the file system as they are.
  EXPECT_EQ(sanitize_file_name("a\xFF" "b", 80), "a\xEF\xBF\xBD" "b");
}

TEST(FileNames, SanitizeAttachmentNameKeepsExtension) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the last row the stem has 300 bytes. The limit of 200 falls inside the 67th character, so
  // 66 characters (198 bytes) stay, and ".docx" is added after the cut.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"", "attachment"},
      {"  ", "attachment"},
      {".pdf", ".pdf"},
      {"..", "__"},
      {"a..", "a."},
      {"bad:name?.txt", "bad_name_.txt"},
      {repeat("\xE6\x97\xA5", 100) + ".docx", repeat("\xE6\x97\xA5", 66) + ".docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_name(c.in), c.out) << c.in;
}

// C1 controls and the bidirectional overrides and isolates show nothing, or
// show a name in another order than it has: each becomes "_" in every name.
TEST(FileNames, InvisibleAndReorderingCharactersBecomeUnderscores) {
  struct Case {
    std::string in;
    std::string out;
  };
  // No row contains '/', ':' or another character that only the file name rule replaces, so one
  // expected column serves the mask and the sanitizers alike.
  const Case cases[] = {
      {"rtl\u202Egnp.exe", "rtl_gnp.exe"},
      {"a\u0085b\u009Fc\u0080d", "a_b_c_d"},
      {"\u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069", "____ ____"},
      // Neighbours of the ranges stay: U+00A0, U+2029, U+202F, U+2065, U+206A.
      {"\u00A0\u2029\u202F\u2065\u206A", "\u00A0\u2029\u202F\u2065\u206A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_file_name_rule(c.in), c.out) << c.in;
    EXPECT_EQ(mask_unsafe_name_chars(c.in), c.out) << c.in;
    EXPECT_EQ(sanitize_file_name(c.in, 80), c.out) << c.in;
    // Attachment names are trimmed and the others are not. Passing the expected text through the
    // same trim_text keeps the rows right whatever it counts as blank.
    EXPECT_EQ(sanitize_attachment_name(c.in), std::string(trim_text(c.out))) << c.in;
  }
  // Bytes that are not UTF-8 pass the mask as they are.
  EXPECT_EQ(mask_unsafe_name_chars("a\xFF\xC2"), "a\xFF\xC2");
}

TEST(FileNames, FitFileNameCutsTheStemOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // For the second row 194 - 5 bytes of ".docx" leave 189, which is 63 characters of 3 bytes. In
  // the fourth, 201 bytes hold 100 characters of 2 bytes and the odd byte goes unused. The last
  // has a 41-byte extension, over the limit of 32, so the name is cut as a whole.
  const Case cases[] = {
      {"short.pdf", 200, "short.pdf"},
      {repeat("\xE6\x97\xA5", 100) + ".docx", 194, repeat("\xE6\x97\xA5", 63) + ".docx"},
      {repeat("x", 300), 200, repeat("x", 200)},
      {repeat("\xC3\xA9", 150), 201, repeat("\xC3\xA9", 100)},
      // An extension too long to keep is cut with the rest.
      {"a." + repeat("e", 40), 20, "a." + repeat("e", 18)},
  };
  for (const auto& c : cases) {
    const std::string got = fit_file_name(c.in, c.limit);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_LE(got.size(), c.limit);
    // Would fail if a cut left half a character, even where a table row had been written wrongly.
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// Every name that reaches the file system from an archive: whatever goes in,
// what comes out is one harmless component that keeps its numbered variants
// within the 255-byte limit, and joining it to the output folder stays there.
TEST(PathSafety, HostileNamesStayInsideTheBaseFolder) {
  // The three 300-byte rows differ in how they meet the 200-byte limit: characters of 2 and 4
  // bytes end exactly on it, those of 3 bytes do not. The 4-byte row also gives the largest folder
  // name, 50 characters in 200 bytes.
  const std::vector<std::string> hostile = {
      "",
      ".",
      "..",
      "...",
      ". .",
      " .. ",
      "/",
      "\\",
      "a/b",
      "a\\b",
      "../../../etc/passwd",
      "..\\..\\windows\\system32",
      "/etc/passwd",
      "C:\\evil",
      std::string("nul\0byte", 8),
      "\x01\x02\x1F\x7F",
      "tab\there\nnewline\r",
      "\xC2\x85\xC2\x9F",  // C1 controls
      "\xFF\xFE\x80",      // malformed UTF-8
      repeat("\xC3\xA9", 150),              // 300 bytes, 2-byte characters
      repeat("\xE6\x97\xA5", 100),          // 300 bytes, 3-byte characters
      repeat("\xF0\x9F\x93\xA7", 75),       // 300 bytes, 4-byte characters
      repeat("a", 299) + "\xC3\xA9",        // cut point inside a character
      repeat(".", 300),
      repeat("../", 100),
  };
  const fs::path base = "/srv/export/out";
  const auto check_component = [&](const std::string& name, const std::string& source, const char* what) {
    SCOPED_TRACE(std::string(what) + " of \"" + source + "\" gave \"" + name + "\"");
    // A fatal failure returns from this lambda only, so the remaining names and functions are
    // still checked.
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name.find_first_not_of(". "), std::string::npos) << "dots and spaces only";
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    std::size_t pos = 0;
    while (pos < name.size()) {
      // The check goes by characters because bytes 0x80..0x9F also occur inside valid letters: the
      // middle byte of "\xE6\x97\xA5" is 0x97.
      const char32_t c = utf8_next(name, pos);
      EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << "control character " << static_cast<unsigned>(c);
    }
    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_LE(name.size(), kMaxNameBytes);
    const fs::path joined = base / name;
    EXPECT_TRUE(path_is_inside(base, joined));
    // Holds only if the name added exactly one component.
    EXPECT_EQ(joined.parent_path(), base);
    // Ten digits, more than the numbering loops reach with their limit of 1,000,000 tries.
    const fs::path numbered = numbered_path(joined, 4'000'000'000ULL);
    EXPECT_LE(numbered.filename().string().size(), kMaxNameBytes);
    EXPECT_EQ(numbered.parent_path(), base);
    // Stands for a caller that appends number and extension itself. These are 17 bytes, so the
    // longest attachment name, 232 bytes, comes to 249.
    EXPECT_LE((name + " (4000000000).eml").size(), kMaxNameBytes);
  };
  for (const auto& name : hostile) {
    check_component(sanitize_folder_name(name), name, "sanitize_folder_name");
    check_component(folder_file_name(name), name, "folder_file_name");
    check_component(sanitize_file_name(name, 80), name, "sanitize_file_name/80");
    // The limit is larger than any name in the list, so only the byte cut applies.
    check_component(sanitize_file_name(name, 100'000), name, "sanitize_file_name/unbounded");
    check_component(sanitize_attachment_name(name), name, "sanitize_attachment_name");
    check_component(child_path(base, name).filename().string(), name, "child_path");
    EXPECT_TRUE(path_is_inside(base, child_path(base, name)));
  }
}

TEST(PathSafety, PathIsInside) {
  struct Case {
    fs::path base;
    fs::path candidate;
    bool inside;
  };
  // "/outside/a" shares the text "/out" but not the component. "/out/x/../../etc" starts below the
  // folder and leaves it only once normalised to "/etc".
  const Case cases[] = {
      {"/out", "/out/a.eml", true},
      {"/out", "/out", true},
      {"/out/", "/out/x/y", true},
      {"/out", "/out/../etc", false},
      {"/out", "/outside/a", false},
      {"/out", "/out/x/../../etc", false},
      {"/out", "relative/a", false},
      {"out", "out/./a", true},
      {".", "a/b", true},
      {".", "../a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_inside(c.base, c.candidate), c.inside) << c.base << " " << c.candidate;
}

class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("qx_names_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes one byte, so a touched file can be told from a reserved one, which is empty.
  static void touch(const fs::path& p) { std::ofstream(p).put('x'); }
  fs::path dir_;
};

TEST_F(OutputPaths, NumbersExistingNames) {
  struct Case {
    std::string existing;
    std::string expected;
  };
  // Only the last dot starts an extension, and a leading dot does not: ".hidden" is all stem, so
  // its number goes at the end.
  const Case cases[] = {
      {"report.pdf", "report (1).pdf"},
      {"README", "README (1)"},
      {".hidden", ".hidden (1)"},
      {"archive.tar.gz", "archive.tar (1).gz"},
  };
  for (const auto& c : cases) {
    touch(dir_ / c.existing);
    auto reserved = unique_output_path(dir_ / c.existing);
    ASSERT_TRUE(reserved.has_value()) << reserved.error().render();
    EXPECT_EQ(reserved->filename().string(), c.expected);
    EXPECT_TRUE(fs::exists(*reserved));
  }
  // A free name is kept and reserved.
  auto fresh = unique_output_path(dir_ / "new.eml");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, dir_ / "new.eml");
  EXPECT_TRUE(fs::exists(*fresh));
  // The next caller gets the next number, and an existing file is untouched.
  auto second = unique_output_path(dir_ / "report.pdf");
  ASSERT_TRUE(second.has_value());
  // The loop above already reserved "report (1).pdf", so 1 is taken as well.
  EXPECT_EQ(second->filename().string(), "report (2).pdf");
  // Still the single byte from touch; a file opened with truncation would have size 0.
  EXPECT_EQ(fs::file_size(dir_ / "report.pdf"), 1u);
}

TEST_F(OutputPaths, NeverWritesThroughASymbolicLink) {
  const fs::path target = dir_ / "target_outside";
  fs::create_symlink(target, dir_ / "mail.eml");  // dangling: no metadata to read
  // The exclusive create fails on the link itself, although its target does not exist, so the
  // plain name counts as taken.
  auto reserved = unique_output_path(dir_ / "mail.eml");
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->filename().string(), "mail (1).eml");
  // Creating through the link would have made this file.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(OutputPaths, ParallelWorkersGetDistinctPaths) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::mutex mutex;
  std::vector<fs::path> got;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto file = unique_output_path(dir_ / "same.eml");
        auto folder = unique_output_dir(dir_ / "Inbox");
        // The lock guards only the shared vector. Both reservations run before it is taken, so the
        // workers really compete for names.
        std::lock_guard lock(mutex);
        ASSERT_TRUE(file.has_value() && folder.has_value());
        got.push_back(*file);
        got.push_back(*folder);
      }
    });
  }
  for (auto& w : workers) w.join();
  // The set drops duplicates, so equal sizes mean that no path was handed out twice.
  const std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(got.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
  EXPECT_TRUE(distinct.contains(dir_ / "same.eml"));
  // 8 * 25 = 200 folders are "Inbox" and the numbers 1 to 199. The last one exists only if enough
  // numbers were used, with each worker taking the first free name it meets.
  EXPECT_TRUE(fs::is_directory(dir_ / "Inbox (199)"));
}

TEST_F(OutputPaths, ReportsFailuresOtherThanExisting) {
  // Opening the parent folder fails before any candidate is tried, so this error does not come
  // from the numbering loop.
  auto missing = unique_output_path(dir_ / "no_such_folder" / "a.eml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace qx
