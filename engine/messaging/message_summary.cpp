/*
 * Picks the values of a message header from chains of sources: the message's own bag first, then
 * for many fields the folder row, then a default. The small lookup helpers turn an absent tag or
 * row into an empty text or a null pointer, so a chain can simply go on to its next source. Two
 * steps depend on order: the sender's address is settled before the name that may fall back to it,
 * and the flags are read before the attachment and read marks that use them. No state is kept
 * between calls; apart from the returned header, only the caller's key list changes.
 */
#include "engine/messaging/message_summary.h"

#include "engine/common/base64.h"
#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/entry_id.h"
#include "engine/mail_api/internet_address.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

namespace {

// 1901-01-01T00:00:00Z: instants before it (the year 1900 and earlier) are
// placeholders of clients that had no date, not dates.
constexpr std::int64_t kFirstUsableSecond = -2177452800;

// Absent and empty look the same in this result; where the difference matters, exact_text is asked
// first.
std::string bag_text(const PropertyBag& bag, PropTag tag) { return props_get_text(bag, tag, ""); }

std::string row_text(const TableRow* row, PropTag tag) { return row ? props_get_string_or(*row, tag, "") : std::string(); }

// The pointer leads into the row itself and is good only while the row lives unchanged.
const PropValue* row_value(const TableRow* row, PropTag tag) {
  if (row == nullptr) return nullptr;
  auto it = row->find(tag);
  return it == row->end() ? nullptr : &it->second;
}

const PropValue* bag_value(const PropertyBag& bag, PropTag tag) {
  auto it = bag.find(tag);
  return it == bag.end() ? nullptr : &it->second.value;
}

// The text of a value stored under exactly this tag, the empty text
// included.
std::optional<std::string> exact_text(const PropertyBag& bag, PropTag tag) {
  auto it = bag.find(tag);
  if (it == bag.end()) return std::nullopt;
  return it->second.value.to_text(it->second.tag);
}

bool blank(std::string_view text) { return is_unicode_blank(text); }

// Widening to 64 bits keeps both forms exact: a signed -1 stays -1 and an unsigned 0xFFFFFFFF
// stays 4294967295.
std::optional<std::int64_t> row_i32_or_u32(const TableRow* row, PropTag tag) {
  const PropValue* v = row_value(row, tag);
  if (v == nullptr) return std::nullopt;
  if (auto i = v->get_if<std::int32_t>()) return *i;
  if (auto u = v->get_if<std::uint32_t>()) return *u;
  return std::nullopt;
}

}  // namespace

std::string default_message_class(std::string_view container_class) {
  if (container_class == "IPF.Task") return "IPM.Task";
  if (container_class == "IPF.StickyNote") return "IPM.StickyNote";
  if (container_class == "IPF.Contact") return "IPM.Contact";
  if (container_class == "IPF.Journal") return "IPM.Activity";
  if (container_class == "IPF.Appointment") return "IPM.Appointment";
  return "IPM.Note";
}

