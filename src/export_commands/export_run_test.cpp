// The export run and the rules shared by every road, observed through the
// CSV road and read back with python's csv module.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "engine/mail_docs/mail_oracle_support.h"
#include "src/export_commands/export_test_support.h"
#include "src/export_commands/export_walk.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::csv_rows;
using testing::ExportTest;
using testing::mail;
using testing::MemoryArchive;

std::vector<std::string> subjects_of(const json& rows) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < rows.size(); ++i) out.push_back(rows[i][3]);
  return out;
}

constexpr std::int64_t k2024_01_01 = 1704067200;

// The archive of the filter table: dates around the bounds, a subtree, trash
// folders and duplicates.
std::shared_ptr<MemoryArchive> filter_archive() {
  auto a = std::make_shared<MemoryArchive>();
  a->add_folder("Inbox");
  a->add_folder("Inbox/Projects");
  a->add_folder("Deleted Items");
  a->add_folder("Archive");
  a->add_folder("Archive/TRASH");
  a->add_folder("Archive/TRASH/Old");
  a->add_folder("Dups");
  a->add_message("Inbox", mail("a", k2024_01_01 - 1));
  a->add_message("Inbox", mail("b", k2024_01_01 + 14 * 86400 + 7 * 3600));  // 2024-01-15T07:00Z
  a->add_message("Inbox", mail("c", k2024_01_01 + 31 * 86400));             // 2024-02-01T00:00Z
  OutlookMessage d = mail("d", k2024_01_01 + 31 * 86400);
  d.set_prop(tags::kClientSubmitTime, datetime_to_filetime(DateTime{k2024_01_01 + 31 * 86400, 100}));
  a->add_message("Inbox", std::move(d));
  OutlookMessage e = mail("e", k2024_01_01 + 86400);
  e.attachments.push_back(MailAttachment::create("x.txt", Binary{'x'}));
  a->add_message("Inbox/Projects", std::move(e));
  a->add_message("Deleted Items", mail("f", k2024_01_01 + 86400));
  a->add_message("Archive/TRASH/Old", mail("g", k2024_01_01 + 86400));
  a->add_message("Dups", mail("h", k2024_01_01 + 86400));
  a->add_message("Dups", mail("h", k2024_01_01 + 86400));
  a->add_message("Dups", mail("i", k2024_01_01 + 86400));
  a->add_message("Dups", mail("i", k2024_01_01 + 86401));
  return a;
}

TEST_F(ExportTest, FiltersChooseTheRows) {
  auto archive = filter_archive();
  const std::string projects_id = archive->folder("Inbox/Projects").entry_id;
  struct Case {
    std::string query;
    std::vector<std::string> subjects;
  };
  const std::vector<std::string> all = {"a", "b", "c", "d", "e", "f", "g", "h", "h", "i", "i"};
  const std::vector<Case> cases = {
      {"{}", all},
      {R"({"startDate": "2024-01-01"})", {"b", "c", "d", "e", "f", "g", "h", "h", "i", "i"}},
      {R"({"endDate": "2024-01-31"})", {"a", "b", "c", "e", "f", "g", "h", "h", "i", "i"}},
      // A date-time end is the last instant kept, not extended by a day.
      {R"({"endDate": "2024-01-01T12:00:00Z"})", {"a"}},
      {R"({"startDate": "2024-01-15T09:00:00"})", all},  // no offset: not a bound
      {R"({"startDate": "2024-01-15T08:00:00+02:00"})", {"b", "c", "d"}},
      {R"({"startDate": "2024-01-15T10:00:00+02:00"})", {"c", "d"}},
      {R"({"specificFolders": ["INBOX"]})", {"a", "b", "c", "d", "e"}},
      {R"({"specificFolders": [")" + projects_id + R"("]})", {"e"}},
      {R"({"specificFolders": []})", all},
      {R"({"skipTrash": true})", {"a", "b", "c", "d", "e", "h", "h", "i", "i"}},
      {R"({"exportOnlyAttachments": true})", {"e"}},
      {R"({"excludeAttachments": true, "exportOnlyAttachments": true})", {"e"}},
      {R"({"excludeDuplicates": true})", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "i"}},
      // The history alone does not remove duplicates within a run.
      {R"({"incrementalBackup": true})", all},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = out_ / std::to_string(n++);
    fs::create_directories(folder);
    json reply = run_export({archive}, "CSV", c.query, folder.string());
    ASSERT_EQ(reply["success"], true) << c.query << reply.dump();
    json rows = csv_rows(folder / "Mail.csv");
    ASSERT_TRUE(rows.is_array()) << c.query;
    EXPECT_EQ(subjects_of(rows), c.subjects) << c.query;
  }
}

