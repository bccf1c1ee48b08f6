// The per-item road (one file per message) and the message file writers,
// read back by python's email, plistlib, html.parser and olefile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <tbb/global_control.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "engine/common/base64.h"
#include "engine/common/clock.h"
#include "engine/mail_docs/emlx_writer.h"
#include "src/export_commands/export_test_support.h"
#include "src/export_commands/message_file.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;
using testing::MemoryArchive;

// Parsing runs with exceptions turned off, so output that is not JSON comes back as a discarded
// value instead of throwing. Callers test is_object() before they index the result, because
// indexing a discarded value would throw.
json item_oracle(const std::string& mode, const fs::path& file) {
  const std::string script = std::string(QX_SOURCE_DIR) + "/src/export_commands/testdata/item_oracle.py";
  return json::parse(testing::run_capture(testing::python3() + " " + testing::shell_quote(script) + " " + mode + " " +
                                          testing::shell_quote(file.string())),
                     nullptr, false);
}

// The bytes depend only on position and seed, so a test can rebuild them for comparison. i * 31
// alone repeats every 256 bytes; the i >> 9 term shifts the sequence by one every 512 bytes, which
// makes a repeated or swapped block visible. With seed 3 the bytes start 21, 52, and byte 512 is
// 22, not 21.
Binary pattern(std::size_t size, unsigned seed) {
  Binary b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
  return b;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted by byte value. Expected lists must use
  // that order: a space sorts before a dot ("Report (1).eml" before "Report.eml"), and capitals
  // before small letters.
  std::sort(out.begin(), out.end());
  return out;
}

// Lets several exports share one output folder as long as their extensions differ. A second match
// fails the test but does not stop it; no match gives an empty path.
fs::path only_file(const fs::path& dir, const std::string& extension) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The extension includes its dot and is compared with case, so pass ".html", not "html".
    if (e.path().extension() != extension) continue;
    EXPECT_TRUE(found.empty()) << "more than one " << extension;
    found = e.path();
  }
  return found;
}

TEST_F(ExportTest, ItemFileNamesAreUniqueIgnoringCase) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  archive->add_folder("Sent Items");
  for (const char* subject : {"Report", "Report", "report"}) archive->add_message("Inbox", testing::mail(subject, 1709647629));
  archive->add_message("Inbox", testing::mail("Q: why? <now>", 1709647629));
  archive->add_message("Inbox", testing::mail(std::string(120, 'x'), 1709647629));
  archive->add_message("Sent Items", testing::mail("Report", 1709647629));
  // This file exists before the run, so the road's set of used names does not know it. Only the
  // attempt to create the name anew can find it taken.
  std::ofstream(out_ / "Report (3).eml") << "earlier run";

  const json reply = run_export({archive}, "EML");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  // Without preserveFolderStructure both folders write into one directory. The three Inbox
  // messages take "Report", "Report (1)" and "report (2)", the last because case is ignored. The
  // Sent Items message then finds the plain name, (1) and (2) used and (3) on disk, so it gets
  // (4). The subject of 120 letters is cut to 80.
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"Q_ why_ _now_.eml", "Report (1).eml", "Report (3).eml",
                                                      "Report (4).eml", "Report.eml", "report (2).eml",
                                                      std::string(80, 'x') + ".eml"}));
  EXPECT_EQ(testing::slurp(out_ / "Report (3).eml"), "earlier run");
  const json eml = testing::mail_oracle("eml", out_ / "Report.eml");
  ASSERT_TRUE(eml.is_object());
  EXPECT_EQ(eml["defects"], json::array());
}

