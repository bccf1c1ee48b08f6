#include "engine/mail_api/mail_folder.h"

#include <gtest/gtest.h>

#include "engine/common/clock.h"
#include "engine/common/entry_id.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

Nid nid_of(const OutlookMessage& m) {
  auto parsed = parse_entry_id_nid(m.entry_id_text());
  return parsed ? parsed->nid : 0;
}

OutlookMessage message_with_nid(Nid nid) {
  OutlookMessage m;
  m.set_entry_id(build_entry_id(nid, Guid{}));
  return m;
}

MailFolder folder(std::string name, Nid nid) {
  MailFolder f;
  f.name = std::move(name);
  f.nid = nid;
  return f;
}

TEST(MailFolder, GeneratedEntryIdsTakeConsecutiveNodeIds) {
  MailFolder f;
  f.add_message(OutlookMessage{});
  OutlookMessage blank;
  blank.set_prop(tags::kEntryId, std::string("   "));
  f.add_message(std::move(blank));  // only spaces: treated as no entry id
  f.add_message(message_with_nid(0x1234));
  f.add_message(OutlookMessage{});

  ASSERT_EQ(f.messages.size(), 4u);
  const Nid first = nid_of(f.messages[0]);
  EXPECT_EQ(first & 0x1F, 0x04u);  // normal message
  EXPECT_GE(first, 0x200024u);
  EXPECT_EQ(nid_of(f.messages[1]), first + 0x20);
  EXPECT_EQ(nid_of(f.messages[2]), 0x1234u);
  // A message that kept its own id did not use up a number.
  EXPECT_EQ(nid_of(f.messages[3]), first + 0x40);
  EXPECT_EQ(parse_entry_id_nid(f.messages[0].entry_id_text())->store_key, Guid{});
}

TEST(MailFolder, FindMessageByTextEntryIdAndNumber) {
  MailFolder f;
  f.messages.push_back(OutlookMessage{});  // no entry id: its nid counts as 0
  f.messages.push_back(message_with_nid(0x2224));
  f.messages.push_back(message_with_nid(0x2244));
  const OutlookMessage* second = &f.messages[1];
  const OutlookMessage* third = &f.messages[2];

  std::string lower = third->entry_id_text();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Differs from the stored text only in letter case; also names another
  // store key, so only the text comparison can find it.
  EXPECT_EQ(f.find_message(lower), third);
  EXPECT_EQ(f.find_message(" " + second->entry_id_text() + " "), second);
  EXPECT_EQ(f.find_message(entry_id_base64(0x2244, random_guid_v4())), third);

  EXPECT_EQ(f.find_message("8740"), second);  // 0x2224
  EXPECT_EQ(f.find_message("0x2224"), second);
  EXPECT_EQ(f.find_message("0X+2224"), second);
  EXPECT_EQ(f.find_message("+8740"), second);
  EXPECT_EQ(f.find_message_by_entry_id("8740"), nullptr);
  EXPECT_EQ(f.find_message("0"), &f.messages[0]);

  for (std::string_view miss : {"", "  ", "+", "-", "0x", "4294967296", "12a", "0x1g", "8741"})
    EXPECT_EQ(f.find_message(miss), nullptr) << miss;
}

TEST(MailFolder, UnreadCountFollowsTheReadBit) {
  MailFolder f;
  for (std::optional<std::int32_t> flags : {std::optional<std::int32_t>(1), std::optional<std::int32_t>(0),
                                            std::optional<std::int32_t>()}) {
    OutlookMessage m;
    if (flags) m.set_prop(tags::kMessageFlags, *flags);
    f.messages.push_back(m);
  }
  EXPECT_EQ(f.unread_count(), 2u);
  EXPECT_EQ(MailFolder{}.unread_count(), 0u);
}

TEST(MailFolder, DescendantsAndSubfolders) {
  MailFolder root = folder("root", 1);
  MailFolder a = folder("A", 2);
  a.add_subfolder(folder("A1", 3));
  root.add_subfolder(std::move(a));
  root.add_subfolder(folder("B", 4));

  auto names = [](const std::vector<const MailFolder*>& list) {
    std::vector<std::string> out;
    for (const MailFolder* f : list) out.push_back(f->name);
    return out;
  };
  EXPECT_EQ(names(root.descendants(true)), (std::vector<std::string>{"A", "A1", "B"}));
  EXPECT_EQ(names(root.descendants(false)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(root.find_subfolder("b", true), &root.subfolders[1]);
  EXPECT_EQ(root.find_subfolder("b", false), nullptr);
  EXPECT_EQ(root.find_subfolder("A1", false), nullptr);  // direct subfolders only
}

TEST(MailFolder, AdoptAndAppendFindTheParentAnywhereInTheTree) {
  MailFolder root = folder("root", 1);
  MailFolder a = folder("A", 2);
  a.add_subfolder(folder("A1", 3));
  root.add_subfolder(std::move(a));

  EXPECT_TRUE(root.adopt_subfolder(3, folder("stray", 9)));
  ASSERT_EQ(root.subfolders[0].subfolders[0].subfolders.size(), 1u);
  EXPECT_EQ(root.subfolders[0].subfolders[0].subfolders[0].name, "stray");
  EXPECT_FALSE(root.adopt_subfolder(77, folder("lost", 10)));

  EXPECT_TRUE(root.append_messages(1, {message_with_nid(0x64), message_with_nid(0x84)}));
  ASSERT_EQ(root.messages.size(), 2u);
  EXPECT_EQ(nid_of(root.messages[1]), 0x84u);
  EXPECT_FALSE(root.append_messages(77, {OutlookMessage{}}));

  std::vector<MailFolder> tops = {folder("Search Root", 5), folder("TOP OF PERSONAL FOLDERS", 6)};
  EXPECT_EQ(find_top_folder_index(tops), 1u);
  EXPECT_FALSE(find_top_folder_index({folder("Inbox", 7)}).has_value());
}

TEST(MailFolder, DeepTreesAreWalkedWithoutRecursion) {
  // A chain far deeper than any real archive: lookups must not recurse.
  MailFolder root = folder("root", 1);
  MailFolder* tip = &root;
  for (Nid i = 2; i < 20000; ++i) {
    tip->subfolders.push_back(folder("f", i * 32 + 2));
    tip = &tip->subfolders.back();
  }
  EXPECT_EQ(root.descendants(true).size(), 19998u);
  EXPECT_TRUE(root.append_messages(19999 * 32 + 2, {OutlookMessage{}}));
  EXPECT_EQ(tip->messages.size(), 1u);
  // Tear the chain down level by level; the implicit destructor would
  // recurse once per level.
  while (!root.subfolders.empty()) {
    MailFolder child = std::move(root.subfolders.front());
    root.subfolders = std::move(child.subfolders);
  }
}

}  // namespace
}  // namespace qx
