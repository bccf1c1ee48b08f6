/*
 * Writes NSF files to the temporary directory and reads them back, partly as raw bytes and mostly
 * through a Python script that returns the notes as JSON, so that the writer is judged by a reader
 * that shares none of its code. The cases cover an empty file, time values, values too long for
 * one item and names cut to the record's width.
 */
#include "engine/nsf/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::sha256_hex;

// Call it only after the writer is finished or destroyed: until then notes may sit in the buffer
// and the header lacks the final count.
nlohmann::json nsf_view(const fs::path& path) {
  return testing::python_oracle("engine/nsf/testdata/nsf_oracle.py", {path.string()});
}

TEST(NsfWriter, EmptyVolumeIs1024Bytes) {
  const fs::path path = fs::temp_directory_path() / "empty.nsf";
  auto writer = NsfWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->size_estimate(), 1024u);
  ASSERT_TRUE(writer->finish().has_value());
  EXPECT_EQ(writer->add_note(OutlookMessage{}).error().render(), "invalid operation: NsfWriter already consumed");
  const std::string b = file_text(path);
  ASSERT_EQ(b.size(), 1024u);
  // The explicit length keeps the zero bytes, at the first of which the string would otherwise
  // end.
  EXPECT_EQ(b.substr(0, 4), std::string("\x1A\x00\x2B\x00", 4));
  // The 21st byte shows the zero filling behind the 20-character title.
  EXPECT_EQ(b.substr(16, 21), std::string("Lotus Notes Database\0", 21));
  EXPECT_EQ(b.substr(200, 4), std::string("\x02\x00\x00\x00", 4));
  auto view = nsf_view(path);
  ASSERT_EQ(view["notes"].size(), 2u);
  EXPECT_EQ(view["notes"][0]["items"], nlohmann::json::array({{"$TITLE", "Lotus Notes Database"}}));
  EXPECT_EQ(view["notes"][1]["id"], 64);
  EXPECT_EQ(view["notes"][1]["items"][1], nlohmann::json::array({"$FORMULA", "SELECT @All"}));
  EXPECT_EQ(NsfWriter::create("").error().render(), "argument cannot be null or empty: NSF file path cannot be empty");
}

TEST(NsfWriter, TimedateIsJulianDayAndHundredths) {
  // Midnight at the start of 2000-01-01 UTC, so the low half is 0; the second case adds 1 h 1 min
  // 1.99 s.
  EXPECT_EQ(nsf_timedate(DateTime{946684800, 0}), 2451545ull << 32);
  EXPECT_EQ(nsf_timedate(DateTime{946684800 + 3661, 990000000}), (2451545ull << 32) | (366100 + 99));
}

// The independent reader gets every message back: counts, subjects, a body
// past the 16-bit length field and an attachment past it, exactly.
TEST(NsfWriter, IndependentReaderGetsMessagesBack) {
  const fs::path path = fs::temp_directory_path() / "notes.nsf";
  std::string body;
  while (body.size() < 200 * 1024) body += "line \xE2\x82\xAC of the body\n";
  // 1 MiB takes 17 $FILE items, the last with 48 bytes.
  Binary attachment(1 << 20);
  for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  // 70,002 bytes with the two-byte character at the end, so Subject needs a second item.
  std::string subject(70000, 's');
  subject += "\xC3\xA9";
  {
    auto writer = NsfWriter::create(path, std::string(150, 'T'));
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->add_note(OutlookMessage{}).has_value());
    OutlookMessage big = OutlookMessage::new_simple("a@x.org", "b@x.org", "Big", body);
    big.recipients.push_back(MailRecipient::create("c@x.org", "C", 2));
    big.attachments.push_back(MailAttachment::create("a_rather_long_name.bin", attachment));
    // With neither name nor data it still gets a file record, under the default name cut to 12
    // bytes.
    big.attachments.push_back(MailAttachment::create("", Binary{}));
    ASSERT_TRUE(writer->add_note(big).has_value());
    ASSERT_TRUE(writer->add_note(OutlookMessage::new_simple("a@x.org", "", subject, "")).has_value());
    EXPECT_EQ(writer->note_count(), 3u);
    EXPECT_EQ(writer->size_estimate(), writer->bytes_written());
  }  // dropped unfinished: the count is still written
  auto view = nsf_view(path);
  EXPECT_EQ(view["count"], 5);
  EXPECT_EQ(view["title"], std::string(128, 'T'));
  ASSERT_EQ(view["notes"].size(), 5u);
  EXPECT_EQ(view["notes"][0]["items"][0][1], std::string(150, 'T'));
  EXPECT_EQ(view["notes"][2]["id"], 2048);
  EXPECT_EQ(view["notes"][2]["items"], nlohmann::json::array({{"Form", "Memo"}}));
  // The note of the empty message has 80 bytes, its 66-byte header and the Form item of 14, and
  // fills one block.
  EXPECT_EQ(view["notes"][3]["start"].get<int>() - view["notes"][2]["start"].get<int>(), 256);
  const auto& big = view["notes"][3];
  EXPECT_EQ(big["id"], 2049);
  std::map<std::string, std::string> items;
  // The map keeps one value per name, so Body can match only if the script has joined its
  // continuation items.
  for (const auto& item : big["items"]) items[item[0]] = item[1];
  EXPECT_EQ(items["Subject"], "Big");
  EXPECT_EQ(items["SendTo"], "b@x.org, c@x.org");
  EXPECT_EQ(items["Body"], body);
  ASSERT_EQ(big["files"].size(), 2u);
  EXPECT_EQ(big["files"][0]["name"], "a_rather_lon");
  EXPECT_EQ(big["files"][0]["size"], 1 << 20);
  EXPECT_EQ(big["files"][0]["sha256"], sha256_hex(attachment));
  EXPECT_EQ(big["files"][1]["name"], "attachment.d");
  EXPECT_EQ(view["notes"][4]["items"][1][1], subject);
  EXPECT_EQ(view["notes"][4]["id"], 2050);
}

TEST(NsfWriter, StoredNameEndsOnACharacterBoundary) {
  const fs::path path = fs::temp_directory_path() / "names.nsf";
  {
    auto writer = NsfWriter::create(path, std::string("t"));
    ASSERT_TRUE(writer.has_value());
    OutlookMessage m;
    // Byte 12 begins the seventh two-byte character, so the stored name is the first six.
    m.attachments.push_back(MailAttachment::create("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.txt", Binary{1}));
    ASSERT_TRUE(writer->add_note(m).has_value());
    ASSERT_TRUE(writer->finish().has_value());
  }
  auto view = nsf_view(path);
  EXPECT_EQ(view["notes"][2]["files"][0]["name"], "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace qx
