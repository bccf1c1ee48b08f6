#include "engine/messaging/message_reader.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/entry_id.h"
#include "engine/common/try.h"
#include "engine/messaging/message_summary.h"
#include "engine/ltp/name_id_map.h"
#include "engine/ltp/property_context.h"
#include "engine/ltp/table_context.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/mail_api/rtf_text.h"

namespace qx {

namespace {

constexpr Nid kIndexMask = ~Nid{0x1F};

// A node to read as a message: a top-level message (found in the NBT) or a
// message embedded in an attachment (a subnode of that attachment).
struct MessageNode {
  Nid nid = 0;
  Bid data_bid = 0;
  Bid subnode_bid = 0;
  bool embedded = false;
};

Result<std::vector<SubnodeEntry>> subnodes_of(PstReader& reader, Bid subnode_bid) {
  if (subnode_bid == 0) return std::vector<SubnodeEntry>{};
  return reader.read_subnode_entries(subnode_bid);
}

// Reads a property context from a data tree, resolving the values kept in
// the given subnodes. `wanted` filters the subnodes whose data is read.
template <typename Filter>
Result<PropertyBag> read_bag(PstReader& reader, Bid data_bid, const std::vector<SubnodeEntry>& subnodes,
                             Filter&& wanted, std::vector<UnresolvedValue>* unresolved = nullptr) {
  if (data_bid == 0) return PropertyBag{};
  auto blocks = TRY(reader.read_node_data(data_bid));
  SubnodeMap map;
  for (const SubnodeEntry& entry : subnodes) {
    if (entry.data_bid == 0 || !wanted(entry)) continue;
    map[entry.nid] = TRY(reader.read_node_bytes(entry.data_bid));
  }
  PropertyBag bag = read_property_context(std::move(blocks), map, reader.default_code_page, unresolved);
  if (reader.names) bag = reader.names->translate(std::move(bag));
  return bag;
}

Result<PropertyBag> read_bag(PstReader& reader, Bid data_bid, const std::vector<SubnodeEntry>& subnodes) {
  return read_bag(reader, data_bid, subnodes, [](const SubnodeEntry&) { return true; });
}

// Property values of a message are never kept in its recipient table,
// attachment table or attachment objects; leaving those out spares reading
// every attachment's data twice.
bool may_hold_message_value(const SubnodeEntry& entry) {
  const std::uint8_t type = nid_type(entry.nid);
  return entry.nid != kNidRecipientTable && type != kNidTypeAttachment && type != kNidTypeAttachmentTable;
}

// The bytes of a property, moved out of the bag when they are binary (the
// caller keeps no other copy of that property), else converted.
Binary take_bytes(PropertyBag& bag, PropTag tag) {
  auto it = bag.find(tag);
  if (it == bag.end()) return {};
  if (Binary* b = std::get_if<Binary>(&it->second.value.storage())) return std::move(*b);
  return it->second.value.to_bytes().value_or(Binary{});
}

std::string bag_text(const PropertyBag& bag, PropTag tag) { return props_get_text(bag, tag, ""); }

// The stored class; none, or a plain note, takes the folder's kind.
std::string class_of(const PropertyBag& bag, std::string_view folder_class) {
  std::string message_class = bag_text(bag, tags::kMessageClass);
  if (message_class.empty() || message_class == "IPM.Note") return default_message_class(folder_class);
  return message_class;
}

const PropValue* bag_value(const PropertyBag& bag, PropTag tag) {
  auto it = bag.find(tag);
  return it == bag.end() ? nullptr : &it->second.value;
}

const PropValue* row_value(const TableRow& row, PropTag tag) {
  auto it = row.find(tag);
  return it == row.end() ? nullptr : &it->second;
}

std::string row_string(const TableRow& row, PropTag unicode_tag) {
  if (auto v = props_get_string(row, unicode_tag)) return *v;
  return props_get_string(row, (unicode_tag & 0xFFFF0000u) | prop_type::kString8).value_or(std::string());
}

// A stored subject may start with U+0001 and the length of its prefix; that
// pair is no part of the subject.
std::string without_prefix_marker(std::string subject) {
  if (subject.size() >= 2 && subject[0] == '\x01') {
    std::size_t n = 1;
    const auto lead = static_cast<unsigned char>(subject[1]);
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    subject.erase(0, std::min(subject.size(), 1 + n));
  }
  return subject;
}

bool all_zero_from(std::span<const std::uint8_t> content, std::size_t from) {
  return std::all_of(content.begin() + static_cast<std::ptrdiff_t>(from), content.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Declared size below the stored length with only zeros after it: padding
// of the writer, not content. (Lazily read data is trimmed when it is made.)
void trim_padding(AttachmentData& content, std::int64_t size) {
  const Binary* bytes = content.in_memory();
  if (bytes == nullptr || size <= 0 || static_cast<std::uint64_t>(size) >= bytes->size() ||
      !all_zero_from(*bytes, static_cast<std::size_t>(size)))
    return;
  Binary kept = content.take().value_or(Binary{});
  kept.resize(static_cast<std::size_t>(size));
  content = AttachmentData(std::move(kept));
}

// Attachment data read a block at a time on each pass, through a reader of
// its own; only the block list is kept.
AttachmentData lazy_data(std::shared_ptr<const DeferredReads> deferred, std::vector<BbtEntry> leaves,
                         std::uint64_t size) {
  auto shared = std::make_shared<const std::vector<BbtEntry>>(std::move(leaves));
  return AttachmentData::lazy(size, [deferred = std::move(deferred), shared, size](
                                        const AttachmentData::SliceSink& sink) -> Result<void> {
    return deferred->with_reader([&](PstReader& reader) -> Result<void> {
      std::uint64_t left = size;
      for (const BbtEntry& leaf : *shared) {
        if (left == 0) break;
        const std::vector<std::uint8_t> block = TRY(read_block(reader, leaf));
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left));
        TRY(sink(std::span<const std::uint8_t>(block.data(), n)));
        left -= n;
      }
      return {};
    });
  });
}

// The data tree at `bid` as lazily read attachment data, its length found
// from the block index (or, in 4 KB-page files whose blocks may be
// compressed, by one pass that keeps nothing) and trimmed to `declared`
// when only zeros follow that size.
Result<AttachmentData> deferred_data(PstReader& reader, Bid bid, std::int64_t declared) {
  std::vector<BbtEntry> leaves = TRY(reader.data_tree_leaves(bid));
  std::vector<std::uint64_t> lengths;
  lengths.reserve(leaves.size());
  for (const BbtEntry& leaf : leaves) {
    if (reader.four_k_pages) lengths.push_back(TRY(read_block(reader, leaf)).size());
    else lengths.push_back(leaf.stored_size);
  }
  std::uint64_t length = 0;
  for (std::uint64_t n : lengths) length += n;
  std::uint64_t size = length;
  if (declared > 0 && static_cast<std::uint64_t>(declared) < length) {
    bool zeros = true;
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < leaves.size() && zeros; ++i) {
      const std::uint64_t end = start + lengths[i];
      if (end > static_cast<std::uint64_t>(declared)) {
        const std::vector<std::uint8_t> block = TRY(read_block(reader, leaves[i]));
        const std::uint64_t from = static_cast<std::uint64_t>(declared) > start ? declared - start : 0;
        zeros = from >= block.size() || all_zero_from(block, static_cast<std::size_t>(from));
      }
      start = end;
    }
    if (zeros) size = static_cast<std::uint64_t>(declared);
  }
  return lazy_data(reader.deferred_reads, std::move(leaves), size);
}

bool is_duplicate(const std::vector<MailAttachment>& existing, std::initializer_list<std::string_view> names,
                  const AttachmentData& content) {
  return std::any_of(existing.begin(), existing.end(),
                     [&](const MailAttachment& a) { return repeats_attachment(a, names, content); });
}

class MessageReader {
 public:
  MessageReader(PstReader& reader, bool with_attachments) : reader_(reader), with_attachments_(with_attachments) {}

