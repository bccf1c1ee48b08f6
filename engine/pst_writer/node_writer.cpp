/*
 * Turns mail messages and folder tables into nodes made of property contexts, row tables and
 * subnodes. For a message, write_message_content writes the recipient table, then a property
 * context for each attachment, then the attachment table, and last the message's own context,
 * whose subnode tree names the rest; attached messages go through it again. The result goes
 * straight to the file with write_message_node, or into memory with encode_message_node and from
 * there to the file with place_message_node. Stored property values are pointed to where possible,
 * so the message must outlive the call.
 */
#include "engine/pst_writer/node_writer.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "engine/common/binary_reader.h"
#include "engine/common/entry_id.h"
#include "engine/common/try.h"
#include "engine/ltp/ltp_value_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

namespace {

constexpr std::uint64_t kMessageSubnodeLimit = 3580;
constexpr std::uint32_t kRecipientTableNid = 0x692;
constexpr std::uint32_t kAttachmentTableNid = 0x671;
constexpr std::uint32_t kFirstAttachmentIndex = 0x400;

// The low 16 bits of a tag are its type: 0x001F Unicode text, 0x0003 a 32-bit integer, 0x000B a
// boolean, 0x0040 a time, 0x0102 binary. The same property with another type is another tag here.
constexpr PropTag kTagSubject = 0x0037001F;
constexpr PropTag kTagBody = 0x1000001F;
constexpr PropTag kTagSenderName = 0x0C1A001F;
constexpr PropTag kTagSenderEmail = 0x0C1F001F;
constexpr PropTag kTagMessageClass = 0x001A001F;
constexpr PropTag kTagImportance = 0x00170003;
constexpr PropTag kTagMessageFlags = 0x0E070003;
constexpr PropTag kTagHasAttachments = 0x0E1B000B;
constexpr PropTag kTagHtml = 0x10130102;
constexpr PropTag kTagDeliveryTime = 0x0E060040;
constexpr PropTag kTagSubmitTime = 0x00390040;
constexpr PropTag kTagMessageSize = 0x0E080003;
constexpr PropTag kTagDisplayTo = 0x0E04001F;
constexpr PropTag kTagRecipientsBlob = 0x0E120102;
constexpr PropTag kTagAttachmentsBlob = 0x0E130102;
constexpr PropTag kTagAttachDataBin = 0x37010102;

// Here n is the number of continuation bytes that the lead byte asks for, or 9 when it cannot
// start a character. C3 A9 has n = 1 and passes; a lone 80 gives 9 and fails, as does a sequence
// cut off by the end. Empty text passes.
bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
      if (n == 9 || i + n > s.size() - 1 + 1) return false;
    }
    for (std::size_t k = 1; k <= n; ++k)
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Seven bits at a time, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// Zero still gives one byte.
void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// The length in front is that of the converted text, not of the UTF-8 input.
void append_string_field(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto utf16 = utf8_to_utf16le(text);
  append_leb128(out, utf16.size());
  out.insert(out.end(), utf16.begin(), utf16.end());
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The entries of a property context in order, each tag once. Values that
// the message holds as they are written are pointed to, not copied; the
// message outlives the list.
class EntryList {
 public:
  EntryList() = default;
  // entries_ points into owned_, so a copied list would point at the values of the one it came
  // from.
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;

  // Skips a tag already present.
  void add(PropTag tag, PropValue value) {
    if (has(tag)) return;
    push(tag, std::move(value));
  }
  void add_stored(PropTag tag, const PropEntry& entry) {
    if (has(tag)) return;
    push_stored(tag, entry);
  }
  // Adds without looking for the tag (the caller knows it is new).
  void push(PropTag tag, PropValue value) {
    owned_.push_back(PropEntry{std::move(value), tag});
    entries_.push_back(&owned_.back());
  }
  void push_stored(PropTag tag, const PropEntry& entry) {
    // A pointer can be kept only if the entry itself carries the wanted tag, since readers of the
    // list take the tag from the entry. Otherwise the value is copied under the wanted tag.
    if (entry.tag == tag) {
      entries_.push_back(&entry);
    } else {
      push(tag, entry.value);
    }
  }
  // Whether one of the first `count` entries has the tag.
  bool has_first(PropTag tag, std::size_t count) const {
    for (std::size_t i = 0; i < count && i < entries_.size(); ++i)
      if (entries_[i]->tag == tag) return true;
    return false;
  }
  bool has(PropTag tag) const { return has_first(tag, entries_.size()); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<const PropEntry*>& entries() const { return entries_; }

 private:
  // A deque because push_back leaves its elements where they are; a vector could move them and
  // break the pointers in entries_.
  std::deque<PropEntry> owned_;
  std::vector<const PropEntry*> entries_;
};

// The entry of `tag` when the message holds it as non-empty text (what
// string_prop would return for it).
const PropEntry* stored_text(const OutlookMessage& m, PropTag tag) {
  auto it = m.properties.find(tag);
  if (it == m.properties.end()) return nullptr;
  const auto* text = it->second.value.get_if<std::string>();
  return text && !text->empty() ? &it->second : nullptr;
}

std::string text_of(const OutlookMessage& m, PropTag tag) { return m.string_prop(tag).value_or(std::string()); }

Result<NodeRefs> write_pc(BlockWriter& ndb, std::vector<const PropEntry*> entries, std::uint64_t limit,
                          std::vector<SubnodeRef> extra) {
  auto image = TRY(build_property_context(std::move(entries), limit));
  return write_property_context(ndb, std::move(image), std::move(extra));
}

std::vector<const PropEntry*> pointers(const std::vector<PropEntry>& entries) {
  std::vector<const PropEntry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

}  // namespace

Binary writer_entry_id(const StoreIdentity& store, std::uint32_t nid) {
  const auto id = build_entry_id(nid, store.record_key);
  return Binary(id.begin(), id.end());
}

// Writes the heap first, then the values too large for it, and last the subnode tree that names
// them. The caller's extra subnodes go into the same tree, since a node has just one;
// write_subnode_tree sorts the mixture. Streamed values are read here, so their source must still
// be alive.
Result<NodeRefs> write_property_context(BlockWriter& ndb, PropertyContextImage image, std::vector<SubnodeRef> extra) {
  NodeRefs refs;
  if (image.heap_blocks.size() == 1) {
    refs.data_bid = TRY(ndb.write_block(image.heap_blocks.front(), false));
  } else {
    DataTreeWriter tree(ndb);
    // Heap blocks keep their boundaries, one data block for each. Joining them and cutting again
    // with write_data could shift those boundaries.
    for (const auto& block : image.heap_blocks) TRY(tree.add_block(block));
    refs.data_bid = TRY(tree.finish());
  }
  for (auto& sub : image.subnodes) {
    const std::uint64_t bid =
        sub.stream ? TRY(ndb.write_streamed_data(*sub.stream, sub.chunk)) : TRY(ndb.write_data(sub.payload, sub.chunk));
    extra.push_back({sub.nid, bid, 0});
  }
  refs.subnode_bid = TRY(ndb.write_subnode_tree(std::move(extra)));
  return refs;
}

Result<void> write_pc_node(NdbWriter& ndb, std::uint32_t nid, std::uint32_t parent, const std::vector<PropEntry>& entries) {
  const NodeRefs refs = TRY(write_pc(ndb, pointers(entries), kMessageSubnodeLimit, {}));
  return ndb.add_node(nid, refs.data_bid, refs.subnode_bid, parent);
}

// The nid appears twice: entry 0 holds it unsigned and 0x67F20003, the row id column, holds the
// same bits signed. It also goes into the entry id, so the row leads back to the folder's node.
TableRow build_hierarchy_row(const StoreIdentity& store, std::uint32_t nid, std::string_view name,
                             std::string_view container_class, std::uint32_t content_count, std::uint32_t unread_count,
                             bool has_subfolders) {
  TableRow row;
  row[0] = PropValue(nid);
  row[0x67F20003] = PropValue(static_cast<std::int32_t>(nid));
  row[0x67F30003] = PropValue(std::int32_t{1});
  row[0x3001001F] = PropValue(std::string(name));
  row[kPrEntryId] = PropValue(writer_entry_id(store, nid));
  row[0x3613001F] = PropValue(std::string(container_class));
  row[0x36020003] = PropValue(static_cast<std::int32_t>(content_count));
  row[0x36030003] = PropValue(static_cast<std::int32_t>(unread_count));
  row[0x360A000B] = PropValue(has_subfolders);
  return row;
}

Result<void> write_folder_tables(NdbWriter& ndb, std::uint32_t folder_nid, std::span<const TableRow> children,
                                 const RowFeed& contents) {
  static const TableLayout hierarchy = TableLayout::of(kHierarchyColumns);
  static const TableLayout contents_layout = TableLayout::of(kContentsColumns);
  // The tables share the folder's index and differ in the five type bits: folder 0x8022 has base
  // 0x8020 and tables 0x802D, 0x802E and 0x802F. The last one is written without rows.
  const std::uint32_t base = folder_nid & ~0x1Fu;
  const NodeRefs h = TRY(write_table(ndb, hierarchy, children, base | 0x0D));
  TRY(ndb.add_node(base | 0x0D, h.data_bid, h.subnode_bid, 0));
  const NodeRefs c = TRY(write_table(ndb, contents_layout, contents, base | 0x0E));
  TRY(ndb.add_node(base | 0x0E, c.data_bid, c.subnode_bid, 0));
  const NodeRefs a = TRY(write_table(ndb, contents_layout, std::span<const TableRow>(), base | 0x0F));
  TRY(ndb.add_node(base | 0x0F, a.data_bid, a.subnode_bid, 0));
  return {};
}

std::string short_attachment_name(std::string_view long_name) {
  bool blank = true;
  for (char c : long_name)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
  if (blank) return "ATTACH~1";
  std::string_view last = long_name;
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string stem(last), ext;
  // A dot in first place does not start an extension, so .profile is all stem.
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = std::string(last.substr(0, dot));
    ext = std::string(last.substr(dot));
  }
  if (!utf8_valid(last)) {
    stem = std::string(long_name);
    ext.clear();
  }
  std::string result;
  if (stem.size() > 8 || ext.size() >= 5 || stem.find(' ') != std::string::npos) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < stem.size() && kept < 8;) {
      const auto c = static_cast<unsigned char>(stem[i]);
      // The length of the UTF-8 sequence, so that a character is kept or dropped whole and counts
      // once, however many bytes it has. If the text ends inside a sequence, append stops at the
      // end of the string.
      const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      if (c != ' ' && c != '.') {
        result.append(stem, i, n);
        ++kept;
      }
      i += n;
    }
    result += ext;
  } else {
    result = std::string(long_name);
  }
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return result;
}

