#include "engine/pst_recovery/recovered_item.h"

#include <set>
#include <type_traits>
#include <utility>

#include "engine/common/html_text.h"
#include "engine/common/props.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"

namespace qx {

namespace {

constexpr PropTag kLocation = 0x8208001F;
constexpr PropTag kStart = 0x820D0040;
constexpr PropTag kEnd = 0x820E0040;
constexpr PropTag kDue = 0x81050040;
constexpr PropTag kTaskStatus = 0x81010003;
constexpr PropTag kPercentComplete = 0x81020005;
constexpr PropTag kCompany = 0x3A16001F;
constexpr PropTag kJobTitle = 0x3A17001F;
constexpr PropTag kMobilePhone = 0x3A1C001F;
constexpr PropTag kBusinessPhone = 0x3A08001F;
constexpr PropTag kEmail1 = 0x8083001F;
constexpr PropTag kEmail2 = 0x8093001F;
constexpr PropTag kRenderingPosition = 0x370B0003;

bool present(std::string_view text) { return !text.empty(); }

PropValue date_value(const DateTime& when) { return PropValue(std::int64_t{datetime_to_filetime(when)}); }

// The tag a source property takes in the output: its own below 0x8000,
// the resolved id of its name above; none when it has no name or no id.
// 8-bit strings were decoded on the way in and go out as Unicode.
std::optional<PropTag> output_tag(PropTag tag, const NamedPropertyTable* names, const NamedIdResolver& resolve) {
  const std::uint16_t id = prop_id_of(tag);
  std::uint16_t type = prop_type_of(tag);
  if (type == prop_type::kString8) type = prop_type::kUnicode;
  tag = make_prop_tag(id, type);
  if (id < 0x8000) return tag;
  if (names == nullptr || !resolve) return std::nullopt;
  const NamedPropertyKey* key = names->find(id);
  if (key == nullptr) return std::nullopt;
  auto out = resolve(*key);
  if (!out) return std::nullopt;
  return make_prop_tag(*out, prop_type_of(tag));
}

PropertyBag remap_bag(const PropertyBag& bag, const NamedPropertyTable* names, const NamedIdResolver& resolve) {
  PropertyBag out;
  for (const auto& [tag, entry] : bag) {
    auto mapped = output_tag(tag, names, resolve);
    if (!mapped) continue;
    PropEntry copy = entry;
    copy.tag = *mapped;
    out.emplace(*mapped, std::move(copy));
  }
  return out;
}

// Adds every property of `extra` whose id `target` does not hold yet.
// From a bag that may be emptied, the entries move over whole (their map
// nodes included): no value is copied.
template <typename Bag>
void add_missing(PropertyBag& target, Bag& extra, const NamedPropertyTable* names, const NamedIdResolver& resolve) {
  std::set<std::uint16_t> ids;
  for (const auto& [tag, entry] : target) ids.insert(prop_id_of(tag));
  for (auto it = extra.begin(); it != extra.end();) {
    const auto at = it++;
    auto mapped = output_tag(at->first, names, resolve);
    if (!mapped || ids.count(prop_id_of(*mapped)) != 0) continue;
    ids.insert(prop_id_of(*mapped));
    if constexpr (std::is_const_v<Bag>) {
      PropEntry copy = at->second;
      copy.tag = *mapped;
      target.emplace(*mapped, std::move(copy));
    } else {
      auto node = extra.extract(at);
      node.key() = *mapped;
      node.mapped().tag = *mapped;
      target.insert(std::move(node));
    }
  }
}

}  // namespace

void remap_named_properties(OutlookMessage& message, const NamedPropertyTable* names, const NamedIdResolver& resolve) {
  message.properties = remap_bag(message.properties, names, resolve);
  for (MailAttachment& attachment : message.attachments) {
    attachment.properties = remap_bag(attachment.properties, names, resolve);
    if (attachment.embedded_message) remap_named_properties(*attachment.embedded_message, names, resolve);
  }
}

namespace {

// `Item` is a const or a movable RecoveredItem; `take` copies from the
// first and moves from the second.
template <typename Item>
OutlookMessage build_recovered_message(Item& item, const NamedIdResolver& resolve) {
  constexpr bool kMove = !std::is_const_v<Item>;
  auto take = [](auto& field) -> decltype(auto) {
    if constexpr (kMove) return std::move(field);
    else return static_cast<const std::remove_reference_t<decltype(field)>&>(field);
  };
  std::string subject = is_blank_text(item.subject) ? std::string("(Recovered Item)") : item.subject;
  // The item's subject is the one readers show; when the source stored that
  // same subject with a prefix marker or leading blanks, it goes out as
  // stored.
  if (subject == item.subject) {
    std::string stored = props_get_text(item.properties, tags::kSubject, "");
    if (stored != subject && strip_subject_prefix_marker(stored) == subject) subject = std::move(stored);
  }
  OutlookMessage m = OutlookMessage::new_simple(item.sender, "", subject, {});
  m.set_body_text(take(item.plain_body));
  if (present(item.message_class)) m.set_message_class(item.message_class);
  m.set_sender_name(present(item.sender_display_name) ? item.sender_display_name : item.sender);
  if (present(item.html_body)) {
    // The body is UTF-8 text now, whatever charset the source stored it
    // in: its meta elements and the message's Internet code page say so.
    std::string html = take(item.html_body);
    force_utf8_meta_charset_in(html);
    m.set_html_body(Binary(html.begin(), html.end()));
    m.set_prop(tags::kInternetCpid, std::int32_t{65001});
  }
  if (!item.rtf_body.empty()) m.set_prop(tags::kRtfCompressed, wrap_rtf_uncompressed(item.rtf_body));

  const std::uint32_t importance = item.importance;
  m.set_prop(tags::kImportance, std::int32_t{importance == 0 ? 0 : importance == 2 ? 2 : 1});
  const bool has_attachments = !item.attachments.empty();
  // The has-attachment bit follows what is stored; the read bit stays as the
  // source had it (an unread message comes out unread).
  const std::uint32_t flags = has_attachments ? (item.message_flags | 0x10u) : (item.message_flags & ~0x10u);
  m.set_prop(tags::kMessageFlags, static_cast<std::int32_t>(flags));
  m.set_prop(tags::kHasAttach, has_attachments);

  if (item.date) {
    // The one date is the delivery time; the submit and creation times the
    // source kept are its own (added below) and only take the date when the
    // source had none.
    m.set_delivery_time(item.date);
    const auto has = [&](PropTag tag) { return item.properties.count(tag) != 0; };
    if (!has(tags::kClientSubmitTime)) m.set_submit_time(item.date);
    if (!has(tags::kCreationTime)) m.set_creation_time(item.date);
  } else {
    // An item the source holds undated stays undated: the time of the
    // conversion would sort it as the newest item of its folder.
    m.remove_prop(tags::kDeliveryTime);
  }
  if (present(item.display_to)) m.set_prop(tags::kDisplayTo, item.display_to);
  if (present(item.display_cc)) m.set_prop(tags::kDisplayCc, item.display_cc);

  if (!item.recipients.empty()) {
    m.recipients = take(item.recipients);
  } else {
    for (const std::string& to : item.to) {
      const bool address = to.find('@') != std::string::npos;
      MailRecipient r = MailRecipient::create(address ? std::string_view(to) : std::string_view(), to, 1);
      m.recipients.push_back(std::move(r));
    }
    for (const std::string& cc : item.cc) m.recipients.push_back(MailRecipient::create(cc, cc, 2));
    for (const std::string& bcc : item.bcc) m.recipients.push_back(MailRecipient::create(bcc, bcc, 3));
  }

  if (present(item.location)) m.set_prop(kLocation, item.location);
  if (item.start) m.set_prop(kStart, date_value(*item.start));
  if (item.end) m.set_prop(kEnd, date_value(*item.end));
  if (item.due) m.set_prop(kDue, date_value(*item.due));
  if (item.item_kind == kRecoveredItemKindTask) {
    m.set_prop(kTaskStatus, static_cast<std::int32_t>(item.task_status));
    m.set_prop(kPercentComplete, item.percent_complete);
  }
  const std::pair<PropTag, const std::string*> texts[] = {
      {kCompany, &item.company},       {kJobTitle, &item.job_title}, {kMobilePhone, &item.mobile_phone},
      {kBusinessPhone, &item.business_phone}, {kEmail1, &item.email1},    {kEmail2, &item.email2},
  };
  for (const auto& [tag, text] : texts)
    if (present(*text)) m.set_prop(tag, *text);

  const NamedPropertyTable* names = item.names.get();
  for (auto& ra : item.attachments) {
    MailAttachment a = MailAttachment::create(ra.file_name, take(ra.data),
                                              present(ra.content_type) ? std::optional<std::string_view>(ra.content_type)
                                                                       : std::nullopt);
    if (present(ra.extension)) a.extension = ra.extension;
    if (present(ra.display_name)) a.display_name = ra.display_name;
    if (present(ra.content_id)) a.properties[tags::kAttachContentId] = PropEntry{ra.content_id, tags::kAttachContentId};
    if (ra.is_inline) a.properties[kRenderingPosition] = PropEntry{std::int32_t{0}, kRenderingPosition};
    add_missing(a.properties, ra.properties, names, resolve);
    if (ra.embedded_message) {
      if (kMove && ra.embedded_message.use_count() == 1)
        a.embedded_message = std::make_unique<OutlookMessage>(std::move(*ra.embedded_message));
      else
        a.embedded_message = std::make_unique<OutlookMessage>(std::as_const(*ra.embedded_message));
      remap_named_properties(*a.embedded_message, names, resolve);
    }
    m.attachments.push_back(std::move(a));
  }

  add_missing(m.properties, item.properties, names, resolve);
  return m;
}

}  // namespace

OutlookMessage copy_recovered_item(const RecoveredItem& item, const NamedIdResolver& resolve) {
  return build_recovered_message(item, resolve);
}

OutlookMessage copy_recovered_item(RecoveredItem&& item, const NamedIdResolver& resolve) {
  return build_recovered_message(item, resolve);
}

}  // namespace qx