  Result<OutlookMessage> read(const MessageNode& node, std::string_view folder_class, int depth) {
    auto subnodes = TRY(subnodes_of(reader_, node.subnode_bid));
    PropertyBag bag = TRY(read_bag(reader_, node.data_bid, subnodes, may_hold_message_value));
    std::optional<std::int32_t> code_page = message_code_page(bag);
    if (!code_page) code_page = reader_.default_code_page;

    std::string sender = bag_text(bag, tags::kSenderEmail);
    if (sender.empty()) sender = bag_text(bag, tags::kSentRepresentingEmail);
    std::string subject = without_prefix_marker(bag_text(bag, tags::kSubject));
    std::string body = bag_text(bag, tags::kBody);
    if (body.empty()) {
      if (const PropValue* v = bag_value(bag, tags::kBody8)) {
        auto bytes = v->to_bytes();
        body = bytes ? decode_8bit_text(*bytes, code_page) : v->to_text(tags::kBody8).value_or(std::string());
      }
    }

    // Built like OutlookMessage::new_simple, but without a delivery time:
    // a message the file does not date stays undated.
    OutlookMessage m;
    m.set_message_class("IPM.Note");
    m.set_prop(tags::kImportance, std::int32_t{1});
    m.set_sender_email(sender);
    m.set_sender_name(sender);
    m.set_subject(subject);
    m.set_body_text(std::move(body));

    const std::string stored_class = bag_text(bag, tags::kMessageClass);
    const bool class_from_folder = stored_class.empty() || stored_class == "IPM.Note";
    std::string message_class = class_of(bag, folder_class);
    m.set_message_class(message_class);

    if (!node.embedded) {
      auto entry_id = bag_value(bag, tags::kEntryId) ? bag_value(bag, tags::kEntryId)->to_bytes() : std::nullopt;
      if (entry_id && entry_id->size() >= kEntryIdSize) {
        m.set_entry_id(*entry_id);
      } else {
        m.set_entry_id(build_entry_id(node.nid, reader_.store_key));
      }
    }

    std::string sender_name = bag_text(bag, tags::kSenderName);
    if (sender_name.empty()) sender_name = bag_text(bag, tags::kSentRepresentingName);
    m.set_sender_name(std::move(sender_name));

    std::optional<Binary> html = decoded_html(bag, code_page);

    for (auto& [tag, entry] : bag)
      if (tag != tags::kHtml) m.properties.insert_or_assign(tag, entry);
    m.set_html_body(std::move(html));
    // An item stored as a plain note keeps the kind of its folder, as the
    // listing shows it, also when the note class is stored in the bag.
    if (class_from_folder) {
      m.remove_prop(0x001A001E);
      m.set_message_class(std::move(message_class));
    }

    // The subject-prefix marker never reaches the stored subject, whichever
    // string type holds it.
    for (PropTag tag : {tags::kSubject, PropTag{0x0037001E}}) {
      auto it = m.properties.find(tag);
      if (it == m.properties.end()) continue;
      if (std::string* text = std::get_if<std::string>(&it->second.value.storage()))
        *text = without_prefix_marker(std::move(*text));
    }

    bodies_from_rtf(m);

    std::set<Nid> taken;
    for (const SubnodeEntry& sub : subnodes) {
      if (sub.nid == kNidRecipientTable) {
        TRY(read_recipients(sub, m));
      } else if (with_attachments_ && nid_type(sub.nid) == kNidTypeAttachmentTable) {
        TRY(read_attachment_table(sub, subnodes, taken, m, depth));
      } else if (with_attachments_ && nid_type(sub.nid) == kNidTypeAttachment) {
        TRY(read_attachment_object(sub, taken, m, depth));
      }
    }

    if (m.recipients.empty()) read_compact_recipients(bag, m);
    if (with_attachments_ && m.attachments.empty()) read_compact_attachments(bag, m);
    return m;
  }

