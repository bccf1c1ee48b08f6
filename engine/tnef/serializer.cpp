/*
 * Turns one mail message into a TNEF byte stream and writes it to an open file. write_tnef_message
 * settles defaults for absent values, then sends attributes through a Writer, which frames each
 * with level, id, length and checksum. Property lists come from property_list, which has
 * write_value encode one property at a time and drops what cannot be written. Order matters: the
 * message's attributes come first, then each attachment's, opened by its rendering attribute.
 * Attachment data is streamed in slices; the other attributes are built in memory.
 */
#include "engine/tnef/serializer.h"

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>

#include "engine/common/civil_date.h"
#include "engine/common/clock.h"
#include "engine/common/try.h"
#include "engine/mail_docs/attachment_view.h"
#include "engine/common/attachment_data.h"
#include "engine/mail_docs/mime_builder.h"
#include "engine/msg/utf16.h"

namespace qx {

namespace {

constexpr std::uint32_t kSignature = 0x223E9F78;

void put16(Binary& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Binary& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put64(Binary& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Pads to a multiple of four counted from `since`, not from the start of the buffer. Callers take
// `since` just before the value bytes, so 18 bytes get 2 zeros and 16 get none.
void pad4(Binary& out, std::size_t since) {
  while ((out.size() - since) % 4 != 0) out.push_back(0);
}

// Adds up the bytes modulo 65536. Passing the previous result as `sum` continues the total, so
// data seen in pieces gives the same checksum as data in one piece.
std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint16_t sum = 0) {
  for (std::uint8_t b : data) sum = static_cast<std::uint16_t>(sum + b);
  return sum;
}

// The level is 1 for the message's attributes and 2 for an attachment's. Length and checksum are
// not kept here, because Writer derives them from `data`.
struct Attribute {
  std::uint8_t level;
  std::uint32_t id;
  Binary data;
};

// The terminating zero is part of the data, so length and checksum cover it: "IPM.Note" is written
// with length 9.
Attribute text_attribute(std::uint8_t level, std::uint32_t id, std::string_view text) {
  Binary data(text.begin(), text.end());
  data.push_back(0);
  return {level, id, std::move(data)};
}

// Packs a time, in UTC, as seven 16-bit fields. For 1709647629 the day number is 19787 with 50829
// seconds left, which gives 2024-03-05 14:07:09.
Binary date_value(const DateTime& when) {
  // Rounding down keeps `secs` within 0 to 86399 before 1970 as well: -1 gives day -1, second
  // 86399.
  const std::int64_t days = floor_div(when.unix_seconds, 86400);
  const std::int64_t secs = when.unix_seconds - days * 86400;
  const CivilDate d = civil_from_days(days);
  // Sunday is 0. A negative day number can leave a remainder down to -6, so 11 (4 for Thursday
  // plus 7) keeps the sum positive. Day 19787 leaves 5, and 16 % 7 is 2, a Tuesday.
  const auto weekday = static_cast<std::uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  Binary out;
  put16(out, static_cast<std::uint16_t>(d.year));
  put16(out, static_cast<std::uint16_t>(d.month));
  put16(out, static_cast<std::uint16_t>(d.day));
  put16(out, static_cast<std::uint16_t>(secs / 3600));
  put16(out, static_cast<std::uint16_t>(secs / 60 % 60));
  put16(out, static_cast<std::uint16_t>(secs % 60));
  put16(out, weekday);
  return out;
}

class Writer {
 public:
  explicit Writer(BufferedFile& out) : out_(out) {}

  Result<void> raw(const Binary& bytes) {
    return out_.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Length and checksum cover the data alone, not the level, id and length bytes before it.
  Result<void> attribute(const Attribute& a) {
    Binary head;
    head.push_back(a.level);
    put32(head, a.id);
    put32(head, static_cast<std::uint32_t>(a.data.size()));
    TRY(raw(head));
    if (!a.data.empty()) TRY(raw(a.data));
    Binary sum;
    put16(sum, checksum(a.data));
    return raw(sum);
  }

  // An attribute whose data streams from an attachment's slices.
  Result<void> streamed(std::uint8_t level, std::uint32_t id, const AttachmentData& data) {
    // The length goes out before the data, so the slices must add up to data.size(), or a reader
    // would look for the checksum in the wrong place. The cast keeps 32 bits, which is why the
    // caller turns away larger attachments first.
    Binary head;
    head.push_back(level);
    put32(head, id);
    put32(head, static_cast<std::uint32_t>(data.size()));
    TRY(raw(head));
    std::uint16_t sum = 0;
    TRY(data.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
      sum = checksum(slice, sum);
      return out_.write(std::string_view(reinterpret_cast<const char*>(slice.data()), slice.size()));
    }));
    Binary tail;
    put16(tail, sum);
    return raw(tail);
  }

 private:
  BufferedFile& out_;
};

// Text must be a number in full, apart from white space around it: "1.5 " gives 1.5, while "1.5x"
// gives 0. Kinds of value not tested for here also give 0.
float single_of(const PropValue& v) {
  if (const auto* i = v.get_if<std::int32_t>()) return static_cast<float>(*i);
  if (const auto* f = v.get_if<float>()) return *f;
  if (const auto* d = v.get_if<double>()) return static_cast<float>(*d);
  if (const auto* s = v.get_if<std::string>()) {
    char* end = nullptr;
    const std::string t(s->c_str());
    const float value = std::strtof(t.c_str(), &end);
    if (end != t.c_str()) {
      while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
      if (*end == '\0') return value;
    }
  }
  return 0.0f;
}

double double_of(const PropValue& v) {
  if (const auto* i = v.get_if<std::int32_t>()) return *i;
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* f = v.get_if<float>()) return *f;
  if (const auto* d = v.get_if<double>()) return *d;
  if (const auto* s = v.get_if<std::string>()) {
    char* end = nullptr;
    const double value = std::strtod(s->c_str(), &end);
    if (end != s->c_str()) {
      while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
      if (*end == '\0') return value;
    }
  }
  return 0.0;
}

// Zero means that the type has no fixed width known here; write_multi_valued then expects the
// layout with a count and offsets.
std::size_t mv_element_size(std::uint16_t type) {
  switch (type) {
    case 0x1002: return 2;
    case 0x1003: case 0x1004: return 4;
    case 0x1005: case 0x1006: case 0x1007: case 0x1014: case 0x1040: return 8;
    case 0x1048: return 16;
    default: return 0;
  }
}

// The caller must have checked that `at + 3` is inside the buffer. The top byte is made unsigned
// before the shift, since shifting it by 24 as an int could reach the sign bit.
std::uint32_t rd32(const Binary& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// A multi-valued value as the archive stores it (fixed: the values packed;
// variable: count, offsets, then the values) written value by value. False
// when the stored bytes do not have that shape.
bool write_multi_valued(Binary& out, std::uint16_t type, const PropValue& value) {
  const Binary* bytes = value.get_if<Binary>();
  if (bytes == nullptr) return false;
  const std::size_t element = mv_element_size(type);
  if (element != 0) {
    if (bytes->size() % element != 0) return false;
    const std::size_t count = bytes->size() / element;
    put32(out, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      // Each element is padded by itself, so two 16-bit values stored in 4 bytes take 8 bytes
      // here. Wider elements need no padding.
      const std::size_t start = out.size();
      out.insert(out.end(), bytes->begin() + i * element, bytes->begin() + (i + 1) * element);
      pad4(out, start);
    }
    return true;
  }
  if (bytes->size() < 4) return false;
  const std::uint32_t count = rd32(*bytes, 0);
  // Dividing instead of multiplying avoids overflow with a huge count. Once this holds, the whole
  // offset table lies inside the buffer and the rd32 calls below stay in range.
  if (count > (bytes->size() - 4) / 4) return false;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t begin = rd32(*bytes, 4 + 4 * i);
    // A value ends where the next begins, and the last ends with the buffer. Offsets 12 and 16 in
    // a buffer of 22 bytes give the spans 12 to 16 and 16 to 22.
    const std::size_t end = i + 1 < count ? rd32(*bytes, 8 + 4 * i) : bytes->size();
    // A span may not reach into the offset table, run backwards or pass the end. All spans are
    // checked before anything is written, so a bad offset leaves `out` untouched.
    if (begin < 4 + 4 * std::size_t{count} || begin > end || end > bytes->size()) return false;
    spans.emplace_back(begin, end);
  }
  put32(out, count);
  for (const auto& [begin, end] : spans) {
    const std::size_t n = end - begin;
    // The length written counts the terminator but not the padding: 4 bytes of UTF-16 text are
    // announced as 6 and take up 8.
    const std::size_t terminator = type == 0x101F ? 2 : type == 0x101E ? 1 : 0;
    put32(out, static_cast<std::uint32_t>(n + terminator));
    const std::size_t start = out.size();
    out.insert(out.end(), bytes->begin() + static_cast<std::ptrdiff_t>(begin), bytes->begin() + static_cast<std::ptrdiff_t>(end));
    out.insert(out.end(), terminator, 0);
    pad4(out, start);
  }
  return true;
}

// Appends the value; false when the type is one that is left out.
bool write_value(Binary& out, std::uint16_t type, const PropEntry& entry) {
  // The tag's type picks the encoding, not the kind of value held. A single value that does not
  // convert is written as zero or empty, so its property stays in the list. Each case that
  // succeeds appends a multiple of four bytes.
  const PropValue& v = entry.value;
  switch (type) {
    case 0x0002:
      put16(out, static_cast<std::uint16_t>(v.as_i32_or(0)));
      put16(out, 0);
      return true;
    case 0x0003:
    case 0x000A:
      put32(out, static_cast<std::uint32_t>(v.as_i32_or(0)));
      return true;
    case 0x0004: {
      const float f = single_of(v);
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      put32(out, bits);
      return true;
    }
    case 0x0005:
    case 0x0007: {
      const double d = double_of(v);
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      put64(out, bits);
      return true;
    }
    case 0x0006:
    case 0x0014:
      put64(out, static_cast<std::uint64_t>(v.as_i64_or(0)));
      return true;
    case 0x000B:
      put16(out, v.as_bool_or(false) ? 1 : 0);
      put16(out, 0);
      return true;
    case 0x001E: {
      const std::string text = v.to_text(entry.tag).value_or("");
      put32(out, 1);
      put32(out, static_cast<std::uint32_t>(text.size() + 1));
      const std::size_t start = out.size();
      out.insert(out.end(), text.begin(), text.end());
      out.push_back(0);
      pad4(out, start);
      return true;
    }
    case 0x001F: {
      const Binary units = utf16le_bytes(v.to_text(entry.tag).value_or(""));
      put32(out, 1);
      // The length is in bytes and includes the two-byte terminator: "IPM.Note" gives 16 + 2 = 18,
      // then 2 bytes of padding follow.
      put32(out, static_cast<std::uint32_t>(units.size() + 2));
      const std::size_t start = out.size();
      out.insert(out.end(), units.begin(), units.end());
      out.push_back(0);
      out.push_back(0);
      pad4(out, start);
      return true;
    }
    case 0x0040: {
      const auto when = v.as_datetime();
      put64(out, when ? static_cast<std::uint64_t>(datetime_to_filetime(*when)) : 0);
      return true;
    }
    case 0x0048: {
      Binary bytes = v.to_bytes().value_or(Binary{});
      // No length is written for this type, so the value must take exactly 16 bytes: a shorter one
      // is filled with zeros, a longer one cut.
      bytes.resize(16, 0);
      out.insert(out.end(), bytes.begin(), bytes.end());
      return true;
    }
    case 0x0102: {
      const Binary bytes = v.to_bytes().value_or(Binary{});
      put32(out, 1);
      put32(out, static_cast<std::uint32_t>(bytes.size()));
      const std::size_t start = out.size();
      out.insert(out.end(), bytes.begin(), bytes.end());
      pad4(out, start);
      return true;
    }
    default:
      if (type & prop_type::kMultiValued) return write_multi_valued(out, type, v);
      return false;  // PT_NULL, PT_OBJECT and unsupported types
  }
}

// The count comes first in the output but is known last, because entries may be dropped. The
// properties therefore gather in `body` and are appended after the count at the end.
Binary property_list(const std::vector<PropEntry>& entries, const PropertyNameLookup& names) {
  Binary body;
  std::uint32_t count = 0;
  for (const PropEntry& entry : entries) {
    const std::uint16_t type = known_property_type(entry);
    if (type == 0) continue;
    const std::uint16_t id = prop_id_of(entry.tag);
    std::optional<PropertyName> name;
    if (id >= 0x8000) {
      if (names) name = names(id);
      if (!name) continue;  // a named property without its name means nothing
    }
    // A separate buffer per property means that one refused by write_value, after its header and
    // name were built, leaves no trace in the list.
    Binary one;
    put16(one, type);
    put16(one, id);
    if (name) {
      const auto& g = name->guid.bytes;
      // The first three GUID fields, of 4, 2 and 2 bytes, are reversed to go out low byte first;
      // the last eight bytes keep their order. 00 06 20 02 is written as 02 20 06 00.
      const std::uint8_t stored[16] = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                                       g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
      one.insert(one.end(), stored, stored + 16);
      if (name->is_string) {
        // 1 announces a name given as text, whose byte length includes the terminator; 0 announces
        // a numeric name.
        put32(one, 1);
        Binary units = utf16le_bytes(name->name);
        units.push_back(0);
        units.push_back(0);
        put32(one, static_cast<std::uint32_t>(units.size()));
        const std::size_t start = one.size();
        one.insert(one.end(), units.begin(), units.end());
        pad4(one, start);
      } else {
        put32(one, 0);
        put32(one, name->long_id);
      }
    }
    if (!write_value(one, type, entry)) continue;
    body.insert(body.end(), one.begin(), one.end());
    ++count;
  }
  Binary out;
  put32(out, count);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool has_non_space(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return true;
  return false;
}

bool has_tag(const std::vector<PropEntry>& list, PropTag tag) {
  for (const auto& e : list)
    if (e.tag == tag) return true;
  return false;
}

// Lets a stored property win over the caller's fallback. The whole tag is compared, type included.
void append_if_absent(std::vector<PropEntry>& list, PropTag tag, PropValue value) {
  if (!has_tag(list, tag)) list.push_back(PropEntry{std::move(value), tag});
}

std::optional<DateTime> time_of(const OutlookMessage& m, PropTag tag) {
  auto it = m.properties.find(tag);
  if (it == m.properties.end()) return std::nullopt;
  return it->second.value.as_datetime();
}

}  // namespace

Result<void> write_tnef_message(const OutlookMessage& message, BufferedFile& output, const TnefWriteOptions& options) {
  // Read once, so that the dates falling back to the current time agree throughout the stream.
  const DateTime now = utc_now();
  std::string message_class = message.string_prop(0x001A001F).value_or("");
  if (!has_non_space(message_class)) message_class = "IPM.Note";
  const std::string subject = message.subject();
  const std::string body = message.body_text();
  std::string sender_email = message.string_prop(0x0C1F001F).value_or(message.string_prop(0x0065001F).value_or(""));
  std::string sender_name = message.string_prop(0x0C1A001F).value_or(message.string_prop(0x0042001F).value_or(""));
  const std::string html = message.html_body();
  std::int32_t importance = 1;
  if (auto it = message.properties.find(0x00170003); it != message.properties.end()) importance = it->second.value.as_i32_or(1);
  // Values other than 0, 1 and 2 become 1, which also keeps the XOR below within 1 to 3.
  if (importance != 0 && importance != 2) importance = 1;

  Writer w(output);
  Binary head;
  put32(head, kSignature);
  put16(head, 0);
  TRY(w.raw(head));

  Binary version;
  put32(version, 0x00010000);
  TRY(w.attribute({1, 0x00089006, version}));
  Binary codepage;
  put32(codepage, 65001);
  put32(codepage, 0);
  TRY(w.attribute({1, 0x00069007, codepage}));
  TRY(w.attribute(text_attribute(1, 0x00078008, message_class)));
  Binary priority;
  // The attribute counts the other way round from the property: XOR with 3 turns 0 into 3, 1 into
  // 2 and 2 into 1.
  put16(priority, static_cast<std::uint16_t>(importance ^ 3));
  TRY(w.attribute({1, 0x0004800D, priority}));
  if (!subject.empty()) TRY(w.attribute(text_attribute(1, 0x00018004, subject)));
  TRY(w.attribute({1, 0x00038005, date_value(time_of(message, 0x00390040).value_or(now))}));
  TRY(w.attribute({1, 0x00038006, date_value(time_of(message, 0x0E060040).value_or(now))}));
  if (!body.empty()) TRY(w.attribute(text_attribute(1, 0x0002800C, body)));

  std::vector<PropEntry> props;
  // Starting from the stored properties lets the appends below fill gaps without changing stored
  // values. An empty subject is still added here, although its attribute above is left out.
  for (const auto& [tag, entry] : message.properties) props.push_back(entry);
  append_if_absent(props, 0x0037001F, PropValue(subject));
  if (!body.empty()) append_if_absent(props, 0x1000001F, PropValue(body));
  append_if_absent(props, 0x001A001F, PropValue(message_class));
  append_if_absent(props, 0x00170003, PropValue(importance));
  if (!sender_email.empty()) {
    append_if_absent(props, 0x0C1F001F, PropValue(sender_email));
    append_if_absent(props, 0x0C1A001F, PropValue(sender_name.empty() ? sender_email : sender_name));
  }
  if (!html.empty()) append_if_absent(props, 0x10130102, PropValue(Binary(html.begin(), html.end())));
  // PR_RTF_COMPRESSED travels among the message's own properties, as
  // stored: compressed stays compressed, and its \binN runs stay whole.
  TRY(w.attribute({1, 0x00069003, property_list(props, options.property_names)}));

  if (!message.recipients.empty()) {
    // The table is a row count, then one property list per recipient, each with its own property
    // count. The row tags have ids below 0x8000, so no name lookup is needed.
    Binary table;
    put32(table, static_cast<std::uint32_t>(message.recipients.size()));
    for (const auto& r : message.recipients) {
      std::vector<PropEntry> row = {
          PropEntry{PropValue(r.recipient_type), 0x0C150003},
          PropEntry{PropValue(r.display_name), 0x3001001F},
          PropEntry{PropValue(r.email_address), 0x3003001F},
          PropEntry{PropValue(r.address_type.empty() ? std::string("SMTP") : r.address_type), 0x3002001F},
      };
      Binary list = property_list(row, nullptr);
      table.insert(table.end(), list.begin(), list.end());
    }
    TRY(w.attribute({1, 0x00069004, table}));
  }

  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const MailAttachment& a = message.attachments[i];
    static const Binary kRenddata = [] {
      Binary r;
      put16(r, 1);
      put32(r, 0xFFFFFFFF);
      put16(r, 0);
      put16(r, 0);
      put32(r, 0);
      return r;
    }();
    // This has to come first for each attachment: a reader takes it as the start of a new one and
    // assigns the level 2 attributes that follow to it.
    TRY(w.attribute({2, 0x00069002, kRenddata}));
    std::string title = a.file_name.empty() ? "attachment_" + std::to_string(i + 1) : a.file_name;
    std::string mime_type = a.mime_type;
    AttachmentData data;
    if (a.embedded_message) {
      // An attached message travels as its Internet mail text.
      const std::string text = TRY(build_mime_message(a.embedded_message->to_mime_message()));
      data = Binary(text.begin(), text.end());
      // A message without a file name prefers its display name to the numbered title. The suffix
      // is added when missing: "fwd" becomes "fwd.eml".
      if (a.file_name.empty() && !a.display_name.empty()) title = a.display_name;
      if (!title.ends_with(".eml")) title += ".eml";
      mime_type = "message/rfc822";
    } else {
      data = attachment_view(a.content);
    }
    // The length field has 32 bits, so the size is checked before streamed() casts it. What came
    // before this attachment's data is already in the file when this fails.
    if (data.size() > 0xFFFFFFFFull)
      return fail(EngineError::unsupported("attachment \"" + title + "\" is 4 GiB or larger, more than a TNEF attribute holds"));
    TRY(w.streamed(2, 0x0006800F, data));
    TRY(w.attribute(text_attribute(2, 0x00018010, title)));
    TRY(w.attribute({2, 0x00038012, date_value(now)}));
    TRY(w.attribute({2, 0x00038013, date_value(now)}));
    std::vector<PropEntry> list;
    for (const auto& [tag, entry] : a.properties) {
      // The bytes travel in attAttachData.
      if (prop_id_of(tag) == 0x3701) continue;
      list.push_back(entry);
    }
    // One title serves both name properties, and it matches the title attribute above unless the
    // attachment stored names of its own.
    append_if_absent(list, 0x3704001F, PropValue(title));
    append_if_absent(list, 0x3707001F, PropValue(title));
    if (!mime_type.empty()) append_if_absent(list, 0x370E001F, PropValue(mime_type));
    append_if_absent(list, 0x0E210003, PropValue(static_cast<std::int32_t>(i)));
    append_if_absent(list, 0x37050003, PropValue(std::int32_t{1}));
    TRY(w.attribute({2, 0x00069005, property_list(list, options.property_names)}));
  }
  return {};
}

}  // namespace qx