TEST_F(ExportTest, ReportAndUnsupportedFormat) {
  auto archive = filter_archive();
  json reply = run_export({archive}, "docx", R"({"detailedLogging": true})");
  EXPECT_EQ(reply, (json{{"error", "Unsupported export format: docx"}}));
  EXPECT_EQ(testing::slurp(out_ / "Export_Log_Report.txt"),
            "=== QX Ferrowind Export Log (DOCX) ===\nTarget: " + out_.string() +
                "\nEstimated total items: 11\n" + std::string(34, '-') +
                "\nExport Finished. Total Processed: 0/11\n");
  // A second report never overwrites the first.
  run_export({archive}, "CSV", R"({"detailedLogging": true})");
  const std::string second = testing::slurp(out_ / "Export_Log_Report (1).txt");
  EXPECT_NE(second.find("[SUCCESS] CSV created: " + (out_ / "Mail.csv").string() + "\n"), std::string::npos);
  EXPECT_NE(second.find("Export Finished. Total Processed: 11/11\n"), std::string::npos);
}

TEST_F(ExportTest, RepliesAndFinalProgress) {
  auto archive = filter_archive();
  json reply = run_export({archive}, "csv", R"({"exportOnlyAttachments": true})");
  EXPECT_EQ(reply, (json{{"success", true}, {"message", "Exported to csv successfully."}}));
  EXPECT_EQ(lines().back(), "PROGRESS:100|11|11") << "filtered runs still end at 100 %";

  auto empty = std::make_shared<MemoryArchive>();
  events_ = std::make_shared<testing::RecordingEvents>();
  reporter_ = ProgressReporter(events_);
  fs::create_directories(out_ / "e");
  reply = run_export({empty}, "CSV", "{}", (out_ / "e").string());
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(lines(), (std::vector<std::string>{"PROGRESS:0|0|1"}));
  EXPECT_EQ(testing::slurp(out_ / "e" / "Mail.csv"), "Type,Sender,Recipient,Subject,Date,Timezone,HasAttachments\n");

  token_.cancel();
  reply = run_export({archive}, "CSV", "{}");
  EXPECT_EQ(reply, (json{{"error", "Export cancelled by user."}}));
}

TEST_F(ExportTest, UnreadableMessageIsSkippedWithWarning) {
  auto archive = filter_archive();
  const Nid bad = archive->folder("Inbox").message_nids[1];
  archive->make_unreadable(bad);
  json reply = run_export({archive}, "CSV", R"({"detailedLogging": true})");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(subjects_of(csv_rows(out_ / "Mail.csv")),
            (std::vector<std::string>{"a", "c", "d", "e", "f", "g", "h", "h", "i", "i"}));
  char nid_text[16];
  std::snprintf(nid_text, sizeof nid_text, "0x%X", bad);
  const std::string warning = std::string("[Export Warning] Skipped unreadable message ") + nid_text +
                              " in folder \"Inbox\": invalid data or format: block 0x1234 failed its CRC check";
  const auto all = lines();
  EXPECT_NE(std::find(all.begin(), all.end(), warning), all.end());
  EXPECT_NE(testing::slurp(out_ / "Export_Log_Report.txt").find(warning + "\n"), std::string::npos);
}