 private:
  // PR_HTML decoded once, by its byte-order mark, its charset label or the
  // message's code page, and kept as UTF-8.
  static std::optional<Binary> decoded_html(const PropertyBag& bag, std::optional<std::int32_t> code_page) {
    std::string text;
    if (const PropValue* v = bag_value(bag, tags::kHtml)) {
      auto bytes = v->to_bytes();
      if (bytes && !bytes->empty()) text = decode_html_body(*bytes, code_page);
      else text = v->to_text(tags::kHtml).value_or(std::string());
    } else {
      text = props_get_text(bag, 0x1013001F, "");
    }
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.empty()) return std::nullopt;
    return Binary(text.begin(), text.end());
  }

  // A message that keeps its body only as RTF gets its plain body from the
  // RTF's text (not its markup) and, when the RTF encapsulates HTML, its
  // HTML body from that HTML.
  static void bodies_from_rtf(OutlookMessage& m) {
    const bool need_text = is_unicode_blank(m.body_text());
    const bool need_html = !m.properties.contains(tags::kHtml);
    if (!need_text && !need_html) return;
    const PropValue* v = bag_value(m.properties, tags::kRtfCompressed);
    if (v == nullptr) return;
    auto bytes = v->to_bytes();
    if (!bytes || bytes->empty()) return;
    const Binary rtf = decompress_rtf(*bytes);
    if (need_html) {
      if (auto html = rtf_to_html(rtf); html && !is_unicode_blank(*html)) {
        // The text is UTF-8 now, whatever charset its meta element names.
        const std::string utf8 = rewrite_meta_charset(*html);
        m.set_html_body(Binary(utf8.begin(), utf8.end()));
      }
    }
    if (need_text) {
      std::string text = rtf_to_text(rtf);
      if (!text.empty()) m.set_body_text(std::move(text));
    }
  }