namespace {

// Fills the list in two passes. The first sets the properties that need a fallback or a new value,
// such as the sender, the class and the entry id; the second adds the message's remaining ones. As
// the first entry of a tag wins, what the first pass sets hides the stored value. The two summary
// blobs come last.
void fill_message_properties(EntryList& list, const OutlookMessage& message, const StoreIdentity& store,
                             std::uint32_t nid) {
  const bool has_attachments = !message.attachments.empty();
  // The subject as stored, with its prefix marker, so nothing of it is lost.
  if (const PropEntry* subject = stored_text(message, kTagSubject)) {
    list.push_stored(kTagSubject, *subject);
  } else {
    list.add(kTagSubject, PropValue(text_of(message, kTagSubject)));
  }
  if (const PropEntry* body = stored_text(message, kTagBody)) {
    list.add_stored(kTagBody, *body);
  } else {
    list.add(kTagBody, PropValue(message.body_text()));
  }
  if (const PropEntry* name = stored_text(message, kTagSenderName)) {
    list.add_stored(kTagSenderName, *name);
  } else {
    std::string sender_name = text_of(message, kTagSenderName);
    // Falls back to the name of the person the message was sent on behalf of; the address below
    // does the same with 0x0065001F.
    if (sender_name.empty()) sender_name = text_of(message, 0x0042001F);
    list.add(kTagSenderName, PropValue(std::move(sender_name)));
  }
  if (const PropEntry* email = stored_text(message, kTagSenderEmail)) {
    list.add_stored(kTagSenderEmail, *email);
  } else {
    std::string sender_email = text_of(message, kTagSenderEmail);
    if (sender_email.empty()) sender_email = text_of(message, 0x0065001F);
    list.add(kTagSenderEmail, PropValue(std::move(sender_email)));
  }
  if (const PropEntry* stored_class = stored_text(message, kTagMessageClass)) {
    list.add_stored(kTagMessageClass, *stored_class);
  } else {
    std::string message_class = text_of(message, kTagMessageClass);
    if (message_class.empty()) message_class = "IPM.Note";
    list.add(kTagMessageClass, PropValue(std::move(message_class)));
  }
  std::int32_t importance = 1;
  if (auto it = message.properties.find(kTagImportance); it != message.properties.end()) importance = it->second.value.as_i32_or(1);
  // Low (0) and high (2) are kept, and any other number becomes normal: 5 gives 1.
  list.add(kTagImportance, PropValue(std::int32_t{importance == 0 ? 0 : importance == 2 ? 2 : 1}));
  std::int32_t flags = 0;
  if (auto it = message.properties.find(kTagMessageFlags); it != message.properties.end()) flags = it->second.value.as_i32_or(0);
  // The has-attachments flag is added to the stored ones: 1 for a read message becomes 0x11.
  if (has_attachments) flags |= 0x10;
  list.add(kTagMessageFlags, PropValue(flags));
  // Set before the stored properties are copied, so an entry id that the message brings along is
  // passed over in favour of one for this store and nid.
  list.add(kPrEntryId, PropValue(writer_entry_id(store, nid)));
  if (has_attachments) list.add(kTagHasAttachments, PropValue(true));
  if (auto it = message.properties.find(kTagHtml); it != message.properties.end()) {
    if (const auto* bytes = it->second.value.get_if<Binary>(); bytes && !bytes->empty()) {
      list.add_stored(kTagHtml, it->second);
    } else {
      const std::string html = message.html_body();
      if (!html.empty()) list.add(kTagHtml, PropValue(Binary(html.begin(), html.end())));
    }
  }
  if (auto it = message.properties.find(kTagDeliveryTime); it != message.properties.end()) {
    list.add_stored(kTagDeliveryTime, it->second);
  }
  // The message's own tags are distinct: only the ones set above can
  // repeat.
  const std::size_t set_above = list.size();
  for (const auto& [tag, entry] : message.properties) {
    // These three describe the written form and are made anew: the blobs below, when the message
    // is small enough, and the size in write_message_content, which pushes it without a check and
    // so relies on this skip.
    if (tag == kTagRecipientsBlob || tag == kTagAttachmentsBlob || tag == kTagMessageSize) continue;
    if (prop_type_of(tag) == prop_type::kObject) continue;
    if (list.has_first(tag, set_above)) continue;
    list.push_stored(tag, entry);
  }
  // The blob is a count, then for each recipient two length-prefixed strings and the recipient
  // type. With no recipients or more than 50 it is left out; the recipient table holds them in any
  // case.
  if (!message.recipients.empty() && message.recipients.size() <= 50) {
    std::vector<std::uint8_t> blob;
    append_u32(blob, static_cast<std::uint32_t>(message.recipients.size()));
    for (const auto& r : message.recipients) {
      append_string_field(blob, r.display_name);
      append_string_field(blob, r.email_address);
      append_u32(blob, static_cast<std::uint32_t>(r.recipient_type));
    }
    list.add(kTagRecipientsBlob, PropValue(std::move(blob)));
  }
  if (has_attachments) {
    // Each attachment counts its content plus 64. Two of 8000 bytes make 16128 and are copied into
    // the blob; two of 8129 make 16386 and are not. The test comes before any content is read into
    // memory.
    std::uint64_t counted = 0;
    for (const auto& a : message.attachments) counted += a.content.size() + 64;
    if (counted < 16385) {
      std::vector<std::uint8_t> blob;
      append_u32(blob, static_cast<std::uint32_t>(message.attachments.size()));
      for (const auto& a : message.attachments) {
        append_string_field(blob, a.file_name);
        append_string_field(blob, a.display_name);
        append_string_field(blob, a.mime_type);
        // Small by the count above; a failed read fails the attachment's own
        // property context below.
        const Binary bytes = a.content.read_all().value_or(Binary{});
        append_u32(blob, static_cast<std::uint32_t>(bytes.size()));
        blob.insert(blob.end(), bytes.begin(), bytes.end());
      }
      list.add(kTagAttachmentsBlob, PropValue(std::move(blob)));
    }
  }
}

}  // namespace

