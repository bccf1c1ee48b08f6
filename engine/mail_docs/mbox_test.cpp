#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_docs/mail_oracle_support.h"
#include "engine/mail_docs/mbox_entry.h"
#include "engine/mail_docs/mbox_writer.h"
#include "engine/mail_docs/mime_builder.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_mbox_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

OutlookMessage mail(std::string subject, std::string body) {
  OutlookMessage m = OutlookMessage::new_simple("alice@example.com", "bob@example.com", std::move(subject),
                                                std::move(body));
  m.set_delivery_time(DateTime{1709820309, 0});  // Thu Mar 07 14:05:09 2024
  return m;
}

TEST(MboxEntry, SeparatorLine) {
  struct Case {
    std::string name;
    std::function<void(OutlookMessage&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sender address", [](OutlookMessage&) {}, "From alice@example.com Thu Mar 07 14:05:09 2024"},
      {"no sender properties", [](OutlookMessage& m) {
         m.remove_prop(tags::kSenderEmail);
         m.remove_prop(tags::kSenderName);
       }, "From MAILER-DAEMON Thu Mar 07 14:05:09 2024"},
      {"representing address only when sender address is missing", [](OutlookMessage& m) {
         m.remove_prop(tags::kSenderEmail);
         m.set_prop(tags::kSentRepresentingEmail, std::string("rep@example.com"));
       }, "From rep@example.com Thu Mar 07 14:05:09 2024"},
      {"blank sender address does not fall back", [](OutlookMessage& m) {
         m.set_prop(tags::kSenderEmail, std::string("  "));
         m.set_prop(tags::kSenderName, std::string("Alice"));
         m.set_prop(tags::kSentRepresentingEmail, std::string("rep@example.com"));
       }, "From MAILER-DAEMON Thu Mar 07 14:05:09 2024"},
      {"an Exchange sender by its SMTP address", [](OutlookMessage& m) {
         m.set_prop(tags::kSenderEmail, std::string("/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ALICE"));
         m.set_prop(tags::kSenderSmtpAddress, std::string("alice.smtp@example.com"));
       }, "From alice.smtp@example.com Thu Mar 07 14:05:09 2024"},
      {"a sender name that is an address", [](OutlookMessage& m) {
         m.set_prop(tags::kSenderEmail, std::string());
         m.set_prop(tags::kSenderName, std::string("named@example.com"));
       }, "From named@example.com Thu Mar 07 14:05:09 2024"},
      {"white space and line breaks cannot split the line", [](OutlookMessage& m) {
         m.set_prop(tags::kSenderEmail, std::string("a b\r\nFrom x@y"));
         m.set_prop(tags::kSenderName, std::string("Alice"));
       }, "From a_b__From_x@y Thu Mar 07 14:05:09 2024"},
      {"submit time without delivery time", [](OutlookMessage& m) {
         m.remove_prop(tags::kDeliveryTime);
         m.set_submit_time(DateTime{1704067199, 0});
       }, "From alice@example.com Sun Dec 31 23:59:59 2023"},
      {"no date at all", [](OutlookMessage& m) {
         m.remove_prop(tags::kDeliveryTime);
       }, "From alice@example.com Thu Jan 01 00:00:00 1970"},
  };
  for (const Case& c : cases) {
    OutlookMessage m = mail("s", "b");
    c.change(m);
    EXPECT_EQ(mbox_separator_line(m), c.expected) << c.name;
  }
}

TEST(MboxEntry, StatusLinesAndEscaping) {
  OutlookMessage m = mail("Escapes",
                          "From the start\n>From quoted\n>>From twice\nFrom\nfrom lower\n \nline\r\r\nmid\rcr\n");
  m.set_prop(tags::kMessageFlags, std::int32_t{0x1});
  const std::string entry = mbox_entry_text(m, m.to_mime_message()).value();
  EXPECT_TRUE(entry.starts_with("From alice@example.com Thu Mar 07 14:05:09 2024\r\n"
                                "X-Mozilla-Status: 0001\r\nX-Mozilla-Status2: 00000000\r\nFrom: ")) << entry;
  const std::size_t body = entry.find("\r\n\r\n") + 4;
  EXPECT_EQ(entry.substr(body),
            ">From the start\r\n>>From quoted\r\n>>>From twice\r\nFrom\r\nfrom lower\r\n \r\nline\r\nmid\r\ncr\r\n"
            "\r\n\r\n");
  EXPECT_EQ(entry.find("\n\n"), std::string::npos);
  for (std::size_t pos = entry.find('\n'); pos != std::string::npos; pos = entry.find('\n', pos + 1))
    ASSERT_EQ(entry[pos - 1], '\r') << "bare LF at " << pos;

  // A message that carries its own status gets none; its Status2 alone does
  // not count.
  OutlookMessage own = mail("s", "b");
  own.set_prop(tags::kTransportHeaders, std::string("x-MOZILLA-status: 8000\r\n"));
  EXPECT_EQ(mbox_entry_text(own, own.to_mime_message()).value().find("X-Mozilla-Status: 0000"), std::string::npos);
  OutlookMessage only2 = mail("s", "b");
  only2.set_prop(tags::kTransportHeaders, std::string("X-Mozilla-Status2: 00000000\r\n"));
  EXPECT_NE(mbox_entry_text(only2, only2.to_mime_message()).value().find("X-Mozilla-Status: 0000\r\n"), std::string::npos);
}

// Entries written through a stream read back in python's mailbox as the
// same messages, attachments byte for byte.
TEST_F(MboxTest, StreamedEntriesReadBack) {
  const fs::path path = dir_ / "out.mbox";
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  ASSERT_TRUE(file);
  MboxStream stream{std::move(*file), 0};
  OutlookMessage with_attachment = mail("Big", "see attached\nFrom here on\n");
  Binary data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  with_attachment.attachments.push_back(MailAttachment::create("data.bin", data));
  ASSERT_TRUE(write_mbox_message(stream, mail("First", "one")));
  const std::string expected_entry = mbox_entry_text(with_attachment, with_attachment.to_mime_message()).value();
  ASSERT_TRUE(write_mbox_message(stream, with_attachment));
  ASSERT_TRUE(write_mbox_message(stream, mail("Third", "three")));
  ASSERT_TRUE(stream.file.close());
  const std::string text = slurp(path);
  EXPECT_EQ(stream.bytes_written, text.size());

  const json box = testing::mail_oracle("mbox", path);
  ASSERT_TRUE(box.is_object());
  ASSERT_EQ(box["count"], 3);
  EXPECT_EQ(box["messages"][1]["defects"], json::array());
  EXPECT_EQ(box["messages"][1]["parts"][1]["size"], 300000);
  EXPECT_EQ(box["messages"][1]["parts"][0]["text"], "see attached\n>From here on\n");
  EXPECT_EQ(box["messages"][1]["parts"][1]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(box["messages"][2]["from_line"], "alice@example.com Thu Mar 07 14:05:09 2024\r");

  // The streamed entry is the one-text entry, boundaries aside.
  auto normalized = [](std::string text) {
    for (std::size_t pos = text.find("=_Part_"); pos != std::string::npos; pos = text.find("=_Part_", pos + 1))
      text.replace(pos + 7, 32, std::string(32, '0'));
    return text;
  };
  const std::size_t second = text.find("\r\nFrom alice@") + 2;
  const std::size_t third = text.find("\r\nFrom alice@", second) + 2;
  EXPECT_EQ(normalized(text.substr(second, third - second)), normalized(expected_entry));
}

TEST_F(MboxTest, TreeLayout) {
  auto writer = MboxWriter::create(dir_ / "Local Folders");
  ASSERT_TRUE(writer) << writer.error().render();
  EXPECT_FALSE(writer->flat());
  const fs::path root = dir_ / "Local Folders";
  EXPECT_TRUE(fs::is_regular_file(root / "Inbox"));
  EXPECT_EQ(slurp(root / "Inbox.msf").size(), 122u);

  auto entry = writer->write_mbox_tree("Inbox/Work/2024");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mbox_path, root / "Inbox.sbd" / "Work.sbd" / "2024");
  for (const fs::path& file : {root / "Inbox.sbd" / "Work", root / "Inbox.sbd" / "Work.sbd" / "2024"}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(slurp(fs::path(file.string() + ".msf")), kMorkSummaryStub) << file;
  }
  EXPECT_FALSE(fs::exists(root / "Inbox.sbd" / "Work.sbd" / "2024.sbd"));

  // Other spellings of a known path name the same folder.
  for (std::string_view spelling : {"inbox/WORK", "\\Inbox\\Work\\", "//Inbox//Work"}) {
    auto again = writer->write_mbox_tree(spelling);
    ASSERT_TRUE(again) << spelling;
    EXPECT_EQ(again->folder_path, "Inbox/Work") << spelling;
  }
  auto deeper = writer->write_mbox_tree("inbox/work/New");
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->mbox_path, root / "Inbox.sbd" / "Work.sbd" / "New") << "the first spelling stays on disk";
  EXPECT_FALSE(fs::exists(root / "inbox"));

  ASSERT_TRUE(writer->write_message(std::nullopt, mail("To inbox", "x")));
  ASSERT_TRUE(writer->write_message("Inbox/Work", mail("To work", "y")));
  ASSERT_TRUE(writer->write_message("Inbox/Work", mail("To work again", "z")));
  const json inbox = testing::mail_oracle("mbox", root / "Inbox");
  const json work = testing::mail_oracle("mbox", root / "Inbox.sbd" / "Work");
  EXPECT_EQ(inbox["count"], 1);
  EXPECT_EQ(work["count"], 2);
  EXPECT_EQ(work["messages"][1]["defects"], json::array());

  // Every folder file of the tree reads as a mailbox and has its summary.
  std::map<std::string, int> counts;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".msf") continue;
    EXPECT_TRUE(fs::is_regular_file(e.path().string() + ".msf")) << e.path();
    const json box = testing::mail_oracle("mbox", e.path());
    ASSERT_TRUE(box.is_object()) << e.path();
    counts[fs::relative(e.path(), root).generic_string()] = box["count"].get<int>();
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{{"Inbox", 1},
                                                {"Inbox.sbd/Work", 2},
                                                {"Inbox.sbd/Work.sbd/2024", 0},
                                                {"Inbox.sbd/Work.sbd/New", 0}}));
}

