/*
 * Checks the TNEF writer in two ways: by comparing bytes of the stream with known values, and by
 * letting the command line readers tnef and ytnef unpack it. Messages are built in memory, written
 * to a temporary file through write_tnef, and then read back or handed to a reader. Tests that
 * need a reader are skipped where it is not installed. The last test checks how a write failure is
 * reported.
 */
#include "engine/tnef/serializer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/common/clock.h"
#include "engine/mail_api/rich_mail_fixture.h"
#include "engine/mail_api/rtf_compressor.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

using testing::file_text;

fs::path write_tnef(const OutlookMessage& m, const std::string& name, const TnefWriteOptions& options = {}) {
  return testing::write_temp_file(name, [&](BufferedFile& file) { return write_tnef_message(m, file, options); });
}

// Going through unsigned char matters: a negative char would be widened with its sign and print as
// FFFFFFE8 instead of E8. The buffer holds two digits and the terminator.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// The shell's `command -v` exits with 0 when it finds the program, and its output is discarded.
bool tool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

TEST(TnefSerializer, EmptyMessageStream) {
  // An empty message has no dates of its own, so both date attributes take the current time;
  // fixing the clock makes their bytes predictable.
  FixedClockForTesting clock(DateTime{1709647629, 0});  // Tuesday 2024-03-05 14:07:09
  const std::string b = file_text(write_tnef(OutlookMessage{}, "empty.tnef"));
  // The fields are 16 bits wide, low byte first: E807 is 2024, then month 3, day 5, 14:07:09 and
  // weekday 2 for Tuesday.
  const std::string date = "E80703000500" "0E0007000900" "0200";
  // After the signature and the key, each row is level, id, data length, data and checksum. The
  // code page bytes E9 and FD add up to 0x01E6, written as E601, and the date bytes add up to
  // 0x0117. There are no subject or body rows because empty ones are left out.
  const std::string expected =
      "789F3E22" "0000"
      "01" "06900800" "04000000" "00000100" "0100"
      "01" "07900600" "08000000" "E9FD000000000000" "E601"
      "01" "08800700" "09000000" "49504D2E4E6F746500" "AA02"
      "01" "0D800400" "02000000" "0200" "0200"
      "01" "05800300" "0E000000" + date + "1701"
      "01" "06800300" "0E000000" + date + "1701";
  ASSERT_GE(b.size(), expected.size() / 2);
  EXPECT_EQ(hex(b.substr(0, expected.size() / 2)), expected);
  // attMsgProps: subject (empty text), class, importance; nothing after it.
  const std::string props = hex(b.substr(expected.size() / 2));
  EXPECT_EQ(props.substr(0, 10), "0103900600");
  // Three properties, the first with type 001F and id 0037. It has one value of 2 bytes, just the
  // terminator, and 2 bytes of padding complete the final eight digits.
  EXPECT_NE(props.find("03000000" "1F003700" "01000000" "02000000" "00000000"), std::string::npos) << props;
  // 0x12 is 18: eight UTF-16 characters and the two-byte terminator.
  EXPECT_NE(props.find("1F001A00" "01000000" "12000000"), std::string::npos);
  EXPECT_NE(props.find("03001700" "01000000"), std::string::npos);
}

// The stored RTF body travels as stored, inside the message's property
// list: tnef, another reader, expands the compressed one to the very RTF
// bytes, pictures' raw \binN runs included. (tnef does not unwrap an
// uncompressed "MELA" value; that one must appear in the stream whole.)
TEST(TnefSerializer, StoredRtfTravelsByteIdentical) {
  if (!tool("tnef")) GTEST_SKIP() << "tnef not installed";
  using namespace testing_rich_mail;
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "LZFu" : "MELA");
    const PictureRtf rtf = picture_rtf(1251);
    OutlookMessage m = OutlookMessage::new_simple("a@x.org", "b@x.org", "Pictures", "");
    m.remove_prop(0x1000001F);
    const Binary stored = compressed ? lzfu_compress(rtf.rtf) : wrap_rtf_uncompressed(rtf.rtf);
    m.set_prop(0x10090102, stored);
    const fs::path path = write_tnef(m, "rtf.tnef");
    // A search for the whole value works because a binary property is written in one unbroken run,
    // with padding after it.
    EXPECT_NE(file_text(path).find(std::string(stored.begin(), stored.end())), std::string::npos);
    if (!compressed) continue;
    const fs::path out = fs::temp_directory_path() / "tnef_rtf";
    fs::create_directories(out);
    const std::string log = testing::run_capture("tnef --overwrite --save-body=body --body-pref=R -C " +
                                                 testing::shell_quote(out.string()) + " " +
                                                 testing::shell_quote(path.string()) + " 2>&1");
    ASSERT_TRUE(fs::exists(out / "body.rtf")) << log;
    EXPECT_TRUE(file_text(out / "body.rtf") == std::string(rtf.rtf.begin(), rtf.rtf.end()));
  }
}