  Result<void> read_recipients(const SubnodeEntry& table, OutlookMessage& m) {
    const auto rows = TRY(read_table_context(reader_, table.subnode_bid, table.data_bid));
    for (const TableRow& row : rows) {
      const std::string address = row_string(row, tags::kEmailAddress);
      const std::string name = row_string(row, tags::kDisplayName);
      std::int32_t type = 1;
      if (const PropValue* v = row_value(row, tags::kRecipientType)) {
        const std::int32_t* t = v->get_if<std::int32_t>();
        if (t && *t >= 0 && *t <= 3) type = *t;
      }
      MailRecipient r = MailRecipient::create(address, name, type);
      r.address_type = props_get_string_or(row, tags::kAddrType, "SMTP");
      r.smtp_address = row_string(row, tags::kSmtpAddress);
      m.recipients.push_back(std::move(r));
    }
    return {};
  }

  struct AttachmentObject {
    PropertyBag bag;
    std::vector<SubnodeEntry> subnodes;
    // The subnode holding PR_ATTACH_DATA_BIN when it was left unread.
    std::optional<SubnodeEntry> deferred;
  };

  // Whether a subnode's data is large enough to be read only when asked.
  bool defer(const SubnodeEntry& e) {
    if (!reader_.deferred_reads || e.data_bid == 0) return false;
    const std::uint8_t type = nid_type(e.nid);
    if (type == kNidTypeAttachment || type == kNidTypeAttachmentTable) return false;
    return reader_.data_tree_size(e.data_bid, 0) > kDeferredAttachmentBytes;
  }

