// The message reader on archives written for the test by the project's PST
// writer (each test writes the few messages that show one behaviour), and
// on the embedded-message sample.
#include "engine/messaging/message_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/messaging/indexed.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/messaging/loaded_store.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/mime_message.h"
#include "engine/mail_api/rich_mail_fixture.h"
#include "engine/mail_api/rtf_compressor.h"
#include "tests/file_support.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

using namespace testing_fixture;

Binary bytes(std::string_view text) { return {text.begin(), text.end()}; }

IndexedStore write_and_open(const fs::path& pst, std::vector<OutlookMessage> messages) {
  return testing_fixture::write_and_open(pst, {FolderSpec{"Inbox", "IPF.Note", std::move(messages)}});
}

const IndexedFolder& inbox(const IndexedStore& store) { return *find_special_folder(store, 1); }

std::vector<OutlookMessage> read_all(const IndexedStore& store) {
  std::vector<OutlookMessage> out;
  for (Nid nid : inbox(store).message_nids) {
    auto m = store.load_message(nid, "IPF.Note", true);
    EXPECT_TRUE(m) << m.error().render();
    out.push_back(std::move(*m));
  }
  return out;
}

TEST(ReadMessage, RtfOnlyBodiesGiveTheirTextAndTheirHtml) {
  TempDir dir;
  OutlookMessage plain = stored_message("rtf only");
  const std::string rtf = R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0 Arial;}}\f0 Dear Bob,\par caf\'e9 at {\b noon}.\par})";
  plain.set_prop(tags::kRtfCompressed, wrap_rtf_uncompressed(bytes(rtf)));
  OutlookMessage html = stored_message("encapsulated");
  const std::string encapsulated =
      R"({\rtf1\ansi\ansicpg1252\fromhtml1 {\*\htmltag19 <html>}{\*\htmltag50 <body>}{\*\htmltag64 <p>})"
      R"(\htmlrtf {\htmlrtf0 Hello \'e9\htmlrtf }\htmlrtf0 {\*\htmltag72 </p>}\htmlrtf\par\htmlrtf0 {\*\htmltag58 </body>}})";
  html.set_prop(tags::kRtfCompressed, wrap_rtf_uncompressed(bytes(encapsulated)));

  const IndexedStore store = write_and_open(dir.path / "rtf.pst", {plain, html});
  const auto messages = read_all(store);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].body_text(), "Dear Bob,\ncaf\u00E9 at noon.");
  EXPECT_EQ(messages[0].html_body(), "");
  EXPECT_EQ(messages[1].body_text(), "Hello \u00E9");
  EXPECT_EQ(messages[1].html_body(), "<html><body><p>Hello \u00E9</p></body>");
}

// RTF-only bodies whose pictures hold raw bytes, stored compressed and
// uncompressed, in two code pages: the plain body is the document's whole
// text and the RTF comes back as the bytes that were stored.
TEST(ReadMessage, RtfBodiesWithPicturesGiveTheirWholeText) {
  using namespace testing_rich_mail;
  TempDir dir;
  std::vector<OutlookMessage> written;
  std::vector<PictureRtf> fixtures;
  for (const int code_page : {1252, 1251}) {
    for (const bool compressed : {true, false}) {
      PictureRtf f = picture_rtf(code_page);
      OutlookMessage m = stored_message(std::to_string(code_page) + (compressed ? " LZFu" : " MELA"));
      m.set_prop(tags::kRtfCompressed, compressed ? lzfu_compress(f.rtf) : wrap_rtf_uncompressed(f.rtf));
      written.push_back(std::move(m));
      fixtures.push_back(std::move(f));
    }
  }
  const IndexedStore store = write_and_open(dir.path / "pictures.pst", written);
  const auto messages = read_all(store);
  ASSERT_EQ(messages.size(), fixtures.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].subject());
    const PictureRtf& f = fixtures[i];
    EXPECT_EQ(messages[i].body_text(), f.runs[0] + "\n" + f.runs[1] + "\n" + f.runs[2]);
    EXPECT_EQ(messages[i].rtf_body(), f.rtf);
    EXPECT_EQ(messages[i].html_body(), "");
    // The stored value itself is the one read.
    EXPECT_EQ(messages[i].properties.at(tags::kRtfCompressed).value, written[i].properties.at(tags::kRtfCompressed).value);
  }
}

