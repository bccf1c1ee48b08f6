/*
 * Turns a message's property bag into the typed contact, appointment, task and sticky-note views.
 * Small readers at the top tell an absent property from a stored one, so that a view can keep its
 * default for the first and check the range of the second. Each view function first calls
 * fill_leading for the shared fields and then reads its own; appointments and notes start from
 * make_default, which reads the clock. Later fields lean on earlier ones, as a contact's addresses
 * do on its display name, so the order of the assignments matters.
 */
#include "engine/mail_api/items.h"

#include <cstdio>

#include "engine/common/clock.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

// The value stored under exactly `tag`, if any.
const PropValue* exact(const OutlookMessage& message, PropTag tag) {
  // A tag holds the property id in its high half and the value type in its low half, and both take
  // part in the lookup: 0x82050003 does not find id 0x8205 stored under another type. The pointer
  // returned points into the message's own map, so it must not outlive the message or a change to
  // it.
  auto it = message.properties.find(tag);
  return it == message.properties.end() ? nullptr : &it->second.value;
}

// An absent string reads as empty, so callers cannot tell the two apart; those that need to call
// string_prop themselves.
std::string text_of(const OutlookMessage& message, PropTag tag) { return message.string_prop(tag).value_or(""); }

std::string text_of(const OutlookMessage& message, PropTag tag, PropTag fallback) {
  // The fallback is read only when the first tag yields no string at all.
  if (auto text = message.string_prop(tag)) return std::move(*text);
  return text_of(message, fallback);
}

std::optional<std::int32_t> number_of(const OutlookMessage& message, PropTag tag) {
  const PropValue* value = exact(message, tag);
  if (value == nullptr) return std::nullopt;
  return value->as_i32_or(0);
}

std::optional<bool> flag_of(const OutlookMessage& message, PropTag tag) {
  const PropValue* value = exact(message, tag);
  // As with number_of, absence is kept apart from false: an appointment's reminder is on by
  // default and a task's is off.
  if (value == nullptr) return std::nullopt;
  return value->as_bool_or(false);
}

std::optional<DateTime> date_of(const OutlookMessage& message, PropTag tag) {
  const PropValue* value = exact(message, tag);
  if (value == nullptr) return std::nullopt;
  return value->as_datetime();
}

std::optional<DateTime> date_of(const OutlookMessage& message, PropTag tag, PropTag fallback) {
  // The fallback is tried whenever the first tag yields no date.
  if (auto when = date_of(message, tag)) return when;
  return date_of(message, fallback);
}

// The class, or the view's own when the stored one is white space only.
std::string view_class(const OutlookMessage& message, std::string_view own) {
  // The blank test only decides which class to use; a class that is not blank is returned exactly
  // as stored, with any white space around it.
  std::string message_class = message.message_class();
  if (is_blank_text(message_class)) return std::string(own);
  return message_class;
}

// The fields every view starts with.
template <typename View>
void fill_leading(View& view, const OutlookMessage& message, std::string_view own_class) {
  // The views share no base type, so this relies on their using the same field names. Recipients
  // are left to the callers because StickyNoteItem has no such field.
  view.subject = message.subject();
  view.body = message.body_text();
  view.message_class = view_class(message, own_class);
  view.entry_id = message.entry_id_text();
  view.html_body = message.html_body();
  view.rtf_body = message.rtf_body();
  view.attachments = message.attachments;
}

std::optional<AddressEntry> smtp_entry(std::string address, const std::string& name) {
  // No address means no entry, even when there is a name, so a view never holds an SMTP entry
  // without an address.
  if (address.empty()) return std::nullopt;
  return AddressEntry{std::move(address), name, "SMTP"};
}

// "{" + the UUID in upper-case hyphenated form + "}".
std::string new_appointment_uid() {
  const Guid guid = random_guid_v4();
  std::string text = "{";
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) {
    // Hyphens go in front of bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    // Room for two hex digits and the terminating null.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", guid.bytes[i]);
    text += hex;
  }
  return text + "}";
}

DateTime plus_seconds(DateTime when, std::int64_t seconds) {
  // Works on a copy and moves whole seconds only; a fraction of a second in the time is kept.
  when.unix_seconds += seconds;
  return when;
}

}  // namespace

AppointmentItem AppointmentItem::make_default() {
  AppointmentItem item;
  item.uid = new_appointment_uid();
  // Read once and used for both ends, so that they lie exactly 3600 seconds apart.
  const DateTime now = utc_now();
  item.start = now;
  item.end = plus_seconds(now, 3600);
  return item;
}

StickyNoteItem StickyNoteItem::make_default() {
  StickyNoteItem item;
  item.note_time = utc_now();
  return item;
}