  Result<AttachmentObject> read_object(const SubnodeEntry& object) {
    AttachmentObject out;
    out.subnodes = TRY(subnodes_of(reader_, object.subnode_bid));
    std::set<Nid> deferred;
    for (const SubnodeEntry& e : out.subnodes)
      if (defer(e)) deferred.insert(e.nid);
    if (deferred.empty()) {
      out.bag = TRY(read_bag(reader_, object.data_bid, out.subnodes));
      return out;
    }
    std::vector<UnresolvedValue> unresolved;
    out.bag = TRY(read_bag(
        reader_, object.data_bid, out.subnodes, [&](const SubnodeEntry& e) { return !deferred.contains(e.nid); },
        &unresolved));
    for (const UnresolvedValue& value : unresolved) {
      auto entry = std::find_if(out.subnodes.begin(), out.subnodes.end(),
                                [&](const SubnodeEntry& e) { return e.nid == value.subnode; });
      if (entry == out.subnodes.end()) continue;
      if (value.tag == tags::kAttachDataBin && !out.deferred) {
        out.deferred = *entry;
        continue;
      }
      // An attached message's object value only names its subnode, which
      // is found without it; any other large value is read now.
      const std::uint16_t type = prop_type_of(value.tag);
      if (type == prop_type::kObject) continue;
      Binary bytes = TRY(reader_.read_node_bytes(entry->data_bid));
      PropValue converted;
      if (type == prop_type::kUnicode) converted = decode_utf16le_text(bytes);
      else if (type == prop_type::kString8)
        converted = decode_8bit_text(bytes, bag_code_page(out.bag, reader_.default_code_page));
      else converted = std::move(bytes);
      out.bag.insert_or_assign(value.tag, PropEntry{std::move(converted), value.tag});
    }
    return out;
  }

  // The attachment's data when it was left unread: read lazily.
  Result<AttachmentData> object_data(AttachmentObject& object, std::int64_t declared) {
    if (object.deferred) return deferred_data(reader_, object.deferred->data_bid, declared);
    return AttachmentData(take_bytes(object.bag, tags::kAttachDataBin));
  }

  // The subnode PR_ATTACH_DATA_OBJ names (its value starts with that
  // subnode's id), or null.
  static const SubnodeEntry* named_object(const AttachmentObject& object) {
    const PropValue* v = bag_value(object.bag, tags::kAttachDataObject);
    if (v == nullptr) return nullptr;
    std::optional<Nid> wanted;
    if (const Binary* b = v->get_if<Binary>(); b && b->size() >= 4) wanted = load_le<std::uint32_t>(b->data());
    else if (const std::int64_t* i = v->get_if<std::int64_t>()) wanted = static_cast<Nid>(*i);
    const SubnodeEntry* target = nullptr;
    for (const SubnodeEntry& e : object.subnodes)
      if (wanted && e.nid == *wanted) target = &e;
    return target;
  }

  // The data of an embedded OLE object (attached by method 6): the storage
  // saved as a compound file in the subnode PR_ATTACH_DATA_OBJ names, read
  // whole (never cut to PR_ATTACH_SIZE, which counts the attachment's
  // properties too). None for any other attachment.
  Result<std::optional<AttachmentData>> ole_object_data(const AttachmentObject& object) {
    const PropValue* method = bag_value(object.bag, tags::kAttachMethod);
    if (method == nullptr || method->as_i32_or(0) != tags::kAttachOle) return std::nullopt;
    const SubnodeEntry* target = named_object(object);
    if (target == nullptr || target->data_bid == 0) return std::nullopt;
    if (defer(*target)) return TRY(deferred_data(reader_, target->data_bid, 0));
    return AttachmentData(TRY(reader_.read_node_bytes(target->data_bid)));
  }