MessageHeader summarize_message(const PropertyBag& bag, Nid nid, const TableRow* row,
                                std::string_view default_class, const Guid& store_key,
                                std::vector<ItemKeyPair>& keys) {
  MessageHeader h;
  h.nid = nid;

  // Subject: the bag's own value wins, also when empty; an 8-bit subject of
  // the bag comes before the row's copy.
  std::string subject;
  if (auto exact = exact_text(bag, tags::kSubject)) subject = std::move(*exact);
  else if (std::string t = bag_text(bag, tags::kSubject); !t.empty()) subject = std::move(t);
  else subject = row_text(row, tags::kSubject);
  // Stripping comes after the source is chosen, so a bag subject made of the marker alone ends up
  // empty and does not bring in the row's copy.
  h.subject = strip_subject_prefix_marker(subject);

  // The row is not asked for an address. The last step may replace an Exchange path such as
  // "/O=ORG/..." with the SMTP address kept in the bag.
  h.sender_email = bag_text(bag, tags::kSenderEmail);
  if (h.sender_email.empty()) h.sender_email = bag_text(bag, tags::kSentRepresentingEmail);
  h.sender_email = sender_internet_address(bag, std::move(h.sender_email));

  std::string sender;
  if (auto exact = exact_text(bag, tags::kSenderName)) sender = std::move(*exact);
  else if (std::string t = bag_text(bag, tags::kSenderName); !t.empty()) sender = std::move(t);
  else if (std::string r = bag_text(bag, tags::kSentRepresentingName); !r.empty()) sender = std::move(r);
  else sender = row_text(row, tags::kSenderName);
  // A name of blanks only counts as none: "  " with the address "a@x" shows "a@x". With no address
  // either, the sender stays empty.
  h.sender = blank(sender) ? h.sender_email : std::move(sender);

  // Unlike the subject, an empty recipient text in the bag does fall through to the row.
  h.to = bag_text(bag, tags::kDisplayTo);
  if (h.to.empty()) h.to = row_text(row, tags::kDisplayTo);
  h.cc = bag_text(bag, tags::kDisplayCc);
  if (h.cc.empty()) h.cc = row_text(row, tags::kDisplayCc);

  Binary entry_id;
  if (const PropValue* v = bag_value(bag, tags::kEntryId)) {
    // Too short a value is treated as absent, because four bytes at offset 20 are loaded further
    // down with no other length check.
    if (auto bytes = v->to_bytes(); bytes && bytes->size() >= kEntryIdSize) entry_id = std::move(*bytes);
  }
  if (entry_id.empty()) {
    if (const PropValue* v = row_value(row, tags::kEntryId)) {
      if (const Binary* b = v->get_if<Binary>(); b && b->size() >= kEntryIdSize) entry_id = *b;
    }
  }
  if (entry_id.empty()) {
    const auto built = build_entry_id(nid, store_key);
    entry_id.assign(built.begin(), built.end());
  }
  h.entry_id = base64_encode(entry_id);
  // The node id sits little-endian in bytes 20 to 23. An id built above carries this nid and adds
  // nothing; a stored one that names 0x4444 in message 0x200024 adds a pair leading back to
  // 0x200024.
  if (load_le<std::uint32_t>(entry_id.data() + 20) != nid) keys.push_back({h.entry_id, nid});

  std::int64_t flags = 0;
  if (const PropValue* v = bag_value(bag, tags::kMessageFlags)) flags = v->as_i64_or(0);
  else if (auto r = row_i32_or_u32(row, tags::kMessageFlags)) flags = *r;

  const PropValue* has_attach = bag_value(bag, tags::kHasAttach);
  const PropValue* row_attach = row_value(row, tags::kHasAttach);
  const bool* row_attach_bool = row_attach ? row_attach->get_if<bool>() : nullptr;
  // A false in the bag silences the row but not the flags: bit 0x10 can still report attachments.
  if (has_attach != nullptr && has_attach->as_bool_or(false)) h.has_attachments = true;
  else if (has_attach == nullptr && row_attach_bool != nullptr && *row_attach_bool) h.has_attachments = true;
  else h.has_attachments = (flags & 0x10) != 0;

  // A bag size of zero or less counts as unknown and lets the row decide. A negative signed size
  // in the row is skipped too, as the cast would turn -5 into a huge number.
  if (const PropValue* v = bag_value(bag, tags::kMessageSize); v && v->as_i64_or(0) > 0) {
    h.size = static_cast<std::uint64_t>(v->as_i64_or(0));
  } else if (const PropValue* r = row_value(row, tags::kMessageSize)) {
    if (auto u = r->get_if<std::uint32_t>()) h.size = *u;
    else if (auto i = r->get_if<std::int32_t>(); i && *i > 0) h.size = static_cast<std::uint64_t>(*i);
  }

  std::int32_t importance = 1;
  if (const PropValue* v = bag_value(bag, tags::kImportance)) importance = v->as_i32_or(1);
  else if (const PropValue* r = row_value(row, tags::kImportance); r && r->get_if<std::int32_t>())
    importance = *r->get_if<std::int32_t>();
  // Values other than 0 and 2, such as 7, read as normal.
  h.importance = importance == 0 ? "low" : importance == 2 ? "high" : "normal";

  std::optional<DateTime> when;
  // All four times of the bag are tried before the row. A value that yields no instant, such as
  // FILETIME 0, passes the turn to the next tag.
  for (PropTag tag : {tags::kDeliveryTime, tags::kClientSubmitTime, tags::kCreationTime, tags::kLastModificationTime}) {
    if (const PropValue* v = bag_value(bag, tag)) when = v->as_datetime();
    if (when) break;
  }
  for (PropTag tag : {tags::kDeliveryTime, tags::kClientSubmitTime}) {
    if (when) break;
    if (const PropValue* r = row_value(row, tag); r && r->get_if<DateTime>()) when = *r->get_if<DateTime>();
  }
  // The cutoff is applied to the time already chosen, so a delivery time in 1900 leaves the date
  // absent even when a later tag holds a usable one.
  if (when && when->unix_seconds >= kFirstUsableSecond) h.date = datetime_to_rfc3339(*when);

  h.message_class = bag_text(bag, tags::kMessageClass);
  if (h.message_class.empty()) h.message_class = row_text(row, tags::kMessageClass);
  // Only the bare class is replaced: "IPM.Note" in a contacts folder becomes "IPM.Contact", while
  // "IPM.Note.SMIME" stays.
  if (h.message_class.empty() || h.message_class == "IPM.Note") h.message_class = std::string(default_class);

  h.is_read = (flags & 0x01) != 0;
  return h;
}

}  // namespace qx
