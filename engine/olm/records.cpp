/*
 * Turns one mail item into the XML text of its OLM record and, for e-mails and calendar events,
 * writes the attachments into the package on the way. A writer reads the item, or a typed view of
 * it with the item as fallback, adds the elements in a fixed order through XmlTextBuilder, and
 * splices in address and attachment lists as ready text. Those lists take a depth so that their
 * indentation fits the place where they land. The folder argument has the form olm_folder_path
 * returns, and one counter shared by reference numbers the attachments. An attachment that cannot
 * be built or stored makes the writer return the error instead of a record.
 */
#include "engine/olm/records.h"

#include <algorithm>
#include <cstdio>

#include "engine/common/clock.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_docs/attachment_view.h"
#include "engine/mail_api/items.h"
#include "engine/mail_docs/mime_builder.h"
#include "engine/olm/xml_text.h"

namespace qx {

namespace {

// Works on bytes: those from 0x80 up are kept, so multi-byte UTF-8 sequences pass whole. Removal
// joins the neighbours, "a\x01b" becomes "ab".
std::string without_controls(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  return out;
}

// An absent property gives nullopt, which lets the writers try several tags in order of preference
// before they settle for another time.
std::optional<DateTime> time_prop(const OutlookMessage& item, PropTag tag) {
  auto it = item.properties.find(tag);
  if (it == item.properties.end()) return std::nullopt;
  return it->second.value.as_datetime();
}

// The fallback serves twice: for an absent property, and handed to as_i32_or for one that is
// there.
std::int32_t i32_prop(const OutlookMessage& item, PropTag tag, std::int32_t fallback) {
  auto it = item.properties.find(tag);
  return it == item.properties.end() ? fallback : it->second.value.as_i32_or(fallback);
}

std::string string_of(const OutlookMessage& item, PropTag tag) { return item.string_prop(tag).value_or(""); }

// The order of the tags is the order of preference. The first one that yields a text wins even if
// that text is empty, so later tags are not tried after it.
std::string first_string(const OutlookMessage& item, std::initializer_list<PropTag> tags) {
  for (PropTag tag : tags)
    if (auto text = item.string_prop(tag)) return *text;
  return {};
}

const char* flag(bool value) { return value ? "1" : "0"; }

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// Looks at the last path component, so a dot in a folder name does not count. "a.tar.gz" gives
// ".gz"; ".profile" gives "", because a leading dot starts a name rather than an extension.
std::string extension_of(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(last.substr(dot));
}

// OlmAddress puts the address before the name. Both are strings, so swapping them would still
// compile and write each into the other's attribute.
OlmAddress recipient_entry(const MailRecipient& r) { return {r.email_address, r.display_name, r.address_type}; }

// Writes the first category alone, as an attribute of one element, and nothing for an item without
// categories. E-mail records list every category instead.
void write_categories(XmlTextBuilder& xml, const OutlookMessage& item, std::string_view element) {
  const auto categories = olm_item_categories(item);
  if (categories.empty()) return;
  xml.empty(element, {{"OPFCategoryCopyName", categories.front()}});
}

}  // namespace

// Cleans the segments first and looks for a known package prefix afterwards, so the prefix tests
// see "/" separators and trimmed names whatever the input looked like.
std::string olm_folder_path(std::string_view folder_path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // "<=" lets an empty path and a trailing separator yield one last empty segment, which is
  // dropped below. After that segment start is size + 1 and the loop ends.
  while (start <= folder_path.size()) {
    std::size_t end = start;
    while (end < folder_path.size() && folder_path[end] != '/' && folder_path[end] != '\\') ++end;
    std::string segment(trim_c_space(without_controls(folder_path.substr(start, end - start))));
    // Trimmed a second time because the cut at kMaxStemBytes can leave a space at the new end.
    segment = std::string(trim_c_space(utf8_cut_bytes(mask_unsafe_name_chars(segment), kMaxStemBytes)));
    // Tested after cleaning, so " . " and ".\x01." are caught too. A ".." is dropped without
    // removing the segment before it: "Inbox/../Sub" becomes "Inbox/Sub".
    if (!segment.empty() && segment != "." && segment != "..") segments.push_back(std::move(segment));
    start = end + 1;
  }
  // Reached by "", "/" and "../..", which leave no segment.
  if (segments.empty()) return "Local/com.microsoft.__Messages/Inbox";
  std::string joined;
  for (const auto& s : segments) {
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  // Prefixes are matched on the lowercase copy but the result is cut from joined, so the caller's
  // spelling survives. ASCII lowering keeps the length, so offsets fit both strings.
  const std::string lower = ascii_lowercase(joined);
  if (joined.size() > 5) {
    if (lower.starts_with("local/com.microsoft.__messages")) return joined;
    if (lower.starts_with("accounts/") && lower.find("/com.microsoft.__messages") != std::string::npos) return joined;
    // The six characters of "Local/" are replaced by the full prefix: "Local/Sent Items" gives
    // "Local/com.microsoft.__Messages/Sent Items". A folder called just "Local" has no slash and
    // falls through to the last return as an ordinary name.
    if (lower.starts_with("local/")) return "Local/com.microsoft.__Messages/" + joined.substr(6);
    if (lower.starts_with("com.microsoft.__messages/")) return "Local/" + joined;
  }
  return "Local/com.microsoft.__Messages/" + joined;
}

// Returns finished lines, indented two spaces per level, that callers insert with xml.raw. The
// element name goes in as it is, so it must be a valid XML name. An empty list would still give an
// opening and a closing tag, which is why callers test for entries first.
std::string write_olm_address_list(std::string_view element, const std::vector<OlmAddress>& entries, std::size_t depth) {
  std::string out(2 * depth, ' ');
  out += '<';
  out += element;
  out += ">\n";
  for (const auto& e : entries) {
    // An empty type counts as SMTP, in any case of letters, and gives "1"; any other type, such as
    // "EX", gives "2".
    const std::string type = e.address_type.empty() || ascii_lowercase(e.address_type) == "smtp" ? "1" : "2";
    out += xml_empty_element(depth + 1, "emailAddress",
                             {{"OPFContactEmailAddressAddress", e.address},
                              {"OPFContactEmailAddressName", e.name.empty() ? e.address : e.name},
                              {"OPFContactEmailAddressType", type}});
  }
  out.append(2 * depth, ' ');
  out += "</";
  out += element;
  out += ">\n";
  return out;
}

// Splits, trims and removes duplicates in one pass: "Red; blue,RED , ,Green" gives Red, blue,
// Green. The order matters to write_categories, which takes the first entry.
std::vector<std::string> olm_item_categories(const OutlookMessage& item) {
  std::vector<std::string> out;
  // Holds the lowercase form of each entry of out, so duplicates are found without changing the
  // spelling that is returned.
  std::vector<std::string> seen;
  const std::string text = first_string(item, {0x3A0B001F, 0x3A0B001E});
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(";,", start);
    // Without this, end + 1 would wrap from npos to 0 and the loop would start over forever.
    if (end == std::string::npos) end = text.size();
    const std::string piece(trim_c_space(std::string_view(text).substr(start, end - start)));
    if (!piece.empty()) {
      const std::string lower = ascii_lowercase(piece);
      if (std::find(seen.begin(), seen.end(), lower) == seen.end()) {
        seen.push_back(lower);
        out.push_back(piece);
      }
    }
    start = end + 1;
  }
  return out;
}

// Replaces unwanted characters where folder segments lose their control characters, so
// "report:final?.pdf" becomes "report_final_.pdf". Slashes turn into "_" as well, which keeps the
// result a single path component.
std::string olm_attachment_file_name(std::string_view name) {
  std::string out;
  // C1 controls are '_' already, and no C2 80..C2 9F pair survives the mask.
  for (const char ch : mask_unsafe_name_chars(name)) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unsafe = c < 0x20 || c == 0x7F || std::string_view("\"#%*/:<>?\\|").find(ch) != std::string_view::npos;
    out.push_back(unsafe ? '_' : ch);
  }
  std::string trimmed(trim_c_space(out));
  return trimmed.empty() ? "attachment.dat" : trimmed;
}

