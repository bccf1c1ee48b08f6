/*
 * Turns message nodes and bare property bags into flat RecoveredItem records. extract_message goes
 * through ever more modest reads: the whole message, the message without its attachments, then the
 * property context alone. The first two are converted by make_recovered_item; the last goes
 * through item_from_bag, which wraps the bag in a message and uses the same conversion. The
 * ItemContext carries the source's ids for named properties and is only read here.
 */
#include "engine/pst_recovery/extractor.h"

#include "engine/common/text_util.h"
#include "engine/messaging/message_reader.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/pst_recovery/ltp_parser.h"
#include "engine/pst_recovery/text_and_filters.h"

namespace qx {

namespace {

constexpr PropTag kCompany = 0x3A16001F;
constexpr PropTag kJobTitle = 0x3A17001F;
constexpr PropTag kMobilePhone = 0x3A1C001F;
constexpr PropTag kBusinessPhone = 0x3A08001F;
constexpr PropTag kRenderingPosition = 0x370B0003;

const PropValue* find_value(const PropertyBag& bag, PropTag tag) {
  auto it = bag.find(tag);
  return it == bag.end() ? nullptr : &it->second.value;
}

// A property the source has no id for reads as empty text, the same as one missing from the bag.
std::string text_at(const PropertyBag& bag, std::optional<std::uint16_t> id) {
  if (!id) return {};
  return props_get_text(bag, make_prop_tag(*id, prop_type::kUnicode), "");
}

std::optional<DateTime> date_at(const PropertyBag& bag, PropTag tag) {
  const PropValue* v = find_value(bag, tag);
  return v ? v->as_datetime() : std::nullopt;
}

std::optional<DateTime> date_at(const PropertyBag& bag, std::optional<std::uint16_t> id) {
  if (!id) return std::nullopt;
  return date_at(bag, make_prop_tag(*id, prop_type::kSysTime));
}

std::uint32_t u32_at(const PropertyBag& bag, PropTag tag, std::uint32_t fallback) {
  const PropValue* v = find_value(bag, tag);
  // The value is read as signed and its bits are kept, so a stored -1 comes out as 4294967295.
  return v ? static_cast<std::uint32_t>(v->as_i32_or(static_cast<std::int32_t>(fallback))) : fallback;
}

std::string recipient_text(const MailRecipient& r) { return r.email_address.empty() ? r.display_name : r.email_address; }

}  // namespace

ItemContext make_item_context(const NameIdMap& map, std::shared_ptr<const NamedPropertyTable> names) {
  ItemContext context;
  context.names = std::move(names);
  // Named properties get their ids file by file, so each is looked up by its set and its number
  // there: 0x8208 is the name within the appointment set, not the id the bag is keyed by.
  context.location = map.stored_id(psetid_appointment(), 0x8208);
  context.start = map.stored_id(psetid_appointment(), 0x820D);
  context.end = map.stored_id(psetid_appointment(), 0x820E);
  context.due = map.stored_id(psetid_task(), 0x8105);
  context.task_status = map.stored_id(psetid_task(), 0x8101);
  context.percent_complete = map.stored_id(psetid_task(), 0x8102);
  context.email1 = map.stored_id(psetid_address(), 0x8083);
  context.email2 = map.stored_id(psetid_address(), 0x8093);
  return context;
}

// Takes the message apart: the flat fields are read first, through a reference into its property
// bag, and the bag is moved into the item near the end. A new field read from the bag must
// therefore come before that move.
RecoveredItem make_recovered_item(OutlookMessage message, const ItemContext& context, bool carved) {
  RecoveredItem item;
  const PropertyBag& bag = message.properties;
  item.message_class = message.message_class();
  item.subject = message.subject();  // without the stored prefix marker
  item.sender = message.stored_sender_email();
  item.sender_display_name = message.sender_name();
  // With no stored address the display name stands in, so the sender is empty only when both are.
  if (item.sender.empty()) item.sender = item.sender_display_name;
  for (const MailRecipient& r : message.recipients) {
    // Type 2 goes to cc and 3 to bcc; everything else, unknown types included, goes to the to
    // list, so no recipient is dropped.
    std::vector<std::string>& list = r.recipient_type == 2 ? item.cc : r.recipient_type == 3 ? item.bcc : item.to;
    list.push_back(recipient_text(r));
  }
  item.display_to = props_get_text(bag, tags::kDisplayTo, "");
  item.display_cc = props_get_text(bag, tags::kDisplayCc, "");
  item.plain_body = message.body_text();
  item.html_body = message.html_body();
  // The RTF body travels in its stored (compressed) form among the
  // remaining properties; the flat field is only for RTF found otherwise.
  item.location = text_at(bag, context.location);
  item.company = props_get_text(bag, kCompany, "");
  item.job_title = props_get_text(bag, kJobTitle, "");
  item.mobile_phone = props_get_text(bag, kMobilePhone, "");
  item.business_phone = props_get_text(bag, kBusinessPhone, "");
  item.email1 = text_at(bag, context.email1);
  item.email2 = text_at(bag, context.email2);
  // The first date present wins: a message without a delivery time but with a submit time gets the
  // latter, and the modification time is used only when the other three are missing.
  item.date = date_at(bag, tags::kDeliveryTime);
  if (!item.date) item.date = date_at(bag, tags::kClientSubmitTime);
  if (!item.date) item.date = date_at(bag, tags::kCreationTime);
  if (!item.date) item.date = date_at(bag, tags::kLastModificationTime);
  item.start = date_at(bag, context.start);
  item.end = date_at(bag, context.end);
  item.due = date_at(bag, context.due);
  // Without an id the record's own default stays; with an id but no value in the bag the status is
  // 0.
  if (context.task_status) item.task_status = u32_at(bag, make_prop_tag(*context.task_status, prop_type::kLong), 0);
  if (context.percent_complete) {
    if (const PropValue* v = find_value(bag, make_prop_tag(*context.percent_complete, prop_type::kDouble)))
      if (const double* d = v->get_if<double>()) item.percent_complete = *d;
  }
  item.importance = u32_at(bag, tags::kImportance, 1);
  item.message_flags = u32_at(bag, tags::kMessageFlags, 0);
  item.item_kind = item_kind_of(item.message_class);

  for (MailAttachment& a : message.attachments) {
    RecoveredAttachment ra;
    ra.file_name = a.file_name;
    ra.extension = a.extension;
    ra.content_type = a.mime_type;
    ra.display_name = a.display_name;
    // Content that cannot be taken leaves empty data, so the attachment still keeps its name and
    // properties.
    ra.data = a.content.take().value_or(Binary{});
    ra.content_id = props_get_text(a.properties, tags::kAttachContentId, "");
    if (const PropValue* v = find_value(a.properties, kRenderingPosition)) ra.is_inline = v->as_i32_or(-1) == 0;
    // Moved only after the content id and rendering position have been read from it.
    ra.properties = std::move(a.properties);
    if (a.embedded_message) ra.embedded_message = std::shared_ptr<OutlookMessage>(std::move(a.embedded_message));
    item.attachments.push_back(std::move(ra));
  }
  item.recipients = std::move(message.recipients);
  // Copied out before the bag moves away, because the clean-up needs the header text after the
  // item is complete.
  const std::string headers = props_get_text(bag, tags::kTransportHeaders, "");
  item.properties = std::move(message.properties);
  item.names = context.names;
  if (carved) clean_up_item_text(item, headers);
  return item;
}

// Builds an item with no recipient or attachment tables to draw on. It leaves
// make_recovered_item's carved flag at its default of true, so addresses and a plain body are
// filled in from the headers and the HTML where they can be.
RecoveredItem item_from_bag(PropertyBag bag, const ItemContext& context) {
  OutlookMessage message;
  message.properties = std::move(bag);
  // Bodies the reader would decode on its way in.
  if (const PropValue* html = find_value(message.properties, tags::kHtml)) {
    // Decoded with the message's own code page and set before the conversion, which takes the HTML
    // body from the message and not from the bag.
    if (auto bytes = html->to_bytes()) {
      const std::string text = decode_stored_html(*bytes, message_code_page(message.properties));
      message.set_html_body(Binary(text.begin(), text.end()));
    }
  }
  RecoveredItem item = make_recovered_item(std::move(message), context);
  // RTF is unpacked only when neither a stored body nor the clean-up gave any text. The bag now
  // belongs to the item, so it is searched there.
  if (is_blank_text(item.plain_body)) {
    if (const PropValue* rtf = find_value(item.properties, tags::kRtfCompressed)) {
      if (auto bytes = rtf->to_bytes()) {
        item.rtf_body = decompress_rtf(*bytes);
        // A second clean-up, now with the RTF to make a plain body from; the header text was
        // already used in the first and is left out.
        clean_up_item_text(item, "");
        // The unpacked RTF served only as a source for the plain body; the compressed original
        // stays among the properties.
        item.rtf_body.clear();
      }
    }
  }
  return item;
}

std::optional<RecoveredItem> extract_message(PstReader& reader, Nid nid, std::string_view folder_class,
                                             const ItemContext& context, std::string* warning, bool carved) {
  auto message = read_message(reader, nid, folder_class, true);
  if (!message) {
    // The warning keeps the first failure, even when the read without attachments then succeeds; a
    // null pointer means the caller does not want it.
    if (warning) *warning = message.error().render();
    message = read_message(reader, nid, folder_class, false);
  }
  if (message) return make_recovered_item(std::move(*message), context, carved);
  auto bag = read_message_bag(reader, nid);
  // An empty bag counts as unreadable, so no blank item comes out.
  if (!bag || bag->empty()) return std::nullopt;
  return item_from_bag(std::move(*bag), context);
}

}  // namespace qx