TEST_F(MboxTest, TreeErrorsAndFlatMode) {
  auto tree = MboxWriter::create(dir_ / "tree");
  ASSERT_TRUE(tree);
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"   ", "argument cannot be null or empty: Folder path cannot be empty."},
           {"///", "argument cannot be null or empty: Folder path resolved to empty."},
           {"Inbox/../../etc", "argument cannot be null or empty: Folder name is not allowed: .."},
       }) {
    auto r = tree->write_mbox_tree(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().render(), c.error);
  }

  for (const fs::path& target : {dir_ / "a.MBOX", dir_ / "sub" / "b"}) {
    MboxWriterOptions options;
    options.use_sbd_hierarchy = target.extension() == ".MBOX";
    auto flat = MboxWriter::create(target, options);
    ASSERT_TRUE(flat) << target;
    EXPECT_TRUE(flat->flat());
    EXPECT_TRUE(fs::is_regular_file(target));
    auto r = flat->write_mbox_tree("Inbox");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(),
              "invalid data or format: Cannot create subfolders in flat MBOX mode; enable use_sbd_hierarchy.");
    ASSERT_TRUE(flat->write_message("Any/Folder", mail("one", "1")));
    ASSERT_TRUE(flat->write_message(std::nullopt, mail("two", "2")));
    EXPECT_EQ(testing::mail_oracle("mbox", target)["count"], 2);
  }
  // An existing flat file keeps its content.
  auto reopened = MboxWriter::create(dir_ / "a.MBOX");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(testing::mail_oracle("mbox", dir_ / "a.MBOX")["count"], 2);
}

TEST_F(MboxTest, OpenLoadsExistingTree) {
  const fs::path root = dir_ / "profile";
  fs::create_directories(root / "Inbox.sbd");
  std::ofstream(root / "Inbox") << "";
  std::ofstream(root / "Inbox.msf") << "custom summary";
  std::ofstream(root / "old.bak") << "";
  std::ofstream(root / "Inbox.sbd" / "Work") << "";
  auto writer = MboxWriter::open(root);
  ASSERT_TRUE(writer);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : writer->folders()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"inbox", "inbox/work"}));
  ASSERT_TRUE(writer->write_message("INBOX", mail("kept", "x")));
  EXPECT_EQ(slurp(root / "Inbox.msf"), "custom summary");
  EXPECT_FALSE(fs::exists(root / "INBOX"));

  auto missing = MboxWriter::open(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "file or resource not found: Thunderbird path not found: " +
                                          (dir_ / "nope").string());
  auto empty = MboxWriter::open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().render(), "argument cannot be null or empty: Path cannot be empty.");
}

}  // namespace
}  // namespace qx