// Each attachment is stored before its element is written, so the list names only members that
// add_entry accepted. On an error the numbers already taken stay taken. With no attachments the
// result is an empty list element; both callers skip the call in that case.
Result<std::string> write_olm_attachments(OlmAttachmentSink sink, const OutlookMessage& item,
                                          std::string_view olm_folder, std::size_t depth) {
  std::string out(2 * depth, ' ');
  out += "<OPFMessageCopyAttachmentList>\n";
  const std::string folder = std::string(olm_folder) + "/com.microsoft.__Attachments";
  for (const MailAttachment& a : item.attachments) {
    // A name of nothing but white space counts as missing. The chosen name keeps its original
    // characters, since it is what the record shows; only the stored member name is cleaned.
    std::string name = !trim_c_space(a.file_name).empty()      ? a.file_name
                       : !trim_c_space(a.display_name).empty() ? a.display_name
                                                       : std::string("attachment.dat");
    AttachmentData data;
    std::string content_type = a.mime_type.empty() ? "application/octet-stream" : a.mime_type;
    if (a.embedded_message) {
      // An attached message has no bytes of its own: it travels as its
      // Internet mail text.
      auto built = build_mime_message(a.embedded_message->to_mime_message());
      if (!built) return fail(built.error());
      const std::string& text = *built;
      data = Binary(text.begin(), text.end());
      // Done before the stored name and the extension are derived, so both see the suffix. A name
      // that already ends in ".EML" is left alone.
      if (!ascii_lowercase(name).ends_with(".eml")) name += ".eml";
      content_type = "message/rfc822";
    } else {
      data = attachment_view(a.content);
    }
    const std::string stored = olm_attachment_file_name(name);
    // The counter belongs to the caller and runs on across items, so two attachments with the same
    // name in one folder still get different members, such as 00001_a.pdf and 00002_a.pdf.
    const std::uint64_t n = sink.next_attachment++;
    char number[32];
    // Five digits is a minimum width, not a limit: 100000 is written with six. The buffer has room
    // for the longest 64-bit number.
    std::snprintf(number, sizeof number, "%05llu", static_cast<unsigned long long>(n));
    // The member's last component stays within what every file system
    // takes once the package is unpacked.
    const std::string member = number + std::string("_");
    // The number and "_" are paid for out of the same limit: with kMaxStemBytes at 200, "00001_"
    // leaves 194 bytes for the file name.
    const std::string path = folder + "/" + member + fit_file_name(stored, kMaxStemBytes - member.size());
    if (auto added = sink.package.add_entry(path, data); !added) return fail(added.error());
    // An attached message ignores its own extension property, because its name now ends in ".eml".
    // Otherwise the property wins over the extension found in the name.
    std::string extension = !a.extension.empty() && !a.embedded_message ? a.extension : extension_of(name);
    std::vector<std::pair<std::string_view, std::string>> attributes = {
        {"OPFAttachmentName", name},
        {"OPFAttachmentContentType", content_type},
        {"OPFAttachmentContentExtension", extension},
        {"OPFAttachmentContentFileSize", decimal(data.size())},
        {"OPFAttachmentURL", path},
    };
    // The first tag with a non-empty text wins and ends the search, so the attribute appears at
    // most once. Unlike first_string, an empty text here lets the second tag have its turn.
    for (PropTag tag : {0x3712001Fu, 0x3712001Eu}) {
      auto it = a.properties.find(tag);
      if (it == a.properties.end()) continue;
      if (auto cid = it->second.value.to_text(tag); cid && !cid->empty()) {
        attributes.emplace_back("OPFAttachmentContentID", *cid);
        break;
      }
    }
    out += xml_empty_element(depth + 1, "messageAttachment", attributes);
  }
  out.append(2 * depth, ' ');
  out += "</OPFMessageCopyAttachmentList>\n";
  return out;
}

