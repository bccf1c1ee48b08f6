// The one builder of Internet mail text (RFC 5322 with MIME bodies): EML
// files, MBOX entries, EMLX files, the Zimbra archive, IMAP append and the
// Exchange upload all write what it writes.
//
// Shape of the output (every line ends with CR LF):
// - header fields: DKIM-Signature (passed through), From, To, Cc, Bcc,
//   Subject, Date, Message-ID, MIME-Version, then the record's further
//   headers minus
//   every field the builder writes itself (Content-*, MIME-Version, From,
//   To, Cc, Bcc, Subject, Date, Message-ID, DKIM-Signature);
// - body: text/plain alone; or text and HTML as multipart/alternative; HTML
//   with the images it references by cid: as multipart/related (each image
//   with its Content-ID); all of that inside multipart/mixed when there are
//   attachments. Embedded messages become message/rfc822 parts.
//
// Header values are ASCII, unfolded unless over 998 bytes: non-ASCII words
// (of the subject, a display name, a further header) become RFC 2047
// encoded words, non-ASCII file names RFC 2231 parameters, and a person
// without an Internet address (an X.500 address, a bare name) keeps the
// name with an address at the reserved domain "invalid"
// (placeholder_address). No CR, LF or NUL from a value reaches a header
// line. Text parts are 8-bit UTF-8 with CR LF line ends, or
// quoted-printable when a line would exceed 998 bytes or the text holds NUL.
// Attachments are base64 in lines of 76 characters, except the status
// fields of a delivery report (message/delivery-status), which are text.
//
// Nothing here keeps state; every call draws fresh boundaries. The only
// failure is an attachment whose bytes cannot be read (lazily read data):
// the text written so far is then incomplete and the error is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"

#include "engine/mail_api/mime_message.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// Receives the text of one message in pieces, in order.
class MimeSink {
 public:
  virtual ~MimeSink() = default;
  virtual void write(std::string_view text) = 0;
  // A sink that only counts: attachments are then not read, and `skip`
  // gets the length their encoded lines would take instead.
  virtual bool counts_only() const { return false; }
  virtual void skip(std::uint64_t bytes) { (void)bytes; }
};

struct MimeWriteOptions {
  // Boundaries drawn from this seed instead of at random: two calls with
  // one seed write the same text (a length pass, then the bytes).
  std::optional<Guid> boundary_seed;
};

// Writes the whole message to the sink, without holding its text: large
// attachments are encoded a slice at a time.
Result<void> write_mime_message(const MimeMessage& message, MimeSink& sink, const MimeWriteOptions& options = {});

// The byte length of what write_mime_message writes with these options
// (give a seed), found without reading any attachment byte but those of a
// delivery report's small status part.
std::uint64_t mime_message_length(const MimeMessage& message, const MimeWriteOptions& options);

// The whole message as one text.
Result<std::string> build_mime_message(const MimeMessage& message);

// The body entity alone (its Content-* header lines, an empty line and the
// content), without the message header; attachments named "smime.p7s"
// (ASCII case ignored) are left out. The S/MIME check rebuilds signed
// content with it.
Result<std::string> write_mime_parts(const MimeMessage& message);

// The record of a message with its attachments moved out of the message
// instead of copied (what an export does with a message it is done with).
MimeMessage take_mime_message(OutlookMessage& message);

// Header-field helpers, exposed for the writers that build header lines of
// their own.
//
// The value with every CR, LF and other control character but tab replaced
// by a space and every NUL removed.
std::string sanitize_header_value(std::string_view value);
// One address in a header: "Name" <address>, the address alone without a
// name, an encoded-word name for non-ASCII names; a name that is itself an
// address gives that address, and a person without an Internet address
// "Name" <placeholder_address>. Empty when both parts are blank.
std::string format_mail_address(std::string_view address, std::string_view display_name);
// "Tue, 05 Mar 2024 14:07:09 GMT".
std::string format_rfc5322_date(const DateTime& instant);
// "Tue Mar 05 14:07:09 2024" (UTC), the date of MBOX separator lines.
std::string format_asctime_utc(const DateTime& instant);

}  // namespace qx
