/*
 * Turns one message into a tree of storages and streams held by a CompoundFileWriter, which
 * write_cfb then puts out in a single last step. MsgBuilder walks the message and recurses into
 * attached messages. For each storage that has properties it fills a StorageProps, where the first
 * value given for a tag wins, so computed values go in before the raw property bag is copied. One
 * NameIdTable serves the whole tree, embedded messages included, and can therefore be written only
 * after the last property of the last attachment has been mapped.
 */
#include "engine/msg/writer.h"

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/cfb/reader.h"
#include "engine/cfb/writer.h"
#include "engine/common/crc32.h"
#include "engine/common/try.h"
#include "engine/mail_docs/attachment_view.h"
#include "engine/mail_docs/mime_builder.h"
#include "engine/msg/utf16.h"

namespace qx {

namespace {

// Embedded messages nest at most this deep; a deeper one is attached as its
// Internet mail text.
constexpr int kMaxEmbeddingDepth = 16;

std::string hex8(std::uint32_t value) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", value);
  return buf;
}

void put_u16(Binary& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Binary& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(Binary& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool has_non_space(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return true;
  return false;
}

// The named properties met while writing, numbered in order of first use;
// written as "__nameid_version1.0" at the end.
class NameIdTable {
 public:
  // Keeps a reference, not a copy, so the lookup in the caller's options must outlive the table.
  explicit NameIdTable(const PropertyNameLookup& lookup) : lookup_(lookup) {}

  // The tag to store a bag property under: itself below 0x8000, else the
  // file's own id for its name; none when the name is unknown.
  std::optional<PropTag> map(PropTag tag) {
    const std::uint16_t id = prop_id_of(tag);
    if (id < 0x8000) return tag;
    if (!lookup_) return std::nullopt;
    auto name = lookup_(id);
    if (!name) return std::nullopt;
    // The number offered is the current count of names, so the first name gets 0, and a name met
    // again, even in an embedded message, gets its earlier number back. The third new name with
    // type 0x001F is stored under 0x8002001F.
    auto [it, inserted] = index_.try_emplace(*name, static_cast<std::uint16_t>(names_.size()));
    if (inserted) {
      // With 0x7FFE names the last id handed out is 0xFFFD. The entry just added must go again, or
      // the next lookup of this name would find a number that has no record in names_.
      if (names_.size() >= 0x7FFE) {
        index_.erase(it);
        return std::nullopt;
      }
      names_.push_back(*name);
    }
    return make_prop_tag(static_cast<std::uint16_t>(0x8000 + it->second), prop_type_of(tag));
  }

  bool empty() const { return names_.empty(); }

  void write(CompoundFileWriter& cfb) const {
    const std::string storage = "__nameid_version1.0";
    cfb.add_storage(storage);
    Binary guids;
    Binary entries;
    Binary strings;
    std::map<Guid, std::uint16_t> guid_index;
    // Name-to-id lookup streams: each name's entry in bucket
    // (id XOR (GUID index << 1 | kind)) mod 31, where id is the long id or
    // the CRC-32 of the UTF-16LE string name.
    constexpr std::uint32_t kBuckets = 0x1F;
    std::map<std::uint32_t, Binary> buckets;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const PropertyName& name = names_[i];
      std::uint16_t index;
      if (name.guid == ps_mapi()) {
        index = 1;
      } else if (name.guid == ps_public_strings()) {
        index = 2;
      } else {
        // Indexes 1 and 2 stand for the two fixed sets and take no room in the GUID stream; index
        // 3 is the first GUID stored there. The map's size is read before the insertion, so the
        // numbers follow on without gaps.
        auto [it, inserted] = guid_index.try_emplace(name.guid, static_cast<std::uint16_t>(3 + guid_index.size()));
        if (inserted) {
          const auto stored = guid_layout(name.guid);
          guids.insert(guids.end(), stored.begin(), stored.end());
        }
        index = it->second;
      }
      std::uint32_t name_id = name.long_id;
      std::uint32_t hash_id = name.long_id;
      if (name.is_string) {
        // For a string name the entry holds the offset of its length field in the string stream.
        // "X-Custom-Header" takes 4 + 30 bytes and 2 of padding, so a name after it starts at 36;
        // the length itself counts only the 30.
        name_id = static_cast<std::uint32_t>(strings.size());
        const Binary units = utf16le_bytes(name.name);
        hash_id = crc32_ieee(units);
        put_u32(strings, static_cast<std::uint32_t>(units.size()));
        strings.insert(strings.end(), units.begin(), units.end());
        while (strings.size() % 4 != 0) strings.push_back(0);
      }
      const auto index_kind = static_cast<std::uint16_t>((index << 1) | (name.is_string ? 1 : 0));
      put_u32(entries, name_id);
      put_u16(entries, index_kind);
      put_u16(entries, static_cast<std::uint16_t>(i));
      // For long id 0x8208 in the first stored GUID, index_kind is 3 << 1 = 6, 0x8208 XOR 6 is
      // 33294, and that is 1074 * 31, so the entry lands in bucket 0.
      Binary& bucket = buckets[(hash_id ^ index_kind) % kBuckets];
      put_u32(bucket, hash_id);
      put_u16(bucket, index_kind);
      put_u16(bucket, static_cast<std::uint16_t>(i));
    }
    cfb.add_stream(storage + "/__substg1.0_00020102", std::move(guids));
    cfb.add_stream(storage + "/__substg1.0_00030102", std::move(entries));
    cfb.add_stream(storage + "/__substg1.0_00040102", std::move(strings));
    // Buckets without an entry get no stream. Bucket 0 is named 10000102 and bucket 30 is
    // 101E0102.
    for (auto& [bucket, bytes] : buckets)
      cfb.add_stream(storage + "/__substg1.0_" + hex8(((0x1000u + bucket) << 16) | 0x0102u), std::move(bytes));
  }

  // A GUID as stored on disk: the first three fields little-endian.
  static std::array<std::uint8_t, 16> guid_layout(const Guid& g) {
    std::array<std::uint8_t, 16> out{};
    const auto& b = g.bytes;
    // Guid bytes are in RFC 4122 order, so 00 06 20 02 at the front becomes 02 20 06 00; the last
    // eight bytes keep their order.
    out = {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
    return out;
  }

 private:
  const PropertyNameLookup& lookup_;
  std::map<PropertyName, std::uint16_t> index_;
  std::vector<PropertyName> names_;
};

// The property streams and fixed-size entries of one storage, and its
// "__properties_version1.0".
class StorageProps {
 public:
  StorageProps(CompoundFileWriter& cfb, std::string prefix) : cfb_(cfb), prefix_(std::move(prefix)) {}

  bool has_fixed(PropTag tag) const { return fixed_tags_.contains(tag); }
  bool has_stream(PropTag tag) const { return stream_tags_.contains(tag); }

  // A second value for a tag is dropped. Each entry is 16 bytes: the tag, the constant 6, and the
  // value in eight bytes however small its type.
  void fixed(PropTag tag, std::uint64_t value) {
    if (!fixed_tags_.insert(tag).second) return;
    put_u32(fixed_, tag);
    put_u32(fixed_, 6);
    put_u64(fixed_, value);
  }

  // Empty text writes nothing and leaves the tag free, so a later value for it can still be taken.
  // Otherwise the two zero bytes end the string and count in its size: "Hi" makes 6 bytes.
  void string(PropTag tag, std::string_view text) {
    if (text.empty()) return;
    Binary units = utf16le_bytes(text);
    units.push_back(0);
    units.push_back(0);
    stream(tag, AttachmentData(std::move(units)));
  }

  void binary(PropTag tag, AttachmentData data) {
    if (data.empty()) return;
    stream(tag, std::move(data));
  }

  // Writes "__properties_version1.0" after `header`.
  void finish(Binary header) {
    header.insert(header.end(), fixed_.begin(), fixed_.end());
    header.insert(header.end(), streams_.begin(), streams_.end());
    cfb_.add_stream(prefix_ + "__properties_version1.0", std::move(header));
  }

  const std::string& prefix() const { return prefix_; }

 private:
  void stream(PropTag tag, AttachmentData data) {
    if (!stream_tags_.insert(tag).second) return;
    put_u32(streams_, tag);
    put_u32(streams_, 6);
    // Four bytes cannot hold a size of 4 GiB or more; write_cfb refuses such a stream, so no cut
    // size is written out.
    put_u32(streams_, static_cast<std::uint32_t>(data.size()));
    put_u32(streams_, 0);
    cfb_.add_stream(prefix_ + "__substg1.0_" + hex8(tag), std::move(data));
  }

  CompoundFileWriter& cfb_;
  std::string prefix_;
  Binary fixed_;
  Binary streams_;
  std::set<PropTag> fixed_tags_;
  std::set<PropTag> stream_tags_;
};

std::uint64_t filetime_value(const DateTime& when) {
  return static_cast<std::uint64_t>(datetime_to_filetime(when));
}

std::optional<DateTime> bag_time(const OutlookMessage& message, PropTag tag) {
  auto it = message.properties.find(tag);
  if (it == message.properties.end()) return std::nullopt;
  return it->second.value.as_datetime();
}

std::int32_t bag_i32(const PropertyBag& bag, PropTag tag, std::int32_t fallback) {
  auto it = bag.find(tag);
  return it == bag.end() ? fallback : it->second.value.as_i32_or(fallback);
}

std::string string_or(const OutlookMessage& message, std::initializer_list<PropTag> tags) {
  for (PropTag tag : tags)
    if (auto text = message.string_prop(tag)) return *text;
  return {};
}

// Only the part after the last slash or backslash counts, and a leading dot starts no extension:
// "a.b/c.tar.gz" gives ".gz", while "a.b/c" and ".profile" give nothing.
std::string extension_of(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(last.substr(dot));
}

// An attachment of the message that cannot be read leaves the text empty.
std::string mime_text_of(const OutlookMessage& message) {
  return build_mime_message(message.to_mime_message()).value_or(std::string());
}

class MsgBuilder {
 public:
  MsgBuilder(CompoundFileWriter& cfb, const MsgWriteOptions& options) : cfb_(cfb), names_(options.property_names) {}

  // `prefix` goes in front of each path this message creates, `embedded` selects the shorter
  // property header, and `depth` is the number of messages around this one, 0 for the top.
  // Properties with rules of their own come first; the two passes over the bag then fill in what
  // is left.
  void message(const OutlookMessage& msg, const std::string& prefix, bool embedded, int depth) {
    StorageProps props(cfb_, prefix);
    const bool has_attachments = !msg.attachments.empty();
    const auto& bag = msg.properties;

    const std::int32_t importance_raw = bag_i32(bag, 0x00170003, 1);
    props.fixed(0x00170003, static_cast<std::uint32_t>(importance_raw == 0 || importance_raw == 2 ? importance_raw : 1));
    props.fixed(0x00260003, static_cast<std::uint32_t>(bag_i32(bag, 0x00260003, 0)));
    std::uint32_t flags = static_cast<std::uint32_t>(bag_i32(bag, 0x0E070003, 0));
    if (has_attachments) flags |= 0x10;
    props.fixed(0x0E070003, flags);
    if (has_attachments) props.fixed(0x0E1B000B, 1);
    props.fixed(0x00360003, static_cast<std::uint32_t>(bag_i32(bag, 0x00360003, 0)));
    for (PropTag tag : {0x00390040u, 0x0E060040u, 0x30070040u, 0x30080040u})
      if (auto when = bag_time(msg, tag)) props.fixed(tag, filetime_value(*when));
    const std::string html = msg.html_body();
    // The HTML stream holds UTF-8 bytes; the code page says so.
    if (!html.empty()) props.fixed(0x3FDE0003, 65001);
    for (const auto& [tag, entry] : bag) {
      const std::uint16_t type = known_property_type(entry);
      // Only these three types are copied here; strings and binaries have their own pass below,
      // and a value of another type goes out only if a line above names its tag.
      if (type != prop_type::kShort && type != prop_type::kLong && type != prop_type::kBoolean) continue;
      auto mapped = names_.map(tag);
      // A tag already set above is kept: the bag's own 0x3FDE0003 must not replace 65001 once the
      // HTML is written as UTF-8.
      if (!mapped || props.has_fixed(*mapped)) continue;
      std::int32_t value = entry.value.as_i32_or(0);
      // Sign-extends, so a short of 0xFFFF is stored as 0xFFFFFFFF in the low four bytes, with the
      // upper four zero.
      if (type == prop_type::kShort) value = static_cast<std::int16_t>(value);
      props.fixed(*mapped, static_cast<std::uint32_t>(value));
    }

    props.string(0x0037001F, msg.subject());
    props.string(0x1000001F, msg.body_text());
    // Tags 0x0C1A and 0x0042 fill in for each other, as do 0x0C1F and 0x0065, so a message with
    // just one of a pair gets both.
    props.string(0x0C1A001F, string_or(msg, {0x0C1A001F, 0x0042001F}));
    props.string(0x0C1F001F, string_or(msg, {0x0C1F001F, 0x0065001F}));
    props.string(0x39FE001F, string_or(msg, {0x39FE001F, 0x0C1F001F, 0x0065001F}));
    props.string(0x0042001F, string_or(msg, {0x0042001F, 0x0C1A001F}));
    props.string(0x0065001F, string_or(msg, {0x0065001F, 0x0C1F001F}));
    std::string message_class = string_or(msg, {0x001A001F});
    props.string(0x001A001F, message_class.empty() ? "IPM.Note" : message_class);
    props.string(0x1035001F, string_or(msg, {0x1035001F}));
    props.string(0x0070001F, string_or(msg, {0x0070001F}));
    if (auto to = msg.to_line(); has_non_space(to)) props.string(0x0E04001F, to);
    if (auto cc = msg.cc_line(); has_non_space(cc)) props.string(0x0E03001F, cc);
    if (auto bcc = msg.bcc_line(); has_non_space(bcc)) props.string(0x0E02001F, bcc);
    props.binary(0x10130102, Binary(html.begin(), html.end()));
    // Binary properties go out as stored; the RTF body among them, compressed
    // or not, since its \binN runs count raw bytes that re-encoding would break.
    for (const auto& [tag, entry] : bag) {
      const std::uint16_t type = known_property_type(entry);
      if (type == prop_type::kString8 || type == prop_type::kUnicode) {
        // 8-bit strings are stored as Unicode too, so both forms of a property share one tag and
        // the first non-empty one in the bag wins.
        auto mapped = names_.map(make_prop_tag(prop_id_of(tag), prop_type::kUnicode));
        if (!mapped || props.has_stream(*mapped)) continue;
        if (auto text = entry.value.to_text(tag)) props.string(*mapped, *text);
      } else if (type == prop_type::kBinary) {
        auto mapped = names_.map(tag);
        if (!mapped || props.has_stream(*mapped)) continue;
        if (auto bytes = entry.value.to_bytes()) props.binary(*mapped, std::move(*bytes));
      }
    }

    const auto recipients = static_cast<std::uint32_t>(msg.recipients.size());
    const auto attachments = static_cast<std::uint32_t>(msg.attachments.size());
    Binary header(8, 0);
    // Storages are numbered from 0, so the next free number equals the count and each count
    // appears twice. The header is 24 bytes for an embedded message and 32 for the top one, whose
    // last eight bytes are zero.
    put_u32(header, recipients);
    put_u32(header, attachments);
    put_u32(header, recipients);
    put_u32(header, attachments);
    if (!embedded) header.resize(header.size() + 8, 0);
    props.finish(std::move(header));

    for (std::uint32_t i = 0; i < recipients; ++i) recipient(msg.recipients[i], prefix, i);
    for (std::uint32_t i = 0; i < attachments; ++i) attachment(msg.attachments[i], prefix, i, depth);
  }

  // Call it after the top-level message() has returned: mapping in any attachment may still add
  // names.
  void finish() {
    if (!names_.empty()) names_.write(cfb_);
  }

 private:
  void recipient(const MailRecipient& r, const std::string& prefix, std::uint32_t index) {
    const std::string storage = prefix + "__recip_version1.0_#" + hex8(index);
    cfb_.add_storage(storage);
    StorageProps props(cfb_, storage + "/");
    props.fixed(0x0C150003, static_cast<std::uint32_t>(r.recipient_type));
    props.fixed(0x30000003, index);
    props.string(0x3001001F, r.display_name);
    props.string(0x3003001F, r.email_address);
    props.string(0x3002001F, r.address_type);
    props.string(0x39FE001F, r.smtp_address.empty() ? r.email_address : r.smtp_address);
    props.finish(Binary(8, 0));
  }

  void attachment(const MailAttachment& a, const std::string& prefix, std::uint32_t index, int depth) {
    const std::string storage = prefix + "__attach_version1.0_#" + hex8(index);
    cfb_.add_storage(storage);
    StorageProps props(cfb_, storage + "/");
    // The top message has depth 0, so 16 levels are embedded inside it; an attached message found
    // at depth 16 fails the test and becomes text.
    const bool embed = a.embedded_message && depth < kMaxEmbeddingDepth;
    // An OLE object goes back into the storage it was saved from; one whose
    // bytes are no sound compound file is kept by value.
    std::optional<CfbNode> object = ole_storage(a);
    // Stays empty for an embedded message or an OLE object, so that no 0x37010102 stream appears
    // beside the 0x3701000D storage.
    AttachmentData data;
    if (a.embedded_message && !embed) {
      const std::string text = mime_text_of(*a.embedded_message);
      data = Binary(text.begin(), text.end());
    } else if (!embed && !object) {
      data = attachment_view(a.content);
    }
    auto method_it = a.properties.find(0x37050003);
    const std::uint32_t method = method_it != a.properties.end() ? static_cast<std::uint32_t>(method_it->second.value.as_i32_or(1))
                                 : embed                         ? 5u
                                                                 : 1u;
    // 5 and 6 announce a storage under 0x3701000D. A stored 5 or 6 without such a storage becomes
    // 1, matching the plain bytes written instead; an object whose bytes do not parse takes this
    // path.
    props.fixed(0x37050003, embed ? 5u : object ? 6u : method == 5 || method == 6 ? 1u : method);
    props.fixed(0x0E210003, index);
    props.fixed(0x0E200003, static_cast<std::uint32_t>(object ? a.content.size() : data.size()));

    std::string name = has_non_space(a.file_name)      ? a.file_name
                       : has_non_space(a.display_name) ? a.display_name
                                                       : std::string("attachment.dat");
    // The name must match the text form: "note" becomes "note.eml", and the extension is then
    // taken from the new name unless the attachment brings one.
    if (a.embedded_message && !embed && !name.ends_with(".eml")) name += ".eml";
    const std::string display = has_non_space(a.display_name) ? a.display_name : name;
    std::string extension = has_non_space(a.extension) ? a.extension : extension_of(name);

    props.binary(0x37010102, std::move(data));
    props.string(0x3707001F, name);
    props.string(0x3704001F, name);
    // An attached message is message/rfc822, whether embedded or as text.
    const bool default_type = a.mime_type.empty() || a.mime_type == "application/octet-stream";
    props.string(0x370E001F, a.embedded_message && default_type ? std::string("message/rfc822") : a.mime_type);
    props.string(0x3703001F, extension);
    props.string(0x3001001F, display);
    // Inline images keep their Content-ID, so cid: references still resolve.
    for (PropTag tag : {0x3712001Fu, 0x3712001Eu}) {
      auto it = a.properties.find(tag);
      if (it == a.properties.end()) continue;
      // The Unicode tag is tried first; the 8-bit one serves only when that is missing or empty.
      // Either is stored as Unicode.
      if (auto cid = it->second.value.to_text(tag); cid && !cid->empty()) {
        props.string(0x3712001F, *cid);
        break;
      }
    }
    if (embed) {
      const std::string inner = storage + "/__substg1.0_3701000D";
      cfb_.add_storage(inner);
      // The storage's entry in the attachment's property list.
      props.fixed(0x3701000D, 0xFFFFFFFFu);
      message(*a.embedded_message, inner + "/", true, depth + 1);
    } else if (object) {
      const std::string inner = storage + "/__substg1.0_3701000D";
      cfb_.set_clsid(cfb_.add_storage(inner), object->clsid);
      props.fixed(0x3701000D, 0xFFFFFFFFu);
      copy_storage(*object, inner);
    }
    // Last, because the branches above may still add the 0x3701000D entry.
    props.finish(Binary(8, 0));
  }

  // The storage an OLE object attachment was saved from, read from its
  // compound-file bytes; none for any other attachment or unreadable bytes.
  static std::optional<CfbNode> ole_storage(const MailAttachment& a) {
    if (!a.is_ole_object()) return std::nullopt;
    auto bytes = a.content.read_all();
    if (!bytes) return std::nullopt;
    auto tree = read_compound_file(*bytes);
    if (!tree) return std::nullopt;
    return std::move(*tree);
  }

  // Adds everything below `node` under the storage at `path`, each storage
  // with its class id.
  void copy_storage(CfbNode& node, const std::string& path) {
    // Stream bytes are moved out of the tree, so a node can be copied only once.
    for (CfbNode& child : node.children) {
      const std::string child_path = path + "/" + child.name;
      if (child.storage) {
        cfb_.set_clsid(cfb_.add_storage(child_path), child.clsid);
        copy_storage(child, child_path);
      } else {
        cfb_.add_stream(child_path, AttachmentData(std::move(child.data)));
      }
    }
  }

  CompoundFileWriter& cfb_;
  NameIdTable names_;
};

}  // namespace

// Nothing reaches `output` before write_cfb; the builder steps report no errors, so the result is
// write_cfb's alone. Attachment bytes may still be read at that point, so `message` must stay
// alive and unchanged until the return.
Result<void> write_msg_file(const OutlookMessage& message, BufferedFile& output, const MsgWriteOptions& options) {
  CompoundFileWriter cfb;
  MsgBuilder builder(cfb, options);
  builder.message(message, "", false, 0);
  builder.finish();
  return write_cfb(cfb, output);
}

}  // namespace qx