// The attachment list is written at depth 2, like the address lists, because its parent "email"
// sits one level below the root.
Result<std::string> write_olm_email(OlmAttachmentSink sink, const OutlookMessage& item, std::string_view olm_folder) {
  XmlTextBuilder xml("emails");
  xml.open("email");
  const std::string html = item.html_body();
  xml.text("OPFMessageCopySubject", item.subject());
  xml.text("OPFMessageCopyBody", item.body_text());
  if (!html.empty()) xml.text("OPFMessageCopyHTMLBody", html);
  xml.text("OPFMessageGetHasHTML", flag(!html.empty()));
  // The sent time is the first of three properties that is present, and the clock if none is.
  // Received then falls back to sent, and modified to received, so an item with one delivery time
  // shows it in all three elements.
  std::optional<DateTime> sent = time_prop(item, 0x00390040);
  if (!sent) sent = time_prop(item, 0x0E060040);
  if (!sent) sent = time_prop(item, 0x30070040);
  if (!sent) sent = utc_now();
  const DateTime received = time_prop(item, 0x0E060040).value_or(*sent);
  const DateTime modified = time_prop(item, 0x30080040).value_or(received);
  xml.text("OPFMessageCopySentTime", olm_date_text(*sent));
  xml.text("OPFMessageCopyReceivedTime", olm_date_text(received));
  xml.text("OPFMessageCopyModDate", olm_date_text(modified));
  // Bit 0 alone decides; the other bits of the property are ignored, and a missing property reads
  // as 0.
  xml.text("OPFMessageGetIsRead", flag((i32_prop(item, 0x0E070003, 0) & 1) != 0));
  // Only 0 and 2 are passed on. Any other value, 5 for instance, and a missing property are
  // written as "1".
  const std::int32_t importance = i32_prop(item, 0x00170003, 1);
  xml.text("OPFMessageGetPriority", importance == 0 ? "0" : importance == 2 ? "2" : "1");
  const std::string message_class = string_of(item, 0x001A001F);
  xml.text("OPFMessageCopyMessageClass", message_class.empty() ? "IPM.Note" : message_class);
  // Leaves the element out altogether when the text is empty, where the elements above are written
  // regardless.
  auto optional_text = [&](std::string_view element, std::initializer_list<PropTag> tags) {
    const std::string value = first_string(item, tags);
    if (!value.empty()) xml.text(element, value);
  };
  optional_text("OPFMessageCopyMessageId", {0x1035001F, 0x1035001E});
  optional_text("OPFMessageCopyInReplyTo", {0x1042001F, 0x1042001E});
  optional_text("OPFMessageCopyThreadTopic", {0x0070001F});
  optional_text("OPFMessageCopyTransportHeaders", {0x007D001F, 0x007D001E});

  OlmAddress sender;
  // The dedicated property comes first and sender_email() is the fallback. The name falls back to
  // the address, so both are empty only if the item names no sender, and then neither list is
  // written.
  sender.address = string_of(item, 0x39FE001F);
  if (sender.address.empty()) sender.address = item.sender_email();
  sender.name = first_string(item, {0x0C1A001F, 0x0042001F});
  if (sender.name.empty()) sender.name = sender.address;
  sender.address_type = "SMTP";
  if (!sender.address.empty() || !sender.name.empty()) {
    xml.raw(write_olm_address_list("OPFMessageCopyFromAddresses", {sender}, 2));
    xml.raw(write_olm_address_list("OPFMessageCopySenderAddress", {sender}, 2));
  }
  // Fetched once and filtered three times below. A list without matching entries is omitted.
  const std::vector<MailRecipient> internet_recipients = item.internet_recipients();
  auto recipients = [&](std::string_view element, auto wanted) {
    std::vector<OlmAddress> entries;
    for (const auto& r : internet_recipients)
      if (wanted(r.recipient_type)) entries.push_back(recipient_entry(r));
    if (!entries.empty()) xml.raw(write_olm_address_list(element, entries, 2));
  };
  // Type 0 is treated as a To recipient. Types outside 0 to 3 match none of the three filters and
  // are not written.
  recipients("OPFMessageCopyToAddresses", [](std::int32_t t) { return t == 0 || t == 1; });
  recipients("OPFMessageCopyCCAddresses", [](std::int32_t t) { return t == 2; });
  recipients("OPFMessageCopyBCCAddresses", [](std::int32_t t) { return t == 3; });
  if (!item.attachments.empty()) xml.raw(TRY(write_olm_attachments(sink, item, olm_folder, 2)));
  const auto categories = olm_item_categories(item);
  if (!categories.empty()) {
    xml.open("OPFMessageCopyCategories");
    for (const auto& c : categories) xml.empty("category", {{"OPFCategoryCopyName", c}});
    xml.close("OPFMessageCopyCategories");
  }
  xml.close("email");
  return xml.finish("emails");
}