TEST_F(ExportTest, ItemFilesInFolderTreeStayInsideTheTarget) {
  auto archive = std::make_shared<MemoryArchive>();
  // Names that are awkward as directories: the parent reference, a backslash, a Windows device
  // name, and a right-to-left override character that changes how the rest of the name is
  // displayed.
  for (const char* folder : {"..", "a\\b", "CON", "Empty", "\xE2\x80\xAEtxt.exe"}) archive->add_folder(folder);
  archive->add_message("..", testing::mail("../../escape", 1709647629));
  // 75 letters and two characters of four bytes each make 77 characters but 83 bytes. A plain cut
  // after 80 bytes would split the last character.
  archive->add_message("a\\b", testing::mail(std::string(300 / 4, 'x') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1709647629));
  archive->add_message("CON", testing::mail("\r\nSubject: injected\0x", 1709647629));
  archive->add_message("\xE2\x80\xAEtxt.exe", testing::mail("rtl", 1709647629));

  const json reply = run_export({archive}, "TXT", R"({"preserveFolderStructure": true, "emptyFolders": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const json walk = item_oracle("walk", out_);
  ASSERT_TRUE(walk.is_object());
  EXPECT_EQ(walk["outside"], json::array());
  EXPECT_EQ(walk["too_long"], json::array());
  EXPECT_EQ(walk["case_clashes"], json::array());
  // One file for each of the four messages; the fifth folder holds none.
  EXPECT_EQ(walk["files"].size(), 4u) << walk.dump();
  // The root's own name is the first directory level, because the walk starts at the root. A
  // folder without messages gets its directory only through emptyFolders.
  EXPECT_TRUE(fs::is_directory(out_ / "Top of Personal Folders" / "Empty"));
}

TEST(MessageTextFile, Lines) {
  OutlookMessage m = testing::mail("Hello", 1709647629);
  m.set_prop(tags::kSenderEmail, std::string("alice@example.com"));
  EXPECT_EQ(message_text_file(m),
            "From: alice@example.com\nTo: bob@example.com\nSubject: Hello\nDate: 2024-03-05 14:07:09 UTC\n\nbody text\n");
  OutlookMessage bare;
  bare.set_html_body(Binary{'<', 'p', '>'});
  // A message without a submit time has no Date line at all, while From, To and Subject stay with
  // empty values. The body is empty because the HTML holds a tag and no text.
  EXPECT_EQ(message_text_file(bare), "From: \nTo: \nSubject: \n\n\n");
}

TEST_F(ExportTest, HtmlEmlxAndMsgFilesReadBack) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  OutlookMessage m = testing::mail("Caf\xC3\xA9 & <plans>\x01\xEF\xBF\xBF", 1704067200);
  // The page declares another charset on purpose: the HTML export has to replace it with utf-8,
  // which is checked below.
  const std::string page = "<html><head><meta charset=\"iso-8859-1\"></head><body><img src=\"cid:logo@x\"><p>Hi</p></body></html>";
  m.set_html_body(Binary(page.begin(), page.end()));
  const Binary logo = pattern(5000, 3);
  MailAttachment image = MailAttachment::create("logo.png", logo, "image/png");
  // The content id carries angle brackets while the page refers to cid:logo@x without them, so the
  // image is found only if the brackets are ignored in the match.
  image.properties[tags::kAttachContentId] = PropEntry{std::string("<logo@x>"), tags::kAttachContentId};
  m.attachments.push_back(image);
  m.attachments.push_back(MailAttachment::create("data.bin", pattern(70001, 5)));
  m.set_prop(tags::kMessageFlags, std::int32_t{1});
  archive->add_message("Inbox", m);

  ASSERT_EQ(run_export({archive}, "HTML")["success"], true);
  const json html = item_oracle("html", only_file(out_, ".html"));
  ASSERT_TRUE(html.is_object()) << html.dump();
  ASSERT_EQ(html["images"].size(), 1u);
  EXPECT_EQ(html["images"][0], base64_encode(logo));
  EXPECT_EQ(html["charset"], "utf-8");

  ASSERT_EQ(run_export({archive}, "EMLX")["success"], true);
  const fs::path emlx = only_file(out_, ".emlx");
  const json read = item_oracle("emlx", emlx);
  ASSERT_TRUE(read.is_object()) << testing::slurp(emlx);
  EXPECT_EQ(read["length_matches"], true);
  EXPECT_EQ(read["defects"], json::array());
  EXPECT_EQ(read["plist"]["flags"], 8589934593LL);
  EXPECT_EQ(read["plist"]["date-received"], 1704067200);
  EXPECT_EQ(read["plist"]["subject"], "Caf\xC3\xA9 & <plans>") << "characters XML forbids are left out";
  EXPECT_EQ(read["attachments"], 1) << "the inline image travels as a related part";

  ASSERT_EQ(run_export({archive}, "MSG")["success"], true);
  const json ole = item_oracle("msg", only_file(out_, ".msg"));
  ASSERT_TRUE(ole.is_object());
  // The MSG file keeps the two characters that the EMLX property list has to drop.
  EXPECT_EQ(ole["subject"], "Caf\xC3\xA9 & <plans>\x01\xEF\xBF\xBF");
  // Both attachments count here, since MSG stores the inline image as an attachment like the
  // other.
  EXPECT_EQ(ole["attachments"], 2);
}

