/*
 * Turns a loaded message into the JSON object that the reading pane shows. build_message_detail
 * drives the work: it settles sender, subject, date and class first, because the header block is
 * built from them, and then hands that block to both the hex view and the DKIM summary. Inline
 * images are resolved before the attachment list is made, since the list leaves out the
 * attachments the HTML already shows. The helpers keep no state between calls; missing values come
 * out as null, an empty string or a fixed default word.
 */
#include "src/pst_commands/message_detail.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/common/html_text.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/crypto/dkim.h"
#include "engine/mail_api/internet_address.h"
#include "engine/mail_api/items.h"
#include "engine/mail_api/message_text.h"
#include "src/pst_commands/hex_view.h"
#include "src/pst_commands/property_view.h"

namespace qx {
namespace {

// The low 16 bits of a tag give the value's type (0x001F Unicode text, 0x0003 a 32-bit integer,
// 0x0040 a time) and the high 16 bits the property id.
constexpr PropTag kSubject = 0x0037001F;
constexpr PropTag kSenderName = 0x0C1A001F;
constexpr PropTag kSentRepresentingName = 0x0042001F;
constexpr PropTag kSenderEmail = 0x0C1F001F;
constexpr PropTag kSentRepresentingEmail = 0x0065001F;
constexpr PropTag kMessageFlags = 0x0E070003;
constexpr PropTag kDeliveryTime = 0x0E060040;
constexpr PropTag kSubmitTime = 0x00390040;
constexpr PropTag kCreationTime = 0x30070040;
constexpr PropTag kTransportHeaders = 0x007D001F;
constexpr PropTag kReplyRecipientNames = 0x0050001F;
constexpr PropTag kInternetMessageId = 0x1035001F;
constexpr PropTag kInReplyTo = 0x1042001F;

// 1901-01-01T00:00:00Z.
constexpr std::int64_t kYear1901 = -2'177'452'800;

// Looks for the id under both string types, so text stored as String8 counts as present although
// the constants above name the Unicode form. Only presence is tested; an empty value counts too.
bool has_string_prop(const OutlookMessage& message, PropTag tag) {
  const std::uint16_t id = prop_id_of(tag);
  return message.properties.contains(make_prop_tag(id, prop_type::kUnicode)) ||
         message.properties.contains(make_prop_tag(id, prop_type::kString8));
}

// The first of two string properties that is present (even when empty).
std::string first_present(const OutlookMessage& message, PropTag first, PropTag second) {
  // The second tag is taken without a check of its own; if it is absent as well, the result is an
  // empty string.
  PropTag chosen = has_string_prop(message, first) ? first : second;
  return message.string_prop(chosen).value_or(std::string());
}

nlohmann::json date_or_null(const std::optional<DateTime>& when) {
  return when ? nlohmann::json(datetime_to_rfc3339(*when)) : nlohmann::json(nullptr);
}

// A status outside the four listed values, unknown numbers included, reads as "NotStarted".
std::string_view task_status_name(std::int32_t status) {
  switch (status) {
    case task_status::kInProgress: return "InProgress";
    case task_status::kComplete: return "Complete";
    case task_status::kWaiting: return "Waiting";
    case task_status::kDeferred: return "Deferred";
    default: return "NotStarted";
  }
}

// Yellow covers both its own code and unknown ones, so the caller has a color name for every
// input.
std::string_view note_color_name(std::int32_t color) {
  switch (color) {
    case note_color::kBlue: return "Blue";
    case note_color::kGreen: return "Green";
    case note_color::kPink: return "Pink";
    case note_color::kWhite: return "White";
    default: return "Yellow";
  }
}

// Blankness decides the choice, but the chosen text is returned as stored, with its outer spaces.
// The pointers must not be null.
std::string first_non_blank(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    if (!is_blank_text(*text)) return *text;
  }
  return {};
}

// Trims each part and skips the blank ones, so no stray separators appear: " 1 Main St", "" and
// "Leeds" give "1 Main St, Leeds".
std::string joined_address(std::initializer_list<const std::string*> parts) {
  std::string out;
  for (const std::string* part : parts) {
    std::string_view trimmed = trim_text(*part);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ", ";
    out += trimmed;
  }
  return out;
}

// Collects all attachments, not just the S/MIME one, and lets the verifier work on them together.
// The result has one of three shapes: not present, present with a verification error, or present
// and intact with the signers and a separate verdict on trust.
nlohmann::json smime_summary(const OutlookMessage& message, const SmimeTrust& trust) {
  if (!message.has_smime_attachment()) return {{"present", false}};
  std::vector<std::string> names;
  names.reserve(message.attachments.size());
  for (const auto& attachment : message.attachments) names.push_back(attachment_name(attachment));
  std::vector<SmimeAttachmentView> views;
  // Like `names`, this gets its full capacity before the loop, so no element moves while `views`
  // is being filled, and both live until verification is done. Slots stay empty for attachments
  // whose bytes are already in memory.
  std::vector<Binary> read(message.attachments.size());
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const AttachmentData& content = message.attachments[i].content;
    const Binary* bytes = content.in_memory();
    if (bytes == nullptr) {
      // A failed read counts as empty bytes: the attachment still takes its place in the views,
      // and the verdict is left to the verifier.
      read[i] = content.read_all().value_or(Binary{});
      bytes = &read[i];
    }
    views.push_back({names[i], *bytes});
  }
  std::optional<std::string_view> signed_content;
  if (message.signed_content) signed_content = *message.signed_content;

