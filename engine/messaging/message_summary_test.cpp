/*
 * Checks header fields derived from hand-made property bags and table rows, with no archive on
 * disk. A test builds a bag, passes it through a wrapper that supplies a fixed node id and store
 * key, and compares single fields of the result. The wrapper drops the list of item keys, so the
 * entry id test calls summarize_message directly and carries one list through its three calls.
 */
#include "engine/messaging/message_summary.h"

#include <gtest/gtest.h>

#include "engine/common/base64.h"
#include "engine/common/entry_id.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

const Guid kStore{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr Nid kNid = 0x200024;

// Entries are assigned by tag, so a tag given twice keeps its last value. The entry also records
// the tag, as the text conversion reads it from there.
PropertyBag bag_of(std::initializer_list<std::pair<PropTag, PropValue>> props) {
  PropertyBag bag;
  for (const auto& [tag, value] : props) bag[tag] = PropEntry{value, tag};
  return bag;
}

// Without a row argument the summary rests on the bag alone.
MessageHeader summarize(const PropertyBag& bag, const TableRow* row = nullptr, std::string_view cls = "IPM.Note") {
  std::vector<ItemKeyPair> keys;
  return summarize_message(bag, kNid, row, cls, kStore, keys);
}

// FILETIME counts 100-nanosecond steps from 1601, which is 11644473600 seconds before 1970: Unix
// second 0 gives 116444736000000000. Dates before 1970 go in as negative seconds.
std::int64_t filetime(std::int64_t unix_seconds) { return (unix_seconds + 11644473600LL) * 10000000LL; }

TEST(DefaultMessageClass, ByFolderClassExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"IPF.Task", "IPM.Task"},       {"IPF.StickyNote", "IPM.StickyNote"}, {"IPF.Contact", "IPM.Contact"},
      {"IPF.Journal", "IPM.Activity"}, {"IPF.Appointment", "IPM.Appointment"}, {"ipf.task", "IPM.Note"},
      {"", "IPM.Note"},               {"IPF.Note", "IPM.Note"},
  };
  // The lower-case "ipf.task" gets the default class, which shows that the comparison respects
  // case.
  for (const auto& [folder, message] : cases) EXPECT_EQ(default_message_class(folder), message) << folder;
}

TEST(SummarizeMessage, Subjects) {
  // Blanks before a marker go with it, while trailing blanks stay. A hex escape swallows all hex
  // digits that follow, so text right after one must not start with 0-9 or A-F in the same
  // literal.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x01\x05RE: Hello", "RE: Hello"}, {"   \x02Hello", "Hello"}, {"\x01\x05", ""}, {"Tail  ", "Tail  "}};
  for (const auto& [stored, shown] : cases)
    EXPECT_EQ(summarize(bag_of({{tags::kSubject, std::string(stored)}})).subject, shown);

  // The bag's value wins over the row, even when empty.
  TableRow row{{tags::kSubject, std::string("from row")}};
  EXPECT_EQ(summarize(bag_of({{tags::kSubject, std::string()}}), &row).subject, "");
  // Only a bag without the tag lets the row's subject through.
  EXPECT_EQ(summarize(bag_of({}), &row).subject, "from row");
  // An 8-bit subject in the bag counts without any row (ANSI archives).
  EXPECT_EQ(summarize(bag_of({{0x0037001E, std::string("ansi")}})).subject, "ansi");
}

TEST(SummarizeMessage, SenderFallsBackToTheAddress) {
  auto h = summarize(bag_of({{tags::kSenderName, std::string("  ")}, {tags::kSenderEmail, std::string("a@x")}}));
  EXPECT_EQ(h.sender, "a@x");
  EXPECT_EQ(h.sender_email, "a@x");
  EXPECT_EQ(summarize(bag_of({})).sender, "");
  EXPECT_EQ(summarize(bag_of({{tags::kSentRepresentingName, std::string("Rep")}})).sender, "Rep");
  TableRow row{{tags::kSenderName, std::string("Row Name")}};
  EXPECT_EQ(summarize(bag_of({}), &row).sender, "Row Name");
  // The low half of the tag, 001E, marks an 8-bit string, so the name is found although it is not
  // stored under the Unicode tag.
  EXPECT_EQ(summarize(bag_of({{0x0C1A001E, std::string("Ansi Name")}})).sender, "Ansi Name");
  // An Exchange sender's row carries its SMTP address.
  EXPECT_EQ(summarize(bag_of({{tags::kSenderEmail, std::string("/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ANN")},
                              {tags::kSenderSmtpAddress, std::string("ann@org.test")}}))
                .sender_email,
            "ann@org.test");
}

