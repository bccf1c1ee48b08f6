/*
 * Checks the address functions with tables of inputs and expected results, where each failure
 * prints the row it came from. The parser, the address tests and the placeholder are called
 * directly. The sender and recipient lookups are exercised through OutlookMessage, with properties
 * and transport headers set on messages built in memory. Both of those tests also check that the
 * stored address stays unchanged.
 */
#include "engine/mail_api/internet_address.h"

#include <gtest/gtest.h>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {
namespace {

constexpr std::string_view kAdminDn =
    "/O=HOME ORGANIZATION/OU=EXCHANGE ADMINISTRATIVE GROUP (FYDIBOHF23SPDLT)/CN=RECIPIENTS/CN=ADMINISTRATOR";
constexpr std::string_view kAnnDn = "/O=HOME ORGANIZATION/OU=EXCHANGE/CN=RECIPIENTS/CN=ANN2EE05199";

// Builds a message that holds just the given properties, so a lookup can find only the sources a
// row names.
OutlookMessage with_props(std::initializer_list<std::pair<PropTag, std::string>> props) {
  OutlookMessage m;
  for (const auto& [tag, value] : props) m.set_prop(tag, value);
  return m;
}

TEST(InternetAddress, MailboxListsOfTransportHeaders) {
  struct Case {
    std::string_view value;
    std::vector<HeaderMailbox> mailboxes;
  };
  // The rows cover a comma inside quotes, a comment as name, both encodings, a group, a source
  // route and escaped quotes. In the "Jörg Müller" row the space between the words is dropped, and
  // the one in the result comes from the "_" in the second word. In the group row ";" closes B,
  // and the "," behind it closes an empty item that must not appear.
  const Case cases[] = {
      {"Administrator <administrator@home.example>", {{"Administrator", "administrator@home.example"}}},
      {"\"Lee, Ann\" <ann@x.example>, bob@x.example (Bob B)",
       {{"Lee, Ann", "ann@x.example"}, {"Bob B", "bob@x.example"}}},
      {"=?utf-8?b?5byg5LiJ?= <zhang@x.example>", {{"张三", "zhang@x.example"}}},
      {"=?iso-8859-1?q?J=F6rg?= =?iso-8859-1?q?_M=FCller?= <jm@x.example>", {{"Jörg Müller", "jm@x.example"}}},
      {"Team: a@x.example, \"B\" <b@x.example>;, c@x.example",
       {{"", "a@x.example"}, {"B", "b@x.example"}, {"", "c@x.example"}}},
      {"undisclosed-recipients:;", {}},
      {"<@relay.example:route@x.example>", {{"", "route@x.example"}}},
      {"\"quoted \\\"inner\\\" <not@this>\" <real@x.example>", {{"quoted \"inner\" <not@this>", "real@x.example"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mailbox_list(c.value), c.mailboxes) << c.value;
}

TEST(InternetAddress, WhatCountsAsAnAddress) {
  // The refused rows each break one rule: a space, nothing before or after the "@", no "@" at all,
  // or a quote or semicolon that would split a header.
  const std::pair<std::string_view, bool> addresses[] = {
      {"a@b.example", true},        {std::string_view(kAdminDn), false}, {"a b@c", false},
      {"@b", false},                {"a@", false},                         {"Name", false},
      {"\"a\"@b", false},           {"a@b;c", false},
  };
  for (const auto& [text, expected] : addresses) EXPECT_EQ(is_internet_address(text), expected) << text;
  EXPECT_TRUE(is_x500_address(kAdminDn));
  EXPECT_FALSE(is_x500_address("a@b.example"));

  // The second row has blanks outside its quotes, so trimming has to come first. The third needs
  // quotes and then brackets removed.
  const std::pair<std::string_view, std::optional<std::string>> names[] = {
      {"someone@example.com", "someone@example.com"},
      {" 'someone@example.com' ", "someone@example.com"},
      {"\"<someone@example.com>\"", "someone@example.com"},
      {"Someone Else", std::nullopt},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(address_in_name(name), expected) << name;
}

// One row per way an Exchange sender's SMTP address is found.
TEST(InternetAddress, SenderOfExchangeMail) {
  // From and Sender name different people, so the address that comes back shows which field
  // answered.
  const std::string headers =
      "Received: from x\r\nFrom: Administrator <administrator@home.example>\r\n"
      "Sender: Helper <helper@home.example>\r\nTo: Ann <ann@home.example>\r\n\r\n";
  struct Case {
    const char* what;
    OutlookMessage message;
    std::string expected;
  };
  const std::string dn(kAdminDn);
  // The order matters: cases[1] is used again after the loop. In the row with "Boss" both
  // addresses and both names differ, so the represented SMTP property is passed over and the
  // stored name returns. "Someone" matches no mailbox, which leaves the single Sender. The row
  // without a sender address goes to From and ignores the Helper in Sender.
  const Case cases[] = {
      {"SMTP sender kept", with_props({{tags::kSenderEmail, "a@x.example"}, {tags::kSenderSmtpAddress, "b@x.example"}}),
       "a@x.example"},
      {"sender SMTP property",
       with_props({{tags::kSenderEmail, dn}, {tags::kSenderAddrType, "EX"}, {tags::kSenderSmtpAddress, "admin@home.example"}}),
       "admin@home.example"},
      {"represented SMTP property when the represented person is the sender",
       with_props({{tags::kSenderEmail, dn}, {tags::kSentRepresentingEmail, dn},
                   {tags::kSentRepresentingSmtpAddress, "admin@home.example"}}),
       "admin@home.example"},
      {"not another person's SMTP property",
       with_props({{tags::kSenderEmail, dn}, {tags::kSenderName, "Helper"}, {tags::kSentRepresentingEmail, "/O=X/CN=BOSS"},
                   {tags::kSentRepresentingName, "Boss"}, {tags::kSentRepresentingSmtpAddress, "boss@home.example"}}),
       dn},
      {"name that is an address", with_props({{tags::kSenderEmail, ""}, {tags::kSenderName, "someone@example.com"}}),
       "someone@example.com"},
      {"transport headers by name",
       with_props({{tags::kSenderEmail, dn}, {tags::kSenderName, "ADMINISTRATOR"}, {tags::kTransportHeaders, headers}}),
       "administrator@home.example"},
      {"the only Sender of the headers",
       with_props({{tags::kSenderEmail, dn}, {tags::kSenderName, "Someone"}, {tags::kTransportHeaders, headers}}),
       "helper@home.example"},
      {"the only From of the headers for a represented sender",
       with_props({{tags::kSentRepresentingEmail, dn}, {tags::kTransportHeaders, headers}}),
       "administrator@home.example"},
      {"nothing known", with_props({{tags::kSenderEmail, dn}, {tags::kSenderName, "Administrator"}}), dn},
      {"no sender at all", with_props({}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message.sender_email(), c.expected) << c.what;
  // The SMTP property answers for this row, yet reading the stored address must still give the
  // distinguished name.
  EXPECT_EQ(cases[1].message.stored_sender_email(), dn) << "the stored address stays as it is";
}

TEST(InternetAddress, RecipientsOfExchangeMail) {
  // Ann's header address differs from the SMTP property she gets below, so the result shows that
  // the property wins. "Bob" is quoted and capitalised here but stored as "bob", which tests the
  // comparison by key.
  OutlookMessage m = with_props({{tags::kTransportHeaders,
                                  "To: Ann Lee <ann@home.example>, \"Bob\" <bob@home.example>\r\n"
                                  "Cc: Carl <carl@home.example>\r\n\r\n"}});
  // Makes a recipient of type "EX"; without the last argument its SMTP property is empty and the
  // lookup has to go on to names.
  auto exchange = [](std::string_view dn, std::string_view name, std::int32_t type, std::string smtp = {}) {
    MailRecipient r = MailRecipient::create(dn, name, type);
    r.address_type = "EX";
    r.smtp_address = std::move(smtp);
    return r;
  };
  const std::string ann_dn(kAnnDn);
  m.recipients = {
      exchange(ann_dn, "Ann Lee", 1, "ann.lee@home.example"),  // its SMTP property
      exchange("/O=HOME/CN=BOB", "bob", 1),                     // its name in To
      exchange("/O=HOME/CN=CARL", "Carl", 2),                   // its name in Cc
      MailRecipient::create("", "someone@example.com", 1),      // a name that is an address
      MailRecipient::create("dave@x.example", "Dave", 3),       // SMTP already
      exchange("/O=HOME/CN=ERIN", "Erin", 1),                   // nothing known
  };
  // A recipient whose address is found changes to type "SMTP". Erin is in no header, so she keeps
  // her distinguished name and "EX".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ann.lee@home.example", "SMTP"}, {"bob@home.example", "SMTP"}, {"carl@home.example", "SMTP"},
      {"someone@example.com", "SMTP"},  {"dave@x.example", "SMTP"},   {"/O=HOME/CN=ERIN", "EX"},
  };
  const std::vector<MailRecipient> resolved = m.internet_recipients();
  // ASSERT ends the test on a size mismatch, since the loop below indexes both lists by the same
  // i.
  ASSERT_EQ(resolved.size(), expected.size());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    EXPECT_EQ(resolved[i].email_address, expected[i].first) << i;
    EXPECT_EQ(resolved[i].address_type, expected[i].second) << i;
    EXPECT_EQ(resolved[i].display_name, m.recipients[i].display_name) << i;
  }
  EXPECT_EQ(m.recipients[0].email_address, ann_dn) << "the stored recipients stay as they are";
}

TEST(InternetAddress, PlaceholderForPeopleWithoutOne) {
  // Traced by character: "/" gives "_", the space "+20", the "_" in "A_B" "+5F" and the "+" in
  // "X+Y" "+2B".
  EXPECT_EQ(placeholder_address("/O=HOME ORG/OU=A_B/CN=X+Y"), "IMCEAEX-_O=HOME+20ORG_OU=A+5FB_CN=X+2BY@invalid");
  EXPECT_EQ(placeholder_address(""), "unknown@invalid");
  EXPECT_EQ(placeholder_address("Just A Name"), "unknown@invalid");
  // This name contains parentheses and spaces, which is_internet_address refuses, so it passes
  // only because they are written as hex.
  EXPECT_TRUE(is_internet_address(placeholder_address(kAdminDn)));
}

}  // namespace
}  // namespace qx
