/*
 * Checks which messages the export options leave out, and how date bound texts are read. Small
 * helpers build a message with a chosen submit time and a filter with chosen bounds, and the cases
 * pass them to is_filtered_out with a set of seen keys. That set carries state from call to call,
 * so the order of calls matters in the duplicate tests. Several cases also look at the set
 * afterwards, because a message left out earlier must not leave its key there.
 */
#include "engine/mail_api/message_filter.h"

#include <gtest/gtest.h>

#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

constexpr std::int64_t k20240101 = 1'704'067'200;  // 2024-01-01T00:00:00Z
constexpr std::int64_t k20240201 = 1'706'745'600;  // 2024-02-01T00:00:00Z

// Converts Unix seconds to FILETIME ticks of 100 ns counted from 1601, which lies 11,644,473,600
// seconds before 1970. Unix time 0 becomes 116,444,736,000,000,000.
PropValue filetime(std::int64_t unix_seconds) { return (unix_seconds + 11'644'473'600LL) * 10'000'000LL; }

// Without a time the property stays unset, which is how a message skips both date tests. The
// subject is fixed, so two messages built with the same time and no message id share a duplicate
// key.
OutlookMessage submitted_at(std::optional<std::int64_t> unix_seconds) {
  OutlookMessage m;
  m.set_subject("s");
  if (unix_seconds) m.set_prop(tags::kClientSubmitTime, filetime(*unix_seconds));
  return m;
}

ExportFilters bounds(std::optional<std::string> start, std::optional<std::string> end) {
  ExportFilters f;
  f.start_date = std::move(start);
  f.end_date = std::move(end);
  return f;
}

// Golden table of the date and attachment tests: each row is the options'
// bounds, the submit time and whether the message is left out.
TEST(MessageFilter, GoldenDateTable) {
  struct Case {
    const char* name;
    std::optional<std::string> start, end;
    std::optional<std::int64_t> submitted;
    bool left_out;
  };
  // A bare end date reads as its own midnight and one day is added before a strict comparison:
  // 2024-01-31 plus 86,400 seconds is k20240201, which still passes, and one second more does not.
  // Midnight at +02:00 is 22:00 UTC the day before, hence the 7200. Rows with an unreadable start
  // use submit time 0, which any readable 2024 start would leave out, so passing shows the bound
  // was ignored.
  const Case cases[] = {
      {"at the start date", "2024-01-01", std::nullopt, k20240101, false},
      {"a second before the start", "2024-01-01", std::nullopt, k20240101 - 1, true},
      {"start date trimmed", "  2024-01-01 ", std::nullopt, k20240101 - 1, true},
      {"start with an offset", "2024-01-01T00:00:00+02:00", std::nullopt, k20240101 - 7200, false},
      {"before the offset start", "2024-01-01T00:00:00+02:00", std::nullopt, k20240101 - 7201, true},
      {"start with a space for T", "2024-01-01 00:00:00Z", std::nullopt, k20240101 - 1, true},
      {"unreadable start form", "31/01/2024", std::nullopt, 0, false},
      {"date-time without offset", "2024-01-31T10:00:00", std::nullopt, 0, false},
      {"blank start", "   ", std::nullopt, 0, false},
      {"end date: next midnight passes", std::nullopt, "2024-01-31", k20240201, false},
      {"end date: a second later", std::nullopt, "2024-01-31", k20240201 + 1, true},
      {"end date-time plus a day passes", std::nullopt, "2024-01-31T12:00:00Z", k20240201 + 12 * 3600, false},
      {"end date-time plus a day and a second", std::nullopt, "2024-01-31T12:00:00Z", k20240201 + 12 * 3600 + 1, true},
      {"invalid calendar date", std::nullopt, "2024-02-30", k20240201 + 86'400 * 60, false},
      {"no submit time passes both", "2030-01-01", "2000-01-01", std::nullopt, false},
      {"inside both bounds", "2024-01-01", "2024-01-31", k20240101 + 86'400, false},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> seen;
    EXPECT_EQ(is_filtered_out(submitted_at(c.submitted), bounds(c.start, c.end), seen), c.left_out) << c.name;
    // Duplicate exclusion is off in these filters, so even messages that pass must record no key.
    EXPECT_TRUE(seen.empty()) << c.name;
  }
}

TEST(MessageFilter, OnlyTheSubmitTimeDates) {
  OutlookMessage m;
  // Both times lie a day before the start bound and would fail it if they were consulted; with no
  // submit time the message passes.
  m.set_delivery_time(DateTime{k20240101 - 86'400, 0});
  m.set_creation_time(DateTime{k20240101 - 86'400, 0});
  std::unordered_set<std::string> seen;
  EXPECT_FALSE(is_filtered_out(m, bounds("2024-01-01", std::nullopt), seen));
}

TEST(MessageFilter, AttachmentsOnlyComesFirst) {
  ExportFilters f = bounds("2030-01-01", std::nullopt);
  f.export_only_attachments = true;
  f.exclude_duplicates = true;
  std::unordered_set<std::string> seen;
  OutlookMessage bare = submitted_at(k20240101);
  EXPECT_TRUE(is_filtered_out(bare, f, seen));
  EXPECT_TRUE(seen.empty());

  // With the 2030 start gone, the message with a file passes both the attachment and date tests,
  // reaches the duplicate step and records the one key counted below.
  f.start_date.reset();
  OutlookMessage with_file = submitted_at(k20240101);
  with_file.attachments.push_back(MailAttachment::create("a.txt", {}));
  EXPECT_FALSE(is_filtered_out(with_file, f, seen));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(MessageFilter, DuplicatesByKey) {
  ExportFilters f;
  f.exclude_duplicates = true;
  std::unordered_set<std::string> seen;
  OutlookMessage a = submitted_at(k20240101);
  a.set_prop(tags::kInternetMessageId, std::string("<id@x>"));
  OutlookMessage b = submitted_at(k20240201);
  // The same id under the 8-bit tag must give the same key as the Unicode one. The submit times
  // differ, so the id alone makes this a duplicate.
  b.set_prop(tags::kInternetMessageId8, std::string("<id@x>"));
  EXPECT_FALSE(is_filtered_out(a, f, seen));
  EXPECT_TRUE(is_filtered_out(b, f, seen));

  // Blank ids count as none; ids with blanks around them are used as they are.
  OutlookMessage padded = submitted_at(k20240101);
  // The spaces stay part of the key, so this differs from the id already recorded.
  padded.set_prop(tags::kInternetMessageId, std::string(" <id@x> "));
  EXPECT_FALSE(is_filtered_out(padded, f, seen));

  OutlookMessage blank_1 = submitted_at(k20240101);
  // A blank id falls back to the key built from the item's own fields, the same one a message with
  // no id at all gets.
  blank_1.set_prop(tags::kInternetMessageId, std::string("   "));
  OutlookMessage blank_2 = submitted_at(k20240101);
  EXPECT_FALSE(is_filtered_out(blank_1, f, seen));
  EXPECT_TRUE(is_filtered_out(blank_2, f, seen));  // same subject and submit time

  // Without exclusion nothing is recorded.
  std::unordered_set<std::string> untouched;
  EXPECT_FALSE(is_filtered_out(a, ExportFilters{}, untouched));
  EXPECT_TRUE(untouched.empty());

  // A message left out by its dates does not mark its key as seen.
  std::unordered_set<std::string> fresh;
  // The first message was submitted on 1 January, so the start test returns before the key is
  // inserted.
  ExportFilters dated = bounds("2024-01-15", std::nullopt);
  dated.exclude_duplicates = true;
  EXPECT_TRUE(is_filtered_out(a, dated, fresh));
  EXPECT_TRUE(fresh.empty());
}

// Two different contacts with the same name and no submit time or message id
// are different people; exporting with duplicates excluded keeps both.
TEST(MessageFilter, DistinctItemsWithoutIdsAreNotDuplicates) {
  ExportFilters f;
  f.exclude_duplicates = true;
  std::unordered_set<std::string> seen;
  OutlookMessage first;
  first.set_message_class("IPM.Contact");
  first.set_subject("John Smith");
  first.set_body_text("Plumber, 555-0100");
  // The copy differs in its body alone, so the two keys can differ only if the body is part of the
  // key.
  OutlookMessage second = first;
  second.set_body_text("Dentist, 555-0199");
  EXPECT_FALSE(is_filtered_out(first, f, seen));
  EXPECT_FALSE(is_filtered_out(second, f, seen));
  EXPECT_TRUE(is_filtered_out(first, f, seen));  // a true copy still goes
}

TEST(MessageFilter, DateBoundForms) {
  EXPECT_EQ(parse_date_bound("2024-01-01"), (DateTime{k20240101, 0}));
  EXPECT_EQ(parse_date_bound("2024-1-1"), (DateTime{k20240101, 0}));
  // 10:00 at +02:00 is 08:00 UTC on the 31st: thirty days and eight hours after k20240101.
  EXPECT_EQ(parse_date_bound("2024-01-31 10:00:00+02:00"), (DateTime{k20240101 + 30 * 86'400 + 8 * 3600, 0}));
  EXPECT_EQ(parse_date_bound("2024-01-01T00:00:00.5Z"), (DateTime{k20240101, 500'000'000}));
  EXPECT_EQ(parse_date_bound("24-01-01"), std::nullopt);
  // The digits fit the date pattern, but the RFC 3339 reader that gets the rebuilt text refuses
  // month 13.
  EXPECT_EQ(parse_date_bound("2024-13-01"), std::nullopt);
  EXPECT_EQ(parse_date_bound("2024-01-01x"), std::nullopt);
  EXPECT_EQ(parse_date_bound(""), std::nullopt);
}

}  // namespace
}  // namespace qx
