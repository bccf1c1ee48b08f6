// What an attachment holds, told from its bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qx {

// Kind codes. 3, 4 and 11 are never returned.
namespace attachment_kind {
inline constexpr std::uint32_t kUnknown = 0;
inline constexpr std::uint32_t kOleCompoundFile = 1;  // an Outlook item file
inline constexpr std::uint32_t kInternetMessage = 2;  // RFC 5322 header block
inline constexpr std::uint32_t kCalendar = 5;         // vCalendar / iCalendar
inline constexpr std::uint32_t kVCard = 6;
inline constexpr std::uint32_t kOst = 7;
inline constexpr std::uint32_t kPst = 8;
inline constexpr std::uint32_t kTnef = 9;
inline constexpr std::uint32_t kMbox = 10;
inline constexpr std::uint32_t kZip = 12;
inline constexpr std::uint32_t kGzip = 13;
inline constexpr std::uint32_t kNotesDatabase = 14;
}  // namespace attachment_kind

// Only this many leading bytes are looked at for the text kinds; every
// marker they test for stands near the start of a real file.
inline constexpr std::size_t kSniffTextLimit = 64 * 1024;

// Magic numbers first (OLE, TNEF, PST/OST, gzip, ZIP, NSF), then the text
// kinds over the first kSniffTextLimit bytes, ASCII case ignored: "From " at
// the start is mbox; "begin:vcalendar" anywhere a calendar, "begin:vcard" a
// card; a text that opens with a header block (header fields up to the first
// empty line) naming From, To, Subject or MIME-Version is a message. A
// header name elsewhere in a text ("mailto:" in a link) does not count.
std::uint32_t sniff_attachment_kind(std::span<const std::uint8_t> content);

// The MIME type the attachment preview shows for a kind.
std::string_view attachment_kind_mime_type(std::uint32_t kind);

}  // namespace qx
