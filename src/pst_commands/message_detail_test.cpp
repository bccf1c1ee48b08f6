/*
 * Checks the message detail at three levels: single helpers on messages built in memory, the whole
 * JSON object, and an archive written to disk and read back. Property tags are given as raw
 * numbers, so the tests do not lean on the constants of the code under test. The S/MIME cases read
 * certificates and signed samples from the source tree, found through QX_SOURCE_DIR.
 */
#include "src/pst_commands/message_detail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/messaging/reader_test_fixture.h"

namespace qx {
namespace {

const std::filesystem::path kSmimeData = std::filesystem::path(QX_SOURCE_DIR) / "engine/crypto/testdata";

// Binary mode matters, since a signature covers exact bytes. A file that cannot be opened gives an
// empty result and no error here, so a wrong path shows up later as an unexpected verdict.
Binary file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DateTime at(std::int64_t unix_seconds) { return DateTime{unix_seconds, 0}; }

// Each case lists only the properties that are set; what is not listed is absent, which is
// different from being empty.
TEST(MessageDetail, SenderText) {
  struct Case {
    std::vector<std::pair<PropTag, std::string>> props;
    std::string expected;
  };
  const Case cases[] = {
      {{{0x0C1A001F, "Alice"}, {0x0C1F001F, "alice@example.test"}}, "Alice <alice@example.test>"},
      {{{0x0C1A001F, "ALICE@example.test"}, {0x0C1F001F, "alice@example.test"}}, "alice@example.test"},
      // An empty sender name is present: the representing name is not used.
      {{{0x0C1A001F, ""}, {0x0042001F, "Rep"}, {0x0C1F001F, "a@x.test"}}, "a@x.test"},
      {{{0x0042001F, "Rep"}, {0x0065001F, "rep@x.test"}}, "Rep <rep@x.test>"},
      {{{0x0C1A001F, "Only Name"}}, "Only Name"},
      // An Exchange sender shows its SMTP address, never its distinguished name.
      {{{0x0C1A001F, "Administrator"}, {0x0C1F001F, "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ADMINISTRATOR"},
        {0x5D01001F, "admin@org.test"}},
       "Administrator <admin@org.test>"},
      {{}, "Unknown Sender"},
  };
  for (const auto& c : cases) {
    // A new message for each case, so that properties of one case cannot leak into the next.
    OutlookMessage message;
    for (const auto& [tag, text] : c.props) message.set_prop(tag, PropValue(text));
    EXPECT_EQ(detail_sender_text(message), c.expected);
  }
}

TEST(MessageDetail, DateIsTheFirstConvertibleTimeAndNothingBefore1901) {
  OutlookMessage message;
  // With only the submit time set, the search passes over the absent delivery time and arrives
  // here.
  message.set_prop(0x00390040, PropValue(at(1'709'629'621)));
  EXPECT_EQ(datetime_to_rfc3339(*detail_date(message)), "2024-03-05T09:07:01+00:00");
  // One second below the limit. The valid submit time is still set, so the empty result shows that
  // an early delivery time stops the search.
  message.set_prop(0x0E060040, PropValue(at(-2'177'452'801)));  // 1900-12-31T23:59:59Z
  EXPECT_FALSE(detail_date(message));
  EXPECT_FALSE(detail_date(OutlookMessage{}));
}

// Follows one message through the full build and checks that the parts agree: the cleaned subject,
// the sender and the date turn up both as fields and in the header block.
TEST(MessageDetail, WholeDetailOfAnHtmlMessage) {
  OutlookMessage message;
  // The two control characters and the blanks after them must be gone from the result, in the
  // header block too.
  message.set_prop(0x0037001F, PropValue(std::string("\x01\x02  Quarterly")));
  message.set_prop(0x0C1A001F, PropValue("Alice"));
  message.set_prop(0x0C1F001F, PropValue("alice@example.test"));
  message.set_prop(0x0E070003, PropValue(std::int32_t{1}));
  message.set_prop(0x0E060040, PropValue(at(1'709'629'621)));
  message.set_html_body(Binary{'<', 'p', '>', 'H', 'i', '<', '/', 'p', '>'});
  message.attachments.push_back(MailAttachment::create("a.txt", Binary{'x'}));
  message.attachments.push_back(MailAttachment::create("A.TXT", Binary{'y'}));   // same size, other bytes
  message.attachments.push_back(MailAttachment::create("A.txt", Binary{'y', 'z'}));

  nlohmann::json detail = build_message_detail(message);
  EXPECT_EQ(detail["subject"], "Quarterly");
  EXPECT_EQ(detail["from"], "Alice <alice@example.test>");
  // No plain body is set, so this text comes from the HTML.
  EXPECT_EQ(detail["body"], "Hi");
  EXPECT_EQ(detail["is_read"], true);
  EXPECT_EQ(detail["date"], "2024-03-05T09:07:01+00:00");
  EXPECT_EQ(detail["message_class"], "IPM.Note");
  EXPECT_TRUE(detail["extra_data"].is_null());
  // All three are listed: the first two differ in bytes and the third in size, so names that match
  // when case is ignored are not enough to drop one.
  EXPECT_EQ(detail["attachments"], nlohmann::json::parse(
      R"([{"index":0,"name":"a.txt","size":1},{"index":1,"name":"A.TXT","size":1},{"index":2,"name":"A.txt","size":2}])"));
  const std::string headers = detail["headers"];
  // No recipients, message id or reply fields are set, so their lines are missing altogether. The
  // flags print as 17 although the stored value is 1: message_flags() gives 0x11, with bit 0x10
  // added to the stored bit.
  EXPECT_EQ(headers,
            "From: Alice <alice@example.test>\nSubject: Quarterly\nDate: 2024-03-05T09:07:01+00:00\n"
            "MIME-Version: 1.0\nContent-Type: text/html; charset=\"utf-8\"\nX-MAPI-Message-Class: IPM.Note\n"
            "X-MAPI-Flags: MailApiMessageFlags(17)");
  // 4 is the CR LF CR LF put between header and body, 9 the length of the stored HTML. The
  // two-character plain text is not counted.
  EXPECT_EQ(detail["hex_total_bytes"], headers.size() + 4 + 9);
  EXPECT_EQ(detail["security"]["smime"], (nlohmann::json{{"present", false}}));
  EXPECT_EQ(detail["security"]["dkim"], (nlohmann::json{{"present", false}}));
  EXPECT_EQ(detail["mapi_properties"].size(), message.properties.size());
  // Keys come out in byte order and the same message gives the same text.
  EXPECT_EQ(detail.begin().key(), "attachments");
  EXPECT_EQ(detail.dump(), build_message_detail(message).dump());
}

// Only identical bytes under one name make a repeat: files that share name
// and size, and attached messages of one subject (all of size 0), are each
// listed. Written to an archive and read back, so the reader's keeping and
// the list's leaving out are seen together.
TEST(MessageDetail, AttachmentListDropsOnlyIdenticalBytes) {
  using namespace testing_fixture;
  const auto bytes = [](std::string_view text) { return Binary(text.begin(), text.end()); };
  // An attached message with no bytes of its own: `content` is left unset, which is what brings in
  // the ".eml" ending and the size 0 below.
  const auto attached_message = [](const std::string& subject) {
    MailAttachment a;
    a.display_name = a.file_name = subject;
    a.mime_type = "message/rfc822";
    a.embedded_message = std::make_unique<OutlookMessage>(stored_message(subject, "inner body"));
    return a;
  };
  OutlookMessage m = stored_message("outer");
  m.attachments.push_back(MailAttachment::create("report.txt", bytes("version A")));
  m.attachments.push_back(MailAttachment::create("report.txt", bytes("version B")));
  m.attachments.push_back(attached_message("Weekly status"));
  m.attachments.push_back(attached_message("Weekly status"));

  TempDir dir;
  // Goes through a real archive so that the attachments under test are the ones the reader
  // returns, not the ones built above.
  const IndexedStore store = write_and_open(dir.path / "repeats.pst", {FolderSpec{"Inbox", "IPF.Note", {m}}});
  const IndexedFolder& inbox = folder_named(store, "Inbox");
  ASSERT_EQ(inbox.message_nids.size(), 1u);
  auto read = store.load_message(inbox.message_nids[0], "IPF.Note", true);
  ASSERT_TRUE(read) << read.error().render();
  // Boils each entry down to "name/size", so that order, name and size can be compared in one
  // step.
  const auto listed = [](const OutlookMessage& message) {
    std::vector<std::string> out;
    const nlohmann::json detail = build_message_detail(message);
    for (const auto& entry : detail["attachments"])
      out.push_back(entry["name"].get<std::string>() + "/" + std::to_string(entry["size"].get<std::uint64_t>()));
    return out;
  };
  // "version A" and "version B" are both 9 bytes long, so name and size alone cannot tell the two
  // reports apart. The attached messages have size 0 and the same name, and both must stay.
  const std::vector<std::string> all = {"report.txt/9", "report.txt/9", "Weekly status.eml/0", "Weekly status.eml/0"};
  EXPECT_EQ(listed(*read), all);

  // A true copy (same name, same bytes) is listed once, at its first place,
  // whether or not a reader left it in.
  read->attachments.push_back(MailAttachment::create("report.txt", bytes("version B")));
  // The copy sits at index 4 of the message. Four entries, with the last one at index 3, show that
  // the later copy was dropped and the original kept.
  const nlohmann::json entries = build_message_detail(*read)["attachments"];
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1]["index"], 1);
  EXPECT_EQ(entries[3]["index"], 3);
}

// The message has no properties at all, so besides the class check this pins the defaults of each
// branch: a status and a color by name, and null for a missing date or address.
TEST(MessageDetail, ExtraDataOnlyForTheExactClasses) {
  OutlookMessage message;
  EXPECT_TRUE(item_extra_data(message, "ipm.task").is_null());
  EXPECT_TRUE(item_extra_data(message, "IPM.Task.Special").is_null());
  nlohmann::json task = item_extra_data(message, "IPM.Task");
  EXPECT_EQ(task["status"], "NotStarted");
  EXPECT_TRUE(task["companies"].is_null());
  EXPECT_TRUE(task["startDate"].is_null());
  EXPECT_EQ(item_extra_data(message, "IPM.StickyNote")["color"], "Yellow");
  EXPECT_TRUE(item_extra_data(message, "IPM.Contact")["email1"].is_null());
  EXPECT_TRUE(item_extra_data(message, "IPM.Activity").contains("endTime"));
  EXPECT_EQ(item_extra_data(message, "IPM.Appointment")["isAllDay"], false);
}

// The selector stands on a folded line, after a line break and a tab. The block reaches the DKIM
// search with CR LF already turned into LF, so finding "sel2024" shows that folding still works in
// that form.
TEST(MessageDetail, DkimTagsOfFoldedTransportHeaders) {
  OutlookMessage message;
  message.set_prop(0x007D001F, PropValue(std::string(
      "Received: x\r\nDKIM-Signature: v=1; a=rsa-sha256; d=example.org;\r\n\ts=sel2024; b=AAA\r\nSubject: s\r\n")));
  // Sender and subject can be empty here because stored transport headers take the place of a
  // built block.
  nlohmann::json security = message_security_info(message, build_header_block(message, "", "", std::nullopt, "IPM.Note"));
  EXPECT_EQ(security["dkim"], (nlohmann::json{{"present", true}, {"domain", "example.org"}, {"selector", "sel2024"},
                                              {"algorithm", "rsa-sha256"}}));
  EXPECT_EQ(security["encrypted"], false);
}

TEST(MessageDetail, SmimeVerdicts) {
  // The system store is switched off, so the verdict depends on ca.pem alone and not on the
  // machine running the test.
  SmimeTrust test_root{.use_system_store = false, .ca_files = {(kSmimeData / "ca.pem").string()}};

  // A clear-signed message stored as its signed entity (smime.p7m).
  OutlookMessage signed_message;
  signed_message.attachments.push_back(MailAttachment::create("smime.p7m", file_bytes(kSmimeData / "multipart_signed.eml")));
  nlohmann::json trusted = message_security_info(signed_message, "", test_root)["smime"];
  EXPECT_EQ(trusted["valid"], true);
  EXPECT_EQ(trusted["signerCount"], 1);
  EXPECT_TRUE(trusted["error"].is_null());
  EXPECT_EQ(trusted["signers"][0]["email"], "alice@example.test");
  // The flag comes from is_smime_encrypted and not from the verification, so it can be true beside
  // a valid signature.
  EXPECT_EQ(message_security_info(signed_message, "", test_root)["encrypted"], true);

  // The same signature under a store that does not know the signer's root.
  nlohmann::json untrusted = message_security_info(signed_message, "", SmimeTrust{})["smime"];
  // Only trust differs from the case above: the signature still verifies, hence `intact` stays
  // true while `valid` turns false.
  EXPECT_EQ(untrusted["valid"], false);
  EXPECT_EQ(untrusted["intact"], true);
  EXPECT_NE(untrusted["error"].get<std::string>().find("not trusted"), std::string::npos);

  // A detached signature whose signed bytes were not kept.
  OutlookMessage detached;
  detached.attachments.push_back(MailAttachment::create("smime.p7s", file_bytes(kSmimeData / "detached_sha256.p7s")));
  // Here verification itself returns an error, so there are no signers to count and the error text
  // is the rendered error, not the message about trust.
  nlohmann::json unknown = message_security_info(detached, "", test_root)["smime"];
  EXPECT_EQ(unknown["valid"], false);
  EXPECT_EQ(unknown["signerCount"], 0);
  EXPECT_TRUE(unknown["error"].get<std::string>().starts_with("invalid operation: "));

  // With the exact signed content kept, the detached signature verifies.
  const Binary content = file_bytes(kSmimeData / "content.txt");
  // Copied byte for byte, without any change to line breaks, because a detached signature matches
  // only the exact content that was signed.
  detached.signed_content = std::string(content.begin(), content.end());
  EXPECT_EQ(message_security_info(detached, "", test_root)["smime"]["valid"], true);
}

}  // namespace
}  // namespace qx