TEST(EmlxPlist, EscapesAndLeavesOutTheEmptySubject) {
  EXPECT_EQ(escape_xml_text("A & B <x> \"q\" 'a'"), "A &amp; B &lt;x&gt; &quot;q&quot; &apos;a&apos;");
  // The flags value is 2^33, beyond 32 bits; cut to 32 bits it would become 0 and the last check
  // would fail.
  const std::string plist = write_emlx_plist(8589934592LL, 1704067200, "");
  EXPECT_EQ(plist.find("subject"), std::string::npos);
  EXPECT_NE(plist.find("\t<key>flags</key>\n\t<integer>8589934592</integer>\n"), std::string::npos);
}

// An attachment that fails half-way: its file is removed, the message is
// reported, and the road goes on.
TEST_F(ExportTest, ItemFileOfAnUnreadableAttachmentIsRemoved) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  archive->add_message("Inbox", testing::mail("good", 1709647629));
  OutlookMessage broken = testing::mail("broken", 1709647629);
  broken.attachments.push_back(MailAttachment::create(
      "broken.bin", AttachmentData::lazy(1 << 20, [](const AttachmentData::SliceSink& sink) -> Result<void> {
        // 5000 bytes of the declared 1 MiB are delivered before the failure, so the error arrives
        // after data has been handed on. An error from the sink is returned unchanged, which keeps
        // an output failure apart from the source's own.
        if (auto done = sink(Binary(5000, 0x41)); !done) return done;
        return fail(EngineError::invalid_data("block 0x40 failed its CRC check"));
      })));
  archive->add_message("Inbox", std::move(broken));
  const json reply = run_export({archive}, "EML", R"({"detailedLogging": true})");
  // An unreadable message is only a warning, so the run as a whole still succeeds.
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"Export_Log_Report.txt", "good.eml"}));
  const std::string report = testing::slurp(out_ / "Export_Log_Report.txt");
  EXPECT_NE(report.find("Skipped unreadable message \"broken\": "), std::string::npos) << report;
  // Only items whose file was written are counted, so the broken one shows up in the total but not
  // in the processed number.
  EXPECT_NE(report.find("Total Processed: 1/2"), std::string::npos) << report;
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// With a single thread (one core, or parallelism limited to one) the read-
// ahead runs on the export thread instead of waiting for a worker that
// never comes.
TEST_F(ExportTest, OneThreadStillExports) {
  // The limit holds until this object is destroyed at the end of the test, so it covers both
  // exports.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  for (int i = 0; i < 20; ++i) archive->add_message("Inbox", testing::mail("m" + std::to_string(i), 1709647629));
  for (const char* format : {"EML", "MBOX"}) {
    const json reply = run_export({archive}, format);
    EXPECT_EQ(reply["success"], true) << format << reply.dump();
  }
  // Twenty small messages do not fill a batch of 64, so the last one reaches the disk through the
  // launch that follows the item loop.
  EXPECT_TRUE(fs::exists(out_ / "m19.eml"));
}

// Every regular file under `dir` that is empty (a name reserved and never
// written), and the message subjects the text files hold.
std::pair<std::vector<std::string>, std::multiset<std::string>> item_files_in(const fs::path& dir) {
  std::vector<std::string> empty;
  std::multiset<std::string> subjects;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The regular-file test also passes over a directory whose name ends in .txt, which the
    // failure case below creates.
    if (!e.is_regular_file() || e.path().extension() != ".txt") continue;
    if (fs::file_size(e.path()) == 0) empty.push_back(e.path().filename().string());
    const std::string text = testing::slurp(e.path());
    const std::size_t at = text.find("Subject: ");
    // The 9 is the length of "Subject: "; the text from there to the line end is kept, so
    // "Subject: m12" gives "m12". An empty file adds no subject.
    if (at != std::string::npos) subjects.insert(text.substr(at + 9, text.find_first_of("\r\n", at) - at - 9));
  }
  return {empty, subjects};
}

// Returns once `ready()` holds, checked again at each file made, written
// or closed in `dir`, or after `limit` at most.
void wait_in_folder(const fs::path& dir, const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The watch is set before ready() is first asked. A change between the two is therefore either
  // seen by ready() or queued as an event, never lost.
  ASSERT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    // A timeout or an interrupted wait leads back to the top, where the condition and the
    // remaining time are checked again.
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char events[4096];
    // Empties the queue, so that the next poll sleeps until something new happens. The descriptor
    // is non-blocking, so read fails instead of waiting once nothing is left.
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  ::close(fd);
}

