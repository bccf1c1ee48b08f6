// The output roads, read back by tools this project did not write:
// python's mailbox, email and csv modules, pffinfo, readpst and pffexport.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>

#include "engine/mail_docs/mail_oracle_support.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/export_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::csv_rows;
using testing::ExportTest;
using testing::mail;
using testing::MemoryArchive;

constexpr std::int64_t kMarch2024 = 1709647629;

json pst_oracle(const fs::path& pst) {
  const std::string script = std::string(QX_SOURCE_DIR) + "/src/export_commands/testdata/pst_oracle.py";
  return json::parse(testing::run_capture("python3 " + testing::shell_quote(script) + " " +
                                          testing::shell_quote(pst.string())),
                     nullptr, false);
}

std::string sha256_hex(const Binary& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Binary pattern(std::size_t size, unsigned seed) {
  Binary data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 13);
  return data;
}

std::string header(const json& summary, const std::string& name) {
  for (const auto& h : summary["headers"])
    if (h[0] == name) return h[1];
  return "<absent>";
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CsvQuote, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"plain, with comma", "\"plain, with comma\""},
                                         {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         {"two\r\nlines\n", "\"two  lines \""},
                                         {"=SUM(A1:A9)", "\"'=SUM(A1:A9)\""},
                                         {"+1 555", "\"'+1 555\""},
                                         {"-2", "\"'-2\""},
                                         {"@cmd", "\"'@cmd\""},
                                         {" =not first", "\" =not first\""},
                                         {"", "\"\""}}) {
    EXPECT_EQ(csv_quote(c.in), c.out) << c.in;
  }
}

TEST_F(ExportTest, CsvColumns) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  OutlookMessage full = mail("Quote \"me\", please", kMarch2024);
  full.attachments.push_back(MailAttachment::create("a.bin", Binary{1, 2}));
  full.set_prop(tags::kHasAttach, true);
  archive->add_message("Inbox", std::move(full));
  OutlookMessage no_sender = mail("=HYPERLINK(\"x\")", kMarch2024);
  no_sender.remove_prop(tags::kSenderEmail);
  no_sender.remove_prop(tags::kSenderName);
  no_sender.remove_prop(tags::kMessageClass);
  no_sender.remove_prop(tags::kDeliveryTime);
  no_sender.remove_prop(tags::kClientSubmitTime);
  archive->add_message("Inbox", std::move(no_sender));
  OutlookMessage named = mail("named", kMarch2024);
  named.set_prop(tags::kSenderEmail, std::string());
  named.set_prop(tags::kSenderName, std::string("Carol"));
  named.set_prop(tags::kHasAttach, false);
  named.set_prop(tags::kMessageFlags, std::int32_t{0x10});
  archive->add_message("Inbox", std::move(named));

  json reply = run_export({archive}, "CSV", R"({"dateFormat": "US", "timezone": "UTC"})");
  ASSERT_EQ(reply["success"], true);
  const json rows = csv_rows(out_ / "Mail.csv");
  EXPECT_EQ(rows, (json{
                      {"Type", "Sender", "Recipient", "Subject", "Date", "Timezone", "HasAttachments"},
                      {"IPM.Note", "alice@example.com", "bob@example.com", "Quote \"me\", please",
                       "03-05-2024 02:07:09 PM", "UTC", "true"},
                      {"IPM.Note", "", "bob@example.com", "'=HYPERLINK(\"x\")", "Unknown Date", "UTC", "false"},
                      {"IPM.Note", "Carol", "bob@example.com", "named", "03-05-2024 02:07:09 PM", "UTC", "true"},
                  }));

  json excluded = run_export({archive}, "CSV", R"({"excludeAttachments": true})");
  ASSERT_EQ(excluded["success"], true);
  for (const auto& row : csv_rows(out_ / "Mail (1).csv")) {
    if (row[0] != "Type") EXPECT_EQ(row[6], "false");
  }
}

