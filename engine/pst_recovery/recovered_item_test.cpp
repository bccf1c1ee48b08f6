// copy_recovered_item: the rules for the item's own fields, and the
// remaining properties and named properties carried after them.
#include "engine/pst_recovery/recovered_item.h"

#include <gtest/gtest.h>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"

namespace qx {
namespace {

// Gives a pointer into the message's own property map, good only while that entry exists. Null
// means the tag is absent, which lets a test tell a property left out from one that is present and
// zero.
const PropValue* prop(const OutlookMessage& m, PropTag tag) {
  auto it = m.properties.find(tag);
  return it == m.properties.end() ? nullptr : &it->second.value;
}

// Falls back to -999, a value no case here expects, so a property that is missing fails the
// comparison instead of passing as 0.
std::int32_t i32(const OutlookMessage& m, PropTag tag) {
  const PropValue* v = prop(m, tag);
  return v ? v->as_i32_or(-999) : -999;
}

// Each row changes a fresh item in `set` and looks at the converted message in `check`. A new rule
// needs only a new row, and the row's name shows up in the failure text.
TEST(CopyRecoveredItem, AppliesTheFieldRules) {
  struct Case {
    const char* name;
    std::function<void(RecoveredItem&)> set;
    std::function<void(const OutlookMessage&)> check;
  };
  const Case cases[] = {
      {"blank subject", [](RecoveredItem& i) { i.subject = " \t "; },
       [](const OutlookMessage& m) { EXPECT_EQ(m.string_prop(tags::kSubject), "(Recovered Item)"); }},
      {"subject blanks kept", [](RecoveredItem& i) { i.subject = "  Re: x  "; },
       [](const OutlookMessage& m) { EXPECT_EQ(m.string_prop(tags::kSubject), "  Re: x  "); }},
      {"stored leading blank kept",
       [](RecoveredItem& i) {
         // The stored property differs from the item's subject by one leading blank, and the
         // stored form is the one written. subject() then answers the text without that blank, so
         // the two reads differ on purpose.
         i.subject = "sales final";
         i.properties[tags::kSubject] = PropEntry{" sales final", tags::kSubject};
       },
       [](const OutlookMessage& m) {
         EXPECT_EQ(m.string_prop(tags::kSubject), " sales final");
         EXPECT_EQ(m.subject(), "sales final");
       }},
      {"stored prefix marker kept",
       [](RecoveredItem& i) {
         // The stored value begins with two control characters that the item's subject lacks. A
         // hex escape runs on while hex digits follow; here the R ends it, but a text starting
         // with a letter from A to F would need the literal split in two.
         i.subject = "RE: budget";
         i.properties[tags::kSubject] = PropEntry{"\x01\x04RE: budget", tags::kSubject};
       },
       [](const OutlookMessage& m) { EXPECT_EQ(m.string_prop(tags::kSubject), "\x01\x04RE: budget"); }},
      {"blank stored subject",
       [](RecoveredItem& i) {
         // Neither source has visible text, so a blank stored subject must not win over the
         // placeholder.
         i.subject = "";
         i.properties[tags::kSubject] = PropEntry{"  ", tags::kSubject};
       },
       [](const OutlookMessage& m) { EXPECT_EQ(m.string_prop(tags::kSubject), "(Recovered Item)"); }},
      {"importance 5 is normal", [](RecoveredItem& i) { i.importance = 5; },
       [](const OutlookMessage& m) { EXPECT_EQ(i32(m, tags::kImportance), 1); }},
      {"importance 0 stays", [](RecoveredItem& i) { i.importance = 0; },
       [](const OutlookMessage& m) { EXPECT_EQ(i32(m, tags::kImportance), 0); }},
      {"flags without attachments", [](RecoveredItem& i) { i.message_flags = 0x10; },
       [](const OutlookMessage& m) {
         // Bit 0x10 follows the attachments the message really has, not the source flags: 0x10
         // with no attachment comes out as 0x00. The fallback of true below makes a value that is
         // not boolean fail the check.
         EXPECT_EQ(i32(m, tags::kMessageFlags), 0x00);
         EXPECT_EQ(prop(m, tags::kHasAttach)->as_bool_or(true), false);
       }},
      {"read bit kept", [](RecoveredItem& i) { i.message_flags = 0x01 | 0x10; },
       [](const OutlookMessage& m) { EXPECT_EQ(i32(m, tags::kMessageFlags), 0x01); }},
      {"flags with an attachment",
       [](RecoveredItem& i) {
         // The opposite direction: flags of 0 gain 0x10 because one attachment is present. Its
         // content type is left empty, which gives the generic MIME type checked below.
         i.message_flags = 0;
         i.attachments.push_back(RecoveredAttachment{.file_name = "a.bin", .data = {1, 2}});
       },
       [](const OutlookMessage& m) {
         EXPECT_EQ(i32(m, tags::kMessageFlags), 0x10);
         ASSERT_EQ(m.attachments.size(), 1u);
         EXPECT_EQ(m.attachments[0].mime_type, "application/octet-stream");
       }},
      {"plain-name To and Cc",
       [](RecoveredItem& i) {
         // The same plain name is treated differently by list. In To it becomes a display name
         // with an empty address, while in Cc it lands in the address field with recipient type 2.
         // The order is To first, then Cc.
         i.to = {"Jane Doe", "bob@example.com"};
         i.cc = {"Jane Doe"};
       },
       [](const OutlookMessage& m) {
         ASSERT_EQ(m.recipients.size(), 3u);
         EXPECT_EQ(m.recipients[0].display_name, "Jane Doe");
         EXPECT_EQ(m.recipients[0].email_address, "");
         EXPECT_EQ(m.recipients[1].email_address, "bob@example.com");
         EXPECT_EQ(m.recipients[2].email_address, "Jane Doe");
         EXPECT_EQ(m.recipients[2].recipient_type, 2);
       }},
      {"task fields always on tasks",
       [](RecoveredItem& i) {
         i.item_kind = kRecoveredItemKindTask;
         i.task_status = 2;
         i.percent_complete = 0.5;
       },
       [](const OutlookMessage& m) {
         // The low half of a tag is its type: 0x0003 is a 32-bit integer and 0x0005 a double. No
         // resolver is passed here, and the fields are then found at ids 0x8101 and 0x8102.
         EXPECT_EQ(i32(m, 0x81010003), 2);
         EXPECT_EQ(m.f64_prop(0x81020005), 0.5);
       }},
      {"undated stays undated", [](RecoveredItem& i) { i.date.reset(); },
       [](const OutlookMessage& m) {
         // Without a date all three times are left out, so no made-up time reaches the output.
         for (const PropTag tag : {tags::kDeliveryTime, tags::kClientSubmitTime, tags::kCreationTime})
           EXPECT_EQ(prop(m, tag), nullptr) << std::hex << tag;
       }},
      {"no task fields otherwise", [](RecoveredItem& i) { i.task_status = 2; },
       [](const OutlookMessage& m) { EXPECT_EQ(prop(m, 0x81010003), nullptr); }},
      {"rtf wrapped", [](RecoveredItem& i) { i.rtf_body = {'{', '\\', 'r', 't', 'f', '1', '}'}; },
       [](const OutlookMessage& m) { EXPECT_EQ(m.rtf_body(), (Binary{'{', '\\', 'r', 't', 'f', '1', '}'})); }},
      {"inline attachment with content id",
       [](RecoveredItem& i) {
         // The extension keeps its upper case, and the content id becomes a property of the
         // attachment.
         i.attachments.push_back(RecoveredAttachment{
             .file_name = "logo.png", .extension = ".PNG", .content_type = "image/png", .content_id = "c1", .is_inline = true});
       },
       [](const OutlookMessage& m) {
         const MailAttachment& a = m.attachments.at(0);
         EXPECT_EQ(a.extension, ".PNG");
         EXPECT_EQ(a.mime_type, "image/png");
         EXPECT_EQ(a.properties.at(tags::kAttachContentId).value, PropValue("c1"));
         EXPECT_EQ(a.properties.at(0x370B0003).value, PropValue(std::int32_t{0}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveredItem i;
    // A visible default subject keeps the placeholder rule out of the rows that test other fields.
    i.subject = "s";
    c.set(i);
    c.check(copy_recovered_item(i));
  }
}

TEST(CopyRecoveredItem, CarriesTheRemainingPropertiesWithoutOverridingItsOwn) {
  RecoveredItem i;
  i.subject = "Quarterly";
  i.sender = "ann@example.com";
  i.message_class = "IPM.Note";
  // The two times differ so that a mix-up between delivery and submission shows in the checks
  // below.
  const DateTime delivered{1'600'000'000, 0};
  const DateTime submitted{1'599'999'000, 0};
  i.date = delivered;
  // This text differs from the item's subject in more than blanks, so the item's own subject wins,
  // unlike in the stored-blank rows above.
  i.properties[tags::kSubject] = PropEntry{"stale subject", tags::kSubject};
  i.properties[0x0037001E] = PropEntry{"8-bit subject", 0x0037001E};
  i.properties[tags::kClientSubmitTime] = PropEntry{submitted, tags::kClientSubmitTime};
  i.properties[0x3FDE0003] = PropEntry{std::int32_t{65001}, 0x3FDE0003};
  // Named: location by its set and id, a string-named property, and one the
  // source map does not name (left out).
  auto names = std::make_shared<NamedPropertyTable>();
  // Entry n of by_id names property id 0x8000 + n. Entry 2 stays empty, so 0x8002 has no key and
  // its property cannot be carried over.
  names->by_id.resize(3);
  names->by_id[0] = NamedPropertyKey{psetid_appointment(), false, 0x8208, {}};
  names->by_id[1] = NamedPropertyKey{ps_public_strings(), true, 0, "Keywords"};
  i.names = names;
  i.properties[0x8000001F] = PropEntry{"Room 4", 0x8000001F};
  i.properties[0x8001101F] = PropEntry{"kw", 0x8001101F};
  i.properties[0x8002001F] = PropEntry{"nameless", 0x8002001F};

  std::vector<NamedPropertyKey> assigned;
  // Answers one fixed id for the location and hands out 0x8100, 0x8101 and so on to other keys in
  // the order they are first asked for. The expected 0x8100 for the keywords therefore also proves
  // that no other such key was asked for earlier.
  NamedIdResolver resolve = [&](const NamedPropertyKey& key) -> std::optional<std::uint16_t> {
    if (key.guid == psetid_appointment() && key.long_id == 0x8208) return 0x8208;
    auto it = std::find(assigned.begin(), assigned.end(), key);
    // insert may move the vector's storage, so the iterator is taken anew from its result before
    // the position is computed.
    if (it == assigned.end()) it = assigned.insert(assigned.end(), key);
    return static_cast<std::uint16_t>(0x8100 + (it - assigned.begin()));
  };
  OutlookMessage m = copy_recovered_item(i, resolve);
  EXPECT_EQ(m.string_prop(tags::kSubject), "Quarterly");
  EXPECT_EQ(prop(m, 0x0037001E), nullptr);  // same id as the own subject
  EXPECT_EQ(prop(m, tags::kClientSubmitTime)->as_datetime(), submitted);
  EXPECT_EQ(m.delivery_time(), delivered);
  EXPECT_EQ(m.creation_time(), delivered);  // the source had none
  EXPECT_EQ(i32(m, 0x3FDE0003), 65001);
  EXPECT_EQ(m.string_prop(0x8208001F), "Room 4");
  EXPECT_EQ(m.string_prop(0x8100101F), "kw");
  // Values are searched rather than one tag, because a property carried by mistake could sit under
  // any id.
  for (const auto& [tag, entry] : m.properties) EXPECT_NE(entry.value, PropValue("nameless")) << std::hex << tag;
}

TEST(CopyRecoveredItem, KeepsFullRecipientsAndRenamesAttachedMessages) {
  RecoveredItem i;
  i.subject = "fwd";
  // This address is also in the full recipient list. Two recipients in the result, not three, show
  // that the list replaces the plain To entry.
  i.to = {"a@x"};
  i.recipients = {MailRecipient::create("a@x", "Ann Example", 1), MailRecipient::create("b@x", "Bob", 3)};
  auto names = std::make_shared<NamedPropertyTable>();
  names->by_id.resize(1);
  names->by_id[0] = NamedPropertyKey{psetid_common(), false, 0x8580, {}};
  i.names = names;
  auto inner = std::make_shared<OutlookMessage>(OutlookMessage::new_simple("c@x", "", "inner", "text"));
  // The attached message uses id 0x8000 as well, and the key comes from the outer item's name
  // table.
  inner->properties[0x8000000B] = PropEntry{true, 0x8000000B};
  RecoveredAttachment a;
  a.file_name = "inner";
  a.embedded_message = inner;
  i.attachments.push_back(a);
  // Every key gets 0x9000, so 0x8000000B must become 0x9000000B: the id half changes and the
  // boolean type half stays.
  OutlookMessage m = copy_recovered_item(i, [](const NamedPropertyKey&) { return std::uint16_t{0x9000}; });
  ASSERT_EQ(m.recipients.size(), 2u);
  EXPECT_EQ(m.recipients[0].display_name, "Ann Example");
  EXPECT_EQ(m.recipients[1].recipient_type, 3);
  ASSERT_TRUE(m.attachments.at(0).embedded_message);
  const auto& props = m.attachments[0].embedded_message->properties;
  // The old tag must be gone, since a leftover would be read through the output's name table,
  // where 0x8000 may mean something else.
  EXPECT_EQ(props.count(0x8000000B), 0u);
  EXPECT_EQ(props.at(0x9000000B).value, PropValue(true));
}

}  // namespace
}  // namespace qx
