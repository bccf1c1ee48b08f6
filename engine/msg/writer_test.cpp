/*
 * Checks the writer from outside: tests save a message with write_msg and let an independent
 * reader describe the file as JSON, either a Python script listing streams, property entries,
 * header counters and names, or msgconvert followed by a mail parser. Keys are raw paths and
 * eight-digit tags, and expected string sizes follow from UTF-16 with a two-byte terminator. The
 * last two tests look at the error instead of the file's content. Checks that need msgconvert are
 * left out where it is not installed.
 */
#include "engine/msg/writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/cfb/writer.h"
#include "engine/mail_api/rich_mail_fixture.h"
#include "engine/mail_api/rtf_compressor.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::sha256_hex;

// The added i >> 8 makes neighbouring 256-byte blocks differ, byte 0 being 0 and byte 256 being 1,
// so sectors written in the wrong order change the hash.
Binary pattern(std::size_t size) {
  Binary data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  return data;
}

fs::path write_msg(const OutlookMessage& message, const std::string& name, const MsgWriteOptions& options = {}) {
  return testing::write_temp_file(name, [&](BufferedFile& file) { return write_msg_file(message, file, options); });
}

nlohmann::json olefile_view(const fs::path& path) {
  return testing::python_oracle("engine/msg/testdata/msg_oracle.py", {path.string()});
}

// msgconvert turns the file into Internet mail; the standard-library reader
// then says what it holds.
nlohmann::json msgconvert_view(const fs::path& msg) {
  const fs::path eml = fs::path(msg).replace_extension(".eml");
  // Error output is joined in, so the check below can show why no file was made.
  const std::string out = testing::run_capture("msgconvert --outfile " + testing::shell_quote(eml.string()) + " " +
                                               testing::shell_quote(msg.string()) + " 2>&1");
  EXPECT_TRUE(fs::exists(eml)) << out;
  return testing::mail_oracle("eml", eml);
}

OutlookMessage sample_message() {
  // The empty second address adds no recipient, so the two pushed below are the only ones; types 1
  // and 2 come back as To and Cc.
  OutlookMessage m = OutlookMessage::new_simple("alice@example.com", "", "Quarterly report", "Body line one\nline two");
  m.set_sender_name("Alice Example");
  m.recipients.push_back(MailRecipient::create("bob@example.com", "Bob", 1));
  m.recipients.push_back(MailRecipient::create("carol@example.com", "Carol", 2));
  return m;
}

// The stored RTF body goes out byte for byte, compressed or not; OLE
// objects go back into the storages they were saved from, and bytes that
// are no compound file stay an attachment by value.
TEST(MsgWriter, KeepsStoredRtfAndOleStorages) {
  using namespace testing_rich_mail;
  CompoundFileWriter object;
  object.add_stream("\x01Ole", pattern(20));
  // 5000 bytes lie above the 4096-byte mini-stream cutoff and the other two streams below it; the
  // nested storage makes copy_storage recurse.
  object.add_stream("CONTENTS", pattern(5000));
  object.add_storage("ObjectPool");
  object.add_stream("ObjectPool/small", pattern(7));
  const Binary storage =
      testing::file_bytes(testing::write_temp_file("object.cfb", [&](BufferedFile& f) { return write_cfb(object, f); }));
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "LZFu" : "MELA");
    const PictureRtf rtf = picture_rtf(1252);
    OutlookMessage m = sample_message();
    const Binary stored = compressed ? lzfu_compress(rtf.rtf) : wrap_rtf_uncompressed(rtf.rtf);
    m.set_prop(0x10090102, stored);
    m.attachments.push_back(ole_object("Picture (Device Independent Bitmap)", storage));
    m.attachments.push_back(ole_object("not an object", Binary{1, 2, 3}));
    const auto view = olefile_view(write_msg(m, "objects.msg"));
    const auto& streams = view["streams"];
    EXPECT_EQ(streams["__substg1.0_10090102"]["sha256"], sha256_hex(stored));
    const std::string inner = "__attach_version1.0_#00000000/__substg1.0_3701000D/";
    EXPECT_EQ(streams[inner + "\x01Ole"]["sha256"], sha256_hex(pattern(20)));
    EXPECT_EQ(streams[inner + "CONTENTS"]["sha256"], sha256_hex(pattern(5000)));
    EXPECT_EQ(streams[inner + "ObjectPool/small"]["sha256"], sha256_hex(pattern(7)));
    // The object must not be stored a second time as plain bytes.
    EXPECT_FALSE(streams.contains("__attach_version1.0_#00000000/__substg1.0_37010102"));
    EXPECT_EQ(streams["__attach_version1.0_#00000001/__substg1.0_37010102"]["sha256"], sha256_hex(Binary{1, 2, 3}));
  }
}