ContactItem contact_details(const OutlookMessage& message) {
  ContactItem c;
  fill_leading(c, message, "IPM.Contact");
  // Needs the subject from fill_leading. With no display name stored, a subject of "Ann" becomes
  // the display name and, when file-as is absent too, also the file-as value below.
  c.display_name = message.string_prop(tags::kDisplayName).value_or(c.subject);
  c.given_name = text_of(message, 0x3A06001F);
  c.surname = text_of(message, 0x3A11001F);
  c.middle_name = text_of(message, 0x3A44001F);
  c.display_name_prefix = text_of(message, 0x3A45001F);
  c.generation = text_of(message, 0x3A05001F);
  c.nickname = text_of(message, 0x3A4F001F);
  c.initials = text_of(message, 0x3A0A001F);
  c.file_as = message.string_prop(item_tags::kFileAs).value_or(c.display_name);
  c.primary_phone = text_of(message, 0x3A1A001F);
  c.business_phone = text_of(message, 0x3A08001F);
  c.business_phone_2 = text_of(message, 0x3A1B001F);
  c.home_phone = text_of(message, 0x3A09001F);
  c.home_phone_2 = text_of(message, 0x3A2F001F);
  c.mobile_phone = text_of(message, 0x3A1C001F);
  c.company_main_phone = text_of(message, 0x3A57001F);
  c.assistant_phone = text_of(message, 0x3A2E001F);
  c.other_phone = text_of(message, 0x3A1F001F);
  c.car_phone = text_of(message, 0x3A1E001F);
  c.pager = text_of(message, 0x3A21001F);
  c.isdn = text_of(message, 0x3A2D001F);
  c.radio_phone = text_of(message, 0x3A1D001F);
  c.callback_phone = text_of(message, 0x3A02001F);
  c.tty_tdd_phone = text_of(message, 0x3A4B001F);
  c.telex = text_of(message, 0x3A2C001F);
  c.primary_fax = text_of(message, 0x3A23001F);
  c.home_fax = text_of(message, 0x3A25001F);
  // Each part of the work address picks its source separately, so the street may come from the
  // first tag while the city comes from the named property.
  c.work_street = text_of(message, 0x3A5D001F, item_tags::kWorkStreet);
  c.work_city = text_of(message, 0x3A27001F, item_tags::kWorkCity);
  c.work_state = text_of(message, 0x3A28001F, item_tags::kWorkState);
  c.work_postal_code = text_of(message, 0x3A2A001F, item_tags::kWorkPostalCode);
  c.work_country = text_of(message, 0x3A26001F, item_tags::kWorkCountry);
  c.home_address = text_of(message, item_tags::kHomeAddress);
  c.work_address = text_of(message, item_tags::kWorkAddress);
  c.other_address = text_of(message, item_tags::kOtherAddress);
  c.extra_address_1 = text_of(message, item_tags::kExtraAddress1);
  c.extra_address_2 = text_of(message, item_tags::kExtraAddress2);
  c.company = text_of(message, 0x3A16001F);
  c.job_title = text_of(message, 0x3A17001F);
  c.department = text_of(message, 0x3A18001F);
  c.office_location = text_of(message, 0x3A19001F);
  c.manager_name = text_of(message, 0x3A4E001F);
  c.assistant_name = text_of(message, 0x3A30001F);
  c.profession = text_of(message, 0x3A46001F);
  c.spouse_name = text_of(message, 0x3A48001F);
  c.web_page = text_of(message, 0x3A0B001F);
  c.birthday = date_of(message, item_tags::kBirthday);
  c.anniversary = date_of(message, item_tags::kWeddingAnniversary);
  c.recipients = message.recipients;

  std::string email_1 = message.string_prop(item_tags::kEmail1).value_or("");
  // Only the first address falls back to the sender; the second and third stay none when empty.
  if (email_1.empty()) email_1 = message.sender_email();
  c.email_1 = smtp_entry(std::move(email_1), c.display_name);
  c.email_2 = smtp_entry(text_of(message, item_tags::kEmail2), c.display_name);
  c.email_3 = smtp_entry(text_of(message, item_tags::kEmail3), c.display_name);
  if (std::string fax = text_of(message, item_tags::kBusinessFax); !fax.empty()) {
    c.business_fax = AddressEntry{std::move(fax), c.display_name, "FAX"};
  }

  // The first attachment that has "contactpicture" in its name, in any letter case, or an image
  // MIME type settles the photo. The search ends there even if that attachment is empty, so a
  // later image is not used in its place.
  for (const MailAttachment& attachment : message.attachments) {
    const bool named_as_picture = ascii_lowercase(attachment.file_name).find("contactpicture") != std::string::npos;
    if (!named_as_picture && !attachment.mime_type.starts_with("image/")) continue;
    if (!attachment.content.empty()) c.photo = ContactPhoto{attachment.content.read_all().value_or(Binary{}), 1};
    break;
  }
  return c;
}

