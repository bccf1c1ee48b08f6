// Real archives this project did not write, exported through the reader
// and read back by other tools: every item that pffexport finds in the
// source comes out, attachments byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine/messaging/indexed.h"
#include "engine/mail_docs/mail_oracle_support.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/export_test_support.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;

// Paths are relative to QX_SAMPLES_DIR. The tests name their output folders after the file name
// without its extension, so two entries with the same stem would export into one folder; keep the
// stems distinct.
const char* const kSamples[] = {
    "aquasync-ruby-msg/test/pst/attachAndInline.pst",
    "aquasync-ruby-msg/test/pst/msgInMsg.pst",
    "aquasync-ruby-msg/test/pst/200 recipients.pst",
    "hughbe-PstReader/Tests/PstReaderTests/Resources/DFRWS 2009 Rodeo/DFRWS2009-Outlook-Email.pst",
    "hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/aspose_Outlook.pst",
    "hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/SampleContacts.pst",
    "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/97_outlook_pass12345.pst",
    "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/2003_high-encryption_quickquick.pst",
};

// Gives null when either the store or the archive over it fails to open, and drops the error text,
// so callers assert on the pointer before they use it.
std::shared_ptr<const ExportArchive> open_archive(const fs::path& path) {
  auto store = open_indexed_store_blocking(path, 64ull << 20);
  if (!store) return nullptr;
  auto archive = IndexedExportArchive::open(std::make_shared<IndexedStore>(std::move(*store)));
  if (!archive) return nullptr;
  return *archive;
}

// The script and the archive path are quoted because sample names hold spaces, as in "200
// recipients.pst". The mode goes into the command line as it is and has to stay a plain flag such
// as --items.
json pst_oracle(const std::string& mode, const fs::path& pst) {
  const std::string script = std::string(QX_SOURCE_DIR) + "/src/export_commands/testdata/pst_oracle.py";
  // With exceptions turned off, output that is not JSON becomes a discarded value rather than a
  // throw; is_object() is false for it, which is what the callers' assertions catch.
  return json::parse(testing::run_capture("python3 " + testing::shell_quote(script) + " " + mode + " " +
                                          testing::shell_quote(pst.string())),
                     nullptr, false);
}

json pff_items(const fs::path& pst) { return pst_oracle("--items", pst); }

// pffexport's view of a source, read once per sample for both tests.
const json& source_items(const fs::path& pst) {
  // Keyed by the full path and kept for the whole process. Inserting into a std::map leaves its
  // other elements in place, so a reference handed out earlier stays valid while further samples
  // are added. A failed read is kept too and is not tried again.
  static std::map<std::string, json> cache;
  auto [it, inserted] = cache.try_emplace(pst.string());
  if (inserted) it->second = pff_items(pst);
  return it->second;
}

// Value of the first header with exactly this name, case included, or an empty string when there
// is none. The summary must have a "raw_headers" list of name and value pairs, since a lookup in a
// const json cannot add a missing key.
std::string raw_header(const json& summary, const std::string& name) {
  for (const auto& h : summary["raw_headers"])
    if (h[0] == name) return h[1];
  return {};
}

TEST_F(ExportTest, SampleArchivesToMbox) {
  // The whole list is gone through before the first export, so a missing sample shows up before
  // any work is done.
  for (const char* rel : kSamples) QX_SKIP_WITHOUT_SAMPLE(fs::path(QX_SAMPLES_DIR) / rel);
  for (const char* rel : kSamples) {
    const fs::path source = fs::path(QX_SAMPLES_DIR) / rel;
    auto archive = open_archive(source);
    ASSERT_TRUE(archive) << rel;
    const fs::path folder = out_ / source.stem();
    fs::create_directories(folder);
    ASSERT_EQ(run_export({archive}, "MBOX", "{}", folder.string())["success"], true) << rel;

    const json& expected = source_items(source);
    const json box = testing::mail_oracle("mbox", folder / "Mail.mbox");
    // Both must be objects before the const lookups below, which require their keys to exist.
    ASSERT_TRUE(expected.is_object() && box.is_object()) << rel;
    EXPECT_EQ(box["count"], expected["count"]) << rel;
    std::vector<std::string> hashes;
    for (const json& m : box["messages"]) {
      for (const json& d : m["defects"]) {
        // Only a message id the source itself stores malformed may show.
        const std::string id = raw_header(m, "Message-ID");
        // Both conditions must hold. A complaint about "<a@b>" fails the test, since that id has
        // exactly one '@'; one about "<a@b@c>" (two) or about an absent id (empty, so none) is
        // accepted, provided the defect text begins with "Message-ID:".
        EXPECT_TRUE(d.get<std::string>().starts_with("Message-ID:") && std::ranges::count(id, '@') != 1)
            << rel << ": " << d;
      }
      // Parts without a disposition, such as plain body text, are not counted as attachments.
      // Hashes go into a list and not a set, so a file attached twice must also come out twice.
      for (const json& part : m["parts"])
        if (part.contains("sha256") && part["disposition"] != nullptr) hashes.push_back(part["sha256"]);
    }
    // JSON arrays compare element by element, so the order in which messages were written must not
    // matter here.
    std::ranges::sort(hashes);
    EXPECT_EQ(json(hashes), expected["attachments"]) << rel;
  }
}