TEST(MsgWriter, MessageWithoutAttachmentsHasCountersZeroAndNoHasAttachments) {
  OutlookMessage m;
  m.set_subject("Hi");
  auto view = olefile_view(write_msg(m, "plain.msg"));
  ASSERT_TRUE(view.contains("streams"));
  // In order: next recipient, next attachment, recipient count, attachment count.
  EXPECT_EQ(view["header"], nlohmann::json::array({0, 0, 0, 0}));
  EXPECT_FALSE(view["entries"].contains("0E1B000B"));
  EXPECT_EQ(view["entries"]["00170003"], 1);
  // "Hi" in UTF-16LE with its terminator.
  EXPECT_EQ(view["streams"]["__substg1.0_0037001F"]["size"], 6);
  // Eight characters of two bytes and the terminator, 8 * 2 + 2; the class is the default, as the
  // message sets none.
  EXPECT_EQ(view["streams"]["__substg1.0_001A001F"]["size"], 18);  // IPM.Note
}

TEST(MsgWriter, RecipientsAndAttachmentsGetStoragesAndFlags) {
  OutlookMessage m = sample_message();
  m.attachments.push_back(MailAttachment::create("a.txt", Binary{'a', 'b'}, "text/plain"));
  auto img = MailAttachment::create("logo.png", pattern(100), "image/png");
  img.properties[0x3712001F] = PropEntry{PropValue(std::string("logo@x")), 0x3712001F};
  m.attachments.push_back(std::move(img));
  // Neither name nor content, to reach the fallback name and the case without a data stream.
  m.attachments.push_back(MailAttachment::create("", Binary{}));
  auto view = olefile_view(write_msg(m, "parts.msg"));
  ASSERT_TRUE(view.contains("streams"));
  EXPECT_EQ(view["header"], nlohmann::json::array({2, 3, 2, 3}));
  EXPECT_EQ(view["entries"]["0E1B000B"], 1);
  EXPECT_EQ(view["entries"]["0E070003"].get<std::uint64_t>() & 0x10, 0x10u);
  const auto& s = view["streams"];
  EXPECT_TRUE(s.contains("__recip_version1.0_#00000001/__substg1.0_3003001F"));
  EXPECT_TRUE(s.contains("__attach_version1.0_#00000001/__substg1.0_3712001F"));
  // An empty attachment: "attachment.dat", no data stream.
  EXPECT_TRUE(s.contains("__attach_version1.0_#00000002/__substg1.0_3707001F"));
  EXPECT_FALSE(s.contains("__attach_version1.0_#00000002/__substg1.0_37010102"));
  // Taken from the fallback name by extension_of: 4 * 2 + 2 bytes.
  EXPECT_EQ(s["__attach_version1.0_#00000002/__substg1.0_3703001F"]["size"], 10);  // ".dat"
}

// msgconvert reads subject, body, recipients and every attachment byte for
// byte, on both sides of the mini-stream cutoff and past the 6.8 MiB at which
// the FAT outgrows the header.
TEST(MsgWriter, MsgconvertReadsTheMessageBack) {
  if (std::system("command -v msgconvert >/dev/null 2>&1") != 0) GTEST_SKIP() << "msgconvert not installed";
  // Size 0 has no data stream, 4095 is the largest in the mini stream and 4096 the smallest
  // outside it. With 512-byte sectors the header lists 109 FAT sectors of 128 entries, 109 * 128 *
  // 512 = 7143424 bytes; 20 MiB needs 40960 sectors, so at least 320 FAT sectors.
  for (std::size_t size : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{20} << 20}) {
    OutlookMessage m = sample_message();
    const Binary data = pattern(size);
    m.attachments.push_back(MailAttachment::create("data.bin", data, "application/octet-stream"));
    auto view = msgconvert_view(write_msg(m, "conv_" + std::to_string(size) + ".msg"));
    ASSERT_TRUE(view.contains("headers")) << size;
    std::map<std::string, std::string> headers;
    for (const auto& h : view["headers"]) headers[h[0]] = h[1];
    EXPECT_EQ(headers["Subject"], "Quarterly report");
    EXPECT_NE(headers["To"].find("bob@example.com"), std::string::npos) << headers["To"];
    EXPECT_NE(headers["Cc"].find("carol@example.com"), std::string::npos) << headers["Cc"];
    bool body = false;
    bool attachment = false;
    for (const auto& part : view["parts"]) {
      if (part.contains("text") && part["text"].get<std::string>().find("line two") != std::string::npos) body = true;
      // A part without a file name may lack the key or hold null; the default and the type test
      // cover both before the comparison.
      if (part.value("filename", nlohmann::json()).is_string() && part["filename"] == "data.bin") {
        attachment = true;
        EXPECT_EQ(part["sha256"], sha256_hex(data)) << size;
      }
    }
    EXPECT_TRUE(body) << view.dump();
    // At size 0 the attachment may be missing from the converted mail, since the file holds no
    // data stream for it.
    EXPECT_TRUE(attachment || size == 0) << size << " " << view.dump();
  }
}