  auto verified = verify_smime_attachments(views, signed_content, trust);
  // No verdict could be reached, so `intact` is false as well. This shape has no "signers" key;
  // readers of the JSON must allow for that.
  if (!verified) {
    return {{"present", true}, {"valid", false}, {"intact", false}, {"signerCount", 0},
            {"error", verified.error().render()}};
  }
  nlohmann::json signers = nlohmann::json::array();
  for (const auto& signer : verified->signers) {
    signers.push_back({{"subject", signer.subject}, {"email", signer.email}});
  }
  nlohmann::json error = nullptr;
  // Reaching this point means that the signature itself verified. Trust decides only `valid` and
  // the error text, so an unknown root gives valid false with intact true.
  if (!verified->trusted) {
    error = "The signature is intact, but the signer's certificate is not trusted: " + verified->trust_error;
  }
  return {{"present", true},
          {"valid", verified->trusted},
          {"intact", true},
          {"signerCount", verified->signers.size()},
          {"signers", std::move(signers)},
          {"error", std::move(error)}};
}

// Reports the tags as they are written in the header; the signature itself is not checked here, so
// "present" says nothing about its validity.
nlohmann::json dkim_summary(const std::string& header_block) {
  auto value = find_dkim_signature(header_block);
  if (!value) return {{"present", false}};
  auto tags = parse_dkim_tags(*value);
  // A tag that is missing becomes null, which keeps it apart from one that is there with an empty
  // value.
  auto tag = [&tags](const char* name) -> nlohmann::json {
    auto it = tags.find(name);
    return it == tags.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second);
  };
  return {{"present", true}, {"domain", tag("d")}, {"selector", tag("s")}, {"algorithm", tag("a")}};
}

}  // namespace

std::string attachment_name(const MailAttachment& attachment) {
  if (!is_blank_text(attachment.file_name)) return attachment.file_name;
  if (!is_blank_text(attachment.display_name)) return attachment.display_name;
  return "Attachment";
}

std::string handed_out_name(const MailAttachment& attachment) {
  std::string name = attachment_name(attachment);
  if (!attachment.is_embedded_message() || !attachment.content.empty()) return name;
  constexpr std::string_view kEml = ".eml";
  // The strict size test means a name that is just ".eml" does not count as having the ending and
  // becomes ".eml.eml". The comparison ignores ASCII case, so "note.EML" stays as it is.
  const bool ends_eml = name.size() > kEml.size() && ascii_iequals(std::string_view(name).substr(name.size() - kEml.size()), kEml);
  if (!ends_eml) name += kEml;
  return name;
}

// Name and address are chosen independently, so a sender name can be paired with the representing
// address when the sender's own address is absent. The address goes through
// sender_internet_address before the comparison, so it is the converted form that is shown and
// compared with the name.
std::string detail_sender_text(const OutlookMessage& message) {
  const std::string name = first_present(message, kSenderName, kSentRepresentingName);
  const std::string address =
      sender_internet_address(message.properties, first_present(message, kSenderEmail, kSentRepresentingEmail));
  const bool has_name = !is_blank_text(name);
  const bool has_address = !is_blank_text(address);
  if (has_name && has_address && !ascii_iequals(name, address)) return name + " <" + address + ">";
  if (has_address) return address;
  if (has_name) return name;
  return "Unknown Sender";
}

