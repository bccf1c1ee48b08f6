// The message model: one mail item with its recipients, attachments and
// property bag, the getters that turn the bag into ready-made values, and
// the setters the readers and converters build messages with.
//
// Getters never fail: a missing or unconvertible property gives the default
// documented beside each one. Every value is owned; copying a message copies
// its recipients, attachments (embedded messages included) and bag.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/props.h"
#include "engine/common/attachment_data.h"

namespace qx {

struct MimeMessage;
struct OutlookMessage;

// The item kind of the archive formats that group items by kind.
enum class OlmItemKind : std::uint8_t {
  Mail = 1,
  Contact = 2,
  Appointment = 3,
  DistributionList = 4,
  Note = 6,  // sticky notes and journal activities
  Task = 7,
};

// PR_MESSAGE_FLAGS as a value of its own; its text form is
// "MailApiMessageFlags(<decimal>)".
struct MailApiMessageFlags {
  std::int32_t bits = 0;
  std::string to_string() const;
  friend bool operator==(const MailApiMessageFlags&, const MailApiMessageFlags&) = default;
};

struct MailRecipient {
  std::string display_name;  // a copy of the address when no name was given
  std::string email_address;
  std::string address_type = "SMTP";
  std::int32_t recipient_type = 1;  // 1 To, 2 Cc, 3 Bcc; 0 kept as the file says
  // PR_SMTP_ADDRESS when the item stores one beside an address of another
  // type (an Exchange distinguished name); empty otherwise.
  std::string smtp_address;

  // The address is taken as it is, neither trimmed nor checked.
  static MailRecipient create(std::string_view address, std::string_view display_name, std::int32_t recipient_type);

  friend bool operator==(const MailRecipient&, const MailRecipient&) = default;
};

struct MailAttachment {
  std::string display_name;  // the name shown; the file name unless the builder had a display name
  std::string file_name;     // last path component of the name
  std::string extension;     // "." and the extension, or empty
  std::string mime_type = "application/octet-stream";
  // The bytes, in memory or read from the archive a slice at a time.
  AttachmentData content;
  PropertyBag properties;
  // Set when the attachment is a whole message (attached by message): the
  // item with its own properties, recipients and attachments. `content` is
  // then empty; writers render the message in their own form.
  std::unique_ptr<OutlookMessage> embedded_message;

  MailAttachment();
  MailAttachment(const MailAttachment& other);
  MailAttachment(MailAttachment&& other) noexcept;
  MailAttachment& operator=(const MailAttachment& other);
  MailAttachment& operator=(MailAttachment&& other) noexcept;
  ~MailAttachment();

  // file_name and extension from the name (both "/" and "\" separate path
  // components), display_name a copy of file_name, the MIME type as given or
  // "application/octet-stream". No type is derived from the extension.
  static MailAttachment create(std::string_view name, AttachmentData content,
                               std::optional<std::string_view> mime_type = std::nullopt);

  bool is_embedded_message() const { return embedded_message != nullptr; }
  // An embedded OLE object (attached by method 6): `content` is its storage
  // saved as a compound file, which writers that keep storages write back
  // as one.
  bool is_ole_object() const;
};

bool operator==(const MailAttachment& a, const MailAttachment& b);

// Whether an attachment with these names and bytes repeats `kept`, so that
// only one of them is kept: the bytes are identical and a non-empty name
// equals `kept`'s display or file name. Same name and size with other bytes
// are different files; an attached message (`kept` or the other one, given
// by `other_is_message`) never repeats anything. Names and sizes are
// compared before any byte is read.
bool repeats_attachment(const MailAttachment& kept, std::initializer_list<std::string_view> names,
                        const AttachmentData& content, bool other_is_message = false);

struct OutlookMessage {
  std::vector<MailRecipient> recipients;
  std::vector<MailAttachment> attachments;
  // The exact MIME content an S/MIME detached signature covers; no reader
  // sets it.
  std::optional<std::string> signed_content;
  PropertyBag properties;

  // Class "IPM.Note", importance 1, delivery time now, the sender as both
  // address and name, and one To recipient made of the whole recipient text
  // when it is not blank.
  static OutlookMessage new_simple(std::string_view sender, std::string_view recipient, std::string_view subject,
                                   std::string_view body);

