#include "engine/mail_api/items.h"

#include <gtest/gtest.h>

#include "engine/common/clock.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

OutlookMessage with_props(std::initializer_list<std::pair<PropTag, PropValue>> props) {
  OutlookMessage m;
  for (const auto& [tag, value] : props) m.set_prop(tag, value);
  return m;
}

Binary bytes(std::string_view text) { return {text.begin(), text.end()}; }

DateTime at(std::int64_t unix_seconds) { return {unix_seconds, 0}; }
PropValue filetime(std::int64_t unix_seconds) { return (unix_seconds + 11'644'473'600LL) * 10'000'000LL; }

TEST(ContactView, ReadsFieldsWithTheirFallbacks) {
  OutlookMessage m = with_props({
      {tags::kSubject, "Ann Lee"},
      {tags::kMessageClass, "IPM.Contact"},
      {0x3A06001E, "Ann"},  // 8-bit form of the given name
      {0x3A11001F, "Lee"},
      {0x3A1C001F, "+1 555 0100"},
      {item_tags::kWorkStreet, "1 Main St"},  // named fallback of the street
      {0x3A27001F, "Springfield"},
      {item_tags::kWorkCity, "ignored: the standard property wins"},
      {item_tags::kEmail2, "ann@home.example"},
      {item_tags::kBusinessFax, "+1 555 0199"},
      {item_tags::kBirthday, filetime(946'684'800)},
      {item_tags::kWeddingAnniversary, std::int32_t{5}},  // not a date
      {tags::kSenderEmail, "sender@example.com"},
  });
  m.recipients.push_back(MailRecipient::create("r@x", "R", 1));
  const ContactItem c = contact_details(m);
  EXPECT_EQ(c.display_name, "Ann Lee");  // no PR_DISPLAY_NAME: the subject
  EXPECT_EQ(c.file_as, "Ann Lee");       // no file-as: the display name
  EXPECT_EQ(c.given_name, "Ann");
  EXPECT_EQ(c.surname, "Lee");
  EXPECT_EQ(c.mobile_phone, "+1 555 0100");
  EXPECT_EQ(c.work_street, "1 Main St");
  EXPECT_EQ(c.work_city, "Springfield");
  EXPECT_EQ(c.birthday, at(946'684'800));
  EXPECT_EQ(c.anniversary, std::nullopt);
  ASSERT_TRUE(c.email_1);  // no email-1 property: the sender address
  EXPECT_EQ(*c.email_1, (AddressEntry{"sender@example.com", "Ann Lee", "SMTP"}));
  EXPECT_EQ(c.email_2, (AddressEntry{"ann@home.example", "Ann Lee", "SMTP"}));
  EXPECT_EQ(c.email_3, std::nullopt);
  EXPECT_EQ(c.business_fax, (AddressEntry{"+1 555 0199", "Ann Lee", "FAX"}));
  EXPECT_EQ(c.recipients, m.recipients);
  EXPECT_EQ(c.html_body, "");  // always filled, possibly empty
  EXPECT_EQ(c.rtf_body, Binary{});

  m.set_prop(tags::kDisplayName, std::string("Dr Ann Lee"));
  m.set_prop(item_tags::kFileAs, std::string("Lee, Ann"));
  m.set_prop(item_tags::kEmail1, std::string("ann@work.example"));
  const ContactItem named = contact_details(m);
  EXPECT_EQ(named.display_name, "Dr Ann Lee");
  EXPECT_EQ(named.file_as, "Lee, Ann");
  EXPECT_EQ(named.email_1->email_address, "ann@work.example");
  EXPECT_EQ(named.email_1->display_name, "Dr Ann Lee");

  EXPECT_EQ(contact_details(with_props({{tags::kSubject, "x"}})).email_1, std::nullopt);
}

TEST(ContactView, PhotoIsTheFirstPictureAttachment) {
  const auto attachment = [](std::string_view name, std::string_view mime, std::string_view content) {
    return MailAttachment::create(name, bytes(content), mime);
  };
  struct Case {
    const char* name;
    std::vector<MailAttachment> attachments;
    std::optional<std::string> photo;
  };
  const Case cases[] = {
      {"named picture second",
       {attachment("notes.txt", "text/plain", "n"), attachment("ContactPicture.jpg", "application/octet-stream", "J")},
       "J"},
      {"image type wins when earlier",
       {attachment("a.png", "image/png", "P"), attachment("ContactPicture.jpg", "image/jpeg", "J")},
       "P"},
      {"upper-case type does not qualify",
       {attachment("a.png", "IMAGE/PNG", "P"), attachment("ContactPicture.jpg", "x/y", "J")},
       "J"},
      {"empty first candidate ends the search",
       {attachment("contactpicture.jpg", "image/jpeg", ""), attachment("b.png", "image/png", "P")},
       std::nullopt},
      {"none qualifies", {attachment("a.txt", "text/plain", "t")}, std::nullopt},
  };
  for (const auto& c : cases) {
    OutlookMessage m;
    m.attachments = c.attachments;
    const ContactItem contact = contact_details(m);
    if (!c.photo) {
      EXPECT_EQ(contact.photo, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(contact.photo) << c.name;
      EXPECT_EQ(contact.photo->data, bytes(*c.photo)) << c.name;
      EXPECT_EQ(contact.photo->format, 1u) << c.name;
    }
    EXPECT_EQ(contact.attachments.size(), c.attachments.size());
  }
}

TEST(ViewClass, BlankOrMissingClass) {
  const OutlookMessage blank = with_props({{tags::kMessageClass, " "}});
  EXPECT_EQ(contact_details(blank).message_class, "IPM.Contact");
  EXPECT_EQ(appointment_details(blank).message_class, "IPM.Appointment");
  EXPECT_EQ(task_details(blank).message_class, "IPM.Task");
  EXPECT_EQ(sticky_note_details(blank).message_class, "IPM.StickyNote");
  const OutlookMessage none;
  EXPECT_EQ(contact_details(none).message_class, "IPM.Note");
  EXPECT_EQ(appointment_details(none).message_class, "IPM.Note");
  EXPECT_EQ(task_details(none).message_class, "IPM.Note");
  EXPECT_EQ(sticky_note_details(none).message_class, "IPM.Note");
}

TEST(AppointmentView, DefaultsAndFallbacks) {
  const DateTime before = utc_now();
  const AppointmentItem empty = appointment_details(OutlookMessage{});
  const DateTime after = utc_now();
  EXPECT_GE(empty.start, before);
  EXPECT_LE(empty.start, after);
  EXPECT_EQ(empty.end.unix_seconds, empty.start.unix_seconds + 3600);
  EXPECT_EQ(empty.end.nanoseconds, empty.start.nanoseconds);
  EXPECT_EQ(empty.busy_status, 2);
  EXPECT_EQ(empty.reminder_minutes, 15);
  EXPECT_TRUE(empty.reminder_set);
  EXPECT_FALSE(empty.all_day);
  EXPECT_EQ(empty.organizer, std::nullopt);
  ASSERT_EQ(empty.uid.size(), 38u);
  EXPECT_EQ(empty.uid.front(), '{');
  EXPECT_EQ(empty.uid.back(), '}');
  EXPECT_EQ(empty.uid[15], '4');  // version 4
  EXPECT_EQ(empty.uid.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(appointment_details(OutlookMessage{}).uid, empty.uid);

  OutlookMessage only_start = with_props({{item_tags::kStartDate, filetime(1'700'000'000)}});
  const AppointmentItem a = appointment_details(only_start);
  EXPECT_EQ(a.start, at(1'700'000'000));
  EXPECT_GE(a.end.unix_seconds, before.unix_seconds + 3600);  // the default end is kept

  OutlookMessage full = with_props({
      {item_tags::kLocationFallback, "fallback room"},
      {item_tags::kAppointmentStart, filetime(1'700'000'000)},
      {item_tags::kStartDate, filetime(1)},
      {item_tags::kAppointmentEnd, filetime(1'700'003'600)},
      {item_tags::kAllDay, true},
      {item_tags::kReminderSet, std::int32_t{0}},
      {item_tags::kReminderMinutes, std::int32_t{30}},
      {tags::kSentRepresentingEmail, "boss@example.com"},
      {tags::kSentRepresentingName, "Boss"},
  });
  full.recipients.push_back(MailRecipient::create("a@x", "", 2));
  const AppointmentItem f = appointment_details(full);
  EXPECT_EQ(f.location, "fallback room");
  EXPECT_EQ(f.start, at(1'700'000'000));
  EXPECT_EQ(f.end, at(1'700'003'600));
  EXPECT_TRUE(f.all_day);
  EXPECT_FALSE(f.reminder_set);
  EXPECT_EQ(f.reminder_minutes, 30);
  EXPECT_EQ(f.organizer, (AddressEntry{"boss@example.com", "Boss", "SMTP"}));
  ASSERT_EQ(f.attendees.size(), 1u);
  EXPECT_EQ(f.attendees[0], (Attendee{"a@x", "a@x", 2}));

  full.set_prop(item_tags::kLocation, std::string("Room 1"));
  EXPECT_EQ(appointment_details(full).location, "Room 1");
}

TEST(NumberRanges, OutOfRangeValuesReadAsDefaults) {
  const auto busy = [](PropValue v) { return appointment_details(with_props({{item_tags::kBusyStatus, v}})).busy_status; };
  EXPECT_EQ(busy(std::int32_t{4}), 2);
  EXPECT_EQ(busy(std::int32_t{-2}), 2);
  EXPECT_EQ(busy(std::int32_t{-1}), -1);
  EXPECT_EQ(busy(std::int32_t{3}), 3);
  EXPECT_EQ(busy(1.5), 0);  // another kind reads as 0, which is in range

  const auto status = [](PropValue v) { return task_details(with_props({{item_tags::kTaskStatus, v}})).status; };
  EXPECT_EQ(status(std::int32_t{5}), 0);
  EXPECT_EQ(status(std::int32_t{4}), 4);
  const auto priority = [](PropValue v) { return task_details(with_props({{item_tags::kPriority, v}})).priority; };
  EXPECT_EQ(priority(std::int32_t{-1}), 1);
  EXPECT_EQ(priority(std::int32_t{0}), 0);
  EXPECT_EQ(priority(std::int32_t{2}), 2);
  EXPECT_EQ(task_details(OutlookMessage{}).priority, 1);

  const auto color = [](PropValue v) { return sticky_note_details(with_props({{item_tags::kNoteColor, v}})).color; };
  EXPECT_EQ(color(std::int32_t{7}), 3);
  EXPECT_EQ(color(std::int32_t{0}), 0);
}

TEST(TaskView, FieldsAndDefaults) {
  const TaskItem empty = task_details(OutlookMessage{});
  EXPECT_EQ(empty.percent_complete, 0);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.start_date, std::nullopt);
  EXPECT_FALSE(empty.reminder_set);

  const TaskItem t = task_details(with_props({
      {item_tags::kPercentComplete, "50"},  // a text is read as a number, unscaled
      {item_tags::kTaskDueDate, filetime(1'706'779'800)},
      {item_tags::kTaskDateCompleted, std::int64_t{0}},  // no instant
      {item_tags::kTaskActualEffort, std::int32_t{90}},
      {item_tags::kReminderSet, true},
      {item_tags::kReminderTime, filetime(1'706'700'000)},
  }));
  EXPECT_EQ(t.percent_complete, 50);
  EXPECT_EQ(t.due_date, at(1'706'779'800));
  EXPECT_EQ(t.date_completed, std::nullopt);
  EXPECT_EQ(t.actual_effort, 90);
  EXPECT_TRUE(t.reminder_set);
  EXPECT_EQ(t.reminder_time, at(1'706'700'000));
  EXPECT_EQ(task_details(with_props({{item_tags::kPercentComplete, 0.75}})).percent_complete, 0.75);
}

TEST(StickyNoteView, DefaultsAndTimes) {
  const StickyNoteItem empty = sticky_note_details(OutlookMessage{});
  EXPECT_EQ(empty.width, 200);
  EXPECT_EQ(empty.height, 166);
  EXPECT_EQ(empty.left, 100);
  EXPECT_EQ(empty.top, 100);
  EXPECT_EQ(empty.color, 3);

  OutlookMessage delivered = with_props({{tags::kDeliveryTime, filetime(1'600'000'000)}});
  delivered.recipients.push_back(MailRecipient::create("r@x", "R", 1));
  EXPECT_EQ(sticky_note_details(delivered).note_time, at(1'600'000'000));
  delivered.set_prop(tags::kClientSubmitTime, filetime(1'600'000'100));
  EXPECT_EQ(sticky_note_details(delivered).note_time, at(1'600'000'100));

  const StickyNoteItem sized = sticky_note_details(with_props({{item_tags::kNoteWidth, std::int32_t{320}},
                                                               {item_tags::kNoteY, std::int32_t{-5}}}));
  EXPECT_EQ(sized.width, 320);
  EXPECT_EQ(sized.top, -5);
}

TEST(Views, OwnTheirDataAfterTheMessageIsGone) {
  ContactItem c;
  {
    OutlookMessage m = with_props({{tags::kSubject, "s"}, {tags::kBody, "b"}});
    m.attachments.push_back(MailAttachment::create("ContactPicture.jpg", bytes("JPEG"), "image/jpeg"));
    c = contact_details(m);
  }
  EXPECT_EQ(c.subject, "s");
  EXPECT_EQ(c.body, "b");
  EXPECT_EQ(c.photo->data, bytes("JPEG"));
  EXPECT_EQ(c.attachments.at(0).content, bytes("JPEG"));
}

}  // namespace
}  // namespace qx
