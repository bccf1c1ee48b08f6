/*
 * Pins down how a Query text becomes a record and how that record yields a volume size. The JSON
 * tests go through from_query and the size test fills the members directly, so a failure there
 * points at the arithmetic and not at parsing. Two tests are tables whose loops compare a result
 * with the expected value and print the row's name or inputs on a mismatch. The JSON table
 * compares whole records, so a member that survives a rejected text shows up even if the row does
 * not mention it.
 */
#include "engine/common/export_filters.h"

#include <gtest/gtest.h>

#include <limits>

// g++ 12 reports copies of std::optional<std::string> in aggregate tables as
// maybe-uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace qx {
namespace {

using Strings = std::vector<std::string>;

TEST(ExportFilters, DefaultsAreTheDocumentedRecord) {
  const ExportFilters d = ExportFilters::defaults();
  EXPECT_EQ(d.timezone, "UTC");
  EXPECT_EQ(d.date_format, "UK");
  // Joined with "or", so a single flag that defaults to true fails the check, though the message
  // will not tell which one.
  EXPECT_FALSE(d.exclude_duplicates || d.empty_folders || d.exclude_attachments || d.preserve_folder_structure ||
               d.split_pst_mbox || d.incremental_backup || d.skip_trash || d.detailed_logging || d.single_pdf ||
               d.export_only_attachments);
  EXPECT_FALSE(d.pst_paths || d.specific_folders || d.start_date || d.end_date || d.split_size || d.split_unit);
}

// Sets all eighteen keys to values that differ from the defaults, so a key that is not matched or
// not stored leaves its default behind and is noticed.
TEST(ExportFilters, ReadsEveryFieldByItsCamelCaseKey) {
  const ExportFilters f = ExportFilters::from_query(R"({
    "pstPaths": ["a.pst", "b.ost"], "excludeDuplicates": true, "emptyFolders": true,
    "excludeAttachments": true, "preserveFolderStructure": true, "splitPstMbox": true,
    "incrementalBackup": true, "skipTrash": true, "specificFolders": ["Inbox", "Top/Sent"],
    "detailedLogging": true, "singlePdf": true, "timezone": " Europe/Berlin ",
    "startDate": "2024-01-01", "endDate": "not a date", "splitSize": "500", "splitUnit": "gb",
    "exportOnlyAttachments": true, "dateFormat": "iso"})");
  // Comparing an optional with a plain vector is false when the optional is empty, so this covers
  // the list's presence as well as its contents and order.
  EXPECT_EQ(f.pst_paths, (Strings{"a.pst", "b.ost"}));
  EXPECT_EQ(f.specific_folders, (Strings{"Inbox", "Top/Sent"}));
  EXPECT_TRUE(f.exclude_duplicates && f.empty_folders && f.exclude_attachments && f.preserve_folder_structure &&
              f.split_pst_mbox && f.incremental_backup && f.skip_trash && f.detailed_logging && f.single_pdf &&
              f.export_only_attachments);
  // Texts are kept exactly as sent; their readers interpret them.
  EXPECT_EQ(f.timezone, " Europe/Berlin ");
  EXPECT_EQ(f.start_date, "2024-01-01");
  EXPECT_EQ(f.end_date, "not a date");
  EXPECT_EQ(f.split_size, "500");
  // Stays in lower case here; split_size_bytes() folds the case when it reads the unit.
  EXPECT_EQ(f.split_unit, "gb");
  EXPECT_EQ(f.date_format, "iso");
}