// Three OLE objects (method 6), two of them with the same name and size:
// each is read whole from the subnode its PR_ATTACH_DATA_OBJ names (never
// cut to a size), and pffexport, another reader, extracts the same bytes.
TEST(ReadMessage, OleObjectsAreReadWhole) {
  using namespace testing_rich_mail;
  TempDir dir;
  std::vector<Binary> storages;
  for (const std::size_t size : {std::size_t{1} << 21, std::size_t{21504}, std::size_t{21504}}) {
    Binary b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u + storages.size() * 77) >> 11);
    std::copy_n("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8, b.begin());
    std::fill(b.end() - 512, b.end(), 0);  // a free last sector: zeros a trim would cut
    storages.push_back(std::move(b));
  }
  OutlookMessage m = stored_message("three objects", "see the pictures");
  m.attachments.push_back(ole_object("ATT51928", storages[0]));
  m.attachments.push_back(ole_object("Picture (Device Independent Bitmap)", storages[1]));
  m.attachments.push_back(ole_object("Picture (Device Independent Bitmap)", storages[2]));
  const IndexedStore store = write_and_open(dir.path / "objects.pst", {m});
  const auto messages = read_all(store);
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].attachments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const MailAttachment& a = messages[0].attachments[i];
    EXPECT_TRUE(a.is_ole_object()) << i;
    EXPECT_EQ(a.content.read_all().value(), storages[i]) << i;
  }

  const fs::path out = dir.path / "pff";
  if (std::system(("pffexport -q -t " + out.string() + " " + (dir.path / "objects.pst").string() + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "pffexport is not installed";
  std::vector<Binary> extracted;
  for (const auto& e : fs::recursive_directory_iterator(out.string() + ".export"))
    if (e.is_regular_file() && e.path().parent_path().filename() == "Attachments") extracted.push_back(testing::file_bytes(e.path()));
  std::sort(extracted.begin(), extracted.end());
  std::vector<Binary> expected = storages;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(extracted, expected);
}

TEST(ReadMessage, HtmlWithoutCharsetIsDecodedOnceInTheCodePage) {
  TempDir dir;
  OutlookMessage m = stored_message("legacy html");
  m.set_prop(tags::kInternetCpid, std::int32_t{1251});
  m.set_html_body(Binary{'<', 'p', '>', 0xEF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2, '<', '/', 'p', '>'});
  const IndexedStore store = write_and_open(dir.path / "html.pst", {m});
  const auto messages = read_all(store);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].html_body(), "<p>\u043F\u0440\u0438\u0432\u0435\u0442</p>");
  EXPECT_EQ(messages[0].to_mime_message().html_text, "<p>\u043F\u0440\u0438\u0432\u0435\u0442</p>");
}

TEST(ReadMessage, StoredSubjectLosesItsPrefixMarkerAndUndatedStaysUndated) {
  TempDir dir;
  OutlookMessage m = stored_message("\x01\x05RE: Hello");
  const IndexedStore store = write_and_open(dir.path / "subject.pst", {m});
  const auto messages = read_all(store);
  ASSERT_EQ(messages.size(), 1u);
  // Writers and exporters read the bag, not only the getter.
  EXPECT_EQ(messages[0].properties.at(tags::kSubject).value, PropValue(std::string("RE: Hello")));
  EXPECT_EQ(messages[0].subject(), "RE: Hello");
  EXPECT_FALSE(messages[0].delivery_time().has_value());
  EXPECT_FALSE(messages[0].to_mime_message().date.has_value());
}