std::optional<DateTime> detail_date(const OutlookMessage& message) {
  for (PropTag tag : {kDeliveryTime, kSubmitTime, kCreationTime}) {
    if (auto when = message.datetime_prop(tag)) {
      // A time that is too early ends the search; a later tag is not tried. A delivery time of
      // 1900 therefore hides a usable submit time.
      if (when->unix_seconds < kYear1901) return std::nullopt;
      return when;
    }
  }
  return std::nullopt;
}

// Stored transport headers win outright: when they are not blank, the other arguments are ignored.
// Otherwise the lines are written in a fixed order from the values the caller has already cleaned,
// so the block agrees with the fields shown beside it.
std::string build_header_block(const OutlookMessage& message, const std::string& sender, const std::string& subject,
                               const std::optional<std::string>& date_text, const std::string& message_class) {
  if (auto stored = message.string_prop(kTransportHeaders); stored && !is_blank_text(*stored)) {
    return replace_all(utf8_sanitize(*stored), "\r\n", "\n");
  }
  std::string block;
  // The line break goes in front of each line but the first, which is why a built block ends
  // without one.
  auto line = [&block](std::string_view text) {
    if (!block.empty()) block += '\n';
    block += text;
  };
  // Leaves the whole line out when its value is blank. `name` must bring its own colon and space.
  auto line_if = [&line](std::string_view name, const std::string& value) {
    if (!is_blank_text(value)) line(std::string(name) + value);
  };
  line_if("From: ", sender);
  line_if("To: ", message.to_line());
  line_if("Cc: ", message.cc_line());
  line_if("Bcc: ", message.bcc_line());
  line_if("Reply-To: ", message.string_prop(kReplyRecipientNames).value_or(""));
  line_if("Subject: ", subject);
  if (date_text) line("Date: " + *date_text);
  line_if("Message-ID: ", message.string_prop(kInternetMessageId).value_or(""));
  line_if("In-Reply-To: ", message.string_prop(kInReplyTo).value_or(""));
  // From here on the lines do not depend on a value being set, apart from the choice of content
  // type, so a built block is never empty.
  line("MIME-Version: 1.0");
  line(message.html_body().empty() ? R"(Content-Type: text/plain; charset="utf-8")"
                                   : R"(Content-Type: text/html; charset="utf-8")");
  line("X-MAPI-Message-Class: " + message_class);
  line("X-MAPI-Flags: " + MailApiMessageFlags{message.message_flags()}.to_string());
  return block;
}

// The class is compared exactly: "ipm.task" or "IPM.Task.Special" falls through to null. Each
// branch has its own set of keys, so a reader must look at the message class before using them.
nlohmann::json item_extra_data(const OutlookMessage& message, const std::string& message_class) {
  if (message_class == "IPM.Task") {
    TaskItem task = task_details(message);
    // JSON has no NaN or infinity, so a percentage that is not finite is given as null, like a
    // missing date.
    return {{"startDate", date_or_null(task.start_date)},
            {"dueDate", date_or_null(task.due_date)},
            {"percentComplete", std::isfinite(task.percent_complete) ? nlohmann::json(task.percent_complete)
                                                                     : nlohmann::json(nullptr)},
            {"status", std::string(task_status_name(task.status))},
            {"companies", nullptr}};
  }
  if (message_class == "IPM.Contact") {
    ContactItem contact = contact_details(message);
    // The address is put together from the separate work fields first. Only if all five are blank
    // does the loop try the one-piece texts in order, and once one has filled `address` the later
    // ones are passed over.
    std::string address = joined_address({&contact.work_street, &contact.work_city, &contact.work_state,
                                          &contact.work_postal_code, &contact.work_country});
    for (const std::string* single : {&contact.home_address, &contact.work_address, &contact.other_address}) {
      if (address.empty()) address = std::string(trim_text(*single));
    }
    return {{"displayName", contact.display_name},
            {"company", contact.company},
            {"jobTitle", contact.job_title},
            {"phonePrimary", first_non_blank({&contact.primary_phone, &contact.mobile_phone, &contact.business_phone,
                                              &contact.home_phone})},
            {"email1", contact.email_1 ? nlohmann::json(contact.email_1->email_address) : nlohmann::json(nullptr)},
            {"address", address}};
  }
  if (message_class == "IPM.Activity") {
    // For this class the submit time serves as the start and the delivery time as the end; either
    // is null when absent.
    return {{"startTime", date_or_null(message.datetime_prop(kSubmitTime))},
            {"endTime", date_or_null(message.datetime_prop(kDeliveryTime))},
            {"companies", nullptr}};
  }
  if (message_class == "IPM.StickyNote") {
    StickyNoteItem note = sticky_note_details(message);
    return {{"color", std::string(note_color_name(note.color))}, {"width", note.width}, {"height", note.height}};
  }
  if (message_class == "IPM.Appointment") {
    // Start and end are written without a null case, unlike the optional dates of a task.
    AppointmentItem appointment = appointment_details(message);
    return {{"location", appointment.location},
            {"startDate", datetime_to_rfc3339(appointment.start)},
            {"endDate", datetime_to_rfc3339(appointment.end)},
            {"isAllDay", appointment.all_day},
            {"appointmentBody", appointment.body}};
  }
  return nullptr;
}