  // The message an attachment holds (attached by message), or null when it
  // holds none or nesting is too deep.
  Result<std::unique_ptr<OutlookMessage>> embedded_message(const AttachmentObject& object, int depth) {
    const PropValue* method = bag_value(object.bag, tags::kAttachMethod);
    if (method == nullptr || method->as_i32_or(0) != tags::kAttachEmbeddedMessage) return nullptr;
    if (depth + 1 > kMaxEmbeddedDepth) return nullptr;
    const SubnodeEntry* target = named_object(object);
    // Without a usable reference, the first subnode that has subnodes of its
    // own (a message keeps its recipient table there) or, failing that, the
    // first subnode.
    if (target == nullptr) {
      for (const SubnodeEntry& e : object.subnodes)
        if (e.subnode_bid != 0) {
          target = &e;
          break;
        }
    }
    if (target == nullptr && !object.subnodes.empty()) target = &object.subnodes.front();
    if (target == nullptr) return nullptr;
    auto inner = TRY(read(MessageNode{target->nid, target->data_bid, target->subnode_bid, true}, "IPF.Note", depth + 1));
    return std::make_unique<OutlookMessage>(std::move(inner));
  }

  static void finish_embedded(MailAttachment& a, std::unique_ptr<OutlookMessage> inner) {
    a.content = AttachmentData();
    if (a.mime_type == "application/octet-stream") a.mime_type = "message/rfc822";
    if (a.display_name.empty() || a.display_name == "attachment.bin") {
      const std::string subject = inner->subject();
      a.display_name = subject.empty() ? "Attached message" : subject;
    }
    // The name of an attached message is its display name, not a path.
    if (a.file_name == "attachment.bin" || a.file_name.empty()) a.file_name = a.display_name;
    a.embedded_message = std::move(inner);
  }

  Result<void> read_attachment_table(const SubnodeEntry& table, const std::vector<SubnodeEntry>& subnodes,
                                     std::set<Nid>& taken, OutlookMessage& m, int depth) {
    const auto rows = TRY(read_table_context(reader_, table.subnode_bid, table.data_bid));
    std::vector<const SubnodeEntry*> objects;
    for (const SubnodeEntry& e : subnodes)
      if (nid_type(e.nid) == kNidTypeAttachment) objects.push_back(&e);

    for (std::size_t n = 0; n < rows.size(); ++n) {
      const TableRow& row = rows[n];
      const SubnodeEntry* object = nullptr;
      if (const Nid r = row_nid(row); r != 0) {
        for (const SubnodeEntry& e : subnodes)
          if ((e.nid & kIndexMask) == (r & kIndexMask)) {
            object = &e;
            break;
          }
        taken.insert(r & kIndexMask);
      } else if (n < objects.size()) {
        object = objects[n];
        taken.insert(object->nid & kIndexMask);
      }

      std::string display = row_string(row, tags::kDisplayName);
      std::string long_name = row_string(row, tags::kAttachLongFilename);
      std::string short_name = row_string(row, tags::kAttachFilename);
      const std::string mime = props_get_string_or(row, tags::kAttachMimeTag, "application/octet-stream");
      std::int64_t size = 0;
      if (const PropValue* v = row_value(row, tags::kAttachSize)) {
        if (auto u = v->get_if<std::uint32_t>()) size = *u;
        else if (auto i64 = v->get_if<std::int64_t>()) size = static_cast<std::uint32_t>(*i64);
        else if (auto i = v->get_if<std::int32_t>()) size = *i;
      }
      AttachmentData content;
      if (const PropValue* v = row_value(row, tags::kAttachDataBin))
        if (const Binary* b = v->get_if<Binary>()) content = *b;

      // The object is read whenever the row names one: a table row often
      // carries only the 8.3 name ("REPORT~1.DOC") while the object holds
      // the long file name, its data and whether it is a message.
      std::optional<AttachmentObject> read_object_bag;
      std::unique_ptr<OutlookMessage> inner;
      if (object != nullptr) {
        read_object_bag = TRY(read_object(*object));
        const PropertyBag& bag = read_object_bag->bag;
        if (size < 1) size = bag_value(bag, tags::kAttachSize) ? bag_value(bag, tags::kAttachSize)->as_i32_or(0) : 0;
        if (content.empty()) {
          if (auto ole = TRY(ole_object_data(*read_object_bag))) {
            content = std::move(*ole);
            size = 0;  // the storage is kept whole
          } else {
            content = TRY(object_data(*read_object_bag, size));
          }
        }
        if (long_name.empty()) long_name = bag_text(bag, tags::kAttachLongFilename);
        if (display.empty()) display = bag_text(bag, tags::kDisplayName);
        if (short_name.empty()) short_name = bag_text(bag, tags::kAttachFilename);
        inner = TRY(embedded_message(*read_object_bag, depth));
      }
      std::string name = !long_name.empty() ? long_name : !display.empty() ? display : short_name;
      trim_padding(content, size);
      if (name.empty()) {
        if (content.empty() && !inner) continue;
        name = "attachment.bin";
      }
      MailAttachment a = MailAttachment::create(name, std::move(content), mime);
      a.display_name = !display.empty() ? display : name;
      if (read_object_bag) {
        for (const auto& [tag, entry] : read_object_bag->bag)
          if (tag != 0 && tag != tags::kAttachDataBin) a.properties.insert_or_assign(tag, entry);
      }
      if (inner) finish_embedded(a, std::move(inner));
      else if (is_duplicate(m.attachments, {a.display_name, a.file_name}, a.content)) continue;
      m.attachments.push_back(std::move(a));
    }
    return {};
  }