std::shared_ptr<MemoryArchive> mixed_archive(std::vector<Binary>& attachments) {
  auto a = std::make_shared<MemoryArchive>();
  a->add_folder("Inbox");
  a->add_folder("Inbox/Projects");
  a->add_folder("Sent Items");
  for (int i = 0; i < 12; ++i) {
    const std::string folder = i % 3 == 0 ? "Inbox" : i % 3 == 1 ? "Inbox/Projects" : "Sent Items";
    OutlookMessage m = mail("Message " + std::to_string(i), kMarch2024 + i, "<m" + std::to_string(i) + "@x>");
    m.set_body_text("Hello\nFrom the team\n>From quoted\nline " + std::to_string(i) + "\n");
    if (i % 2 == 0) m.set_html_body(Binary{'<', 'p', '>', 'h', 'i', '<', '/', 'p', '>'});
    if (i % 4 == 0) {
      attachments.push_back(pattern(70000 + i * 1000, static_cast<unsigned>(i)));
      m.attachments.push_back(MailAttachment::create("file" + std::to_string(i) + ".bin", attachments.back()));
    }
    a->add_message(folder, std::move(m));
  }
  return a;
}

TEST_F(ExportTest, MboxReadsBackExactly) {
  std::vector<Binary> attachments;
  auto archive = mixed_archive(attachments);
  json reply = run_export({archive}, "MBOX", R"({"detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const json box = testing::mail_oracle("mbox", out_ / "Mail.mbox");
  ASSERT_TRUE(box.is_object());
  ASSERT_EQ(box["count"], 12);
  std::set<std::string> seen_hashes;
  for (const json& m : box["messages"]) {
    EXPECT_EQ(m["defects"], json::array());
    for (const json& part : m["parts"])
      if (part.contains("sha256") && part["type"] == "application/octet-stream") seen_hashes.insert(part["sha256"]);
  }
  std::set<std::string> expected_hashes;
  for (const Binary& b : attachments) expected_hashes.insert(sha256_hex(b));
  EXPECT_EQ(seen_hashes, expected_hashes);
  // Walk order: Inbox, its subfolder, then Sent Items.
  EXPECT_EQ(header(box["messages"][0], "Subject"), "Message 0");
  EXPECT_EQ(header(box["messages"][4], "Subject"), "Message 1");
  EXPECT_EQ(header(box["messages"][0], "From"), "alice@example.com");
  EXPECT_NE(testing::slurp(out_ / "Export_Log_Report.txt").find("[SUCCESS] MBOX saved: " + (out_ / "Mail.mbox").string()),
            std::string::npos);
}

TEST_F(ExportTest, MboxSplitsIntoWholeEntries) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  for (int i = 0; i < 9; ++i) {
    OutlookMessage m = mail("Big " + std::to_string(i), kMarch2024 + i);
    m.attachments.push_back(MailAttachment::create("big.bin", pattern(400000, static_cast<unsigned>(i))));
    archive->add_message("Inbox", std::move(m));
  }
  std::ofstream(out_ / "Combined_Export.mbox") << "taken";
  auto second = std::make_shared<MemoryArchive>();
  second->add_folder("Inbox");
  second->add_message("Inbox", mail("Small", kMarch2024));
  json reply = run_export({archive, second}, "MBOX", R"({"splitPstMbox": true, "splitSize": "1", "splitUnit": "MB"})");
  ASSERT_EQ(reply["success"], true);
  // About 540 KB per entry: two entries fill a part of 1 MiB.
  EXPECT_EQ(files_in(out_), (std::vector<std::string>{"Combined_Export (1).mbox", "Combined_Export (1)_part1.mbox",
                                                      "Combined_Export (1)_part2.mbox", "Combined_Export (1)_part3.mbox",
                                                      "Combined_Export (1)_part4.mbox", "Combined_Export.mbox"}));
  int total = 0;
  for (const std::string& name : files_in(out_)) {
    if (name == "Combined_Export.mbox") continue;
    const json box = testing::mail_oracle("mbox", out_ / name);
    total += box["count"].get<int>();
    for (const json& m : box["messages"]) EXPECT_EQ(m["defects"], json::array()) << name;
    if (name != "Combined_Export (1)_part4.mbox") {
      EXPECT_EQ(box["count"], 2) << name;
      EXPECT_GE(fs::file_size(out_ / name), 1u << 20) << name;
    }
  }
  EXPECT_EQ(total, 10);
}