// Copies the entries, because the list's pointers lead to values that the list itself owns and
// that end with it. The message size is not among them; write_message_content adds it.
std::vector<PropEntry> build_message_properties(const OutlookMessage& message, const StoreIdentity& store,
                                                std::uint32_t nid) {
  EntryList list;
  fill_message_properties(list, message, store, nid);
  std::vector<PropEntry> out;
  out.reserve(list.size());
  for (const PropEntry* e : list.entries()) out.push_back(*e);
  return out;
}

namespace {

// What one written message hands back: refs to hook it into a node or an attachment, the result
// for the folder's table, and the size that an enclosing attachment reports.
struct MessageContent {
  NodeRefs refs;
  MessageWriteResult result;
  std::uint64_t size = 0;
};

// This comes to 0x8004. A fixed id is enough because an attachment has a subnode tree of its own,
// with at most one message in it.
constexpr std::uint32_t kEmbeddedMessageNid = 0x400 << 5 | 0x04;
// The subnode of an OLE object's storage: a plain data subnode, below the
// ids that large property values take (kFirstValueSubnodeIndex up).
constexpr std::uint32_t kOleObjectNid = 0x400 << 5 | 0x1F;
// The outermost message has depth 0, so the innermost one written as a message has depth 32. An
// attached message below that takes one of the other two methods.
constexpr int kMaxEmbeddingDepth = 32;

Result<MessageContent> write_message_content(BlockWriter& ndb, const StoreIdentity& store, const OutlookMessage& message,
                                             std::uint32_t nid, int depth);

}  // namespace

