/*
 * Writes the fields of tasks, contacts, journal entries, sticky notes and appointments as a
 * labelled block of text and puts it before the item's description. One function builds the block
 * from the message class, and its empty result tells the callers that the item gets none. The text
 * form joins block, heading and readable body; the HTML form escapes the same text into a styled
 * div. Rendering into a message replaces both of its bodies, and an HTML body of its own is kept
 * behind the block.
 */
#include "engine/mail_api/item_details.h"

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>

#include "engine/common/date_format.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/items.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/message_text.h"

namespace qx {

namespace {

std::string optional_date(const std::optional<DateTime>& when) {
  return when ? format_utc_datetime(*when) : std::string("None");
}

std::string_view task_status_name(std::int32_t status) {
  static constexpr std::array<std::string_view, 5> kNames = {"NotStarted", "InProgress", "Complete", "Waiting",
                                                             "Deferred"};
  // A status outside 0 to 4 reads as "NotStarted", which also keeps the index inside the array.
  return status >= 0 && status <= 4 ? kNames[static_cast<std::size_t>(status)] : kNames[0];
}

std::string_view note_color_name(std::int32_t color) {
  static constexpr std::array<std::string_view, 5> kNames = {"Blue", "Green", "Pink", "Yellow", "White"};
  // A colour outside 0 to 4 reads as "Yellow", entry 3.
  return color >= 0 && color <= 4 ? kNames[static_cast<std::size_t>(color)] : kNames[3];
}

void line(std::string& out, std::string_view label, std::string_view value) {
  out.append(label);
  out.append(value);
  out.push_back('\n');
}

// Leaves out the whole line when the value is empty; fields that must show even without a value
// use line() instead.
void line_if(std::string& out, std::string_view label, std::string_view value) {
  if (!value.empty()) line(out, label, value);
}

}  // namespace

std::string shortest_decimal(double value) {
  // These values are given fixed spellings before to_chars sees them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, and
  // the fixed format rules out an exponent: 25.0 gives "25", 0.1 gives "0.1". The longest fixed
  // forms have under 330 characters, so the buffer is large enough for every finite value.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

namespace {

// The heading and field lines of the item's kind, or none for a class that
// gets no block.
std::optional<std::string> details_block(const OutlookMessage& message) {
  // The class is compared whole and by case, so a longer one such as "IPM.Task.Custom" gets no
  // block.
  const std::string message_class = message.message_class();
  std::string text;
  if (message_class == "IPM.Task") {
    const TaskItem task = task_details(message);
    text = "--- TASK DETAILS ---\n";
    line(text, "Status: ", task_status_name(task.status));
    line(text, "Percent Complete: ", shortest_decimal(task.percent_complete) + "%");
    line(text, "Start Date: ", optional_date(task.start_date));
    line(text, "Due Date: ", optional_date(task.due_date));
  } else if (message_class == "IPM.Contact") {
    const ContactItem contact = contact_details(message);
    text = "--- CONTACT DETAILS ---\n";
    line_if(text, "Name: ", contact.display_name);
    if (contact.email_1) line_if(text, "Email: ", contact.email_1->email_address);
    line_if(text, "Primary Phone: ", contact.primary_phone);
    line_if(text, "Business Phone: ", contact.business_phone);
    line_if(text, "Mobile: ", contact.mobile_phone);
    line_if(text, "Home Phone: ", contact.home_phone);
    line_if(text, "Company: ", contact.company);
    line_if(text, "Job Title: ", contact.job_title);
    line_if(text, "Work Address: ", contact.work_street);
    line_if(text, "Home Address: ", contact.home_address);
    line_if(text, "Website: ", contact.web_page);
  } else if (message_class == "IPM.Activity") {
    std::optional<DateTime> start = message.datetime_prop(item_tags::kLogStart);
    // A journal entry without a start of its own takes the submit time, then the delivery time.
    // The end has no such fallback and prints "None".
    if (!start) start = message.datetime_prop(tags::kClientSubmitTime);
    if (!start) start = message.datetime_prop(tags::kDeliveryTime);
    text = "--- JOURNAL ACTIVITY ---\n";
    line(text, "Start Time: ", optional_date(start));
    line(text, "End Time: ", optional_date(message.datetime_prop(item_tags::kLogEnd)));
  } else if (message_class == "IPM.StickyNote") {
    text = "--- STICKY NOTE ---\n";
    line(text, "Color: ", note_color_name(sticky_note_details(message).color));
  } else if (message_class == "IPM.Appointment") {
    const AppointmentItem appointment = appointment_details(message);
    text = "--- APPOINTMENT DETAILS ---\n";
    line_if(text, "Location: ", appointment.location);
    line(text, "Start: ", format_utc_datetime(appointment.start));
    line(text, "End: ", format_utc_datetime(appointment.end));
    line(text, "All Day: ", appointment.all_day ? "true" : "false");
  } else {
    return std::nullopt;
  }
  return text;
}

// The block ends in a newline and this begins with one, which leaves an empty line between them.
constexpr std::string_view kDescriptionHeading = "\n--- DESCRIPTION ---\n";

// The escaped text with each line end as <br/>.
std::string html_lines(std::string_view text) {
  // Escaping comes first, as it would otherwise turn the inserted <br/> into visible text. "\r\n"
  // is replaced before "\n", so a Windows line end gives one break and leaves no "\r" behind.
  std::string escaped = escape_html(text);
  escaped = replace_all(escaped, "\r\n", "<br/>");
  return replace_all(escaped, "\n", "<br/>");
}

constexpr std::string_view kDetailsDivOpen = "<div style='font-family: sans-serif; font-size: 13px; color: #333;'>";

// The item's own HTML with the block put first inside its body element
// (before everything when it has none).
std::string html_with_block(std::string_view html, std::string_view block) {
  const std::string div = std::string(kDetailsDivOpen) + html_lines(block) + "</div>";
  // Stays 0 unless a complete body tag is found, and the block then goes before the whole text.
  std::size_t at = 0;
  for (std::size_t pos = html.find('<'); pos != std::string_view::npos; pos = html.find('<', pos + 1)) {
    const std::string_view rest = html.substr(pos);
    // A letter or digit right after "<body" means a longer tag name: "<bodyx>" is skipped, while
    // "<body>" and "<body class=...>" match.
    if (!ascii_istarts_with(rest, "<body") || (rest.size() > 5 && std::isalnum(static_cast<unsigned char>(rest[5]))))
      continue;
    const std::size_t close = html.find('>', pos);
    if (close != std::string_view::npos) at = close + 1;
    break;
  }
  std::string out(html.substr(0, at));
  out += div;
  out += html.substr(at);
  return out;
}

}  // namespace

std::optional<std::string> item_details_text(const OutlookMessage& message) {
  std::optional<std::string> text = details_block(message);
  if (!text) return std::nullopt;
  *text += kDescriptionHeading;
  *text += readable_body_text(message);
  return text;
}

std::string item_details_html(std::string_view text) {
  return "<html><body>" + std::string(kDetailsDivOpen) + html_lines(text) + "</div></body></html>";
}

void render_item_details_text(OutlookMessage& message) {
  std::optional<std::string> block = details_block(message);
  // Items of other classes keep both bodies untouched.
  if (!block) return;
  // Both bodies are read before either is set, so the new text is built from the item's original
  // content.
  std::string text = *block + std::string(kDescriptionHeading) + readable_body_text(message);
  const std::string own_html = message.html_body();
  // The item's own HTML stays, with the block before it; an item without
  // one gets the block and its text as a small page.
  const std::string html = is_blank_text(own_html)
                               ? item_details_html(text)
                               : html_with_block(own_html, *block + std::string(kDescriptionHeading));
  // The move empties text, so it has to come after the HTML above, which may be built from it.
  message.set_body_text(std::move(text));
  message.set_html_body(Binary(html.begin(), html.end()));
}

}  // namespace qx