// Takes its fields from the appointment view and goes back to the item itself where the view's
// subject or body is empty.
Result<std::string> write_olm_calendar_event(OlmAttachmentSink sink, const OutlookMessage& item,
                                             std::string_view olm_folder) {
  const AppointmentItem view = appointment_details(item);
  XmlTextBuilder xml("appointments");
  xml.open("appointment");
  xml.text("OPFCalendarEventCopySummary", view.subject.empty() ? item.subject() : view.subject);
  if (!view.location.empty()) xml.text("OPFCalendarEventCopyLocation", view.location);
  const std::string description = view.body.empty() ? item.body_text() : view.body;
  if (!description.empty()) xml.text("OPFCalendarEventCopyDescription", description);
  const std::string html = item.html_body();
  // Both HTML elements are left out when there is no HTML; e-mail records write the flag as "0"
  // instead.
  if (!html.empty()) {
    xml.text("OPFCalendarEventCopyDescriptionHTML", html);
    xml.text("OPFCalendarEventGetHasHTML", "1");
  }
  xml.text("OPFCalendarEventCopyStartTime", olm_date_text(view.start));
  xml.text("OPFCalendarEventCopyEndTime", olm_date_text(view.end));
  xml.text("OPFCalendarEventGetIsAllDayEvent", flag(view.all_day));
  xml.text("OPFCalendarEventGetHasReminder", flag(view.reminder_set));
  if (view.reminder_set) {
    DateTime reminder = view.start;
    // Widened to 64 bits before the multiplication so that a large minute count cannot overflow. A
    // start at 15:00 with 15 minutes gives 14:45.
    reminder.unix_seconds -= std::int64_t{view.reminder_minutes} * 60;
    xml.text("OPFCalendarEventCopyReminderTime", olm_date_text(reminder));
  }
  xml.text("OPFCalendarEventGetIsPrivate", flag(i32_prop(item, 0x00360003, 0) == 2));
  // Falls back to the creation time, and to the clock when that is missing too.
  std::optional<DateTime> modified = time_prop(item, 0x30080040);
  if (!modified) modified = item.creation_time();
  xml.text("OPFCalendarEventCopyModDate", olm_date_text(modified.value_or(utc_now())));
  if (!view.uid.empty()) xml.text("OPFCalendarEventCopyUID", view.uid);
  if (!view.attendees.empty()) {
    std::vector<OlmAddress> entries;
    // The type is fixed, so attendees are written with type "1".
    for (const auto& a : view.attendees) entries.push_back({a.email_address, a.display_name, "SMTP"});
    xml.raw(write_olm_address_list("OPFCalendarEventCopyAttendeeList", entries, 2));
  }
  if (!item.attachments.empty()) xml.raw(TRY(write_olm_attachments(sink, item, olm_folder, 2)));
  write_categories(xml, item, "OPFCalendarEventCopyPrimaryCategory");
  xml.close("appointment");
  return xml.finish("appointments");
}