// Cancel halfway, run again with the history: exactly the remaining items
// are written, none twice, and two copies of one message in two folders
// are two items.
TEST_F(ExportTest, IncrementalResumeWritesExactlyTheRest) {
  auto archive = std::make_shared<MemoryArchive>();
  std::multiset<std::string> expected;
  for (const std::string folder : {"Inbox", "Archive", "Inbox/Sub"}) {
    archive->add_folder(folder);
    for (int i = 0; i < 150; ++i) {
      const std::string subject = folder + " " + std::to_string(i);
      archive->add_message(folder, mail(subject, k2024_01_01 + i));
      expected.insert(subject);
    }
  }
  for (const std::string folder : {"Inbox", "Archive"}) {
    archive->add_message(folder, mail("copy in " + folder, k2024_01_01, "<same@example.com>"));
    expected.insert("copy in " + folder);
  }
  std::atomic<int> reads{0};
  archive->on_read = [&](Nid) {
    if (++reads == 200) token_.cancel();
  };
  const std::string query = R"({"incrementalBackup": true})";
  json first = run_export({archive}, "CSV", query);
  EXPECT_EQ(first, (json{{"error", "Export cancelled by user."}}));
  ASSERT_TRUE(fs::exists(out_ / ".incremental_export_history.log"));
  const auto first_rows = subjects_of(csv_rows(out_ / "Mail.csv"));
  ASSERT_GT(first_rows.size(), 0u);
  ASSERT_LT(first_rows.size(), expected.size());

  archive->on_read = nullptr;
  token_ = CancellationToken();
  events_ = std::make_shared<testing::RecordingEvents>();
  reporter_ = ProgressReporter(events_);
  json second = run_export({archive}, "CSV", query);
  EXPECT_EQ(second["success"], true);
  EXPECT_EQ(lines().front(), "STATUS: Loaded incremental history (" + std::to_string(first_rows.size()) +
                                 " previously exported items).");
  EXPECT_FALSE(fs::exists(out_ / ".incremental_export_history.log")) << "a completed run deletes its history";
  const auto second_rows = subjects_of(csv_rows(out_ / "Mail (1).csv"));
  std::multiset<std::string> together(first_rows.begin(), first_rows.end());
  together.insert(second_rows.begin(), second_rows.end());
  EXPECT_EQ(together, expected);
}

// Messages said to be large are read ahead only while those in hand stay
// within half the window's bytes (16 MiB), one more at most when the
// oldest must be read over it; one larger than the whole window is still
// read. Every message reaches the writer once, in stored order.
TEST(ExportWalk, LargeMessagesReadAheadStayWithinTheByteBudget) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  std::vector<Nid> nids;
  std::set<Nid> large;
  for (int i = 0; i < 60; ++i) {
    const Nid nid = archive->add_message("Inbox", mail("m" + std::to_string(i), k2024_01_01 + i));
    nids.push_back(nid);
    if (i % 3 == 0) {
      archive->set_estimate(nid, (i == 30 ? 40ull : 6ull) << 20);
      large.insert(nid);
    }
  }
  std::atomic<int> in_hand{0};
  std::atomic<int> most{0};
  archive->on_read = [&](Nid nid) {
    if (!large.contains(nid)) return;
    const int now = ++in_hand;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  };
  std::vector<Nid> written;
  ItemLoop loop;
  loop.write = [&](LoopItem& item) -> Result<void> {
    written.push_back(item.nid);
    if (large.contains(item.nid)) --in_hand;
    return {};
  };
  const ExportFilters filters;
  auto events = std::make_shared<testing::RecordingEvents>();
  const ProgressReporter reporter(events);
  const CancellationToken cancel;
  ExportRun run(filters, reporter, cancel);
  const FolderPlace place{archive.get(), 0, &archive->folder("Inbox"), "Inbox", "Inbox"};
  ASSERT_TRUE(run_item_loop(run, place, loop));
  EXPECT_EQ(written, nids);
  // Two 6 MiB messages fit the budget, and the oldest may be read beside them.
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(in_hand.load(), 0);
}

TEST(ExportWalk, ReadFlagOverride) {
  struct Case {
    std::optional<std::int32_t> flags;
    int attachments;
    std::uint8_t flag;
    std::optional<std::int32_t> expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 2, 1, 0x11},
                                         {0x1, 0, 0, 0x0},
                                         {0x21, 0, 2, 0x21},
                                         {std::nullopt, 0, 2, std::nullopt},
                                         {0x4, 1, 0, 0x14}}) {
    OutlookMessage m;
    if (c.flags) m.set_prop(tags::kMessageFlags, *c.flags);
    for (int i = 0; i < c.attachments; ++i) m.attachments.push_back(MailAttachment::create("a", Binary{1}));
    apply_read_flag_override(m, c.flag);
    auto it = m.properties.find(tags::kMessageFlags);
    std::optional<std::int32_t> got;
    if (it != m.properties.end()) got = it->second.value.as_i32_or(-1);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace qx