TEST(SummarizeMessage, ClassImportanceAndFlags) {
  EXPECT_EQ(summarize(bag_of({{tags::kMessageClass, std::string("IPM.Note")}}), nullptr,
                      default_message_class("IPF.Contact")).message_class,
            "IPM.Contact");
  EXPECT_EQ(summarize(bag_of({{tags::kMessageClass, std::string("IPM.Note.SMIME")}}), nullptr, "IPM.Contact")
                .message_class,
            "IPM.Note.SMIME");

  const std::pair<std::int32_t, std::string_view> importance[] = {{0, "low"}, {2, "high"}, {1, "normal"}, {7, "normal"}};
  for (const auto& [value, text] : importance)
    EXPECT_EQ(summarize(bag_of({{tags::kImportance, value}})).importance, text);
  EXPECT_EQ(summarize(bag_of({})).importance, "normal");

  // 0x11 is 0x10 for attachments plus 0x01 for read, so one value sets both marks.
  auto h = summarize(bag_of({{tags::kMessageFlags, std::int32_t{0x11}}}));
  EXPECT_TRUE(h.has_attachments);
  EXPECT_TRUE(h.is_read);
  TableRow row{{tags::kHasAttach, true}, {tags::kMessageSize, std::int32_t{-5}}};
  auto from_row = summarize(bag_of({}), &row);
  EXPECT_TRUE(from_row.has_attachments);
  EXPECT_EQ(from_row.size, 0u);
  // The bag's false outranks the row's true, and no flags are present to set the mark after all.
  EXPECT_FALSE(summarize(bag_of({{tags::kHasAttach, false}}), &row).has_attachments);
  EXPECT_EQ(summarize(bag_of({{tags::kMessageSize, std::int32_t{1234}}})).size, 1234u);
}

TEST(SummarizeMessage, Dates) {
  const std::int64_t may_2024 = 1714548600;  // 2024-05-01T07:30:00Z
  // Delivery stored as FILETIME 0 gives no instant: the submit time decides.
  auto h = summarize(bag_of({{tags::kDeliveryTime, std::int64_t{0}}, {tags::kClientSubmitTime, filetime(may_2024)}}));
  EXPECT_EQ(h.date, "2024-05-01T07:30:00+00:00");
  // A placeholder date of 1900 or earlier leaves the date absent.
  auto old = summarize(bag_of({{tags::kDeliveryTime, filetime(-2208988800)}, {tags::kCreationTime, filetime(may_2024)}}));
  // -2208988800 is the start of 1900, below the limit of -2177452800. The delivery time did give
  // an instant, so the good creation time is never tried.
  EXPECT_FALSE(old.date.has_value());
  EXPECT_FALSE(summarize(bag_of({})).date.has_value());
  // A row holds a ready DateTime instead of a FILETIME number; its 500000000 nanoseconds appear as
  // ".500".
  TableRow row{{tags::kClientSubmitTime, DateTime{may_2024, 500000000}}};
  EXPECT_EQ(summarize(bag_of({}), &row).date, "2024-05-01T07:30:00.500+00:00");
}

TEST(SummarizeMessage, EntryIdsAndItemKeys) {
  std::vector<ItemKeyPair> keys;
  auto made = summarize_message(bag_of({}), kNid, nullptr, "IPM.Note", kStore, keys);
  EXPECT_EQ(made.entry_id, entry_id_base64(kNid, kStore));
  EXPECT_TRUE(keys.empty());

  // The store key differs from kStore but the node id is the message's own. Only the node id is
  // compared, so no key is added.
  const auto own = build_entry_id(kNid, Guid{});
  summarize_message(bag_of({{tags::kEntryId, Binary(own.begin(), own.end())}}), kNid, nullptr, "IPM.Note", kStore, keys);
  EXPECT_TRUE(keys.empty());

  const auto other = build_entry_id(0x4444, Guid{});
  auto h = summarize_message(bag_of({{tags::kEntryId, Binary(other.begin(), other.end())}}), kNid, nullptr, "IPM.Note",
                             kStore, keys);
  // Exactly one pair is expected after three calls, and it leads to the message's node id, not to
  // the 0x4444 inside the stored id.
  EXPECT_EQ(keys, (std::vector<ItemKeyPair>{{h.entry_id, kNid}}));
  EXPECT_EQ(h.entry_id, base64_encode(other));
}

}  // namespace
}  // namespace qx
