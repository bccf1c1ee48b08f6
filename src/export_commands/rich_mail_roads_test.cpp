// Mail as older desktop clients store it, on every road: RTF-only bodies
// whose pictures hold raw bytes, and OLE objects attached by method 6. The
// archive is written by the project's PST writer; the application itself
// (qx-vantrel --serve) then reads, searches, exports and recovers it, and
// testdata/rich_mail_roads.py checks each road with a reader this project
// did not write (python's email and mailbox, olefile, pdftotext, pffexport,
// zipfile and tarfile).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/cfb/writer.h"
#include "engine/common/base64.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/message_text.h"
#include "engine/mail_api/rich_mail_fixture.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/messaging/indexed.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "src/export_commands/archive_source.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing_rich_mail;

// An OLE object's storage as a compound file: the streams an embedded
// picture keeps, CONTENTS of `size` bytes made from `seed`, and a storage
// inside it.
Binary ole_storage(std::uint8_t seed, std::size_t size) {
  auto pattern = [seed](std::size_t n, unsigned salt) {
    Binary data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(((i + salt) * 2654435761u + seed * 97u) >> 13);
    return data;
  };
  CompoundFileWriter writer;
  writer.set_clsid(0, {0x1A, 0xD2, 0x00, 0x03, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, seed});
  writer.add_stream("\x01Ole", pattern(20, 1));
  writer.add_stream("\x01CompObj", pattern(100, 2));
  writer.add_stream("\x03ObjInfo", pattern(6, 3));
  writer.add_stream("CONTENTS", pattern(size, 4));
  writer.add_storage("ObjectPool");
  writer.add_stream("ObjectPool/Presentation", pattern(3000, 5));
  return testing::file_bytes(testing::write_temp_file("object_" + std::to_string(seed) + ".cfb",
                                                      [&](BufferedFile& file) { return write_cfb(writer, file); }));
}

// Writes the archive and answers what each road must show: per message
// its subject, and the texts and RTF bytes of its body or its objects.
json write_fixture(const fs::path& pst) {
  auto session = PstStreamSession::create(pst);
  EXPECT_TRUE(session) << session.error().render();
  EXPECT_TRUE(session->add_folder("Inbox", "IPF.Note"));
  json messages = json::array();
  std::int64_t when = 1709647629;
  for (const int code_page : {1252, 1251}) {
    for (const bool compressed : {true, false}) {
      const PictureRtf f = picture_rtf(code_page);
      const std::string subject = "RTF " + std::to_string(code_page) + (compressed ? " LZFu" : " MELA");
      OutlookMessage m = OutlookMessage::new_simple("ann@example.com", "bob@example.com", subject, {});
      m.remove_prop(0x1000001F);
      m.set_delivery_time(DateTime{when++, 0});
      const Binary stored = compressed ? lzfu_compress(f.rtf) : wrap_rtf_uncompressed(f.rtf);
      m.set_prop(0x10090102, stored);
      EXPECT_TRUE(session->add_message(m));
      messages.push_back({{"subject", subject}, {"runs", f.runs}, {"rtf", base64_encode(f.rtf)},
                          {"stored", base64_encode(stored)}});
    }
  }
  OutlookMessage m = OutlookMessage::new_simple("ann@example.com", "bob@example.com", "Three objects", "See the pictures.");
  m.set_delivery_time(DateTime{when, 0});
  json objects = json::array();
  // One large enough to be read a slice at a time; two that share a name
  // and a size.
  const std::pair<std::string, std::size_t> specs[] = {
      {"ATT51928", std::size_t{2} << 20},
      {"Picture (Device Independent Bitmap)", 17000},
      {"Picture (Device Independent Bitmap)", 17000},
  };
  std::uint8_t seed = 1;
  for (const auto& [name, size] : specs) {
    Binary storage = ole_storage(seed++, size);
    objects.push_back({{"name", name}, {"data", base64_encode(storage)}});
    m.attachments.push_back(ole_object(name, std::move(storage)));
  }
  EXPECT_TRUE(session->add_message(m));
  messages.push_back({{"subject", "Three objects"}, {"objects", objects}});
  EXPECT_TRUE(session->close_folder());
  EXPECT_TRUE(session->finalize());
  return messages;
}

class RichMailRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "rich_mail_roads";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    expected_ = write_fixture(pst());
  }
  fs::path pst() const { return dir_ / "Rich mail.pst"; }

  fs::path dir_;
  json expected_;
};

// The PNG road lays out the text render_text_document gives.
TEST_F(RichMailRoads, PngTextHoldsEveryRunAndNoControlCharacter) {
  auto store = open_indexed_store_blocking(pst(), 0);
  ASSERT_TRUE(store) << store.error().render();
  auto archive = IndexedExportArchive::open(std::make_shared<IndexedStore>(std::move(*store)));
  ASSERT_TRUE(archive);
  const IndexedFolder* inbox = nullptr;
  for (const IndexedFolder* f : (*archive)->root().descendants(true))
    if (f->display_name == "Inbox") inbox = f;
  ASSERT_NE(inbox, nullptr);
  ASSERT_EQ(inbox->message_nids.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    auto m = (*archive)->read_message(inbox->message_nids[i], "IPF.Note", true);
    ASSERT_TRUE(m) << m.error().render();
    std::string text = render_text_document(*m);
    for (const auto& run : expected_[i]["runs"]) EXPECT_NE(text.find(run.get<std::string>()), std::string::npos) << run;
    const std::string before = text;
    remove_control_chars(text);
    EXPECT_EQ(text, before) << m->subject();
  }
}

// Every other road, through the application and the independent readers.
TEST_F(RichMailRoads, EveryRoadShowsTheWholeTextAndEveryObject) {
  if (!fs::exists(QX_APP_BINARY)) GTEST_SKIP() << "the application is not built: " << QX_APP_BINARY;
  {
    std::ofstream out(dir_ / "expected.json");
    out << expected_.dump();
  }
  // QX_RICH_MAIL_FIXTURE_DIR keeps a copy of both, to run the oracle by hand.
  if (const char* keep = std::getenv("QX_RICH_MAIL_FIXTURE_DIR")) {
    fs::create_directories(keep);
    for (const fs::path& file : {pst(), dir_ / "expected.json"})
      fs::copy_file(file, fs::path(keep) / file.filename(), fs::copy_options::overwrite_existing);
  }
  const json table = testing::python_oracle("src/export_commands/testdata/rich_mail_roads.py",
                                            {QX_APP_BINARY, pst().string(), (dir_ / "expected.json").string(),
                                             (dir_ / "work").string()});
  ASSERT_TRUE(table.contains("roads")) << table.dump(2);
  for (const auto& [road, result] : table["roads"].items())
    EXPECT_EQ(result["ok"], true) << road << ": " << result["detail"].dump();
  EXPECT_GE(table["roads"].size(), 16u) << table.dump(2);
}

}  // namespace
}  // namespace qx
