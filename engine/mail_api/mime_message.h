// The record from which the export pipeline writes one RFC 5322 / MIME
// message (EML, MBOX, EMLX, IMAP append, EWS upload). The builder that
// writes it lives with the export pipeline; this is only the record and its
// conversion from the message model.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/props.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// An e-mail address and its display name, in this order.
struct MailAddressPair {
  std::string address;
  std::string display_name;
  friend bool operator==(const MailAddressPair&, const MailAddressPair&) = default;
};

// Domain part of the message ids that MimeMessage::create makes up. The
// conversion from an archive item replaces that id, so it reaches no output
// on the roads of the system.
inline constexpr std::string_view kDefaultMessageIdDomain = "qx.local";

struct MimeMessage {
  std::string from_address;
  std::string from_name;
  std::vector<MailAddressPair> to;
  std::vector<MailAddressPair> cc;
  std::vector<MailAddressPair> bcc;
  std::string subject;
  std::string plain_text;
  std::string html_text;
  bool has_html = false;  // html_text is not empty
  std::string message_id;  // value of Message-ID, angle brackets included; may be empty
  std::vector<MailAttachment> attachments;
  // Further header fields, ascending by the bytes of the name, one value per
  // name. Names are valid field names and values hold no line breaks.
  std::map<std::string, std::string> extra_headers;
  // The message's date. Absent when the item has none: an output that needs
  // a date must not invent one from the clock.
  std::optional<DateTime> date;
  // The exact content a detached S/MIME signature covers, when known.
  std::optional<std::string> signed_content;

  // An empty record with a fresh "<hex32@domain>" message id and the
  // current time as date.
  static MimeMessage create(std::string_view message_id_domain = kDefaultMessageIdDomain);

  // Sender and recipients by type (1 To, 2 Cc, 3 Bcc; others left out)
  // with their Internet addresses, subject, bodies, the item's best date,
  // its Internet message id (or none) and copies of its attachments. No
  // signed content and no headers.
  static MimeMessage from_outlook_message(const OutlookMessage& message);

  friend bool operator==(const MimeMessage&, const MimeMessage&) = default;
};

// Parses transport headers into `headers`: lines are unfolded (a line that
// starts with a space or tab continues the field before it), carriage
// returns are removed, names must be RFC 5322 field names (printable ASCII
// without ":"), and the header section ends at its first empty line. A later
// field replaces an earlier one of exactly the same name.
void parse_transport_headers(std::string_view text, std::map<std::string, std::string>& headers);

}  // namespace qx
