#include "engine/common/attachment_sniff.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/common/binary_reader.h"
#include "engine/common/text_util.h"

namespace qx {

namespace {

bool is_field_name_char(char c) { return c >= 33 && c <= 126 && c != ':'; }

// True when the text opens with an RFC 5322 header block that names one of
// the message header fields. `text` is lower-cased. Every line up to the
// first empty line (or the end of the window) must be a field ("name:") or
// the continuation of one (leading blank).
bool opens_with_message_headers(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kMessageFields = {"from", "to", "subject", "mime-version"};
  bool named_message_field = false;
  bool any_field = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (!any_field) return false;
    } else {
      std::size_t name_end = 0;
      while (name_end < line.size() && is_field_name_char(line[name_end])) ++name_end;
      if (name_end == 0 || name_end >= line.size() || line[name_end] != ':') return false;
      any_field = true;
      const std::string_view name = line.substr(0, name_end);
      if (std::find(kMessageFields.begin(), kMessageFields.end(), name) != kMessageFields.end()) {
        named_message_field = true;
      }
    }
    if (last) break;
    pos = end + 1;
  }
  return named_message_field;
}

}  // namespace

std::uint32_t sniff_attachment_kind(std::span<const std::uint8_t> content) {
  using namespace attachment_kind;
  if (content.size() < 4) return kUnknown;
  static constexpr std::array<std::uint8_t, 8> kOleMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (content.size() >= 8 && std::equal(kOleMagic.begin(), kOleMagic.end(), content.begin())) return kOleCompoundFile;
  const std::uint32_t magic = load_le<std::uint32_t>(content.data());
  if (magic == 0x223E9F78) return kTnef;
  if (magic == 0x4E444221) {  // "!BDN"
    if (content.size() < 10) return kPst;
    return load_le<std::uint16_t>(content.data() + 8) == 0x4F53 ? kOst : kPst;
  }
  if (content[0] == 0x1F && content[1] == 0x8B) return kGzip;
  if (content[0] == 0x50 && content[1] == 0x4B && content[2] == 0x03 && content[3] == 0x04) return kZip;
  if (content[0] == 0x1A && (content[1] == 0x00 || content[1] == 0x01)) return kNotesDatabase;

  // The markers are ASCII, so lower-casing the raw bytes finds what decoding
  // first would find: a malformed sequence never turns into or hides one.
  const std::size_t window = std::min(content.size(), kSniffTextLimit);
  const std::string text = ascii_lowercase(std::string_view(reinterpret_cast<const char*>(content.data()), window));
  if (text.starts_with("from ")) return kMbox;
  if (text.find("begin:vcalendar") != std::string::npos) return kCalendar;
  if (text.find("begin:vcard") != std::string::npos) return kVCard;
  if (opens_with_message_headers(text)) return kInternetMessage;
  return kUnknown;
}

std::string_view attachment_kind_mime_type(std::uint32_t kind) {
  switch (kind) {
    case attachment_kind::kOleCompoundFile: return "application/vnd.ms-outlook";
    case attachment_kind::kInternetMessage: return "message/rfc822";
    case attachment_kind::kCalendar: return "text/calendar";
    case attachment_kind::kVCard: return "text/vcard";
    default: return "application/octet-stream";
  }
}

}  // namespace qx