  // Text of the tag, else of the same id as PT_STRING8, else as PT_UNICODE;
  // an empty text counts as missing.
  std::optional<std::string> string_prop(PropTag tag) const;
  // The time at exactly this tag; none when absent or not a time.
  std::optional<DateTime> datetime_prop(PropTag tag) const;

  // The subject without its prefix marker and leading control characters.
  std::string subject() const;
  std::string body_text() const;
  // The HTML body as UTF-8 text.
  std::string html_body() const;
  // The RTF bytes of PR_RTF_COMPRESSED (decompress_rtf); empty when absent.
  Binary rtf_body() const;
  std::string message_class() const;  // "IPM.Note" when absent
  std::string sender_name() const;
  // The sender's Internet address (sender_internet_address of the stored
  // one): what every output shows and writes.
  std::string sender_email() const;
  // The address the item stores for its sender, as it is: PR_SENDER_EMAIL_
  // ADDRESS, else PR_SENT_REPRESENTING_EMAIL_ADDRESS, else empty.
  std::string stored_sender_email() const;
  // The recipients with their Internet addresses (recipient_internet_address)
  // in place of the stored ones, address type "SMTP" where one was found.
  std::vector<MailRecipient> internet_recipients() const;
  std::string internet_message_id() const;
  std::string to_line() const;
  std::string cc_line() const;
  std::string bcc_line() const;
  std::int32_t importance() const;     // 0, 1 or 2; 1 when absent or out of range
  std::int32_t message_flags() const;  // with 0x10 set when there are attachments
  std::optional<DateTime> creation_time() const;
  std::optional<DateTime> delivery_time() const;
  std::optional<DateTime> submit_time() const;
  std::optional<DateTime> last_modification_time() const;
  // The date an output should show: delivery, else submit, else creation,
  // else last modification. Never invented: absent when the item has none.
  std::optional<DateTime> best_date() const;
  std::string entry_id_text() const;
  std::optional<double> f64_prop(PropTag tag) const;
  bool is_smime_encrypted() const;
  bool has_smime_attachment() const;
  OlmItemKind olm_item_kind() const;
  // A key that is equal for two copies of one item: the Internet message id
  // when it has one; otherwise the class, sender, subject, the submit and
  // creation times and a hash of the bodies, so that distinct contacts,
  // tasks and notes (which have no message id) never share a key.
  std::string duplicate_key() const;

  void set_prop(PropTag tag, PropValue value);
  void remove_prop(PropTag tag);
  void set_subject(std::string subject);
  void set_body_text(std::string body);
  void set_message_class(std::string message_class);
  void set_sender_name(std::string name);
  void set_sender_email(std::string email);
  // Present (even empty) stores a Binary; absent removes PR_HTML.
  void set_html_body(std::optional<Binary> html);
  // Non-empty stores a Binary; empty removes PR_ENTRYID.
  void set_entry_id(std::span<const std::uint8_t> entry_id);
  // Stored as I64 FILETIME ticks; absent stores 0 (which reads as no date).
  void set_creation_time(std::optional<DateTime> when);
  void set_delivery_time(std::optional<DateTime> when);
  void set_submit_time(std::optional<DateTime> when);

  // The MIME record of the export pipeline, with the transport headers of
  // the item as extra headers.
  MimeMessage to_mime_message() const;

  friend bool operator==(const OutlookMessage&, const OutlookMessage&) = default;
};

// The text of a tag in a bag, as OutlookMessage::string_prop reads it.
std::optional<std::string> string_prop_of(const PropertyBag& bag, PropTag tag);

// A stored subject may begin with U+0001 and one character that gives the
// length of its prefix. Drops that pair, then every leading U+0001..U+0004
// and space; trailing characters are never removed.
std::string strip_subject_prefix_marker(std::string_view subject);

// The message's code page for 8-bit text and HTML: PR_INTERNET_CPID when
// above 0, else PR_MESSAGE_CODEPAGE when in 1..65535, else none.
std::optional<std::int32_t> message_code_page(const PropertyBag& bag);

// Decodes stored HTML bytes once: a byte-order mark or a charset label
// decides; without either, bytes that are valid UTF-8 are UTF-8 (a body the
// reader already decoded stays as it is), else the code page.
std::string decode_stored_html(std::span<const std::uint8_t> bytes, std::optional<std::int32_t> code_page);

}  // namespace qx
