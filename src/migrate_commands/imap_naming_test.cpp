// Mailbox names, target paths and the APPEND texts of IMAP migrations.
#include "src/migrate_commands/imap_naming.h"

#include <gtest/gtest.h>

#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

// Each root passes through imap_destination_root first, so trimming and joining are checked
// together.
TEST(ImapNaming, TargetPaths) {
  struct Case {
    std::string root_text;
    std::string relative;
    bool preserve;
    std::string path;
  };
  // Without preserve the relative path is dropped. The last row shows that a root may itself have
  // several levels.
  const std::vector<Case> cases = {
      {"Migrated_PST", "Inbox/Sub", false, "Migrated_PST"},
      {"", "Inbox", false, "INBOX"},
      {" /Migrated_PST/ ", "", true, "Migrated_PST"},
      {"/Migrated_PST/", "Inbox", true, "Migrated_PST/Inbox"},
      {"/Migrated_PST/", "Inbox/" + imap_folder_name("A/B"), true, "Migrated_PST/Inbox/A_B"},
      {"", "", true, "INBOX"},
      {"", "Projects", true, "Projects"},
      {"2024/Old", "Inbox", true, "2024/Old/Inbox"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(imap_target_path(imap_destination_root(c.root_text), c.relative, c.preserve), c.path) << c.root_text;
}

TEST(ImapNaming, FolderNamesAndHostileRoots) {
  EXPECT_EQ(imap_folder_name("A/B"), "A_B");
  EXPECT_EQ(imap_folder_name("a\\b\"c"), "a_b_c");
  EXPECT_EQ(imap_folder_name(".."), "__");
  EXPECT_EQ(imap_folder_name(""), "Unnamed_Folder");
  EXPECT_EQ(imap_folder_name(std::string(300, 'x')).size(), 50u);
  // The explicit length 3 keeps the NUL inside the string; the bare literal would end after "a".
  for (std::string root : {std::string("a\r\nA1 LOGOUT"), std::string("a\nb"), std::string("a\0b", 3),
                           std::string("tab\there")})
    EXPECT_TRUE(check_imap_destination_root(root)) << root;
  // Quotes, slashes and non-ASCII letters are no reason to refuse a root.
  EXPECT_FALSE(check_imap_destination_root("Migrated \"PST\" äö/Sub"));
}

TEST(ImapNaming, WirePathsUseTheServersDelimiter) {
  // The brackets mark what each encode call received: single names, never the delimiter.
  auto upper = [](const std::string& s) { return "<" + s + ">"; };
  // Left alone, the dot of v1.2 would split it into two levels on this server.
  EXPECT_EQ(imap_wire_path("Root/v1.2/Sub", ".", upper), "<Root>.<v1_2>.<Sub>");
  EXPECT_EQ(imap_wire_path("Root/v1.2/Sub", "/", upper), "<Root>/<v1.2>/<Sub>");
  EXPECT_EQ(imap_wire_path("Root/Sub", "", upper), "<Root>_<Sub>");
  EXPECT_EQ(imap_wire_path("INBOX", ".", upper), "<INBOX>");
}

TEST(ImapNaming, FlagsDatesAndErrorClasses) {
  OutlookMessage m = OutlookMessage::new_simple("a@x", "b@x", "s", "b");
  // Both times must be gone for the case that expects no date.
  m.properties.erase(tags::kDeliveryTime);
  m.properties.erase(tags::kClientSubmitTime);
  m.set_prop(tags::kMessageFlags, PropValue(std::int32_t{1}));
  EXPECT_EQ(imap_append_flags(m), "(\\Seen)");
  EXPECT_FALSE(imap_internal_date(m));
  m.set_prop(tags::kMessageFlags, PropValue(std::int32_t{0x10}));
  EXPECT_EQ(imap_append_flags(m), "()");
  m.set_submit_time(DateTime{1'700'000'000, 0});
  EXPECT_EQ(imap_internal_date(m), "14-Nov-2023 22:13:20 +0000");
  // The submit time is still set, so this shows that delivery time wins, and that zero seconds is
  // a real date.
  m.set_delivery_time(DateTime{0, 0});
  EXPECT_EQ(imap_internal_date(m), "01-Jan-1970 00:00:00 +0000");

  // The match covers the whole text, so the mailbox name Timeouts is enough to hit "timeout".
  // ImapRoad::upload therefore passes the server's status alone.
  EXPECT_TRUE(is_connection_error("IMAP command 'APPEND Timeouts' (A0003) failed: NO"));
  EXPECT_TRUE(is_connection_error("Server closed the connection unexpectedly."));
  EXPECT_FALSE(is_connection_error("IMAP command 'APPEND x' (A1) failed: NO [OVERQUOTA]"));
  EXPECT_TRUE(is_auth_error("Authentication failed: AUTHENTICATE XOAUTH2"));
  EXPECT_FALSE(is_auth_error("NO [TRYCREATE] no such mailbox"));
}

}  // namespace
}  // namespace qx