Result<MessageWriteResult> write_message_node(NdbWriter& ndb, const StoreIdentity& store, const OutlookMessage& message,
                                              std::uint32_t nid, std::uint32_t parent) {
  MessageContent content = TRY(write_message_content(ndb, store, message, nid, 0));
  TRY(ndb.add_node(nid, content.refs.data_bid, content.refs.subnode_bid, parent));
  return std::move(content.result);
}

// Touches no NdbWriter, so messages can be encoded apart from the file. The refs in the result
// hold recorder ids, which mean nothing in the file until place_message_node translates them.
Result<EncodedMessage> encode_message_node(const StoreIdentity& store, const OutlookMessage& message, std::uint32_t nid,
                                           std::size_t expected_bytes) {
  EncodedMessage encoded;
  if (expected_bytes) encoded.blocks.reserve(expected_bytes);
  MessageContent content = TRY(write_message_content(encoded.blocks, store, message, nid, 0));
  encoded.refs = content.refs;
  encoded.result = std::move(content.result);
  return encoded;
}

Result<void> place_message_node(NdbWriter& ndb, EncodedMessage& encoded, std::uint32_t nid, std::uint32_t parent) {
  // Has to come first: until the blocks are placed, translate gives 0 for the recorder's ids and
  // the node would point to nothing. The nid should be the one given to encode_message_node, as
  // the entry id and the contents row were built from it.
  TRY(ndb.place(encoded.blocks));
  return ndb.add_node(nid, encoded.blocks.translate(encoded.refs.data_bid), encoded.blocks.translate(encoded.refs.subnode_bid),
                      parent);
}