// Takes no sink and cannot fail: attachments of a task are not written, which holds for notes and
// contacts as well.
std::string write_olm_task(const OutlookMessage& item) {
  const TaskItem view = task_details(item);
  XmlTextBuilder xml("tasks");
  xml.open("task");
  xml.text("OPFTaskCopyName", view.subject.empty() ? item.subject() : view.subject);
  const std::string note = view.body.empty() ? item.body_text() : view.body;
  if (!note.empty()) xml.text("OPFTaskCopyNote", note);
  if (view.start_date) xml.text("OPFTaskCopyStartDate", olm_date_text(*view.start_date));
  if (view.due_date) xml.text("OPFTaskCopyDueDate", olm_date_text(*view.due_date));
  if (view.date_completed) xml.text("OPFTaskCopyCompletedDate", olm_date_text(*view.date_completed));
  if (view.reminder_time) xml.text("OPFTaskCopyReminderTime", olm_date_text(*view.reminder_time));
  // Values other than 0 and 2 become 1, the same rule as for e-mail importance.
  const std::int32_t priority = view.priority == 0 || view.priority == 2 ? view.priority : 1;
  xml.text("OPFTaskGetPriority", std::to_string(priority));
  std::optional<DateTime> modified = time_prop(item, 0x30080040);
  if (!modified) modified = time_prop(item, 0x30070040);
  xml.text("OPFTaskCopyModDate", olm_date_text(modified.value_or(utc_now())));
  write_categories(xml, item, "OPFTaskCopyPrimaryCategory");
  xml.close("task");
  return xml.finish("tasks");
}

// The note's own time stands in for a missing modification time, so the clock is not consulted
// here.
std::string write_olm_note(const OutlookMessage& item) {
  const StickyNoteItem view = sticky_note_details(item);
  XmlTextBuilder xml("notes");
  xml.open("note");
  xml.text("OPFNoteCopyTitle", view.subject.empty() ? item.subject() : view.subject);
  const std::string text = view.body.empty() ? item.body_text() : view.body;
  if (!text.empty()) xml.text("OPFNoteCopyText", text);
  xml.text("OPFNoteCopyCreationDate", olm_date_text(view.note_time));
  xml.text("OPFNoteCopyModDate", olm_date_text(time_prop(item, 0x30080040).value_or(view.note_time)));
  write_categories(xml, item, "OPFNoteCopyPrimaryCategory");
  xml.close("note");
  return xml.finish("notes");
}

