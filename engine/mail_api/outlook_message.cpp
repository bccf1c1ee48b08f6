/*
 * Reads and writes a mail item as a bag of tagged properties, with its recipients and attachments
 * held beside the bag. Text getters go through string_prop_of, date getters through datetime_prop,
 * and each works out its value anew on every call, so nothing is cached and a setter takes effect
 * at once. Setters put values in through set_prop or take them out through remove_prop. For
 * export, to_mime_message hands the item to MimeMessage::from_outlook_message, which calls these
 * getters back, and then adds the signed content and the transport headers. Stored addresses stay
 * as they are in the item; the Internet forms are resolved only when sender_email or
 * internet_recipients is called.
 */
#include "engine/mail_api/outlook_message.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "engine/common/base64.h"
#include "engine/common/charset.h"
#include "engine/common/clock.h"
#include "engine/common/entry_id.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/internet_address.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/mime_message.h"
#include "engine/mail_api/rtf_compressor.h"

namespace qx {

namespace {

// A property tag holds the id in its upper 16 bits and the value type in the lower 16, so
// 0x0037001F becomes 0x00370000, ready to be combined with another type.
constexpr PropTag id_part(PropTag tag) { return tag & 0xFFFF0000u; }

// Byte length of the UTF-8 character that starts at text[pos] (1 for a
// malformed lead byte).
std::size_t utf8_char_length(std::string_view text, std::size_t pos) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and match none of
  // the ranges below.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t n = 1;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  // A character cut off by the end of the text counts as one byte, so a caller can remove the
  // returned length without running past the end.
  if (pos + n > text.size()) return 1;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
  return n;
}

// Joins the display names of one recipient type with "; ". The flag, not an empty line, decides on
// the separator, so an empty first name followed by "Bob" still gives "; Bob".
std::string recipient_line(const std::vector<MailRecipient>& recipients, std::int32_t type) {
  std::string line;
  bool any = false;
  for (const MailRecipient& r : recipients) {
    if (r.recipient_type != type) continue;
    if (any) line += "; ";
    line += r.display_name;
    any = true;
  }
  return line;
}

// Nanoseconds since 1970 in decimal, 0 for none or when it does not fit.
std::string unix_nanos_text(const std::optional<DateTime>& when) {
  if (!when) return "0";
  // Widened before the multiplication, because 64-bit nanoseconds since 1970 run out in the year
  // 2262.
  __int128 ns = static_cast<__int128>(when->unix_seconds) * 1'000'000'000 + when->nanoseconds;
  if (ns > INT64_MAX || ns < INT64_MIN) return "0";
  return std::to_string(static_cast<std::int64_t>(ns));
}

// FNV-1a: xor the byte in, then multiply, with unsigned wrap-around as part of the method. The
// running hash is a parameter so that several texts can be chained into one value.
std::uint64_t fnv1a64(std::uint64_t hash, std::string_view text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace

std::string MailApiMessageFlags::to_string() const { return "MailApiMessageFlags(" + std::to_string(bits) + ")"; }

MailRecipient MailRecipient::create(std::string_view address, std::string_view display_name,
                                    std::int32_t recipient_type) {
  MailRecipient r;
  r.display_name = std::string(display_name.empty() ? address : display_name);
  r.email_address = std::string(address);
  r.address_type = "SMTP";
  r.recipient_type = recipient_type;
  return r;
}

// These members are defaulted here and not in the header because unique_ptr needs the complete
// OutlookMessage to destroy it, and the header only has it declared at that point.
MailAttachment::MailAttachment() = default;
MailAttachment::MailAttachment(MailAttachment&& other) noexcept = default;
MailAttachment& MailAttachment::operator=(MailAttachment&& other) noexcept = default;
MailAttachment::~MailAttachment() = default;

// unique_ptr cannot be copied, so the embedded message is cloned. That clone copies its own
// attachments through this same constructor, down to the deepest nesting. A new field must be
// added by hand both here and in operator==.
MailAttachment::MailAttachment(const MailAttachment& other)
    : display_name(other.display_name),
      file_name(other.file_name),
      extension(other.extension),
      mime_type(other.mime_type),
      content(other.content),
      properties(other.properties),
      embedded_message(other.embedded_message ? std::make_unique<OutlookMessage>(*other.embedded_message)
                                              : nullptr) {}

MailAttachment& MailAttachment::operator=(const MailAttachment& other) {
  if (this != &other) {
    // The full copy is made before anything is overwritten. If copying throws, this object is
    // unchanged, and the source may even lie inside this object's own embedded message.
    MailAttachment copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Written out because a defaulted comparison would compare the embedded message pointers, not the
// messages. The content comes last in the chain, so it is compared only when names, type and
// properties agree.
bool operator==(const MailAttachment& a, const MailAttachment& b) {
  if (a.display_name != b.display_name || a.file_name != b.file_name || a.extension != b.extension ||
      a.mime_type != b.mime_type || a.properties != b.properties || !same_content(a.content, b.content))
    return false;
  // With one side or both missing, the two are equal only if both are missing; past this point
  // both can be dereferenced.
  if (a.embedded_message == nullptr || b.embedded_message == nullptr)
    return a.embedded_message == nullptr && b.embedded_message == nullptr;
  return *a.embedded_message == *b.embedded_message;
}

bool repeats_attachment(const MailAttachment& kept, std::initializer_list<std::string_view> names,
                        const AttachmentData& content, bool other_is_message) {
  if (other_is_message || kept.is_embedded_message() || kept.content.size() != content.size()) return false;
  // Empty names are skipped, otherwise two nameless attachments would count as having the same
  // name. With no usable name at all the result is false, even for identical bytes.
  const bool named = std::ranges::any_of(names, [&](std::string_view n) {
    return !n.empty() && (n == kept.display_name || n == kept.file_name);
  });
  return named && same_content(kept.content, content);
}

bool MailAttachment::is_ole_object() const {
  // An embedded message is ruled out first, whatever attach method its properties give.
  if (embedded_message) return false;
  auto it = properties.find(tags::kAttachMethod);
  return it != properties.end() && it->second.value.as_i32_or(0) == tags::kAttachOle;
}

MailAttachment MailAttachment::create(std::string_view name, AttachmentData content,
                                      std::optional<std::string_view> mime_type) {
  MailAttachment a;
  // The last component when the name ends in a normal one; an empty name, a
  // name ending in a separator, "." or "..", or a bare drive stays whole.
  const std::size_t sep = name.find_last_of("/\\");
  // For "C:\docs\a.tar.gz" this is "a.tar.gz", which leads to the extension ".gz".
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const bool drive_only = sep == std::string_view::npos && last.size() == 2 && last[1] == ':';
  // For "docs/.." the last component is "..", so the whole "docs/.." becomes the file name and the
  // extension stays empty.
  const bool normal = !last.empty() && last != "." && last != ".." && !drive_only;
  a.file_name = std::string(normal ? last : name);
  a.display_name = a.file_name;
  // Extension: after the last "." of the last component, unless that "." is
  // the component's first character.
  const std::size_t dot = last.rfind('.');
  // A dot at position 0 starts a hidden name and no extension: ".profile" gets none.
  if (normal && dot != std::string_view::npos && dot > 0) a.extension = "." + std::string(last.substr(dot + 1));
  a.mime_type = mime_type ? std::string(*mime_type) : std::string("application/octet-stream");
  a.content = std::move(content);
  return a;
}

OutlookMessage OutlookMessage::new_simple(std::string_view sender, std::string_view recipient,
                                          std::string_view subject, std::string_view body) {
  OutlookMessage m;
  m.set_message_class("IPM.Note");
  m.set_prop(tags::kImportance, std::int32_t{1});
  m.set_delivery_time(utc_now());
  m.set_sender_email(std::string(sender));
  m.set_sender_name(std::string(sender));
  m.set_subject(std::string(subject));
  m.set_body_text(std::string(body));
  // A blank recipient adds no entry, so the message has an empty recipient list instead of one
  // recipient without an address.
  if (!is_unicode_blank(recipient))
    m.recipients.push_back(MailRecipient::create(recipient, recipient, 1));
  return m;
}

// The exact tag is tried first, then the two string types of the same id. An empty or
// unconvertible value does not end the search, so a filled sibling can still supply the text.
std::optional<std::string> string_prop_of(const PropertyBag& bag, PropTag tag) {
  for (PropTag t : {tag, id_part(tag) | prop_type::kString8, id_part(tag) | prop_type::kUnicode}) {
    auto it = bag.find(t);
    if (it == bag.end()) continue;
    // The conversion gets the tag stored in the entry, not the one that was asked for, since that
    // tag states the type of this value.
    auto text = it->second.value.to_text(it->second.tag);
    if (text && !text->empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> OutlookMessage::string_prop(PropTag tag) const { return string_prop_of(properties, tag); }

std::string OutlookMessage::subject() const {
  return strip_subject_prefix_marker(string_prop(tags::kSubject).value_or(std::string()));
}

std::string OutlookMessage::body_text() const {
  // Ready text wins. The bytes under kBody8 carry no charset of their own, so they are decoded
  // with the message's code page.
  if (auto text = string_prop(tags::kBody)) return std::move(*text);
  auto it = properties.find(tags::kBody8);
  if (it != properties.end()) {
    auto bytes = it->second.value.to_bytes();
    if (bytes && !bytes->empty()) return decode_8bit_text(*bytes, message_code_page(properties));
  }
  return {};
}

std::string OutlookMessage::html_body() const {
  // Bytes are tried first because they need their charset worked out; a value held as text is the
  // fallback.
  auto it = properties.find(tags::kHtml);
  if (it != properties.end()) {
    auto bytes = it->second.value.to_bytes();
    if (bytes && !bytes->empty()) return decode_stored_html(*bytes, message_code_page(properties));
  }
  return string_prop(tags::kHtml).value_or(std::string());
}

Binary OutlookMessage::rtf_body() const {
  auto it = properties.find(tags::kRtfCompressed);
  if (it == properties.end()) return {};
  auto bytes = it->second.value.to_bytes();
  if (!bytes || bytes->empty()) return {};
  return decompress_rtf(*bytes);
}

std::string OutlookMessage::message_class() const {
  return string_prop(tags::kMessageClass).value_or(std::string("IPM.Note"));
}

std::string OutlookMessage::sender_name() const {
  if (auto v = string_prop(tags::kSenderName)) return std::move(*v);
  return string_prop(tags::kSentRepresentingName).value_or(std::string());
}

std::string OutlookMessage::stored_sender_email() const {
  if (auto v = string_prop(tags::kSenderEmail)) return std::move(*v);
  return string_prop(tags::kSentRepresentingEmail).value_or(std::string());
}

std::string OutlookMessage::sender_email() const { return sender_internet_address(properties, stored_sender_email()); }

// Works on a copy, so the stored recipients keep their original addresses and types.
std::vector<MailRecipient> OutlookMessage::internet_recipients() const {
  std::vector<MailRecipient> out = recipients;
  std::optional<TransportAddresses> headers;  // read only when a recipient needs them
  for (MailRecipient& r : out) {
    // Recipients that already have an Internet address are left alone, type included. Type "EX" is
    // always resolved, even if its address happens to look like an Internet one.
    if (!ascii_iequals(trim_text(r.address_type), "EX") && is_internet_address(trim_text(r.email_address))) continue;
    // Built at most once per call and shared by all the recipients that need it.
    if (!headers) headers = TransportAddresses::of(properties);
    std::string address = recipient_internet_address(r, *headers);
    // An unchanged address means nothing better was found, so the type must not be turned into
    // "SMTP".
    if (address == r.email_address) continue;
    r.email_address = std::move(address);
    r.address_type = "SMTP";
  }
  return out;
}

std::string OutlookMessage::internet_message_id() const {
  if (auto v = string_prop(tags::kInternetMessageId)) return std::move(*v);
  return string_prop(tags::kInternetMessageId8).value_or(std::string());
}

std::string OutlookMessage::to_line() const {
  // A single To recipient is enough for the list to win over the stored display text; the two are
  // never mixed. The Cc and Bcc lines follow the same rule.
  if (std::ranges::any_of(recipients, [](const auto& r) { return r.recipient_type == 1; }))
    return recipient_line(recipients, 1);
  return string_prop(tags::kDisplayTo).value_or(std::string());
}

std::string OutlookMessage::cc_line() const {
  if (std::ranges::any_of(recipients, [](const auto& r) { return r.recipient_type == 2; }))
    return recipient_line(recipients, 2);
  return string_prop(tags::kDisplayCc).value_or(std::string());
}

std::string OutlookMessage::bcc_line() const {
  if (std::ranges::any_of(recipients, [](const auto& r) { return r.recipient_type == 3; }))
    return recipient_line(recipients, 3);
  return string_prop(tags::kDisplayBcc).value_or(std::string());
}

std::int32_t OutlookMessage::importance() const {
  auto it = properties.find(tags::kImportance);
  if (it == properties.end()) return 1;
  const std::int32_t v = it->second.value.as_i32_or(1);
  return (v == 0 || v == 2) ? v : 1;
}

std::int32_t OutlookMessage::message_flags() const {
  auto it = properties.find(tags::kMessageFlags);
  std::int32_t flags = it == properties.end() ? 0 : it->second.value.as_i32_or(0);
  // The attachment bit is only ever added: a stored 0x10 stays even when the attachment list is
  // empty.
  if (!attachments.empty()) flags |= 0x10;
  return flags;
}

std::optional<DateTime> OutlookMessage::datetime_prop(PropTag tag) const {
  auto it = properties.find(tag);
  if (it == properties.end()) return std::nullopt;
  return it->second.value.as_datetime();
}

std::optional<DateTime> OutlookMessage::creation_time() const { return datetime_prop(tags::kCreationTime); }
std::optional<DateTime> OutlookMessage::delivery_time() const { return datetime_prop(tags::kDeliveryTime); }
std::optional<DateTime> OutlookMessage::submit_time() const {
  return datetime_prop(tags::kClientSubmitTime);
}
std::optional<DateTime> OutlookMessage::last_modification_time() const {
  return datetime_prop(tags::kLastModificationTime);
}

std::optional<DateTime> OutlookMessage::best_date() const {
  // An entry that yields no time is passed over like a missing one. A delivery time stored as 0
  // therefore leads on to the submit time.
  for (PropTag tag : {tags::kDeliveryTime, tags::kClientSubmitTime, tags::kCreationTime, tags::kLastModificationTime})
    if (auto when = datetime_prop(tag)) return when;
  return std::nullopt;
}

std::string OutlookMessage::entry_id_text() const {
  auto it = properties.find(tags::kEntryId);
  if (it == properties.end()) return {};
  const PropValue& value = it->second.value;
  if (const Binary* bytes = value.get_if<Binary>()) return base64_encode(*bytes);
  if (const std::string* text = value.get_if<std::string>()) {
    // Text of at least 48 characters (24 bytes in hex) without Base64 signs is tried as hex. If it
    // parses, it comes out as Base64, so one id gives the same text whether stored as bytes or as
    // hex. Other text is returned unchanged.
    if (text->size() >= 48 && text->find_first_of("=+/") == std::string::npos) {
      if (auto bytes = parse_entry_id_hex(*text)) return base64_encode(*bytes);
    }
    return *text;
  }
  return {};
}

// Absent and unreadable differ here: no entry gives none, while an entry that is not a number
// gives 0.0.
std::optional<double> OutlookMessage::f64_prop(PropTag tag) const {
  auto it = properties.find(tag);
  if (it == properties.end()) return std::nullopt;
  const PropValue& value = it->second.value;
  if (auto v = value.get_if<std::int32_t>()) return static_cast<double>(*v);
  if (auto v = value.get_if<std::int64_t>()) return static_cast<double>(*v);
  if (auto v = value.get_if<float>()) return static_cast<double>(*v);
  if (auto v = value.get_if<double>()) return *v;
  if (auto text = value.get_if<std::string>()) {
    std::string_view t = trim_unicode_space(*text);
    // from_chars accepts a minus sign but no leading plus.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be consumed, so "12.5" gives 12.5 but "12abc" falls through to 0.0.
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return out;
    return 0.0;
  }
  return 0.0;
}

bool OutlookMessage::is_smime_encrypted() const {
  return std::ranges::any_of(attachments, [](const MailAttachment& a) { return ascii_iequals(a.file_name, "smime.p7m"); });
}

// Also accepts smime.p7s, the usual name of a detached signature, which is_smime_encrypted leaves
// out.
bool OutlookMessage::has_smime_attachment() const {
  return std::ranges::any_of(attachments, [](const MailAttachment& a) {
    return ascii_iequals(a.file_name, "smime.p7s") || ascii_iequals(a.file_name, "smime.p7m");
  });
}

OlmItemKind OutlookMessage::olm_item_kind() const {
  const std::string cls = ascii_lowercase(message_class());
  static constexpr std::pair<std::string_view, OlmItemKind> kPrefixes[] = {
      {"ipm.contact", OlmItemKind::Contact},         {"ipm.appointment", OlmItemKind::Appointment},
      {"ipm.schedule.meeting", OlmItemKind::Appointment}, {"ipm.task", OlmItemKind::Task},
      {"ipm.stickynote", OlmItemKind::Note},         {"ipm.activity", OlmItemKind::Note},
      {"ipm.distlist", OlmItemKind::DistributionList},
  };
  // Prefixes also catch derived classes: "IPM.Contact.Custom" is a Contact. No entry is a prefix
  // of another, so their order does not matter. A missing class reads as "IPM.Note", matches
  // nothing and ends as Mail.
  for (const auto& [prefix, kind] : kPrefixes)
    if (cls.starts_with(prefix)) return kind;
  return OlmItemKind::Mail;
}

std::string OutlookMessage::duplicate_key() const {
  std::string id = internet_message_id();
  // Trimming only decides whether the id is blank; the key is the id exactly as stored.
  if (!trim_unicode_space(id).empty()) return id;
  // Items without a message id (contacts, tasks, notes, drafts) need more
  // than subject and submit time to tell them apart: two contacts with the
  // same name and no submit time are different people.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  hash = fnv1a64(hash, body_text());
  // The zero byte separates the two bodies, so "ab" with "c" hashes differently from "a" with
  // "bc". The length is given because a plain "\0" literal would make an empty view.
  hash = fnv1a64(hash, std::string_view("\0", 1));
  hash = fnv1a64(hash, html_body());
  // Sixteen zero-padded hex digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  std::string key = message_class();
  // The stored sender address is used, not the resolved one, so the key does not depend on how
  // addresses are resolved. Changing the order or the set of parts changes the keys of all items
  // without a message id.
  for (const std::string& part : {stored_sender_email(), sender_name(), subject(), unix_nanos_text(submit_time()),
                                  unix_nanos_text(creation_time()), std::string(hex)}) {
    key += '\x1F';
    key += part;
  }
  return key;
}

void OutlookMessage::set_prop(PropTag tag, PropValue value) {
  // Replaces only the entry of this exact tag. A sibling of another string type stays in the bag,
  // but string_prop asks for the exact tag first, so new non-empty text wins.
  properties.insert_or_assign(tag, PropEntry{std::move(value), tag});
}

void OutlookMessage::remove_prop(PropTag tag) { properties.erase(tag); }

void OutlookMessage::set_subject(std::string subject) { set_prop(tags::kSubject, std::move(subject)); }
void OutlookMessage::set_body_text(std::string body) { set_prop(tags::kBody, std::move(body)); }
void OutlookMessage::set_message_class(std::string message_class) {
  set_prop(tags::kMessageClass, std::move(message_class));
}
void OutlookMessage::set_sender_name(std::string name) { set_prop(tags::kSenderName, std::move(name)); }
void OutlookMessage::set_sender_email(std::string email) { set_prop(tags::kSenderEmail, std::move(email)); }

void OutlookMessage::set_html_body(std::optional<Binary> html) {
  if (html) set_prop(tags::kHtml, std::move(*html));
  else remove_prop(tags::kHtml);
}

void OutlookMessage::set_entry_id(std::span<const std::uint8_t> entry_id) {
  if (entry_id.empty()) remove_prop(tags::kEntryId);
  else set_prop(tags::kEntryId, Binary(entry_id.begin(), entry_id.end()));
}

void OutlookMessage::set_creation_time(std::optional<DateTime> when) {
  // FILETIME counts 100-nanosecond ticks from 1601, so 1970-01-01 is stored as 116444736000000000.
  // The value must be held as 64 bits. An absent time overwrites the old one with 0 and keeps the
  // entry.
  set_prop(tags::kCreationTime, std::int64_t{when ? datetime_to_filetime(*when) : 0});
}
void OutlookMessage::set_delivery_time(std::optional<DateTime> when) {
  set_prop(tags::kDeliveryTime, std::int64_t{when ? datetime_to_filetime(*when) : 0});
}
void OutlookMessage::set_submit_time(std::optional<DateTime> when) {
  set_prop(tags::kClientSubmitTime, std::int64_t{when ? datetime_to_filetime(*when) : 0});
}

MimeMessage OutlookMessage::to_mime_message() const {
  MimeMessage mime = MimeMessage::from_outlook_message(*this);
  // The conversion above fills neither the signed content nor the extra headers, so both are added
  // here.
  if (signed_content) mime.signed_content = *signed_content;
  if (auto headers = string_prop(tags::kTransportHeaders)) parse_transport_headers(*headers, mime.extra_headers);
  return mime;
}

std::string strip_subject_prefix_marker(std::string_view subject) {
  // "\x01\x05RE: Hi" becomes "RE: Hi". The size check guarantees a character after the marker; a
  // lone U+0001 is left to the loop below.
  if (subject.size() >= 2 && subject[0] == '\x01') {
    subject.remove_prefix(1);
    // The length is stored as a character, and from 128 up it takes two or more bytes in UTF-8.
    // Removing a single byte would leave a broken character at the front.
    subject.remove_prefix(utf8_char_length(subject, 0));
  }
  while (!subject.empty() && ((subject[0] >= '\x01' && subject[0] <= '\x04') || subject[0] == ' '))
    subject.remove_prefix(1);
  return std::string(subject);
}

std::optional<std::int32_t> message_code_page(const PropertyBag& bag) {
  if (auto it = bag.find(tags::kInternetCpid); it != bag.end()) {
    const std::int32_t cp = it->second.value.as_i32_or(0);
    // Zero, a negative number or an unconvertible value does not end the search; the second
    // property is still tried.
    if (cp > 0) return cp;
  }
  if (auto it = bag.find(tags::kMessageCodepage); it != bag.end()) {
    const std::int32_t cp = it->second.value.as_i32_or(0);
    if (cp >= 1 && cp <= 65535) return cp;
  }
  return std::nullopt;
}

// As an example, an e with acute accent stored as the UTF-8 bytes C3 A9 would turn into two wrong
// characters if read in code page 1252.
std::string decode_stored_html(std::span<const std::uint8_t> bytes, std::optional<std::int32_t> code_page) {
  // decode_html_body lets a byte-order mark and then a charset label win;
  // only when neither speaks does it use the code page. Valid UTF-8 is then
  // taken as UTF-8: the reader stores the bodies it decoded as UTF-8, and
  // reading them again in the item's legacy code page would garble them.
  if (looks_like_utf8(bytes)) return decode_html_body(bytes, 65001);
  // Reached for bytes that are not valid UTF-8, such as a lone E9 before a plain letter, which
  // code page 1252 reads as an e with acute accent.
  return decode_html_body(bytes, code_page);
}

}  // namespace qx