TEST(TnefSerializer, TnefExtractsAttachmentsByteIdentical) {
  if (!tool("tnef")) GTEST_SKIP() << "tnef not installed";
  OutlookMessage m = OutlookMessage::new_simple("a@x.org", "b@x.org", "With files", "body");
  Binary big(300000);
  // Multiplying by 17 alone would repeat every 256 bytes. The shifted term adds one more every
  // 1024 bytes, so byte 0 is 0 and byte 1024 is 1, and a misplaced block shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 17 + (i >> 10));
  m.attachments.push_back(MailAttachment::create("big.bin", big));
  m.attachments.push_back(MailAttachment::create("notes.txt", Binary{'h', 'i', '\n'}, "text/plain"));
  MailAttachment forwarded;
  // The name has no suffix, so the writer must add it; the extracted file is looked for as fwd.eml
  // below.
  forwarded.file_name = "fwd";
  forwarded.embedded_message = std::make_unique<OutlookMessage>(OutlookMessage::new_simple("c@x", "d@x", "Inner", "x"));
  m.attachments.push_back(std::move(forwarded));
  const fs::path path = write_tnef(m, "files.tnef");
  const fs::path out = fs::temp_directory_path() / "tnef_out";
  fs::create_directories(out);
  const std::string log = testing::run_capture("tnef --overwrite -C " + testing::shell_quote(out.string()) + " " +
                                               testing::shell_quote(path.string()) + " 2>&1");
  ASSERT_TRUE(fs::exists(out / "big.bin")) << log;
  const std::string got = file_text(out / "big.bin");
  // Comparing inside EXPECT_TRUE keeps a failure from printing 300000 bytes.
  EXPECT_TRUE(got == std::string(big.begin(), big.end()));
  EXPECT_EQ(file_text(out / "notes.txt"), "hi\n");
  ASSERT_TRUE(fs::exists(out / "fwd.eml")) << log;
  EXPECT_NE(file_text(out / "fwd.eml").find("Subject: Inner"), std::string::npos);
}

// ytnef walks every attribute and property; named and multi-valued
// properties come out under their names and values.
TEST(TnefSerializer, YtnefParsesNamedAndMultiValuedProperties) {
  if (!tool("ytnef")) GTEST_SKIP() << "ytnef not installed";
  OutlookMessage m = OutlookMessage::new_simple("a@x.org", "b@x.org", "Props", "body");
  m.properties[0x8208001F] = PropEntry{PropValue(std::string("Room 7")), 0x8208001F};
  m.properties[0x8001001F] = PropEntry{PropValue(std::string("custom-value")), 0x8001001F};
  m.properties[0x80020003] = PropEntry{PropValue(std::int32_t{9}), 0x80020003};  // no name: left out
  // Multi-valued text as the archive stores it: count, offsets, UTF-16LE.
  Binary mv = {2, 0, 0, 0, 12, 0, 0, 0, 16, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0};
  // The count and two offsets take 12 bytes, so the first text is bytes 12 to 16, "ab", and the
  // second runs from 16 to the end at 22, "cde".
  m.properties[0x3A0E101F] = PropEntry{PropValue(mv), 0x3A0E101F};
  Binary longs = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  // Fixed-width values are stored packed without a count; the writer works out 12 / 4 = 3
  // elements.
  m.properties[0x3A0F1003] = PropEntry{PropValue(longs), 0x3A0F1003};
  m.properties[0x0FFE000A] = PropEntry{PropValue(static_cast<std::int32_t>(0x8004010Fu)), 0x0FFE000A};
  // Type 0001 has no encoding in the writer, so this entry must drop out without upsetting the
  // count or the properties after it.
  m.properties[0x0FFD0001] = PropEntry{PropValue(), 0x0FFD0001};
  Guid appointment;
  appointment.bytes = {0x00, 0x06, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  TnefWriteOptions options;
  // The lookup receives the id without the type. It covers a numeric name, a text name and, for
  // 0x8002, no name at all.
  options.property_names = [&](std::uint16_t id) -> std::optional<PropertyName> {
    if (id == 0x8208) return PropertyName{appointment, false, 0x8208, {}};
    if (id == 0x8001) return PropertyName{ps_public_strings(), true, 0, "X-Custom"};
    return std::nullopt;
  };
  const fs::path path = write_tnef(m, "props.tnef", options);
  // grep -a treats the output as text even if it holds binary bytes, and -v drops the debug lines.
  const std::string out = testing::run_capture("ytnef -v -v -v " + testing::shell_quote(path.string()) + " 2>&1 | grep -av DEBUG");
  EXPECT_NE(out.find("Props"), std::string::npos) << out;
  EXPECT_NE(out.find("Room 7"), std::string::npos) << out;
  EXPECT_NE(out.find("custom-value"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Custom"), std::string::npos) << out;
  // The sizes include the UTF-16 terminator: 4 + 2 for "ab" and 6 + 2 for "cde". The printed index
  // starts at 0.
  EXPECT_NE(out.find("[0/2] Size: 6    Value: [ab]"), std::string::npos) << out;
  EXPECT_NE(out.find("[1/2] Size: 8    Value: [cde]"), std::string::npos) << out;
  EXPECT_NE(out.find("[2/3] Size: 4    Value: 3"), std::string::npos) << out;
  EXPECT_EQ(out.find("x8002"), std::string::npos) << out;
}

TEST(TnefSerializer, FullDiskIsAnIoError) {
  // On Linux, writes to this device fail as if the disk were full.
  if (!fs::exists("/dev/full")) GTEST_SKIP();
  OutlookMessage m = OutlookMessage::new_simple("a@x.org", "b@x.org", "s", "b");
  m.attachments.push_back(MailAttachment::create("x.bin", Binary(200000, 7)));
  testing::expect_full_disk_io_error([&](BufferedFile& file) { return write_tnef_message(m, file); });
}

}  // namespace
}  // namespace qx