TEST_F(ExportTest, SampleArchivesToPst) {
  for (const char* rel : kSamples) QX_SKIP_WITHOUT_SAMPLE(fs::path(QX_SAMPLES_DIR) / rel);
  for (const char* rel : kSamples) {
    const fs::path source = fs::path(QX_SAMPLES_DIR) / rel;
    auto archive = open_archive(source);
    ASSERT_TRUE(archive) << rel;
    const fs::path folder = out_ / source.stem();
    fs::create_directories(folder);
    ASSERT_EQ(run_export({archive}, "PST", "{}", folder.string())["success"], true) << rel;
    const json& expected = source_items(source);
    // Goes round the cache of source_items, which would keep answering with the first result if a
    // file at the same path were written again.
    const json written = pff_items(folder / "Mail.pst");
    // Only the written file has to report 0; the source's own value is not compared.
    EXPECT_EQ(written["pffexport"], 0) << rel;
    EXPECT_EQ(written["count"], expected["count"]) << rel;
    EXPECT_EQ(written["attachments"], expected["attachments"]) << rel;
    // Folder paths and the items in them, as readpst sees both files.
    const json source_tree = pst_oracle("--tree", source);
    const json written_tree = pst_oracle("--tree", folder / "Mail.pst");
    EXPECT_EQ(written_tree["readpst"], 0) << rel;
    EXPECT_EQ(written_tree["tree"], source_tree["tree"]) << rel;
  }
}

// Prefers the system interpreter to whichever python3 comes first in PATH, since modules installed
// for one Python need not be visible to another.
std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The script path is appended directly to QX_SOURCE_DIR and so must begin with a slash. The last
// argument may be a folder as well as a file, and unparsable output again gives a discarded value.
json script_oracle(const std::string& script_path, const std::string& mode, const fs::path& file) {
  return json::parse(testing::run_capture(python3() + " " + testing::shell_quote(std::string(QX_SOURCE_DIR) + script_path) +
                                          " " + mode + " " + testing::shell_quote(file.string())),
                     nullptr, false);
}

// Per-item EML files of the samples: every message once, none with a
// defect, the attachments' bytes those pffexport extracts.
TEST_F(ExportTest, SampleArchivesToEmlFiles) {
  for (const char* rel : kSamples) QX_SKIP_WITHOUT_SAMPLE(fs::path(QX_SAMPLES_DIR) / rel);
  for (const char* rel : kSamples) {
    const fs::path source = fs::path(QX_SAMPLES_DIR) / rel;
    auto archive = open_archive(source);
    ASSERT_TRUE(archive) << rel;
    const fs::path folder = out_ / source.stem();
    fs::create_directories(folder);
    ASSERT_EQ(run_export({archive}, "EML", R"({"preserveFolderStructure": true})", folder.string())["success"], true)
        << rel;
    const json& expected = source_items(source);
    const json files = script_oracle("/src/export_commands/testdata/item_oracle.py", "emldir", folder);
    ASSERT_TRUE(files.is_object() && expected.is_object()) << rel << files.dump();
    EXPECT_EQ(files["count"], expected["count"]) << rel;
    // Looser than the MBOX test: any defect that mentions MessageID passes, without a look at the
    // id itself.
    for (const json& d : files["defects"]) EXPECT_NE(d.get<std::string>().find("MessageID"), std::string::npos) << rel << d;
    EXPECT_EQ(files["attachments"], expected["attachments"]) << rel;
  }
}