// Only the trailing marker is cut (the profile folder itself carries one),
// and mail already in the folder file stays.
TEST_F(ExportTest, MboxIntoThunderbirdFolderAppends) {
  std::vector<Binary> attachments;
  auto archive = mixed_archive(attachments);
  const fs::path profile = out_ / "Local_TB_DIR_Folders";
  fs::create_directories(profile);
  const fs::path folder_file = profile / "Imported";
  {
    std::ofstream existing(folder_file, std::ios::binary);
    existing << "From someone@example.com Thu Mar 07 14:05:09 2024\r\nSubject: kept\r\n\r\nold mail\r\n\r\n";
  }
  json reply = run_export({archive}, "MBOX", "{}", (profile / "Imported_TB_DIR").string());
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(files_in(out_), (std::vector<std::string>{"Local_TB_DIR_Folders"}));
  EXPECT_EQ(files_in(profile), (std::vector<std::string>{"Imported"}));
  const json box = testing::mail_oracle("mbox", folder_file);
  ASSERT_EQ(box["count"], 13);
  EXPECT_EQ(header(box["messages"][0], "Subject"), "kept");
}

// Two sources merge by folder name into one PST that three other readers
// open, with every accepted item in its folder.
TEST_F(ExportTest, PstMergesSourcesAndOpensInOtherReaders) {
  std::vector<Binary> attachments;
  auto first = mixed_archive(attachments);
  auto second = std::make_shared<MemoryArchive>();
  second->add_folder("inbox");
  second->add_folder("inbox/Projects");
  second->add_folder("inbox/Projects/Old");  // deeper, empty, not selected
  second->add_folder("Empty top");
  second->add_message("inbox/Projects", mail("From the second source", kMarch2024));
  json reply = run_export({first, second}, "PST", R"({"detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path pst = out_ / "Combined_Export.pst";
  const json seen = pst_oracle(pst);
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["pffinfo"], 0);
  EXPECT_EQ(seen["readpst"], 0);
  EXPECT_EQ(seen["pffexport"], 0);
  const json& tree = seen["readpst_tree"];
  EXPECT_EQ(tree["Inbox"].size(), 4u);
  EXPECT_EQ(tree["Inbox/Projects"],
            (json{"From the second source", "Message 1", "Message 10", "Message 4", "Message 7"}));
  EXPECT_EQ(tree["Sent Items"].size(), 4u);
  const json& counts = seen["pffexport_counts"];
  EXPECT_TRUE(counts.contains("Empty top")) << "direct children of a source root always appear";
  EXPECT_FALSE(counts.contains("Inbox/Projects/Old"));
  EXPECT_NE(testing::slurp(out_ / "Export_Log_Report.txt").find("[SUCCESS] PST saved: " + pst.string()),
            std::string::npos);
}

TEST_F(ExportTest, PstSplitsIntoVolumesThatEachOpen) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  archive->add_folder("Inbox/Deep");
  std::set<std::string> expected;
  for (int i = 0; i < 24; ++i) {
    OutlookMessage m = mail("Volume item " + std::to_string(i), kMarch2024 + i);
    m.attachments.push_back(MailAttachment::create("part.bin", pattern(150000, static_cast<unsigned>(i))));
    archive->add_message(i < 4 ? "Inbox" : "Inbox/Deep", std::move(m));
    expected.insert("Volume item " + std::to_string(i));
  }
  json reply = run_export({archive}, "PST", R"({"splitPstMbox": true, "splitSize": "1", "detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const std::vector<std::string> names = files_in(out_);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "Export_Log_Report.txt");
  EXPECT_EQ(names[1], "Mail_part_001.pst");
  EXPECT_EQ(names[2], "Mail_part_002.pst");
  std::set<std::string> found;
  std::size_t total = 0;
  for (std::size_t i = 1; i < names.size(); ++i) {
    const json seen = pst_oracle(out_ / names[i]);
    EXPECT_EQ(seen["pffinfo"], 0) << names[i];
    EXPECT_EQ(seen["readpst"], 0) << names[i];
    EXPECT_EQ(seen["pffexport"], 0) << names[i];
    EXPECT_TRUE(seen["pffexport_counts"].contains("Inbox/Deep") || i == 1) << "folder path replayed in " << names[i];
    for (const auto& [folder, subjects] : seen["readpst_tree"].items()) {
      for (const auto& s : subjects) {
        found.insert(s);
        ++total;
      }
    }
    EXPECT_LE(fs::file_size(out_ / names[i]), (1u << 20) + 400000u) << names[i];
  }
  EXPECT_EQ(total, 24u);
  EXPECT_EQ(found, expected);
  EXPECT_NE(testing::slurp(out_ / "Export_Log_Report.txt")
                .find("[SUCCESS] PST saved: " + (out_ / "Mail_part_001.pst").string()),
            std::string::npos);
  const auto all = lines();
  EXPECT_NE(std::find(all.begin(), all.end(), "STATUS: Splitting PST volume (part 2)..."), all.end());
}

