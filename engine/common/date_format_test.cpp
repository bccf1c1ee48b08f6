/*
 * Checks date formatting against fixed strings, against itself under threads, and against Python's
 * zoneinfo. Inputs come from one helper that turns a UTC calendar date into an instant, and table
 * rows pair an input with the exact text expected. The Windows-to-IANA rows serve two tests: one
 * checks the name mapping directly, the other passes the IANA ids to a Python script and compares
 * each line it prints with the formatter's output.
 */
#include "engine/common/date_format.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

namespace qx {
namespace {

// Whole days since 1970 are scaled in 64 bits before the time of day is added, so early dates give
// negative seconds: 1969-12-31 23:59:59 is -1 * 86400 + 86399 = -1. The nanoseconds stay in their
// own field and count forward from that second.
DateTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::uint32_t ns = 0) {
  const auto days = date::sys_days{date::year{y} / date::month{mo} / date::day{d}};
  return {days.time_since_epoch().count() * 86'400LL + h * 3600 + mi * 60 + s, ns};
}

TEST(FormatUserDatetime, Styles) {
  // The fraction of 0.999 s would show as :10 if it were rounded, so the expected :09 proves it is
  // cut off.
  const DateTime t = utc(2024, 3, 5, 14, 7, 9, 999'000'000);
  struct Case {
    std::string style;
    std::string out;
  };
  const Case cases[] = {
      {"ISO", "2024-03-05 14:07:09"}, {"iso", "2024-03-05 14:07:09"}, {"US", "03-05-2024 02:07:09 PM"},
      {"uS", "03-05-2024 02:07:09 PM"}, {"UK", "05-03-2024 14:07:09"}, {" US", "05-03-2024 14:07:09"},
      {"US ", "05-03-2024 14:07:09"}, {"", "05-03-2024 14:07:09"},   {"whatever", "05-03-2024 14:07:09"},
  };
  // The quotes in the failure message make an empty or padded style visible.
  for (const auto& c : cases) EXPECT_EQ(format_user_datetime(t, c.style), c.out) << "'" << c.style << "'";
  // On the 12-hour clock, hours 0 and 12 both print as 12 and differ only in AM or PM; a bare hour
  // modulo 12 would print 00.
  EXPECT_EQ(format_user_datetime(utc(2024, 1, 1, 0, 0, 0), "US"), "01-01-2024 12:00:00 AM");
  EXPECT_EQ(format_user_datetime(utc(2024, 1, 1, 12, 0, 0), "US"), "01-01-2024 12:00:00 PM");
  // Dates far from 1970 on both sides: the first has negative seconds, the second a five-digit
  // year that must print in full.
  EXPECT_EQ(format_user_datetime(utc(1601, 1, 1), "ISO"), "1601-01-01 00:00:00");
  EXPECT_EQ(format_user_datetime(utc(30828, 9, 14, 2, 48, 5), "ISO"), "30828-09-14 02:48:05");
}

TEST(FormatDateInZone, Table) {
  // Noon UTC on either side of the daylight saving change, so one zone can show two offsets:
  // London is at +1 in July and at 0 in January.
  const DateTime summer = utc(2024, 7, 1, 12);
  const DateTime winter = utc(2024, 1, 15, 12);
  struct Case {
    std::optional<DateTime> when;
    std::string zone;
    std::string style;
    std::string out;
  };
  // Each converted time is noon plus the offset in force. Sydney in January is at +11, giving
  // 23:00, and Los Angeles in July is at -7, giving 05:00 AM. Etc/GMT-3 lies three hours ahead of
  // UTC, because the Etc names carry the inverted POSIX sign, so it gives 15:00.
  const Case cases[] = {
      {std::nullopt, "Europe/Berlin", "ISO", "Unknown Date"},
      {summer, "", "ISO", "2024-07-01 12:00:00"},
      {summer, " \t ", "ISO", "2024-07-01 12:00:00"},
      {summer, " utc ", "ISO", "2024-07-01 12:00:00"},
      {summer, "UTC", "UK", "01-07-2024 12:00:00"},
      {summer, "GMT Standard Time", "ISO", "2024-07-01 13:00:00"},
      {winter, "GMT Standard Time", "ISO", "2024-01-15 12:00:00"},
      {summer, "  GMT Standard Time ", "ISO", "2024-07-01 13:00:00"},
      {summer, "gmt standard time", "ISO", "2024-07-01 12:00:00 (UTC)"},
      {summer, "Europe/Berlin", "ISO", "2024-07-01 14:00:00"},
      {summer, "europe/berlin", "ISO", "2024-07-01 12:00:00 (UTC)"},
      {summer, "../../../etc/passwd", "ISO", "2024-07-01 12:00:00 (UTC)"},
      {summer, "India Standard Time", "US", "07-01-2024 05:30:00 PM"},
      {summer, "Asia/Calcutta", "ISO", "2024-07-01 17:30:00"},  // a link in the database
      {winter, "AUS Eastern Standard Time", "UK", "15-01-2024 23:00:00"},
      {summer, "Pacific Standard Time", "US", "07-01-2024 05:00:00 AM"},
      // Windows names beyond the built-in table come from ICU's CLDR copy.
      {summer, "Hawaiian Standard Time", "ISO", "2024-07-01 02:00:00"},
      {summer, "Etc/GMT-3", "ISO", "2024-07-01 15:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_date_in_zone(c.when, c.zone, c.style), c.out) << "'" << c.zone << "' " << c.style;
  }
}

TEST(FormatUtcDatetime, FractionOnlyWhenPresent) {
  EXPECT_EQ(format_utc_datetime(utc(2024, 2, 1, 9, 30)), "2024-02-01 09:30:00 UTC");
  // The shortest group of digits that holds the value exactly is written: 500,000,000 ns fits in 3
  // digits, 1,000 ns needs 6 and 100 ns needs 9.
  EXPECT_EQ(format_utc_datetime(utc(2024, 2, 1, 9, 30, 0, 500'000'000)), "2024-02-01 09:30:00.500 UTC");
  EXPECT_EQ(format_utc_datetime(utc(2024, 2, 1, 9, 30, 0, 1'000)), "2024-02-01 09:30:00.000001 UTC");
  EXPECT_EQ(format_utc_datetime(utc(2024, 2, 1, 9, 30, 0, 100)), "2024-02-01 09:30:00.000000100 UTC");
  // At -1 second the day must be rounded down to 1969-12-31; division that truncates toward zero
  // would land on 1970-01-01.
  EXPECT_EQ(format_utc_datetime(utc(1969, 12, 31, 23, 59, 59)), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(utc_year(utc(1900, 12, 31, 23, 59, 59)), 1900);
  EXPECT_EQ(utc_year(utc(1901, 1, 1)), 1901);
}

// Zones load lazily on first use; parallel export workers must all see the
// same answers (the tsan preset checks the locking).
TEST(FormatDateInZone, ParallelCallsAgree) {
  // IANA ids and a Windows name are mixed, so both kinds of lookup run in parallel.
  const char* zones[] = {"Europe/Paris", "Pacific Standard Time", "Australia/Perth", "America/Sao_Paulo",
                         "Pacific/Auckland", "Europe/Moscow"};
  // The last two values do not fit a signed 32-bit integer.
  const std::int64_t instants[] = {0, 1'700'000'000, 2'500'000'000, 4'000'000'000};  // 2096 is past the list
  std::vector<std::string> expected;
  // Sized before any thread starts: each worker appends only to its own inner vector and the outer
  // one never reallocates, so the test needs no lock of its own.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (const char* zone : zones)
        for (std::int64_t s : instants) got[t].push_back(format_date_in_zone(DateTime{s, 0}, zone, "ISO"));
    });
  }
  for (auto& thread : threads) thread.join();
  // Computed only after the join, so that the workers and not this thread make the test's first
  // lookups. The loops run in the workers' order, which lets the lists of 6 * 4 = 24 strings be
  // compared whole.
  for (const char* zone : zones)
    for (std::int64_t s : instants) expected.push_back(format_date_in_zone(DateTime{s, 0}, zone, "ISO"));
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

struct WindowsRow {
  const char* windows;
  const char* iana;
};
// A row added here extends both the mapping test and the oracle run. Keep the IANA ids unique,
// since the oracle test keys a map by them and a repeated id would keep only the later Windows
// name.
constexpr WindowsRow kWindowsRows[] = {
    {"GMT Standard Time", "Europe/London"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
};

TEST(FormatDateInZone, WindowsTable) {
  for (const auto& row : kWindowsRows) EXPECT_EQ(windows_zone_to_iana(row.windows), row.iana) << row.windows;
  // An IANA id is not passed through as its own mapping, so none does not mean that the zone is
  // unknown.
  EXPECT_EQ(windows_zone_to_iana("Europe/Berlin"), std::nullopt);
  EXPECT_EQ(windows_zone_to_iana("eastern standard time"), std::nullopt);
}

// Every zone named above, around every change of its UTC offset from 1970
// to 2100, against python's zoneinfo. Past 2037 the zone files hold no
// transitions, only their closing POSIX rule; both sides must follow it.
TEST(FormatDateInZoneOracle, AgreesWithPythonZoneinfoOverDstEdges) {
  // QX_SOURCE_DIR must expand to a string literal, because it is joined to its neighbours at
  // compile time.
  std::string command = "python3 " QX_SOURCE_DIR "/engine/common/testdata/zone_oracle.py 1970 2100";
  for (const auto& row : kWindowsRows) command += std::string(" ") + row.iana;
  command += " UTC";
  // A pipe opens even when the shell cannot find python3; that failure shows only in the exit
  // status from pclose.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The output has been read to its end by now, so the script cannot be stuck on a full pipe. A
  // status other than zero stops the test before partial output is compared.
  ASSERT_EQ(::pclose(pipe), 0) << "zone_oracle.py failed";

  std::map<std::string, std::string> windows_of;
  for (const auto& row : kWindowsRows) windows_of[row.iana] = row.windows;
  std::istringstream lines(output);
  std::string line;
  std::size_t checked = 0;
  std::size_t mismatches = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string zone, seconds, iso, us;
    // Fields are split at tabs because the date texts themselves contain spaces.
    std::getline(fields, zone, '\t');
    std::getline(fields, seconds, '\t');
    std::getline(fields, iso, '\t');
    std::getline(fields, us, '\t');
    const DateTime when{std::stoll(seconds), 0};
    const std::string got_iso = format_date_in_zone(when, zone, "ISO");
    // The lower-case style also exercises the case-insensitive match.
    const std::string got_us = format_date_in_zone(when, zone, "us");
    if (got_iso != iso || got_us != us) {
      // Only the first 20 mismatches are printed, but counting goes on, and the total is checked
      // after the loop.
      if (++mismatches <= 20) ADD_FAILURE() << zone << " at " << seconds << ": " << got_iso << " / " << got_us
                                            << ", zoneinfo says " << iso << " / " << us;
    }
    // UTC has no row in the table and is skipped here; for the other zones the Windows name must
    // give the same text as the id.
    if (auto it = windows_of.find(zone); it != windows_of.end()) {
      EXPECT_EQ(format_date_in_zone(when, it->second, "ISO"), iso) << it->second << " at " << seconds;
    }
    ++checked;
  }
  EXPECT_EQ(mismatches, 0u);
  // Guards against a run that proves nothing: with empty output the mismatch count would be zero
  // as well.
  EXPECT_GT(checked, 5000u);
}

}  // namespace
}  // namespace qx