TEST(MsgWriter, NamedPropertiesAreMappedThroughNameid) {
  OutlookMessage m;
  m.set_subject("Named");
  m.properties[0x8208001F] = PropEntry{PropValue(std::string("Room 4")), 0x8208001F};  // appointment location
  m.properties[0x8001001F] = PropEntry{PropValue(std::string("custom")), 0x8001001F};
  m.properties[0x80020003] = PropEntry{PropValue(std::int32_t{7}), 0x80020003};  // no known name
  // Integers and booleans are mapped before strings, and 0x8002 has no name, so this one takes the
  // first id, 0x8000, though it comes last here.
  m.properties[0x8503000B] = PropEntry{PropValue(true), 0x8503000B};
  Guid appointment;
  appointment.bytes = {0x00, 0x06, 0x20, 0x02, 0x00, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  Guid common;
  common.bytes = {0x00, 0x06, 0x20, 0x08, 0x00, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  MsgWriteOptions options;
  options.property_names = [&](std::uint16_t id) -> std::optional<PropertyName> {
    if (id == 0x8208) return PropertyName{appointment, false, 0x8208, {}};
    if (id == 0x8503) return PropertyName{common, false, 0x8503, {}};
    if (id == 0x8001) return PropertyName{ps_public_strings(), true, 0, "X-Custom-Header"};
    return std::nullopt;
  };
  auto view = olefile_view(write_msg(m, "named.msg", options));
  ASSERT_TRUE(view.contains("names"));
  // Every named stream and entry in the root maps back to its source name.
  std::map<std::string, std::string> by_name;
  // The file numbers names by first use, so ids are looked up by name. Numeric names use their
  // decimal long id as key: 0x8208 is 33288 and 0x8503 is 34051.
  for (auto& [id, name] : view["names"].items())
    by_name[name.contains("name") ? name["name"].get<std::string>() : std::to_string(name["id"].get<int>())] = id;
  ASSERT_EQ(by_name.size(), 3u) << view["names"].dump();
  EXPECT_EQ(view["names"][by_name["33288"]]["guid"], "00062002-0000-0000-c000-000000000046");
  EXPECT_EQ(view["names"][by_name["X-Custom-Header"]]["guid"], "00020329-0000-0000-c000-000000000046");
  EXPECT_TRUE(view["streams"].contains("__substg1.0_" + by_name["33288"] + "001F"));
  EXPECT_EQ(view["streams"]["__substg1.0_" + by_name["33288"] + "001F"]["size"], 14);
  EXPECT_TRUE(view["streams"].contains("__substg1.0_" + by_name["X-Custom-Header"] + "001F"));
  EXPECT_EQ(view["entries"][by_name["34051"] + "000B"], 1);
  // The lookup streams hold one 8-byte entry per name.
  int bucket_bytes = 0;
  // The prefix 10 picks the bucket streams, 1000 to 101E, and passes over the GUID, entry and
  // string streams, which start with 00.
  for (auto& [stream, info] : view["streams"].items())
    if (stream.starts_with("__nameid_version1.0/__substg1.0_10")) bucket_bytes += info["size"].get<int>();
  EXPECT_EQ(bucket_bytes, 24);
  // The property without a name is not written under any id.
  for (auto& [tag, value] : view["entries"].items())
    EXPECT_FALSE(tag[0] >= '8' && tag.substr(4) == "0003") << tag << " " << value;
}

TEST(MsgWriter, WithoutNamesNamedPropertiesAreLeftOut) {
  OutlookMessage m;
  m.properties[0x8208001F] = PropEntry{PropValue(std::string("Room 4")), 0x8208001F};
  // Default options carry an empty lookup, so NameIdTable::map refuses each id from 0x8000 and
  // finish() finds no names to write.
  auto view = olefile_view(write_msg(m, "unnamed.msg"));
  for (auto& [name, stream] : view["streams"].items()) EXPECT_EQ(name.find("__substg1.0_8"), std::string::npos) << name;
  EXPECT_TRUE(view["names"].empty());
}

TEST(MsgWriter, AttachedMessageIsEmbedded) {
  OutlookMessage m = sample_message();
  MailAttachment attached;
  attached.display_name = "Forwarded";
  attached.embedded_message = std::make_unique<OutlookMessage>(
      OutlookMessage::new_simple("dave@example.com", "erin@example.com", "Inner subject", "inner body"));
  m.attachments.push_back(std::move(attached));
  const fs::path path = write_msg(m, "embedded.msg");
  auto view = olefile_view(path);
  const auto& s = view["streams"];
  EXPECT_TRUE(s.contains("__attach_version1.0_#00000000/__substg1.0_3701000D/__substg1.0_0037001F"));
  EXPECT_TRUE(s.contains("__attach_version1.0_#00000000/__substg1.0_3701000D/__properties_version1.0"));
  // Entries are 16 bytes, so the remainder shows the header: 24 bytes leave 8, while the 32 of a
  // top-level message would leave 0.
  EXPECT_EQ(s["__attach_version1.0_#00000000/__substg1.0_3701000D/__properties_version1.0"]["size"].get<int>() % 16, 8);
  EXPECT_FALSE(s.contains("__attach_version1.0_#00000000/__substg1.0_37010102"));
  // Returns instead of skipping, so the checks already made still count as a pass.
  if (std::system("command -v msgconvert >/dev/null 2>&1") != 0) return;
  auto mail = msgconvert_view(path);
  bool inner = false;
  for (const auto& part : mail["parts"])
    if (part["type"] == "message/rfc822" && part["inner_subject"] == "Inner subject") inner = true;
  EXPECT_TRUE(inner) << mail.dump();
}

TEST(MsgWriter, HtmlIsWrittenAsUtf8WithItsCodePage) {
  OutlookMessage m;
  // C3 A9 is one character in UTF-8; its two bytes must go out unchanged, without a terminator,
  // for the 9 checked below.
  m.set_html_body(Binary{'<', 'p', '>', 0xC3, 0xA9, '<', '/', 'p', '>'});
  // A code page that does not fit the bytes; the writer's 65001 must win over it.
  m.properties[0x3FDE0003] = PropEntry{PropValue(std::int32_t{1252}), 0x3FDE0003};
  auto view = olefile_view(write_msg(m, "html.msg"));
  EXPECT_EQ(view["entries"]["3FDE0003"], 65001);
  EXPECT_EQ(view["streams"]["__substg1.0_10130102"]["size"], 9);
}

TEST(MsgWriter, AttachmentOf4GiBIsRefusedBeforeAnythingIsWritten) {
  OutlookMessage m = sample_message();
  // One byte more than 32 bits can count. The size is declared without any bytes behind it, and
  // the callback fails the test if the writer asks for them.
  m.attachments.push_back(MailAttachment::create(
      "huge.bin", AttachmentData::lazy(std::uint64_t{1} << 32, [](const AttachmentData::SliceSink&) {
        ADD_FAILURE() << "the bytes of a refused attachment are never read";
        return Result<void>{};
      })));
  const fs::path path = fs::temp_directory_path() / "huge.msg";
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  ASSERT_TRUE(file.has_value());
  auto written = write_msg_file(m, *file);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Unsupported);
  EXPECT_NE(written.error().detail().find("__substg1.0_37010102"), std::string::npos) << written.error().render();
  // Closed first, so that buffered bytes would show up in the size.
  ASSERT_TRUE(file->close().has_value());
  // Zero bytes shows that sizes are checked before the first write.
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(MsgWriter, FullDiskIsAnIoError) {
  // Writing to this device fails as if the disk were full; systems without it skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP();
  OutlookMessage m = sample_message();
  m.attachments.push_back(MailAttachment::create("big.bin", pattern(300000)));
  testing::expect_full_disk_io_error([&](BufferedFile& file) { return write_msg_file(m, file); });
}

}  // namespace
}  // namespace qx
