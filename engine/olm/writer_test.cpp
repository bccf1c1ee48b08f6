/*
 * Writes real packages into the temp directory and checks them from outside, through a Python
 * script and, where installed, unzip and xmllint. One test feeds in names and text full of markup,
 * control bytes and path tricks, one lets the writer go out of scope unfinished, and one follows
 * the size estimate as folders and items arrive. The first two read the package only after the
 * block holding the writer has ended, when the file is complete.
 */
#include "engine/olm/writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::sha256_hex;

nlohmann::json zip_view(const fs::path& path) {
  return testing::python_oracle("engine/olm/testdata/zip_oracle.py", {path.string(), "--xml"});
}

// The run of 0xE2 bytes consists of lead bytes without continuations, which must be dropped, while
// the euro sign right after it is valid and must survive. The subject ends in U+FFFE, which is
// well-formed UTF-8 but not allowed in XML.
OutlookMessage hostile_message() {
  OutlookMessage m = OutlookMessage::new_simple("a\"b'@x.org", "</email>&<x>", "</email>&<x> \"q\" \x01\x1F",
                                                std::string(100, '\xE2') + "\xE2\x82\xAC" + "body");
  m.set_subject("</email>&<x> \"q\" \x01\x1F" + std::string(300 / 3, 'x') + "\xE2\x82\xAC\xEF\xBF\xBE");
  return m;
}

TEST(OlmWriter, PackageOfHostileItemsPassesEveryReader) {
  const fs::path path = fs::temp_directory_path() / "sub" / "out.olm";
  // 70,000 bytes is more than a 16-bit size could hold, yet far below the 4 MiB limit above which
  // entries are streamed.
  Binary attachment(70000);
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<std::uint8_t>(i * 13);
  {
    auto writer = OlmWriter::create(path);
    ASSERT_TRUE(writer.has_value()) << writer.error().render();
    writer->add_folder("Empty/Folder");
    OutlookMessage m = hostile_message();
    m.attachments.push_back(MailAttachment::create("../../evil\x01name.bin", attachment));
    MailAttachment forwarded;
    forwarded.file_name = "Fwd";
    forwarded.embedded_message = std::make_unique<OutlookMessage>(OutlookMessage::new_simple("i@x", "j@x", "Inner", "b"));
    m.attachments.push_back(std::move(forwarded));
    // The mixed separators, the ".." segments and the control byte must all vanish, leaving
    // "Inbox/Sub".
    ASSERT_TRUE(writer->add_item("../..\\Inbox/\x01" "Sub", m).has_value());
    OutlookMessage contact;
    contact.set_message_class("IPM.Contact");
    contact.set_subject("</contact>");
    ASSERT_TRUE(writer->add_item("Contacts", contact).has_value());
    EXPECT_EQ(writer->items_written(), 2u);
    ASSERT_TRUE(writer->close().has_value());
    // The state outlives close(), so a late item gets an error and a repeated finish() succeeds
    // without writing.
    auto late = writer->add_item("Inbox", m);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().render(), "invalid operation: OlmWriter already finalized");
    EXPECT_TRUE(writer->finish().has_value());
  }
  auto view = zip_view(path);
  EXPECT_EQ(view["testzip"], nullptr);
  EXPECT_TRUE(view["xml_errors"].empty()) << view["xml_errors"].dump();
  const auto& entries = view["entries"];
  const std::string folder = "Local/com.microsoft.__Messages/Inbox/Sub/";
  ASSERT_TRUE(entries.contains(folder + "message_00001.xml")) << view["names"].dump();
  EXPECT_TRUE(entries.contains("Local/com.microsoft.__Messages/Empty/Folder/"));
  // The contact is number 2 although it is first in its folder, because message numbers run
  // through the package.
  EXPECT_TRUE(entries.contains("Local/com.microsoft.__Messages/Contacts/message_00002.xml"));
  const std::string stored = folder + "com.microsoft.__Attachments/00001_evil_name.bin";
  ASSERT_TRUE(entries.contains(stored)) << view["names"].dump();
  EXPECT_EQ(entries[stored]["sha256"], sha256_hex(attachment));
  // The embedded message has no bytes of its own; it is stored as an .eml and takes the next
  // attachment number.
  EXPECT_TRUE(entries.contains(folder + "com.microsoft.__Attachments/00002_Fwd.eml"));
  for (auto& [name, e] : entries.items()) {
    EXPECT_FALSE(name.starts_with("/") || name.starts_with("../") || name.find("/../") != std::string::npos) << name;
  }
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    const fs::path dir = fs::temp_directory_path() / "olm_x";
    fs::create_directories(dir);
    // The directory is kept between runs, so -o lets unzip overwrite older files without asking.
    testing::run_capture("cd " + testing::shell_quote(dir.string()) + " && unzip -qo " +
                         testing::shell_quote(path.string()) + " 2>&1");
    // Since stderr is captured too, one xmllint complaint is enough to make the output differ from
    // the bare "rc=0" line.
    const std::string lint = testing::run_capture("find " + testing::shell_quote(dir.string()) +
                                                  " -name '*.xml' -exec xmllint --noout {} + 2>&1; echo rc=$?");
    EXPECT_EQ(lint, "rc=0\n");
  }
}

TEST(OlmWriter, DroppedUnfinishedStillLeavesAValidPackage) {
  const fs::path path = fs::temp_directory_path() / "dropped.olm";
  {
    auto writer = OlmWriter::create(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->add_item("Inbox", OutlookMessage::new_simple("a@x", "b@x", "s", "b")).has_value());
    // Added after the last item and never followed by finish(), so only the destructor can write
    // it.
    writer->categories().push_back({"Work", "blue"});
  }
  auto view = zip_view(path);
  EXPECT_EQ(view["testzip"], nullptr);
  // Root files come after all folders in the central directory, even though the directory entries
  // reach the file later than Categories.xml does.
  EXPECT_EQ(view["last"].back(), "Categories.xml");
}

TEST(OlmWriter, EstimateCountsEntriesBytesAndDirectories) {
  const fs::path path = fs::temp_directory_path() / "estimate.olm";
  auto writer = OlmWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  // No entries, bytes or pending directories yet, so only the constant 128 remains.
  EXPECT_EQ(writer->size_estimate(), 128u);
  writer->add_folder("A/B");
  EXPECT_EQ(writer->size_estimate(), 128u + 4 * 80);  // Local/, .../__Messages/, A/, A/B/
  ASSERT_TRUE(writer->add_item("A/B", OutlookMessage::new_simple("a@x", "b@x", "s", "b")).has_value());
  // The item adds one entry (110) and its bytes; its folders were already pending, so they still
  // count as four.
  EXPECT_EQ(writer->size_estimate(), 110 + writer->package().offset() + 4 * 80 + 128);
}

}  // namespace
}  // namespace qx
