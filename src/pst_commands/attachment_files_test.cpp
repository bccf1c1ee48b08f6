#include "src/pst_commands/attachment_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/common/base64.h"
#include "engine/mail_docs/mail_oracle_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(AttachmentMimeType, ExtensionFirstThenContent) {
  const std::vector<std::uint8_t> compound = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* type;
  };
  const Case cases[] = {
      {"photo.JPEG", {}, "image/jpeg"},
      {"server.Log", {}, "text/plain"},
      {"clip.MP4", {}, "video/mp4"},
      {"card", bytes("BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n"), "text/vcard"},
      {"mail.bin", bytes("Subject: hello\r\nFrom: a@b\r\n\r\nbody"), "message/rfc822"},
      {"invite", bytes("BEGIN:VCALENDAR\r\nEND:VCALENDAR"), "text/calendar"},
      {"note.msg", bytes("not a compound file"), "application/vnd.ms-outlook"},
      {"item.xyz", compound, "application/vnd.ms-outlook"},
      {".hidden", compound, "application/vnd.ms-outlook"},
      {"tiny", bytes("abc"), "application/octet-stream"},
      {"dir.v2/file", bytes("plain words"), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_mime_type(c.name, c.data), c.type) << c.name;
}

TEST(AttachmentPreview, WholeOrCutWithNotice) {
  MailAttachment attachment = MailAttachment::create("notes.txt", bytes("0123456789"));
  nlohmann::json whole = attachment_preview_reply(attachment);
  EXPECT_EQ(whole, (nlohmann::json{{"success", true}, {"base64", "MDEyMzQ1Njc4OQ=="}, {"mimeType", "text/plain"},
                                   {"fileName", "notes.txt"}}));
  nlohmann::json cut = attachment_preview_reply(attachment, 4);
  EXPECT_EQ(cut["base64"], "MDEyMw==");
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["size"], 10);
  MailAttachment unnamed = MailAttachment::create("", bytes("x"));
  unnamed.display_name = "  ";
  EXPECT_EQ(attachment_preview_reply(unnamed)["fileName"], "Attachment");
}

TEST(SaveAttachment, WritesWhereTheUserChoseAndNowhereElse) {
  const fs::path dir = fs::temp_directory_path() / ("qx_save_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "chosen");
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  MailAttachment first = MailAttachment::create("report.pdf", bytes("first version"));
  MailAttachment second = MailAttachment::create("report.pdf", bytes("2nd"));
  const fs::path target = dir / "chosen" / "mine.pdf";
  ASSERT_TRUE(save_attachment_bytes(first, target.string()));
  ASSERT_TRUE(save_attachment_bytes(second, target.string()));
  EXPECT_EQ(read(target), "2nd");  // replaced, not appended

  // A folder as target: the archive's name is made one safe component.
  MailAttachment hostile = MailAttachment::create("x", bytes("payload"));
  hostile.file_name = "../../escaped.sh";
  auto written = save_attachment_bytes(hostile, (dir / "chosen").string());
  ASSERT_TRUE(written) << written.error().render();
  EXPECT_EQ(written->parent_path(), dir / "chosen");
  EXPECT_EQ(read(*written), "payload");
  EXPECT_FALSE(fs::exists(dir / "escaped.sh"));

  auto missing = save_attachment_bytes(first, (dir / "no" / "such" / "f.pdf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "I/O error: No such file or directory");
  EXPECT_FALSE(save_attachment_bytes(first, ""));
  fs::remove_all(dir);
}

// Saving into a folder never replaces what is there, whether an earlier
// save of the same run or a file of the user's holds the name, and never
// writes through a link planted at it.
TEST(SaveAttachment, IntoAFolderTakesAFreeNameEveryTime) {
  const fs::path dir = fs::temp_directory_path() / ("qx_save_into_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path folder = dir / "chosen";
  const fs::path outside = dir / "outside";
  fs::create_directories(folder);
  fs::create_directories(outside);
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(folder / "evil") << "the user's own";
  std::ofstream(outside / "target.txt") << "linked to";
  fs::create_symlink(outside / "target.txt", folder / "linked.txt");
  fs::create_symlink(outside / "nothing.txt", folder / "dangling.txt");

  struct Case {
    std::string name;
    std::string saved_as;
  };
  const std::vector<Case> cases = {
      {"a:b", "a_b"},
      {"a|b", "a_b (1)"},
      {"/abs/path/evil", "evil (1)"},
      {"C:\\Windows\\evil", "evil (2)"},
      {"linked.txt", "linked (1).txt"},
      {"dangling.txt", "dangling (1).txt"},
      {"rtl\u202Egnp.exe", "rtl_gnp.exe"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MailAttachment a = MailAttachment::create("x", bytes("bytes " + std::to_string(i)));
    a.file_name = cases[i].name;
    auto written = save_attachment_bytes(a, folder.string());
    ASSERT_TRUE(written) << cases[i].name << ": " << written.error().render();
    EXPECT_EQ(*written, folder / cases[i].saved_as) << cases[i].name;
    EXPECT_EQ(read(*written), "bytes " + std::to_string(i)) << cases[i].name;
  }
  EXPECT_EQ(read(folder / "evil"), "the user's own");
  EXPECT_EQ(read(outside / "target.txt"), "linked to");
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "nothing.txt")));
  EXPECT_TRUE(fs::is_symlink(folder / "linked.txt"));
  EXPECT_TRUE(fs::is_symlink(folder / "dangling.txt"));
  // Every save, the user's file and the two links.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(cases.size() + 3));
  fs::remove_all(dir);
}

// An attachment by message has no bytes of its own: it is previewed and
// saved as its mail text, which python's email module reads back.
TEST(AttachedMessage, PreviewedAndSavedAsEml) {
  const fs::path dir = fs::temp_directory_path() / ("qx_save_eml_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  OutlookMessage inner = OutlookMessage::new_simple("carol@example.com", "dave@example.com", "Inner subject", "inner");
  inner.attachments.push_back(MailAttachment::create("deep.bin", bytes("deep bytes")));
  MailAttachment holder;
  holder.display_name = "Inner subject";
  holder.embedded_message = std::make_unique<OutlookMessage>(std::move(inner));

  const nlohmann::json reply = attachment_preview_reply(holder);
  EXPECT_EQ(reply["mimeType"], "message/rfc822");
  EXPECT_EQ(reply["fileName"], "Inner subject.eml");
  const auto text = base64_decode(reply["base64"].get<std::string>());
  ASSERT_TRUE(text);
  const nlohmann::json seen =
      testing::mail_oracle_text(std::string(text->begin(), text->end()), dir / "preview.eml");
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["defects"], nlohmann::json::array());
  EXPECT_EQ(seen["structure"], "multipart/mixed(text/plain,application/octet-stream)");
  EXPECT_EQ(seen["parts"][1]["filename"], "deep.bin");

  auto written = save_attachment_bytes(holder, dir.string());
  ASSERT_TRUE(written) << written.error().render();
  EXPECT_EQ(*written, dir / "Inner subject.eml");
  const nlohmann::json saved = testing::mail_oracle("eml", *written);
  EXPECT_EQ(saved["parts"][0]["text"], "inner");

  // An attached message that also carries bytes hands out those bytes.
  holder.content = bytes("stored copy");
  EXPECT_EQ(attachment_preview_reply(holder)["base64"], base64_encode(bytes("stored copy")));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx
