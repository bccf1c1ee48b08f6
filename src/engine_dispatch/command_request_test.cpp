#include "src/engine_dispatch/command_request.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(CommandRequestDecode, AcceptsAllThreeSpellingsAndIgnoresUnknownKeys) {
  auto r = decode_command_request_text(R"({
      "Command": "list-messages", "pstPath": "C:\\a b.pst", "take": 500,
      "is_corrupt": true, "ScanMode": " Deep ", "entryId": "AAA=", "attachment_index": 3,
      "imapPort": 65535, "exchange_server_url": "", "pstpath": "ignored",
      "Unknown": [1, {"x": 2}], "other": 1.5})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Command, "list-messages");
  EXPECT_EQ(r->PstPath, "C:\\a b.pst");  // the all-lower-case key matches no spelling
  EXPECT_EQ(r->Take, 500u);
  EXPECT_TRUE(r->IsCorrupt);
  EXPECT_EQ(r->ScanMode, " Deep ");  // texts are kept untrimmed
  EXPECT_EQ(r->EntryId, "AAA=");
  EXPECT_EQ(r->AttachmentIndex, 3u);
  EXPECT_EQ(r->ImapPort, 65535);
  ASSERT_TRUE(r->ExchangeServerUrl);
  EXPECT_EQ(*r->ExchangeServerUrl, "");  // present and empty, not absent
  EXPECT_FALSE(r->ExchangeDomain);
  EXPECT_FALSE(r->Id);
}

TEST(CommandRequestDecode, NullAndMissingGiveDefaults) {
  auto r = decode_command_request_text(
      R"({"IsCorrupt": null, "Skip": null, "ScanMode": null, "Id": null, "ImapPort": null, "ExchangeDomain": null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->IsCorrupt);
  EXPECT_EQ(r->Skip, 0u);
  EXPECT_EQ(r->ScanMode, "");
  EXPECT_FALSE(r->Id);
  EXPECT_FALSE(r->ExchangeDomain);

  auto empty = decode_command_request_text("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Command, "");

  auto id = decode_command_request_text(R"({"id": ""})");
  ASSERT_TRUE(id && id->Id);
  EXPECT_EQ(*id->Id, "");
}

struct Rejection {
  const char* text;
  const char* message_part;
};

TEST(CommandRequestDecode, RejectionsNameTheFaultAndTheField) {
  const Rejection cases[] = {
      // Duplicates, in another spelling or the same one.
      {R"({"PstPath": "a", "pst_path": "a"})", "duplicate field `pst_path`"},
      {R"({"pstPath": "a", "PstPath": "b"})", "duplicate field `pst_path`"},
      {R"({"Take": 1, "Take": 1})", "duplicate field `take`"},
      {R"({"id": "a", "Id": null})", "duplicate field `id`"},
      // Numbers: whole and non-negative only, within range.
      {R"({"Take": 1.0})", "invalid type: floating point `1.0`, expected u64 at field `take`"},
      {R"({"Take": 2e0})", "invalid type: floating point"},
      {R"({"Take": -1})", "invalid value: integer `-1`, expected u64 at field `take`"},
      {R"({"Skip": 18446744073709551616})", "invalid type: floating point"},
      {R"({"ImapPort": 65536})", "invalid value: integer `65536`, expected u16 at field `imap_port`"},
      {R"({"imap_port": 993.5})", "invalid type: floating point `993.5`, expected u16"},
      {R"({"Skip": "5"})", "invalid type: string \"5\", expected u64 at field `skip`"},
      // Texts and flags.
      {R"({"PstPath": 5})", "invalid type: integer `5`, expected a string at field `pst_path`"},
      {R"({"Command": ["x"]})", "invalid type: sequence, expected a string at field `command`"},
      {R"({"IsCorrupt": "true"})", "expected a boolean at field `is_corrupt`"},
      {R"({"IsRead": 1})", "expected a boolean at field `is_read`"},
      {R"({"ExchangeDomain": {}})", "invalid type: map, expected a string"},
      // Not an object at all.
      {"null", "invalid type: null, expected struct CommandRequest"},
      {"true", "expected struct CommandRequest"},
      {"12", "expected struct CommandRequest"},
      {R"("list-folders")", "expected struct CommandRequest"},
      {"[]", "expected struct CommandRequest"},
      {"{\"Command\": ", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = decode_command_request_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(CommandRequestDecode, LargestValuesAreTaken) {
  auto r = decode_command_request_text(R"({"Skip": 18446744073709551615, "Take": 0, "ImapPort": 0})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Skip, 18446744073709551615u);
  EXPECT_EQ(r->Take, 0u);
}

TEST(CommandRequestDecode, ParsedValueAndTextAgreeAndRoundTrip) {
  CommandRequest original;
  original.Id = "7";
  original.Command = "export-imap";
  original.PstPath = "/tmp/x.pst";
  original.IsRead = true;
  original.ImapPort = 143;
  original.ExchangeDomain = "corp";
  auto back = decode_command_request(to_json(original));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Id, original.Id);
  EXPECT_EQ(back->Command, original.Command);
  EXPECT_EQ(back->PstPath, original.PstPath);
  EXPECT_TRUE(back->IsRead);
  EXPECT_EQ(back->ImapPort, 143);
  EXPECT_EQ(back->ExchangeDomain, original.ExchangeDomain);
  EXPECT_FALSE(back->ExchangeServerUrl);
}

}  // namespace
}  // namespace qx