// Many batches of files in flight: a cancelled run leaves no reserved empty
// file and its history holds only written items, so the next run completes
// the set; a file that cannot be written ends the road the same way.
TEST_F(ExportTest, ItemFilesOverManyBatchesStopCleanly) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Inbox");
  std::vector<Nid> nids;
  std::set<std::string> all;
  for (int i = 0; i < 600; ++i) {
    const std::string subject = "m" + std::to_string(i);
    nids.push_back(archive->add_message("Inbox", testing::mail(subject, 1709647629 + i)));
    all.insert(subject);
  }
  // Cancelled while the last message is read, once the first batch is on
  // disk: the batches after it are in flight or not started.
  archive->on_read = [&](Nid nid) {
    // Other reads pass straight through; only the last message holds its reader until the
    // condition is met.
    if (nid != nids.back()) return;
    wait_in_folder(out_, [&] {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(out_ / "m0.txt", ec);
      // A reserved name exists with size 0, so only a size above 0 shows that m0 has been written.
      return !ec && size > 0;
    });
    token_.cancel();
  };
  const std::string query = R"({"incrementalBackup": true})";
  EXPECT_EQ(run_export({archive}, "TXT", query), (json{{"error", "Export cancelled by user."}}));
  auto [empty_after_cancel, first] = item_files_in(out_);
  EXPECT_TRUE(empty_after_cancel.empty()) << empty_after_cancel.front();
  EXPECT_GT(first.size(), 0u);
  // The last message was still being read when the run was cancelled, so it cannot be among the
  // written ones.
  EXPECT_LT(first.size(), all.size());

  archive->on_read = nullptr;
  // The old token stays cancelled and would stop the second run at once.
  token_ = CancellationToken();
  ASSERT_EQ(run_export({archive}, "TXT", query)["success"], true);
  auto [empty_after_resume, both] = item_files_in(out_);
  EXPECT_TRUE(empty_after_resume.empty());
  // Compared as a set because duplicates are legitimate: a batch cut short by the cancel puts none
  // of its keys into the history, so files it did write are exported again under a numbered name.
  EXPECT_EQ(std::set<std::string>(both.begin(), both.end()), all) << "every message is in a file";

  // Item 200's reserved name turns into a folder while item 255 is read:
  // the export thread names item 200 before it takes item 255, and starts
  // their batch only after it, so item 200's write fails and ends the road.
  const fs::path again = out_ / "again";
  fs::create_directories(again);
  archive->on_read = [&](Nid nid) {
    // Batches hold 64 items, so the fourth covers 192 to 255 and 255 is its last. Blocking that
    // read keeps the batch from starting. A change of the batch size has to move both 200 and 255.
    if (nid != nids[255]) return;
    // Messages are read ahead of naming, so this read can begin before item 200 has its file.
    wait_in_folder(again, [&] { return fs::is_regular_file(again / "m200.txt"); });
    fs::remove(again / "m200.txt");
    fs::create_directory(again / "m200.txt");
  };
  const json failed = run_export({archive}, "TXT", "{}", again.string());
  EXPECT_FALSE(failed.value("success", false)) << failed.dump();
  auto [empty_after_failure, written] = item_files_in(again);
  EXPECT_TRUE(empty_after_failure.empty()) << empty_after_failure.front();
  EXPECT_FALSE(written.contains("m599")) << "nothing is started after the failure";
  // Launching a batch waits for the one before it, so the first batch was finished long before the
  // fourth could fail.
  EXPECT_TRUE(written.contains("m0"));
}

TEST_F(ExportTest, PngRoadWritesOneImagePerMessage) {
  auto archive = std::make_shared<testing::MemoryArchive>();
  archive->add_folder("Inbox");
  archive->add_message("Inbox", testing::mail("one", 1709647629));
  archive->add_message("Inbox", testing::mail("two", 1709647629));
  const auto reply = run_export({archive}, "PNG");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  // The file extension is the format id in lower case, hence ".png".
  EXPECT_TRUE(fs::exists(out_ / "one.png"));
  EXPECT_TRUE(fs::exists(out_ / "two.png"));
}

}  // namespace
}  // namespace qx
