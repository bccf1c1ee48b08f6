#include "engine/mail_api/mime_message.h"

#include "engine/common/clock.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view text) {
  while (!text.empty() && is_wsp(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_wsp(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 5322 field name: one or more printable US-ASCII characters other than
// the colon.
bool is_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == ':') return false;
  }
  return true;
}

// Removes carriage returns and the control characters that have no place in
// a header value (tab stays).
std::string clean_header_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\t' || u >= 0x20) out.push_back(c);
  }
  return out;
}

}  // namespace

MimeMessage MimeMessage::create(std::string_view message_id_domain) {
  MimeMessage m;
  m.message_id = "<" + guid_hex32(random_guid_v4()) + "@" + std::string(message_id_domain) + ">";
  m.date = utc_now();
  return m;
}

MimeMessage MimeMessage::from_outlook_message(const OutlookMessage& message) {
  // Everything create() would draw (id, date) is replaced below.
  MimeMessage m;
  m.from_address = message.sender_email();
  m.from_name = message.sender_name();
  m.subject = message.subject();
  m.plain_text = message.body_text();
  m.html_text = message.html_body();
  m.has_html = !m.html_text.empty();
  // The item's own date, never the moment of the export.
  m.date = message.best_date();
  m.message_id = message.internet_message_id();
  for (MailRecipient& r : message.internet_recipients()) {
    MailAddressPair pair{std::move(r.email_address), std::move(r.display_name)};
    switch (r.recipient_type) {
      case 1: m.to.push_back(std::move(pair)); break;
      case 2: m.cc.push_back(std::move(pair)); break;
      case 3: m.bcc.push_back(std::move(pair)); break;
      default: break;
    }
  }
  m.attachments = message.attachments;
  return m;
}

void parse_transport_headers(std::string_view text, std::map<std::string, std::string>& headers) {
  std::string name;
  std::string value;
  bool open = false;  // a field is being collected
  auto flush = [&] {
    if (open) headers.insert_or_assign(std::move(name), std::string(trim_wsp(value)));
    open = false;
    name.clear();
    value.clear();
  };

  std::size_t pos = 0;
  bool seen_field = false;
  while (pos <= text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::string_view raw = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    const std::string line = clean_header_line(raw);

    if (trim_wsp(line).empty()) {
      // The first empty line ends the header section.
      flush();
      if (seen_field) break;
      continue;
    }
    if (is_wsp(line.front())) {
      // Folded continuation: the line break goes, the white space stays.
      if (open) value += line;
      continue;
    }
    flush();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Obsolete syntax allows white space before the colon.
    const std::string_view field = trim_wsp(std::string_view(line).substr(0, colon));
    if (!is_field_name(field)) continue;
    name = std::string(field);
    value = line.substr(colon + 1);
    open = true;
    seen_field = true;
  }
  flush();
}

}  // namespace qx