// DKIM is read from the header block passed in, so pass the result of build_header_block. Only
// stored transport headers can be expected to bring a signature along; the built form writes no
// such line.
nlohmann::json message_security_info(const OutlookMessage& message, const std::string& header_block,
                                     const SmimeTrust& trust) {
  return {{"smime", smime_summary(message, trust)},
          {"encrypted", message.is_smime_encrypted()},
          {"dkim", dkim_summary(header_block)}};
}

nlohmann::json attachment_entries(const OutlookMessage& message, const std::set<std::size_t>& inlined) {
  nlohmann::json entries = nlohmann::json::array();
  // `i` is the position in message.attachments, not in this list. When entries are left out the
  // indexes have gaps, so use "index" and not the row number to get back to the attachment.
  for (const std::size_t i : listed_attachments(message, inlined)) {
    const MailAttachment& attachment = message.attachments[i];
    entries.push_back({{"name", handed_out_name(attachment)}, {"index", i}, {"size", attachment.content.size()}});
  }
  return entries;
}

nlohmann::json build_message_detail(const OutlookMessage& message, const SmimeTrust& trust) {
  const std::string html_stored = message.html_body();
  InlinedHtml inlined;
  // `html_stored` stays untouched because the hex view shows the HTML as stored; the resolved copy
  // goes into "html_body". Without HTML, `inlined` stays at its default and refers to no
  // attachment.
  if (!html_stored.empty()) inlined = inline_cid_images(html_stored, message);

  std::string body = message.body_text();
  // Only a fully empty plain body is replaced by text taken from the HTML; one made of blanks is
  // kept.
  if (body.empty() && !html_stored.empty()) body = html_to_text(html_stored);
  // Bit 0x01 of the flags is the read mark. A missing property, or a value that is not an integer,
  // counts as unread.
  const bool is_read = (message.properties.contains(kMessageFlags)
                            ? message.properties.at(kMessageFlags).value.as_i32_or(0) & 0x01
                            : 0) != 0;
  const std::optional<DateTime> date = detail_date(message);
  const std::optional<std::string> date_text =
      date ? std::optional<std::string>(datetime_to_rfc3339(*date)) : std::nullopt;
  const std::string sender = detail_sender_text(message);
  const std::string subject = clean_subject(message.string_prop(kSubject).value_or(""));
  const std::string message_class = message.message_class();
  // Must come after sender, subject, date and class, which it takes as input, and before the hex
  // view and the security summary, which both read its result.
  const std::string headers = build_header_block(message, sender, subject, date_text, message_class);
  const HexView hex = build_hex_view(headers, html_stored, body, message.properties);

  return {{"subject", subject},
          {"from", sender},
          {"to", message.to_line()},
          {"cc", message.cc_line()},
          {"body", body},
          {"html_body", inlined.html},
          {"headers", headers},
          {"is_read", is_read},
          {"date", date_text ? nlohmann::json(*date_text) : nlohmann::json(nullptr)},
          {"message_class", message_class},
          {"extra_data", item_extra_data(message, message_class)},
          {"attachments", attachment_entries(message, inlined.referenced)},
          {"security", message_security_info(message, headers, trust)},
          {"hex_dump", hex.text},
          {"hex_total_bytes", hex.total_bytes},
          {"hex_truncated", hex.truncated},
          {"mapi_properties", property_rows(message.properties)}};
}

}  // namespace qx
