// The container road: TGZ read back by python's tarfile, OLM by zipfile,
// NSF opened for its size.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/export_commands/export_test_support.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;
using testing::MemoryArchive;

// Lists an archive's member names by running a short python script, for "tgz" only the regular
// files, for any other kind every zip entry. Parsing with exceptions off turns unusable output
// into a discarded value, so a caller has to check is_array() before it looks at the names.
json entries(const std::string& kind, const fs::path& file) {
  const std::string code = kind == "tgz"
                               ? "import json,sys,tarfile; t=tarfile.open(sys.argv[1]); "
                                 "print(json.dumps([m.name for m in t.getmembers() if m.isfile()]))"
                               : "import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                                 "print(json.dumps(z.namelist()))";
  return json::parse(testing::run_capture(testing::python3() + " -c " + testing::shell_quote(code) + " " +
                                          testing::shell_quote(file.string())),
                     nullptr, false);
}

// Four messages in four places: the root, a top folder, a folder nested in it, and a well-known
// folder. The counts of 4 in the tests below rest on this.
std::shared_ptr<MemoryArchive> tree() {
  auto a = std::make_shared<MemoryArchive>();
  a->add_message("", testing::mail("At the root", 1709647629));
  a->add_folder("Projects");
  a->add_folder("Projects/Old");
  a->add_folder("Sent Items");
  a->add_message("Projects", testing::mail("Plan", 1709647629));
  a->add_message("Projects/Old", testing::mail("History", 1709647629));
  a->add_message("Sent Items", testing::mail("Sent one", 1709647629));
  return a;
}

