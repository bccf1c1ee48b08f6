// Typed views of contacts, appointments, tasks and sticky notes.
//
// Each view reads an OutlookMessage once into named fields, so that the
// card, calendar and archive writers and the details blocks need no property
// tags. Named properties are read at their fixed tags (the property's long
// id; the reader maps the file's own ids onto them). Views own all their data
// and never fail: a missing or unreadable value leaves the field's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/props.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

struct AddressEntry {
  std::string email_address;
  std::string display_name;
  std::string address_type;
  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

struct Attendee {
  std::string email_address;
  std::string display_name;
  std::int32_t recipient_type = 1;  // as in MailRecipient
  friend bool operator==(const Attendee&, const Attendee&) = default;
};

// A contact's picture; the card writers label format 2 PNG, anything else
// JPEG.
struct ContactPhoto {
  Binary data;
  std::uint32_t format = 1;  // 1 JPEG, 2 PNG
  friend bool operator==(const ContactPhoto&, const ContactPhoto&) = default;
};

struct ContactItem {
  std::string subject;
  std::string body;
  std::string message_class = "IPM.Contact";
  std::string entry_id;
  std::string display_name;
  std::string given_name;
  std::string surname;
  std::string middle_name;
  std::string display_name_prefix;
  std::string generation;
  std::string nickname;
  std::string initials;
  std::string file_as;
  std::string primary_phone;
  std::string business_phone;
  std::string business_phone_2;
  std::string home_phone;
  std::string home_phone_2;
  std::string mobile_phone;
  std::string company_main_phone;
  std::string assistant_phone;
  std::string other_phone;
  std::string car_phone;
  std::string pager;
  std::string isdn;
  std::string radio_phone;
  std::string callback_phone;
  std::string tty_tdd_phone;
  std::string telex;
  std::string primary_fax;
  std::string home_fax;
  std::string work_street;
  std::string work_city;
  std::string work_state;
  std::string work_postal_code;
  std::string work_country;
  std::string home_address;
  std::string work_address;
  std::string other_address;
  std::string extra_address_1;
  std::string extra_address_2;
  std::string company;
  std::string job_title;
  std::string department;
  std::string office_location;
  std::string manager_name;
  std::string assistant_name;
  std::string profession;
  std::string spouse_name;
  std::string web_page;
  std::optional<DateTime> birthday;
  std::optional<DateTime> anniversary;
  std::vector<MailAttachment> attachments;
  std::vector<MailRecipient> recipients;
  std::optional<std::string> html_body;
  std::optional<Binary> rtf_body;  // the RTF bytes (decompress_rtf)
  std::optional<AddressEntry> email_1;
  std::optional<AddressEntry> email_2;
  std::optional<AddressEntry> email_3;
  std::optional<AddressEntry> business_fax;
  std::optional<ContactPhoto> photo;

  friend bool operator==(const ContactItem&, const ContactItem&) = default;
};

struct AppointmentItem {
  std::string subject;
  std::string body;
  std::string message_class = "IPM.Appointment";
  std::string entry_id;
  std::string location;
  std::vector<Attendee> attendees;
  std::string uid;  // "{" + a fresh upper-case version-4 UUID + "}"
  std::vector<MailAttachment> attachments;
  std::vector<MailRecipient> recipients;
  std::optional<std::string> html_body;
  std::optional<Binary> rtf_body;  // the RTF bytes (decompress_rtf)
  std::optional<AddressEntry> organizer;
  std::int32_t busy_status = 2;  // -1..3; anything else reads 2
  DateTime start;
  DateTime end;
  std::int32_t reminder_minutes = 15;
  bool all_day = false;
  bool reminder_set = true;

  // Starts now, lasts one hour (one reading of the clock), fresh uid.
  static AppointmentItem make_default();