  Result<void> read_attachment_object(const SubnodeEntry& sub, std::set<Nid>& taken, OutlookMessage& m, int depth) {
    if (!taken.insert(sub.nid & kIndexMask).second) return {};
    AttachmentObject object = TRY(read_object(sub));
    const PropertyBag& bag = object.bag;
    std::string name = bag_text(bag, tags::kAttachLongFilename);
    if (name.empty()) name = bag_text(bag, tags::kDisplayName);
    if (name.empty()) name = bag_text(bag, tags::kAttachFilename);
    std::string mime_type = bag_text(bag, tags::kAttachMimeTag);
    if (mime_type.empty()) mime_type = "application/octet-stream";
    const std::int32_t size = bag_value(bag, tags::kAttachSize) ? bag_value(bag, tags::kAttachSize)->as_i32_or(0) : 0;

    std::unique_ptr<OutlookMessage> inner = TRY(embedded_message(object, depth));
    std::optional<AttachmentData> ole = TRY(ole_object_data(object));
    AttachmentData content = ole ? std::move(*ole) : TRY(object_data(object, size));
    if (content.empty() && !inner && !object.subnodes.empty()) {
      const SubnodeEntry* data = &object.subnodes.front();
      for (const SubnodeEntry& e : object.subnodes)
        if (nid_type(e.nid) != kNidTypeAttachmentTable && nid_type(e.nid) != kNidTypeAttachment) {
          data = &e;
          break;
        }
      if (data->data_bid != 0) {
        if (defer(*data)) content = TRY(deferred_data(reader_, data->data_bid, size));
        else content = TRY(reader_.read_node_bytes(data->data_bid));
      }
    }
    if (!ole) trim_padding(content, size);
    if (!inner && is_duplicate(m.attachments, {name}, content)) return {};

    MailAttachment a = MailAttachment::create(name.empty() ? std::string_view("attachment.bin") : name,
                                              std::move(content), mime_type);
    if (std::string display = bag_text(bag, tags::kDisplayName); !display.empty()) a.display_name = std::move(display);
    if (std::string ext = bag_text(bag, tags::kAttachExtension); !ext.empty()) a.extension = std::move(ext);
    for (const auto& [tag, entry] : bag)
      if (tag != tags::kAttachDataBin) a.properties.insert_or_assign(tag, entry);
    if (inner) finish_embedded(a, std::move(inner));
    m.attachments.push_back(std::move(a));
    return {};
  }