// Mixes two sources: most fields come from the contact view, while some, such as the home address,
// are read from the item's properties directly.
std::string write_olm_contact(const OutlookMessage& item) {
  const ContactItem view = contact_details(item);
  XmlTextBuilder xml("contacts");
  xml.open("contact");
  auto text = [&](std::string_view element, const std::string& value) {
    if (!value.empty()) xml.text(element, value);
  };
  // Kept in a variable because it also names e-mail addresses below that have no display name.
  const std::string display_name = view.display_name.empty() ? item.subject() : view.display_name;
  text("OPFContactCopyFirstName", view.given_name);
  text("OPFContactCopyMiddleName", view.middle_name);
  text("OPFContactCopyLastName", view.surname);
  text("OPFContactCopyTitle", view.display_name_prefix);
  text("OPFContactCopySuffix", view.generation);
  text("OPFContactCopyNickName", view.nickname);
  text("OPFContactCopyDisplayName", display_name);
  text("OPFContactCopyFileAs", view.file_as);
  text("OPFContactCopyCompany", view.company);
  text("OPFContactCopyDepartment", view.department);
  text("OPFContactCopyJobTitle", view.job_title);
  text("OPFContactCopyOfficeLocation", view.office_location);
  text("OPFContactCopyProfession", view.profession);
  text("OPFContactCopyManagerName", view.manager_name);
  text("OPFContactCopyAssistantName", view.assistant_name);
  text("OPFContactCopyBusinessPhone", view.business_phone);
  text("OPFContactCopyBusinessPhone2", view.business_phone_2);
  text("OPFContactCopyHomePhone", view.home_phone);
  text("OPFContactCopyHomePhone2", view.home_phone_2);
  text("OPFContactCopyMobilePhone", view.mobile_phone);
  text("OPFContactCopyOtherPhone", string_of(item, 0x3A1F001F));
  text("OPFContactCopyBusinessStreetAddress", view.work_street);
  text("OPFContactCopyBusinessCity", view.work_city);
  text("OPFContactCopyBusinessState", view.work_state);
  text("OPFContactCopyBusinessPostalCode", view.work_postal_code);
  text("OPFContactCopyBusinessCountry", view.work_country);
  text("OPFContactCopyHomeStreetAddress", first_string(item, {0x3A5D001F}));
  text("OPFContactCopyHomeCity", string_of(item, 0x3A59001F));
  text("OPFContactCopyHomeState", string_of(item, 0x3A5C001F));
  text("OPFContactCopyHomePostalCode", string_of(item, 0x3A5B001F));
  text("OPFContactCopyHomeCountry", string_of(item, 0x3A5A001F));
  text("OPFContactCopySpouse", view.spouse_name);
  text("OPFContactCopyHomeWebPage", view.web_page);
  if (view.birthday) xml.text("OPFContactCopyBirthday", olm_date_text(*view.birthday));
  if (view.anniversary) xml.text("OPFContactCopyAnniversary", olm_date_text(*view.anniversary));
  std::vector<OlmAddress> emails;
  // The slots are optionals held by pointer, hence the double dereference. Absent slots and those
  // without an address are skipped, so if the first is empty the second moves up and becomes the
  // default address.
  for (const auto* slot : {&view.email_1, &view.email_2, &view.email_3}) {
    if (!*slot || (*slot)->email_address.empty()) continue;
    emails.push_back({(*slot)->email_address, (*slot)->display_name.empty() ? display_name : (*slot)->display_name,
                      (*slot)->address_type});
  }
  // Without a usable slot the item's sender address is taken as the contact's own, under the
  // contact's display name.
  if (emails.empty()) {
    const std::string sender = item.sender_email();
    if (!sender.empty()) emails.push_back({sender, display_name, "SMTP"});
  }
  if (!emails.empty()) {
    xml.text("OPFContactCopyDefaultEmailAddress", emails.front().address);
    xml.raw(write_olm_address_list("OPFContactCopyEmailAddressList", emails, 2));
  }
  if (view.business_fax) text("OPFContactCopyBusinessFax", view.business_fax->email_address);
  text("OPFContactCopyHomeFax", string_of(item, 0x3A25001F));
  text("OPFContactCopyNotes", view.body.empty() ? item.body_text() : view.body);
  std::optional<DateTime> modified = time_prop(item, 0x30080040);
  if (!modified) modified = time_prop(item, 0x30070040);
  xml.text("OPFContactCopyModDate", olm_date_text(modified.value_or(utc_now())));
  write_categories(xml, item, "OPFContactCopyPrimaryCategory");
  xml.close("contact");
  return xml.finish("contacts");
}

}  // namespace qx