// A cancelled PST export still closes a complete volume. The cancel comes
// with a read past the largest read-ahead window (256 messages), so some
// messages have been written by then.
TEST_F(ExportTest, CancelledPstIsStillAValidFile) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  for (int i = 0; i < 600; ++i) archive->add_message("Inbox", mail("Item " + std::to_string(i), kMarch2024 + i));
  std::atomic<int> reads{0};
  archive->on_read = [&](Nid) {
    if (++reads == 400) token_.cancel();
  };
  EXPECT_EQ(run_export({archive}, "PST", "{}"), (json{{"error", "Export cancelled by user."}}));
  for (const std::string& name : files_in(out_)) EXPECT_NE(name.front(), '.') << "work files left: " << name;
  const json seen = pst_oracle(out_ / "Mail.pst");
  EXPECT_EQ(seen["pffinfo"], 0);
  EXPECT_EQ(seen["readpst"], 0);
  const std::size_t written = seen["readpst_tree"]["Inbox"].size();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 600u);
}

// Cancel halfway, run again with the history, on the roads that write one
// file: the two outputs together hold every item exactly once.
TEST_F(ExportTest, ResumeOnTheMboxAndPstRoads) {
  auto archive = std::make_shared<MemoryArchive>();
  std::multiset<std::string> expected;
  for (const std::string folder : {"Inbox", "Inbox/Sub", "Archive"}) {
    archive->add_folder(folder);
    for (int i = 0; i < 120; ++i) {
      const std::string subject = folder + " " + std::to_string(i);
      archive->add_message(folder, mail(subject, kMarch2024 + i));
      expected.insert(subject);
    }
  }
  for (const std::string folder : {"Inbox", "Archive"}) {
    archive->add_message(folder, mail("copy in " + folder, kMarch2024, "<same@example.com>"));
    expected.insert("copy in " + folder);
  }
  auto subjects = [](const std::string& format, const fs::path& file) {
    std::vector<std::string> out;
    if (format == "MBOX") {
      const json box = testing::mail_oracle("mbox", file);
      for (const json& m : box["messages"]) out.push_back(header(m, "Subject"));
    } else {
      const json seen = pst_oracle(file);
      for (const auto& [folder, list] : seen["readpst_tree"].items())
        for (const json& s : list) out.push_back(s);
    }
    return out;
  };
  for (const std::string format : {"MBOX", "PST"}) {
    const fs::path folder = out_ / format;
    fs::create_directories(folder);
    const std::string ext = format == "MBOX" ? ".mbox" : ".pst";
    std::atomic<int> reads{0};
    archive->on_read = [&](Nid) {
      if (++reads == 150) token_.cancel();
    };
    token_ = CancellationToken();
    const std::string query = R"({"incrementalBackup": true})";
    EXPECT_EQ(run_export({archive}, format, query, folder.string()), (json{{"error", "Export cancelled by user."}}));
    const auto first = subjects(format, folder / ("Mail" + ext));
    ASSERT_GT(first.size(), 0u) << format;
    ASSERT_LT(first.size(), expected.size()) << format;

    archive->on_read = nullptr;
    token_ = CancellationToken();
    EXPECT_EQ(run_export({archive}, format, query, folder.string())["success"], true) << format;
    EXPECT_FALSE(fs::exists(folder / ".incremental_export_history.log")) << format;
    const auto second = subjects(format, folder / ("Mail (1)" + ext));
    std::multiset<std::string> together(first.begin(), first.end());
    together.insert(second.begin(), second.end());
    EXPECT_EQ(together, expected) << format;
  }
}

}  // namespace
}  // namespace qx