// The message at the root is expected under "Inbox/", because the walk starts there without a path
// and falls back to that name. The other folders keep their own paths, the nested one as
// "Projects/Old/".
TEST_F(ExportTest, TgzKeepsTheFolderTreeOnRequest) {
  auto archive = tree();
  const json reply = run_export({archive}, "tgz", R"({"preserveFolderStructure": true, "detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path file = out_ / "Mail.tgz";
  const json names = entries("tgz", file);
  ASSERT_TRUE(names.is_array()) << names.dump();
  std::string all;
  for (const json& n : names) all += n.get<std::string>() + "\n";
  // The count guards against duplicates: the walk by subfolders and the later pass over the
  // well-known folders could both reach "Sent Items", and only the visited set keeps its message
  // from being written twice.
  EXPECT_EQ(names.size(), 4u) << all;
  for (const char* folder : {"Inbox/", "Projects/", "Projects/Old/", "Sent Items/"})
    EXPECT_NE(all.find(folder), std::string::npos) << folder << "\n" << all;
  // The format was requested in lower case, yet the log line carries the code in upper case, the
  // only spelling that ArchiveWriter::create accepts.
  EXPECT_NE(testing::slurp(out_ / "Export_Log_Report.txt").find("[SUCCESS] TGZ archive created: " + file.string()),
            std::string::npos);
  bool status = false;
  for (const std::string& line : lines())
    if (line.find("Creating TGZ archive: Mail.tgz") != std::string::npos) status = true;
  EXPECT_TRUE(status);
}

// With the tree not asked for, the path handed down the walk stays unset, so messages from
// subfolders land in "Inbox" too. For NSF only success and a file that isn't empty are checked.
TEST_F(ExportTest, OlmAndNsfWithoutTheTreePutEverythingInTheInbox) {
  auto archive = tree();
  ASSERT_EQ(run_export({archive}, "OLM")["success"], true);
  const json names = entries("olm", out_ / "Mail.olm");
  ASSERT_TRUE(names.is_array());
  std::size_t messages = 0;
  for (const json& n : names) {
    const std::string name = n;
    // Filters on the name because the container may hold members other than messages; only those
    // that match are counted and must lie under the Inbox.
    if (name.find("message_") != std::string::npos && name.ends_with(".xml")) {
      ++messages;
      EXPECT_NE(name.find("Inbox"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(messages, 4u) << names.dump();

  const json nsf = run_export({archive}, "NSF");
  ASSERT_EQ(nsf["success"], true) << nsf.dump();
  EXPECT_GT(fs::file_size(out_ / "Mail.nsf"), 0u);
}

// Small messages have their text built ahead on the reading threads, large
// ones when they are written: mixed, the archive still holds every message
// in folder order, each one whole (read back by python's tarfile and email).
TEST_F(ExportTest, TgzOfSmallAndLargeMessagesKeepsOrderAndContent) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  for (int i = 0; i < 24; ++i) {
    OutlookMessage m = testing::mail("Message " + std::to_string(i), 1709647629 + i);
    // Messages 2, 7, 12, 17 and 22 get an attachment. For message 2 the share is 700002 / 3 * 4 +
    // 65536 = 998872 bytes, above the limit of 524288, so its text isn't built ahead; a message
    // without attachments counts as 65536. Size and fill byte both depend on i, so an attachment
    // that ended up in another message would show.
    if (i % 5 == 2) m.attachments.push_back(MailAttachment::create("big.bin", Binary(700000 + i, static_cast<std::uint8_t>(i)), "application/octet-stream"));
    archive->add_message("Inbox", std::move(m));
  }
  const json reply = run_export({archive}, "tgz");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  // Prints, for each file in archive order, its name, its subject, and the decoded length and
  // first byte of each part that has a file name.
  const std::string code =
      "import email,json,sys,tarfile\n"
      "out=[]\n"
      "for m in tarfile.open(sys.argv[1]):\n"
      "  if not m.isfile(): continue\n"
      "  msg=email.message_from_bytes(tarfile.open(sys.argv[1]).extractfile(m.name).read())\n"
      "  parts=[p.get_payload(decode=True) for p in msg.walk() if p.get_filename()]\n"
      "  out.append([m.name, msg['Subject'], [[len(p), p[0]] for p in parts]])\n"
      "print(json.dumps(out))\n";
  const json got = json::parse(testing::run_capture(testing::python3() + " -c " + testing::shell_quote(code) + " " +
                                                    testing::shell_quote((out_ / "Mail.tgz").string())),
                               nullptr, false);
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), 24u);
  // Comparing by index is what proves the order: the reading threads may finish in any order, but
  // entry i must be message i.
  for (int i = 0; i < 24; ++i) {
    char number[32];
    // The counter starts at 1 and appears twice, first padded to ten digits: message 0 becomes
    // "Inbox/0000000001-1_Message 0.eml".
    std::snprintf(number, sizeof number, "%010d-%d_", i + 1, i + 1);
    EXPECT_EQ(got[i][0], "Inbox/" + std::string(number) + "Message " + std::to_string(i) + ".eml");
    EXPECT_EQ(got[i][1], "Message " + std::to_string(i));
    // Message 7 must show [[700007, 7]], a message without an attachment an empty list.
    const json expected = i % 5 == 2 ? json::array({json::array({700000 + i, i})}) : json::array();
    EXPECT_EQ(got[i][2], expected) << i;
  }
}

// Member names from hostile folder names, subjects and attachment names:
// every component at most 200 bytes, no C1 control or bidirectional
// override in any, as python's zipfile and tarfile read them, and bsdtar
// unpacks every member.
TEST_F(ExportTest, ContainerMemberNamesAreShortAndShowWhatTheyAre) {
  auto archive = std::make_shared<MemoryArchive>();
  // Holds characters from each of the three ranges that the python check below looks for. It
  // serves as folder name, subject and attachment name, so every source of a member name is
  // covered.
  const std::string hostile = "rtl\u202Egnp.exe\u0085\u2066x\u009F";
  archive->add_folder(hostile);
  OutlookMessage m = testing::mail(hostile, 1709647629);
  std::string wide;
  // 1667 characters of three bytes make 5001 bytes. A limit of 200 bytes isn't a multiple of
  // three, so shortening by bytes alone would cut through a character.
  for (int i = 0; i < 1667; ++i) wide += "\xE6\x97\xA5";
  for (const std::string& name : {std::string(302, 'a') + ".pdf", wide + ".docx", hostile + ".txt"}) {
    m.attachments.push_back(MailAttachment::create(name, Binary{1, 2, 3}, "application/octet-stream"));
  }
  archive->add_message(hostile, std::move(m));

  // Measures each path component in encoded bytes, not in characters, since the limit is one on
  // bytes.
  const std::string check =
      "import json,sys,tarfile,zipfile\n"
      "path=sys.argv[1]\n"
      "names=tarfile.open(path).getnames() if path.endswith('.tgz') else zipfile.ZipFile(path).namelist()\n"
      "bad=lambda c: 0x80<=ord(c)<=0x9F or 0x202A<=ord(c)<=0x202E or 0x2066<=ord(c)<=0x2069\n"
      "print(json.dumps({'count': len(names),\n"
      "  'long': [n for n in names if any(len(p.encode())>200 for p in n.split('/'))],\n"
      "  'hidden': [n for n in names if any(bad(c) for c in n)]}))\n";
  for (const char* format : {"OLM", "TGZ"}) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    // The folder tree is needed here: without it the messages would go to "Inbox" and the hostile
    // folder name would never reach a member path.
    const json reply = run_export({archive}, format, R"({"preserveFolderStructure": true})");
    ASSERT_EQ(reply["success"], true) << format << ": " << reply.dump();
    // Wrapping the literal in std::string compares the text; two plain char pointers would compare
    // addresses.
    const fs::path file = out_ / (std::string("Mail.") + (format == std::string("OLM") ? "olm" : "tgz"));
    const json seen = json::parse(testing::run_capture(testing::python3() + " -c " + testing::shell_quote(check) +
                                                       " " + testing::shell_quote(file.string())),
                                  nullptr, false);
    ASSERT_TRUE(seen.is_object()) << format;
    // The lower bound keeps the two empty-list checks below from passing on an archive without
    // members. It is lower for TGZ, where the attachments sit inside the message's single .eml
    // file.
    EXPECT_GE(seen["count"].get<int>(), format == std::string("OLM") ? 4 : 1) << format;
    EXPECT_EQ(seen["long"], json::array()) << format;
    EXPECT_EQ(seen["hidden"], json::array()) << format;

    const fs::path unpacked = dir_ / "unpacked";
    fs::remove_all(unpacked);
    fs::create_directories(unpacked);
    // The shell prints the exit status as the last line, so that it can be read from the captured
    // output, and the redirected error text shows up in the failure message.
    const std::string status = testing::run_capture("bsdtar -xf " + testing::shell_quote(file.string()) + " -C " +
                                                    testing::shell_quote(unpacked.string()) + " 2>&1; echo rc=$?");
    EXPECT_TRUE(status.ends_with("rc=0\n")) << format << ": " << status;
  }
}

}  // namespace
}  // namespace qx
