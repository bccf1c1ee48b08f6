#include "engine/mail_api/item_details.h"

#include <array>
#include <charconv>
#include <cmath>

#include "engine/common/date_format.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/items.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

std::string optional_date(const std::optional<DateTime>& when) {
  return when ? format_utc_datetime(*when) : std::string("None");
}

std::string_view task_status_name(std::int32_t status) {
  static constexpr std::array<std::string_view, 5> kNames = {"NotStarted", "InProgress", "Complete", "Waiting",
                                                             "Deferred"};
  return status >= 0 && status <= 4 ? kNames[static_cast<std::size_t>(status)] : kNames[0];
}

std::string_view note_color_name(std::int32_t color) {
  static constexpr std::array<std::string_view, 5> kNames = {"Blue", "Green", "Pink", "Yellow", "White"};
  return color >= 0 && color <= 4 ? kNames[static_cast<std::size_t>(color)] : kNames[3];
}

void line(std::string& out, std::string_view label, std::string_view value) {
  out.append(label);
  out.append(value);
  out.push_back('\n');
}

void line_if(std::string& out, std::string_view label, std::string_view value) {
  if (!value.empty()) line(out, label, value);
}

}  // namespace

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::optional<std::string> item_details_text(const OutlookMessage& message) {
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
  text += "\n--- DESCRIPTION ---\n";
  text += message.body_text();
  return text;
}

std::string item_details_html(std::string_view text) {
  std::string escaped = escape_html(text);
  escaped = replace_all(escaped, "\r\n", "<br/>");
  escaped = replace_all(escaped, "\n", "<br/>");
  return "<html><body><div style='font-family: sans-serif; font-size: 13px; color: #333;'>" + escaped +
         "</div></body></html>";
}

void render_item_details_text(OutlookMessage& message) {
  std::optional<std::string> text = item_details_text(message);
  if (!text) return;
  const std::string html = item_details_html(*text);
  message.set_body_text(std::move(*text));
  message.set_html_body(Binary(html.begin(), html.end()));
}

}  // namespace qx