  friend bool operator==(const AppointmentItem&, const AppointmentItem&) = default;
};

// Task status values.
namespace task_status {
inline constexpr std::int32_t kNotStarted = 0;
inline constexpr std::int32_t kInProgress = 1;
inline constexpr std::int32_t kComplete = 2;
inline constexpr std::int32_t kWaiting = 3;
inline constexpr std::int32_t kDeferred = 4;
}  // namespace task_status

struct TaskItem {
  std::string subject;
  std::string body;
  std::string message_class = "IPM.Task";
  std::string entry_id;
  std::vector<MailAttachment> attachments;
  std::vector<MailRecipient> recipients;
  std::optional<std::string> html_body;
  std::optional<Binary> rtf_body;  // the RTF bytes (decompress_rtf)
  double percent_complete = 0;  // as stored, not scaled
  std::int32_t priority = 1;    // 0 low, 1 normal, 2 high
  std::int32_t status = task_status::kNotStarted;
  std::optional<DateTime> start_date;
  std::optional<DateTime> due_date;
  std::optional<DateTime> date_completed;
  std::int32_t actual_effort = 0;
  std::int32_t estimated_effort = 0;
  std::optional<DateTime> reminder_time;
  bool reminder_set = false;

  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

// Sticky-note colours.
namespace note_color {
inline constexpr std::int32_t kBlue = 0;
inline constexpr std::int32_t kGreen = 1;
inline constexpr std::int32_t kPink = 2;
inline constexpr std::int32_t kYellow = 3;
inline constexpr std::int32_t kWhite = 4;
}  // namespace note_color

struct StickyNoteItem {
  std::string subject;
  std::string body;
  std::string message_class = "IPM.StickyNote";
  std::string entry_id;
  std::vector<MailAttachment> attachments;
  std::optional<std::string> html_body;
  std::optional<Binary> rtf_body;  // the RTF bytes (decompress_rtf)
  std::int32_t color = note_color::kYellow;
  DateTime note_time;  // now, unless the note has a submit or delivery time
  std::int32_t width = 200;
  std::int32_t height = 166;
  std::int32_t left = 100;
  std::int32_t top = 100;

  static StickyNoteItem make_default();

  friend bool operator==(const StickyNoteItem&, const StickyNoteItem&) = default;
};

ContactItem contact_details(const OutlookMessage& message);
AppointmentItem appointment_details(const OutlookMessage& message);
TaskItem task_details(const OutlookMessage& message);
StickyNoteItem sticky_note_details(const OutlookMessage& message);

// Named-property tags the views read (fixed tags: the long id as property id).
namespace item_tags {
inline constexpr PropTag kFileAs = 0x8005001F;
inline constexpr PropTag kHomeAddress = 0x801A001F;
inline constexpr PropTag kWorkAddress = 0x801B001F;
inline constexpr PropTag kOtherAddress = 0x801C001F;
inline constexpr PropTag kExtraAddress1 = 0x801D001F;
inline constexpr PropTag kExtraAddress2 = 0x801E001F;
inline constexpr PropTag kWorkStreet = 0x8045001F;
inline constexpr PropTag kWorkCity = 0x8046001F;
inline constexpr PropTag kWorkState = 0x8047001F;
inline constexpr PropTag kWorkPostalCode = 0x8048001F;
inline constexpr PropTag kWorkCountry = 0x8049001F;
inline constexpr PropTag kEmail1 = 0x8083001F;
inline constexpr PropTag kEmail2 = 0x8093001F;
inline constexpr PropTag kEmail3 = 0x80A3001F;
inline constexpr PropTag kBusyStatus = 0x82050003;
inline constexpr PropTag kLocation = 0x8208001F;
inline constexpr PropTag kAppointmentStart = 0x820D0040;
inline constexpr PropTag kAppointmentEnd = 0x820E0040;
inline constexpr PropTag kAllDay = 0x8215000B;
inline constexpr PropTag kReminderMinutes = 0x85010003;
inline constexpr PropTag kReminderTime = 0x85020040;
inline constexpr PropTag kReminderSet = 0x8503000B;
inline constexpr PropTag kTaskStatus = 0x81010003;
inline constexpr PropTag kPercentComplete = 0x81020005;
inline constexpr PropTag kTaskStartDate = 0x81040040;
inline constexpr PropTag kTaskDueDate = 0x81050040;
inline constexpr PropTag kTaskDateCompleted = 0x810F0040;
inline constexpr PropTag kTaskActualEffort = 0x81100003;
inline constexpr PropTag kTaskEstimatedEffort = 0x81110003;
inline constexpr PropTag kLogStart = 0x87060040;
inline constexpr PropTag kLogEnd = 0x87080040;
inline constexpr PropTag kNoteColor = 0x8B000003;
inline constexpr PropTag kNoteWidth = 0x8B020003;
inline constexpr PropTag kNoteHeight = 0x8B030003;
inline constexpr PropTag kNoteX = 0x8B040003;
inline constexpr PropTag kNoteY = 0x8B050003;
inline constexpr PropTag kStartDate = 0x00600040;
inline constexpr PropTag kEndDate = 0x00610040;
inline constexpr PropTag kPriority = 0x00260003;
inline constexpr PropTag kBusinessFax = 0x3A24001F;
inline constexpr PropTag kBirthday = 0x3A420040;
inline constexpr PropTag kWeddingAnniversary = 0x3A410040;
inline constexpr PropTag kLocationFallback = 0x3700001F;
}  // namespace item_tags

}  // namespace qx