// Each row is a Query text and what it must read as. Any fault anywhere in
// the object discards every member of it.
TEST(ExportFilters, FromQueryTable) {
  // The expected records start from the defaults and set just what the row's text should change.
  ExportFilters dup_and_start;
  dup_and_start.exclude_duplicates = true;
  dup_and_start.start_date = "2024-01-31";
  ExportFilters split_texts;
  split_texts.split_size = "500";
  split_texts.split_unit = "GB";
  split_texts.split_pst_mbox = true;
  // A list that is present but empty. It differs from the default record, where the list is
  // absent, so the row tells [] apart from a missing key.
  ExportFilters empty_paths;
  empty_paths.pst_paths = Strings{};
  ExportFilters skip_trash;
  skip_trash.skip_trash = true;
  // start_date is left absent on purpose: null is valid for it, and the flag sent after it must
  // still be read.
  ExportFilters null_start_kept_rest;
  null_start_kept_rest.single_pdf = true;
  const ExportFilters d = ExportFilters::defaults();

  struct Case {
    const char* name;
    std::string query;
    ExportFilters expected;
  };
  // Many rows that expect the defaults also carry a valid "skipTrash": true, so dropping the
  // faulty member alone would not match. In the two depth rows the outer object adds one level to
  // the brackets: 127 make 128 and pass, 128 make 129 and fail.
  const Case cases[] = {
      {"empty", "", d},
      {"blank", " \t\r\n\xC2\xA0", d},
      {"empty object", "{}", d},
      {"two fields", R"({"excludeDuplicates": true, "startDate": "2024-01-31"})", dup_and_start},
      {"split as texts", R"({"splitSize": "500", "splitUnit": "GB", "splitPstMbox": true})", split_texts},
      {"split size as number", R"({"splitSize": 500, "splitUnit": "GB", "splitPstMbox": true})", d},
      {"flag as string", R"({"excludeDuplicates": "true", "skipTrash": true})", d},
      {"flag as null", R"({"skipTrash": null})", d},
      {"timezone null", R"({"timezone": null, "skipTrash": true})", d},
      {"dateFormat number", R"({"dateFormat": 1, "skipTrash": true})", d},
      {"null optional text", R"({"startDate": null, "singlePdf": true})", null_start_kept_rest},
      {"empty list", R"({"pstPaths": []})", empty_paths},
      {"number in list", R"({"pstPaths": ["a.pst", 3]})", d},
      {"nested list", R"({"pstPaths": [["a.pst"]]})", d},
      {"duplicate key", R"({"skipTrash": true, "skipTrash": true})", d},
      {"PascalCase key ignored", R"({"PstPaths": ["x"], "skip_trash": true, "skipTrash": true})", skip_trash},
      {"unknown nested skipped",
       R"({"extra": {"a": [1, {"skipTrash": false}], "b": null}, "more": [[], {}], "skipTrash": true})", skip_trash},
      {"unknown key twice", R"({"x": 1, "x": 2, "skipTrash": true})", skip_trash},
      {"text after object", R"({"skipTrash": true} x)", d},
      {"second object", R"({"skipTrash": true}{})", d},
      {"white space around", "\n  {\"skipTrash\": true}\r\n ", skip_trash},
      {"number", "42", d},
      {"string", R"("skipTrash")", d},
      {"true", "true", d},
      {"null", "null", d},
      {"array", R"([true, false])", d},
      {"malformed", R"({"skipTrash": true,})", d},
      {"unterminated", R"({"skipTrash": true)", d},
      {"deep unknown nesting",
       "{\"x\":" + std::string(127, '[') + std::string(127, ']') + ",\"skipTrash\":true}", skip_trash},
      {"too deep", "{\"x\":" + std::string(128, '[') + std::string(128, ']') + ",\"skipTrash\":true}", d},
  };
  // Uses the defaulted operator== of the record, which compares member by member.
  for (const auto& c : cases) EXPECT_EQ(ExportFilters::from_query(c.query), c.expected) << c.name;
}

TEST(ExportFilters, SplitSizeBytes) {
  // The result for a product too large for 64 bits. Digits that do not fit 64 bits by themselves
  // give 0 instead, as the 18446744073709551616 row shows.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    bool split;
    std::optional<std::string> size;
    std::optional<std::string> unit;
    std::uint64_t bytes;
  };
  // The large sizes sit on both sides of the limit: 2^24 - 1 = 16777215 for "TB" and 2^44 - 1 =
  // 17592186044415 for "MB" still fit, and one more saturates. A missing unit counts as "MB": 500
  // * 1048576 = 524288000.
  const Case cases[] = {
      {false, "500", "MB", 0},
      {true, std::nullopt, "MB", 0},
      {true, "500", std::nullopt, 524'288'000},
      {true, " 500 ", "MB", 524'288'000},
      {true, "2", "gb", 2'147'483'648},
      {true, "1", "Tb", 1ULL << 40},
      {true, "1", " GB", 1ULL << 20},  // the unit is not trimmed
      {true, "1", "KB", 1ULL << 20},
      {true, "+7", "MB", 7ULL << 20},
      {true, "1.5", "GB", 0},
      {true, "-1", "GB", 0},
      {true, "+", "GB", 0},
      {true, "-", "GB", 0},
      {true, "", "GB", 0},
      {true, "0", "GB", 0},
      {true, "1 0", "MB", 0},
      {true, "18446744073709551616", "MB", 0},  // beyond 64 bits
      {true, "20000000", "TB", kMax},
      {true, "16777215", "TB", 16777215ULL << 40},
      {true, "16777216", "TB", kMax},
      {true, "17592186044415", "MB", 17592186044415ULL << 20},
      {true, "17592186044416", "MB", kMax},
  };
  for (const auto& c : cases) {
    ExportFilters f;
    f.split_pst_mbox = c.split;
    f.split_size = c.size;
    f.split_unit = c.unit;
    EXPECT_EQ(f.split_size_bytes(), c.bytes) << c.size.value_or("(none)") << " " << c.unit.value_or("(none)");
  }
}

}  // namespace
}  // namespace qx