  // A compact list: a 32-bit entry count, then the entries, each read by
  // `read_entry` from the bytes at `pos`. Stops at the first entry that
  // does not read whole (`read_entry` gives false).
  template <typename ReadEntry>
  static void for_each_compact_entry(const PropertyBag& bag, PropTag tag, ReadEntry&& read_entry) {
    const PropValue* v = bag_value(bag, tag);
    if (v == nullptr) return;
    const auto bytes = v->to_bytes();
    if (!bytes || bytes->size() <= 3) return;
    std::int32_t count = 0;
    if (!try_load_le(*bytes, 0, count) || count <= 0) return;
    std::size_t pos = 4;
    for (std::int32_t i = 0; i < count; ++i)
      if (!read_entry(*bytes, pos)) return;
  }

  static void read_compact_recipients(const PropertyBag& bag, OutlookMessage& m) {
    for_each_compact_entry(bag, tags::kCompactRecipients, [&](const Binary& bytes, std::size_t& pos) {
      auto name = read_compact_string(bytes, pos);
      if (!name) return false;
      auto address = read_compact_string(bytes, pos);
      if (!address) return false;
      std::int32_t type = 0;
      if (!try_load_le(bytes, pos, type)) return false;
      pos += 4;
      if (static_cast<std::uint32_t>(type) > 3) type = 1;
      m.recipients.push_back(MailRecipient::create(*address, *name, type));
      return true;
    });
  }

  static void read_compact_attachments(const PropertyBag& bag, OutlookMessage& m) {
    for_each_compact_entry(bag, tags::kCompactAttachments, [&](const Binary& bytes, std::size_t& pos) {
      auto file_name = read_compact_string(bytes, pos);
      if (!file_name) return false;
      auto display_name = read_compact_string(bytes, pos);
      if (!display_name) return false;
      auto mime = read_compact_string(bytes, pos);
      if (!mime) return false;
      std::int32_t length = 0;
      if (!try_load_le(bytes, pos, length)) return false;
      pos += 4;
      const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
      if (bytes.size() - pos < n) return false;
      Binary content(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      MailAttachment a = MailAttachment::create(*file_name, std::move(content), *mime);
      if (!display_name->empty()) a.display_name = *display_name;
      m.attachments.push_back(std::move(a));
      return true;
    });
  }

  PstReader& reader_;
  bool with_attachments_;
};

}  // namespace

std::optional<std::string> read_compact_string(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint64_t count = 0;
  std::size_t p = pos;
  for (int i = 0;; ++i) {
    if (p >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[p++];
    if (i == 4 && (b & 0x80) != 0) return std::nullopt;
    count |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  count &= 0xFFFFFFFFu;
  if (bytes.size() - p < count) return std::nullopt;
  std::string text = decode_utf16le_text(bytes.subspan(p, static_cast<std::size_t>(count)));
  pos = p + static_cast<std::size_t>(count);
  return text;
}

Result<PropertyBag> read_message_bag(PstReader& reader, Nid nid) {
  const std::optional<NbtEntry> entry = reader.index->nbt.find(nid);
  if (!entry || entry->data_bid == 0) return PropertyBag{};
  const auto subnodes = TRY(subnodes_of(reader, entry->subnode_bid));
  return read_bag(reader, entry->data_bid, subnodes, may_hold_message_value);
}

Result<std::string> read_message_class(PstReader& reader, Nid nid, std::string_view folder_class) {
  const PropertyBag bag = TRY(read_message_bag(reader, nid));
  return class_of(bag, folder_class);
}

Result<OutlookMessage> read_message(PstReader& reader, Nid nid, std::string_view folder_class, bool with_attachments) {
  MessageNode node{nid, 0, 0, false};
  if (const std::optional<NbtEntry> entry = reader.index->nbt.find(nid)) {
    node.data_bid = entry->data_bid;
    node.subnode_bid = entry->subnode_bid;
  }
  return MessageReader(reader, with_attachments).read(node, folder_class, 0);
}

}  // namespace qx