namespace {

Result<MessageContent> write_message_content(BlockWriter& ndb, const StoreIdentity& store, const OutlookMessage& message,
                                             std::uint32_t nid, int depth) {
  static const TableLayout recipient_layout = TableLayout::of(kRecipientColumns);
  static const TableLayout attachment_layout = TableLayout::of(kAttachmentColumns);
  // Taken before anything is written, so the difference at the end covers this message's tables
  // and attachments, nested messages included, and nothing written earlier through the same
  // writer.
  const std::uint64_t start = ndb.block_bytes();
  std::vector<SubnodeRef> subnodes;

  // Recipient table, each row encoded as it is written.
  std::size_t next_recipient = 0;
  const RowFeed recipient_rows = [&](EncodedRow& out) -> Result<bool> {
    if (next_recipient >= message.recipients.size()) return false;
    const MailRecipient& r = message.recipients[next_recipient++];
    const auto row_id = static_cast<std::uint32_t>(next_recipient);
    // The SMTP address has to stay last, since first(7) below leaves it out by cutting the end of
    // the array. Row ids start at 1, as next_recipient was raised before row_id was taken.
    const PropEntry values[] = {
        {PropValue(static_cast<std::int32_t>(row_id)), 0x67F20003},
        {PropValue(std::int32_t{1}), 0x67F30003},
        {PropValue(r.recipient_type), 0x0C150003},
        {PropValue(r.display_name), 0x3001001F},
        {PropValue(r.email_address), 0x3003001F},
        {PropValue(r.address_type.empty() ? std::string("SMTP") : r.address_type), 0x3002001F},
        {PropValue(true), 0x0E0F000B},
        {PropValue(r.smtp_address), 0x39FE001F},
    };
    // PR_SMTP_ADDRESS only when the recipient has one.
    out = encode_row(recipient_layout, row_id, std::span(values).first(r.smtp_address.empty() ? 7 : 8));
    return true;
  };
  const NodeRefs recipients = TRY(write_table(ndb, recipient_layout, recipient_rows, kRecipientTableNid));
  subnodes.push_back({kRecipientTableNid, recipients.data_bid, recipients.subnode_bid});

  // Attachments: one property context per attachment, then the table.
  if (!message.attachments.empty()) {
    std::vector<TableRow> attachment_rows;
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
      const MailAttachment& a = message.attachments[i];
      // The first attachment has index 0x401 and so nid 0x8025.
      const std::uint32_t attach_nid = (kFirstAttachmentIndex + static_cast<std::uint32_t>(i) + 1) << 5 | 0x05;
      const std::string long_name = a.file_name.empty() ? a.display_name : a.file_name;
      const std::string short_name = short_attachment_name(long_name);
      std::int32_t rendering = -1;
      if (auto it = a.properties.find(0x370B0003); it != a.properties.end()) rendering = it->second.value.as_i32_or(-1);
      // An attached message is written whole, as a message inside the
      // attachment's subnodes (method 5, PidTagAttachDataObject naming it).
      const bool embedded = a.embedded_message && depth < kMaxEmbeddingDepth;
      // An OLE object (method 6) keeps its storage, a compound file, in a
      // subnode that PidTagAttachDataObject names, where readers look for it.
      const bool ole = !embedded && a.is_ole_object() && !a.content.empty();
      // The number has to agree with how the content is stored below. An OLE object without
      // content, or a message nested too deeply, ends up as 1.
      const std::int32_t method = embedded ? 5 : ole ? 6 : 1;  // by message, OLE object or by value
      // The content is referenced, not copied.
      const StreamedValue content{a.content.size(), [&a](const StreamedValue::Sink& sink) {
                                    return a.content.for_each_slice(sink);
                                  }};
      std::vector<SubnodeRef> attachment_subnodes;
      // Eight bytes that stand in for the object: the nid of its subnode, then its size, both
      // little-endian. An OLE object of 0x1234 bytes gives 1F 80 00 00 34 12 00 00. By-value
      // attachments leave it unused. The property context written below refers to it, so it lives
      // for the whole loop pass.
      std::uint8_t object_ref[8] = {};
      std::uint64_t attachment_size = a.content.size();
      if (ole) {
        const std::uint64_t bid = TRY(ndb.write_streamed_data(content));
        attachment_subnodes.push_back({kOleObjectNid, bid, 0});
        store_le<std::uint32_t>(object_ref, kOleObjectNid);
        store_le<std::uint32_t>(object_ref + 4, static_cast<std::uint32_t>(std::min<std::uint64_t>(content.size, 0xFFFFFFFF)));
      }
      if (embedded) {
        // The inner message is finished, with all its blocks, before the attachment that names it.
        // Its blocks go to the same writer, so the outer message's size includes them.
        const MessageContent inner = TRY(write_message_content(ndb, store, *a.embedded_message, kEmbeddedMessageNid, depth + 1));
        attachment_subnodes.push_back({kEmbeddedMessageNid, inner.refs.data_bid, inner.refs.subnode_bid});
        attachment_size = inner.size;
        store_le<std::uint32_t>(object_ref, kEmbeddedMessageNid);
        store_le<std::uint32_t>(object_ref + 4, static_cast<std::uint32_t>(std::min<std::uint64_t>(inner.size, 0xFFFFFFFF)));
      }
      EntryList list;
      list.add(0x0E200003, PropValue(static_cast<std::int32_t>(std::min<std::uint64_t>(attachment_size, 0x7FFFFFFF))));
      list.add(0x0E210003, PropValue(static_cast<std::int32_t>(i)));
      list.add(0x3001001F, PropValue(a.display_name));
      if (!a.extension.empty()) list.add(0x3703001F, PropValue(a.extension));
      list.add(0x3704001F, PropValue(short_name));
      list.add(0x37050003, PropValue(method));
      list.add(0x3707001F, PropValue(long_name));
      list.add(0x370B0003, PropValue(rendering));
      list.add(0x370E001F, PropValue(a.mime_type));
      const std::size_t set_above = list.size();
      for (const auto& [tag, entry] : a.properties) {
        // The content reaches the property context through data or object below; copying these
        // stored forms too would give the attachment a second one.
        if (tag == kTagAttachDataBin || prop_type_of(tag) == prop_type::kObject) continue;
        if (list.has_first(tag, set_above)) continue;
        list.push_stored(tag, entry);
      }
      // Both are property 0x3701, once as binary and once as an object. Just one of them is passed
      // on, chosen by the same flags as method, so the type matches the method that readers see.
      const ExternalValue data[] = {{kTagAttachDataBin, {}, &content}};
      const ExternalValue object[] = {{0x3701000D, std::span<const std::uint8_t>(object_ref, 8)}};
      auto image = TRY(build_property_context(list.entries(), kMessageSubnodeLimit,
                                              embedded || ole ? std::span<const ExternalValue>(object)
                                                              : std::span<const ExternalValue>(data)));
      const NodeRefs refs = TRY(write_property_context(ndb, std::move(image), std::move(attachment_subnodes)));
      subnodes.push_back({attach_nid, refs.data_bid, refs.subnode_bid});

      TableRow row;
      row[0x0E210003] = PropValue(static_cast<std::int32_t>(i));
      row[0x37050003] = PropValue(method);
      row[0x0E200003] = PropValue(static_cast<std::int32_t>(std::min<std::uint64_t>(attachment_size, 0x7FFFFFFF)));
      row[0x3001001F] = PropValue(a.display_name);
      row[0x3707001F] = PropValue(long_name);
      row[0x3704001F] = PropValue(short_name);
      row[0x370E001F] = PropValue(a.mime_type);
      row[0x370B0003] = PropValue(rendering);
      row[0x67F20003] = PropValue(static_cast<std::int32_t>(attach_nid));
      row[0x67F30003] = PropValue(std::int32_t{1});
      row[0] = PropValue(attach_nid);
      attachment_rows.push_back(std::move(row));
    }
    const NodeRefs table = TRY(write_table(ndb, attachment_layout, attachment_rows, kAttachmentTableNid));
    subnodes.push_back({kAttachmentTableNid, table.data_bid, table.subnode_bid});
  }