TEST(ReadMessage, AttachmentsAreDuplicatesOnlyWhenTheirBytesAreEqual) {
  TempDir dir;
  OutlookMessage m = stored_message("attachments");
  m.attachments.push_back(MailAttachment::create("report.txt", bytes("version A")));
  m.attachments.push_back(MailAttachment::create("report.txt", bytes("version B")));  // same name, same size
  m.attachments.push_back(MailAttachment::create("logo.png", bytes("PNG-bytes")));
  m.attachments.push_back(MailAttachment::create("logo.png", bytes("PNG-bytes")));  // a true copy
  const IndexedStore store = write_and_open(dir.path / "attachments.pst", {m});
  const auto messages = read_all(store);
  ASSERT_EQ(messages.size(), 1u);
  std::vector<std::string> contents;
  for (const MailAttachment& a : messages[0].attachments) {
    const Binary data = a.content.read_all().value();
    contents.push_back(a.file_name + ":" + std::string(data.begin(), data.end()));
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"report.txt:version A", "report.txt:version B", "logo.png:PNG-bytes"}));

  auto without = store.load_message(inbox(store).message_nids[0], "IPF.Note", false);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->attachments.empty());
}

TEST(ReadMessage, FolderClassGivesPlainNotesTheirKind) {
  TempDir dir;
  OutlookMessage note = stored_message("a task stored as a note");
  OutlookMessage custom = stored_message("custom");
  custom.set_message_class("IPM.Note.Custom");
  const IndexedStore store = write_and_open(dir.path / "class.pst", {note, custom});
  const auto nids = inbox(store).message_nids;
  EXPECT_EQ(store.load_message(nids[0], "IPF.Task", false)->message_class(), "IPM.Task");
  EXPECT_EQ(store.load_message(nids[0], "IPF.task", false)->message_class(), "IPM.Note");
  EXPECT_EQ(store.load_message(nids[1], "IPF.Task", false)->message_class(), "IPM.Note.Custom");
}

TEST(ReadMessage, EmbeddedMessagesAreReadAsMessages) {
  const fs::path sample = fs::path(QX_SAMPLES_DIR) /
                          "hughbe-PstReader/Tests/PstReaderTests/Resources/farnulfo/pst-exp/submessage.pst";
  QX_SKIP_WITHOUT_SAMPLE(sample);
  auto store = open_pst_as_mail_store(sample);
  ASSERT_TRUE(store) << store.error().render();
  const OutlookMessage* outer = nullptr;
  std::vector<const MailFolder*> stack{&store->root};
  while (!stack.empty() && outer == nullptr) {
    const MailFolder* f = stack.back();
    stack.pop_back();
    for (const OutlookMessage& m : f->messages)
      if (m.subject() == "This is a message which has an embedded message attached") outer = &m;
    for (const MailFolder& sub : f->subfolders) stack.push_back(&sub);
  }
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->attachments.size(), 1u);
  const MailAttachment& a = outer->attachments[0];
  ASSERT_TRUE(a.is_embedded_message());
  EXPECT_TRUE(a.content.empty());
  EXPECT_EQ(a.mime_type, "message/rfc822");
  const OutlookMessage& inner = *a.embedded_message;
  EXPECT_EQ(inner.subject(), "This is an embedded message");
  EXPECT_EQ(inner.body_text().substr(0, 39), "This is the body of an embedded message");
  EXPECT_EQ(inner.sender_name(), "Terry Mahaffey");
  ASSERT_EQ(inner.recipients.size(), 1u);
  EXPECT_EQ(inner.recipients[0].display_name, "Terry Mahaffey");
  EXPECT_EQ(inner.recipients[0].address_type, "EX");
  EXPECT_EQ(outer->to_mime_message().attachments.size(), 1u);
}

TEST(ReadCompactString, LengthPrefixedUtf16) {
  const std::vector<std::uint8_t> data = {0x04, 'H', 0, 'i', 0, 0x80, 0x01};
  std::size_t pos = 0;
  EXPECT_EQ(read_compact_string(data, pos), "Hi");
  EXPECT_EQ(pos, 5u);
  // A count of 128 in two bytes, with too few bytes behind it.
  EXPECT_FALSE(read_compact_string(data, pos).has_value());
  EXPECT_EQ(pos, 5u);
  const std::vector<std::uint8_t> six_byte_count = {0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  pos = 0;
  EXPECT_FALSE(read_compact_string(six_byte_count, pos).has_value());
  const std::vector<std::uint8_t> empty = {0x00};
  pos = 0;
  EXPECT_EQ(read_compact_string(empty, pos), "");
  EXPECT_EQ(pos, 1u);
}

}  // namespace
}  // namespace qx