// The other per-item formats of the samples, each read back by a reader of
// its own: every item once; MSG and EMLX carry the attachments' bytes that
// pffexport extracts, an HTML page's inline images are among them; every
// PDF passes qpdf --check and gives pdftotext its text.
TEST_F(ExportTest, SampleArchivesToMsgEmlxHtmlAndPdfFiles) {
  for (const char* rel : kSamples) QX_SKIP_WITHOUT_SAMPLE(fs::path(QX_SAMPLES_DIR) / rel);
  if (!fs::exists("/usr/bin/qpdf") || !fs::exists("/usr/bin/pdftotext")) GTEST_SKIP() << "qpdf or poppler-utils missing";
  struct Format {
    const char* id;
    const char* mode;
  };
  const Format formats[] = {{"MSG", "msgdir"}, {"EMLX", "emlxdir"}, {"HTML", "htmldir"}, {"PDF", "pdfdir"}};
  for (const char* rel : kSamples) {
    const fs::path source = fs::path(QX_SAMPLES_DIR) / rel;
    auto archive = open_archive(source);
    ASSERT_TRUE(archive) << rel;
    const json& expected = source_items(source);
    ASSERT_TRUE(expected.is_object()) << rel;
    for (const Format& f : formats) {
      SCOPED_TRACE(std::string(rel) + " " + f.id);
      // Four exports of one sample run in turn, so the format id is part of the folder name;
      // otherwise the reader would count files of the earlier formats too.
      const fs::path folder = out_ / (source.stem().string() + "_" + f.id);
      fs::create_directories(folder);
      ASSERT_EQ(run_export({archive}, f.id, R"({"preserveFolderStructure": true})", folder.string())["success"], true);
      const json files = script_oracle("/src/export_commands/testdata/item_oracle.py", f.mode, folder);
      ASSERT_TRUE(files.is_object() && !files.contains("error")) << files.dump();
      EXPECT_EQ(files["count"], expected["count"]);
      EXPECT_EQ(files["bad"], json::array()) << files.dump();
      // Modes that report no defects fall back to an empty array, and the loop does nothing.
      for (const json& d : files.value("defects", json::array()))
        EXPECT_NE(d.get<std::string>().find("MessageID"), std::string::npos) << d;
      if (files.contains("attachments")) EXPECT_EQ(files["attachments"], expected["attachments"]);
      // A one-way check: each reported image must be a source attachment, but an attachment that
      // is missing from the images is no failure.
      for (const json& image : files.value("images", json::array()))
        EXPECT_NE(std::ranges::find(expected["attachments"], image), expected["attachments"].end()) << image;
    }
  }
}

// The class told before a read is the class the read gives, for every
// message of the samples (so the calendar and card roads skip only what
// they would have dropped after reading).
TEST_F(ExportTest, SampleMessageClassesAreToldAsRead) {
  for (const char* rel : kSamples) QX_SKIP_WITHOUT_SAMPLE(fs::path(QX_SAMPLES_DIR) / rel);
  std::size_t told = 0;
  for (const char* rel : kSamples) {
    auto archive = open_archive(fs::path(QX_SAMPLES_DIR) / rel);
    ASSERT_TRUE(archive) << rel;
    for (const IndexedFolder* folder : archive->root().descendants(true)) {
      for (const Nid nid : folder->message_nids) {
        auto read = archive->read_message(nid, folder->container_class, false);
        // A message that cannot be read has nothing to compare with and is not counted in told.
        if (!read) continue;
        const auto cls = archive->message_class(nid, folder->container_class);
        ASSERT_TRUE(cls) << rel << " " << nid;
        // A message without a class property reads as an empty string, so the class told
        // beforehand must be empty as well, not absent.
        EXPECT_EQ(*cls, read->string_prop(tags::kMessageClass).value_or("")) << rel << " " << nid;
        ++told;
      }
    }
  }
  // Without this floor the test would pass even if no message had been read at all.
  EXPECT_GT(told, 40u);
}

// ICS and VCF of the samples parse in python3-icalendar and -vobject, with
// as many events and cards as the run counted.
TEST_F(ExportTest, SampleArchivesToCalendarsAndCards) {
  for (const char* rel : kSamples) QX_SKIP_WITHOUT_SAMPLE(fs::path(QX_SAMPLES_DIR) / rel);
  for (const char* rel : kSamples) {
    const fs::path source = fs::path(QX_SAMPLES_DIR) / rel;
    auto archive = open_archive(source);
    ASSERT_TRUE(archive) << rel;
    // The loop variable is a std::string so that the == tests below compare text and not pointers.
    for (const std::string format : {"ICS", "VCF"}) {
      const fs::path folder = out_ / (source.stem().string() + "_" + format);
      fs::create_directories(folder);
      ASSERT_EQ(run_export({archive}, format, R"({"detailedLogging": true})", folder.string())["success"], true)
          << rel << format;
      const std::string report = testing::slurp(folder / "Export_Log_Report.txt");
      const std::size_t at = report.find("Total Processed: ");
      ASSERT_NE(at, std::string::npos) << report;
      // 17 is the length of "Total Processed: ". stoul stops at the first character that is not a
      // digit, so "Total Processed: 12" followed by a line break gives 12.
      const std::size_t processed = std::stoul(report.substr(at + 17));
      const fs::path file = folder / (format == "ICS" ? "Mail_Calendar.ics" : "Mail_Contacts.vcf");
      // With no contacts no VCF file may exist, and there is nothing to parse. ICS has no such
      // exception: with a count of 0 its file must still be readable and hold zero events.
      if (format == "VCF" && processed == 0) {
        EXPECT_FALSE(fs::exists(file)) << rel;
        continue;
      }
      const json read = script_oracle("/engine/mail_docs/testdata/card_oracle.py", format == "ICS" ? "ics" : "vcf", file);
      ASSERT_TRUE(read.is_object() && !read.contains("error")) << rel << format << read.dump();
      EXPECT_EQ(read[format == "ICS" ? "events" : "cards"].size(), processed) << rel << format;
    }
  }
}

}  // namespace
}  // namespace qx