  EntryList props;
  fill_message_properties(props, message, store, nid);
  // An estimate, as the size is itself a property of the context that is yet to be written. It
  // adds the blocks so far and the property values: binary by its bytes, text by twice its UTF-8
  // length, anything else as 8. A subject of three letters adds 6.
  std::uint64_t size_so_far = ndb.block_bytes() - start;
  for (const PropEntry* e : props.entries()) {
    if (const auto* b = e->value.get_if<Binary>()) size_so_far += b->size();
    else if (const auto* s = e->value.get_if<std::string>()) size_so_far += s->size() * 2;
    else size_so_far += 8;
  }
  const auto message_size = static_cast<std::int32_t>(std::min<std::uint64_t>(size_so_far, 0x7FFFFFFF));
  // Must precede write_pc, which writes the list as it stands, and the loop below, which copies
  // the size into the contents row.
  props.push(kTagMessageSize, PropValue(message_size));
  MessageContent content;
  content.refs = TRY(write_pc(ndb, props.entries(), kMessageSubnodeLimit, std::move(subnodes)));
  content.size = static_cast<std::uint64_t>(message_size);
  MessageWriteResult& result = content.result;
  std::int32_t flags = 0;
  for (const PropEntry* e : props.entries()) {
    if (e->tag == kTagMessageFlags) flags = e->value.as_i32_or(0);
  }
  // The message's row for the folder's contents table, taken from the very entries just written so
  // that the two agree. Values are copied because the row outlives the list. A property the
  // message lacks leaves its column unset.
  TableRow& row = result.contents_row;
  row[0] = PropValue(nid);
  row[0x67F20003] = PropValue(static_cast<std::int32_t>(nid));
  row[0x67F30003] = PropValue(std::int32_t{1});
  for (const PropEntry* e : props.entries()) {
    switch (e->tag) {
      case kPrEntryId:
      case kTagMessageClass:
      case kTagSubject:
      case kTagSubmitTime:
      case kTagDeliveryTime:
      case kTagMessageFlags:
      case kTagMessageSize:
      case kTagImportance:
      case kTagSenderName:
      case kTagDisplayTo:
        row[e->tag] = e->value;
        break;
      default:
        break;
    }
  }
  // Bit 0 is the read flag, so a message that brings no flags counts as unread.
  result.unread = (flags & 1) == 0;
  return content;
}

}  // namespace

}  // namespace qx