AppointmentItem appointment_details(const OutlookMessage& message) {
  // Defaults come first, so the conditional assignments below change a field only when the message
  // has a value for it. The uid is not read from the message: two views of the same message differ
  // in it and do not compare equal.
  AppointmentItem a = AppointmentItem::make_default();
  fill_leading(a, message, "IPM.Appointment");
  a.location = text_of(message, item_tags::kLocation, item_tags::kLocationFallback);
  // Attendees are built from the internet_recipients list, whereas the recipients field below is a
  // copy of the message's own list.
  for (MailRecipient& r : message.internet_recipients()) {
    a.attendees.push_back({std::move(r.email_address), std::move(r.display_name), r.recipient_type});
  }
  a.recipients = message.recipients;
  if (std::string address = message.sender_email(); !address.empty()) {
    a.organizer = AddressEntry{std::move(address), text_of(message, tags::kSenderName, tags::kSentRepresentingName),
                               "SMTP"};
  }
  // Keeps -1 to 3 and turns anything else into 2, so a stored 7 reads as 2.
  if (auto status = number_of(message, item_tags::kBusyStatus)) a.busy_status = (*status >= -1 && *status <= 3) ? *status : 2;
  if (auto start = date_of(message, item_tags::kAppointmentStart, item_tags::kStartDate)) a.start = *start;
  if (auto end = date_of(message, item_tags::kAppointmentEnd, item_tags::kEndDate)) a.end = *end;
  if (auto minutes = number_of(message, item_tags::kReminderMinutes)) a.reminder_minutes = *minutes;
  if (auto all_day = flag_of(message, item_tags::kAllDay)) a.all_day = *all_day;
  if (auto reminder = flag_of(message, item_tags::kReminderSet)) a.reminder_set = *reminder;
  return a;
}

TaskItem task_details(const OutlookMessage& message) {
  TaskItem t;
  fill_leading(t, message, "IPM.Task");
  t.recipients = message.recipients;
  // Passed on as stored: 0.5 stays 0.5 and is neither scaled nor limited to a range.
  t.percent_complete = message.f64_prop(item_tags::kPercentComplete).value_or(0.0);
  // Only 0 and 2 are kept as they are; any other stored number, such as 5 or -1, becomes 1.
  if (auto priority = number_of(message, item_tags::kPriority)) t.priority = (*priority == 0 || *priority == 2) ? *priority : 1;
  // A stored 3 stays 3, while 9 or -1 becomes 0, not started.
  if (auto status = number_of(message, item_tags::kTaskStatus)) t.status = (*status >= 1 && *status <= 4) ? *status : 0;
  // Task dates stay optional, so a missing one is none here, where an appointment would show the
  // current time.
  t.start_date = date_of(message, item_tags::kTaskStartDate);
  t.due_date = date_of(message, item_tags::kTaskDueDate);
  t.date_completed = date_of(message, item_tags::kTaskDateCompleted);
  t.actual_effort = number_of(message, item_tags::kTaskActualEffort).value_or(0);
  t.estimated_effort = number_of(message, item_tags::kTaskEstimatedEffort).value_or(0);
  t.reminder_time = date_of(message, item_tags::kReminderTime);
  t.reminder_set = flag_of(message, item_tags::kReminderSet).value_or(false);
  return t;
}

StickyNoteItem sticky_note_details(const OutlookMessage& message) {
  StickyNoteItem n = StickyNoteItem::make_default();
  fill_leading(n, message, "IPM.StickyNote");
  // Colours outside 0 to 4 become 3, yellow: a stored 9 reads as 3.
  if (auto color = number_of(message, item_tags::kNoteColor)) n.color = (*color >= 0 && *color <= 4) ? *color : 3;
  // Submit time wins over delivery time; with neither, the clock reading from make_default stays.
  if (auto when = date_of(message, tags::kClientSubmitTime, tags::kDeliveryTime)) n.note_time = *when;
  // Size and position replace the defaults with whatever number is stored, without a range check.
  if (auto width = number_of(message, item_tags::kNoteWidth)) n.width = *width;
  if (auto height = number_of(message, item_tags::kNoteHeight)) n.height = *height;
  if (auto left = number_of(message, item_tags::kNoteX)) n.left = *left;
  if (auto top = number_of(message, item_tags::kNoteY)) n.top = *top;
  return n;
}

}  // namespace qx
