/*
 * Turns a MimeMessage into Internet message text, pushed piece by piece into a MimeSink.
 * EntityWriter::write_message emits the header fields, then write_body wraps the text and
 * attachments in mixed, related and alternative multiparts as needed; embedded messages re-enter
 * write_message one level deeper. One WriteContext travels through the whole recursion with the
 * boundary source and the first recorded attachment failure, which write_mime_message and
 * write_mime_parts check at the end. A counting sink takes the same path but is told base64
 * lengths instead of given the data, so base64_lines_length must agree with write_base64_lines.
 */
#include "engine/mail_docs/mime_builder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/common/civil_date.h"
#include "engine/common/clock.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_api/internet_address.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/message_text.h"

namespace qx {

namespace {

constexpr std::string_view kCrlf = "\r\n";
// RFC 5322 limit of a line without its CR LF.
constexpr std::size_t kMaxLineBytes = 998;
// A multiple of 4, so a line holds whole base64 groups.
constexpr std::size_t kBase64LineChars = 76;
// Messages attached to messages deeper than this are written as empty parts.
constexpr int kMaxNesting = 16;

// Holds only a reference to the caller's string, which must outlive the sink.
class StringSink final : public MimeSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view text) override { out_.append(text); }

 private:
  std::string& out_;
};

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ---------------------------------------------------------------- base64

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends one unbroken base64 run. The length is known beforehand, four characters for each
// started group of three bytes, so the string is resized once and filled through a pointer: 5
// bytes give (5 + 2) / 3 * 4 = 8 characters. Padding closes each call, so data fed in several
// calls joins up only if all but the last have a length divisible by 3.
void base64_append(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t start = out.size();
  out.resize(start + (size + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three characters and "=".
  if (i < size) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= std::uint32_t{data[i + 1]} << 8;
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = i + 1 < size ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

// Base64 in lines of 76 characters, each ended by CR LF, encoded as the
// slices of the data arrive so that a large attachment is never held whole.
// Empty data gives one empty line. A failed read stops the pass with its
// error.
Result<void> write_base64_lines(const AttachmentData& data, MimeSink& sink) {
  if (data.empty()) {
    sink.write(kCrlf);
    return {};
  }
  // 57 is divisible by 3, so full lines carry no padding and each can be encoded on its own.
  constexpr std::size_t kBytesPerLine = kBase64LineChars / 4 * 3;  // 57
  constexpr std::size_t kLinesPerSlice = 1024;
  std::string out;
  out.reserve(kLinesPerSlice * (kBase64LineChars + 2));
  std::uint8_t line[kBytesPerLine];
  std::size_t held = 0;  // bytes of the current line not yet encoded
  // Lines gather in `out` and go to the sink about 1024 at a time (1024 * 78 = 79872 bytes), which
  // keeps both memory use and the number of sink calls low.
  auto end_line = [&](const std::uint8_t* bytes, std::size_t n) {
    base64_append(out, bytes, n);
    out.append(kCrlf);
    if (out.size() >= kLinesPerSlice * (kBase64LineChars + 2)) {
      sink.write(out);
      out.clear();
    }
  };
  TRY(data.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
    std::size_t pos = 0;
    // Slices may be cut anywhere, so the unfinished line of the slice before is filled up first. A
    // slice too short to fill it is only stored: with 50 bytes held and 3 arriving, 53 are held
    // and nothing is encoded yet.
    if (held > 0) {
      const std::size_t n = std::min(kBytesPerLine - held, slice.size());
      std::copy_n(slice.data(), n, line + held);
      held += n;
      pos = n;
      if (held < kBytesPerLine) return {};
      end_line(line, kBytesPerLine);
      held = 0;
    }
    // Whole lines are encoded straight from the slice; only the tail is copied. That leaves held
    // below 57, which the fill-up step for the next slice relies on.
    for (; slice.size() - pos >= kBytesPerLine; pos += kBytesPerLine) end_line(slice.data() + pos, kBytesPerLine);
    held = slice.size() - pos;
    std::copy_n(slice.data() + pos, held, line);
    return {};
  }));
  // Only this last line may be short and padded. A failed read returns before this point, so lines
  // still gathered in `out` are then not written.
  if (held > 0) end_line(line, held);
  if (!out.empty()) sink.write(out);
  return {};
}

// ------------------------------------------------------------ text bodies

struct CrlfText {
  std::string text;
  bool fits_8bit = true;  // no NUL and no line over 998 bytes
};

// Text with CR LF line ends: LF, CR LF and runs of CRs before an LF (a
// doubled conversion) each end one line; a lone CR also ends one.
CrlfText crlf_lines(std::string_view text) {
  CrlfText out;
  out.text.reserve(text.size() + text.size() / 32 + 2);
  // Looked up once on the input, since the conversion neither adds nor removes NULs.
  out.fits_8bit = std::memchr(text.data(), '\0', text.size()) == nullptr;
  std::size_t line = 0;  // bytes of the line being written
  auto append = [&](std::string_view piece) {
    out.text.append(piece);
    line += piece.size();
    // The limit counts bytes, not characters, and leaves out the CR LF, which end_line appends
    // without adding to `line`.
    if (line > kMaxLineBytes) out.fits_8bit = false;
  };
  auto end_line = [&] {
    out.text.append(kCrlf);
    line = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const void* lf_at = std::memchr(text.data() + i, '\n', text.size() - i);
    // Without a further LF the segment runs to the end of the text.
    const std::size_t lf = lf_at ? static_cast<const char*>(lf_at) - text.data() : text.size();
    std::string_view segment = text.substr(i, lf - i);
    // Most lines hold no CR, or one right before their LF.
    std::size_t crs = 0;
    while (crs < segment.size() && segment[segment.size() - 1 - crs] == '\r') ++crs;
    // The CRs right before the LF are cut off together, so "a\r\r\nb" becomes "a\r\nb" with a
    // single line end.
    std::string_view body = segment.substr(0, segment.size() - crs);
    if (std::memchr(body.data(), '\r', body.size()) == nullptr) {
      append(body);
    } else {
      // A CR in the middle ends a line by itself: "a\rb" becomes "a\r\nb".
      std::size_t start = 0;
      for (std::size_t k = 0; k < body.size(); ++k) {
        if (body[k] != '\r') continue;
        append(body.substr(start, k - start));
        end_line();
        start = k + 1;
      }
      append(body.substr(start));
    }
    if (lf < text.size()) {
      end_line();
    } else {
      // Trailing CRs without LF: each ends a line of its own.
      for (std::size_t k = 0; k < crs; ++k) end_line();
    }
    // When no LF was found, lf is the text size, so this steps past the end and the loop stops.
    i = lf + 1;
  }
  return out;
}

// Quoted-printable (RFC 2045) of CR LF text: hard line breaks stay, soft
// breaks keep lines at 76 characters, white space before a break is encoded.
std::string quoted_printable(std::string_view crlf_text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(crlf_text.size() + crlf_text.size() / 8);
  std::size_t column = 0;
  auto emit = [&](std::string_view piece) {
    // 75 and not 76, because the "=" of a soft break needs a column too. An escape arrives as one
    // piece of three characters, so it is never split: at column 73 the break comes first.
    if (column + piece.size() > 75) {
      out.append("=\r\n");
      column = 0;
    }
    out.append(piece);
    column += piece.size();
  };
  for (std::size_t i = 0; i < crlf_text.size(); ++i) {
    const auto c = static_cast<unsigned char>(crlf_text[i]);
    // Only a CR with its LF is a hard break. A CR standing alone falls through and is written as
    // "=0D".
    if (c == '\r' && i + 1 < crlf_text.size() && crlf_text[i + 1] == '\n') {
      out.append(kCrlf);
      column = 0;
      ++i;
      continue;
    }
    // White space at the end of a line may be stripped in transport, so there a space becomes
    // "=20" and a tab "=09".
    const bool at_line_end = i + 1 == crlf_text.size() || (crlf_text[i + 1] == '\r' && i + 2 < crlf_text.size() &&
                                                          crlf_text[i + 2] == '\n');
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    if (literal) {
      const char ch = static_cast<char>(c);
      emit(std::string_view(&ch, 1));
    } else {
      const char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(enc, 3));
    }
  }
  return out;
}

// ------------------------------------------------------------ header text

std::string quote_string(std::string_view text) {
  // Backslash and quote are the two characters that need escaping inside a quoted string: a"b
  // becomes "a\"b". Line breaks are not handled here; the callers pass values already run through
  // sanitize_header_value.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// RFC 2047 "B" encoded words of UTF-8 text, each at most 75 characters and
// cut on character boundaries, separated by spaces.
std::string encoded_words(std::string_view text) {
  // 45 bytes fill 60 base64 characters without padding, which makes 72 with the framing and stays
  // under the limit of 75.
  constexpr std::size_t kChunkBytes = 45;  // 60 base64 characters + 12 of framing
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t next = end;
      (void)utf8_next(text, next);
      // Stops before the character that would pass 45 bytes. With two-byte characters a word takes
      // 22 of them (44 bytes), as the next would make 46. The test end > pos lets the first
      // character in at whatever length, so each round moves on.
      if (next - pos > kChunkBytes && end > pos) break;
      end = next;
    }
    if (!out.empty()) out.push_back(' ');
    out.append("=?utf-8?b?");
    base64_append(out, reinterpret_cast<const std::uint8_t*>(text.data() + pos), end - pos);
    out.append("?=");
    pos = end;
  }
  return out;
}

// A phrase (display name) in its safe form: quoted ASCII, or encoded words.
std::string phrase(std::string_view name) {
  // An encoded word must not stand inside a quoted string, so a name takes one form or the other.
  return is_ascii(name) ? quote_string(name) : encoded_words(name);
}

// Unstructured header text with every run of words that hold non-ASCII
// characters as encoded words (the spaces inside a run encoded with it);
// ASCII words stay as they are. Runs of white space become one space.
std::string encode_header_text(std::string_view text) {
  // Pure ASCII comes back exactly as given, its runs of white space included; they are collapsed
  // only when something has to be encoded.
  if (is_ascii(text)) return std::string(text);
  std::string out;
  std::string run;  // non-ASCII words not yet written
  auto separate = [&] {
    if (!out.empty()) out.push_back(' ');
  };
  // Words of a run are joined before encoding because decoders drop the white space between
  // neighbouring encoded words. In "Re: größe über alles" the two middle words are therefore
  // encoded as "größe über", space included.
  auto flush_run = [&] {
    if (run.empty()) return;
    separate();
    out.append(encoded_words(run));
    run.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (is_ascii(word)) {
      flush_run();
      separate();
      out.append(word);
    } else {
      if (!run.empty()) run.push_back(' ');
      run.append(word);
    }
    pos = end;
  }
  flush_run();
  return out;
}

std::string address_list(const std::vector<MailAddressPair>& pairs) {
  std::string out;
  for (const MailAddressPair& pair : pairs) {
    std::string one = format_mail_address(pair.address, pair.display_name);
    // A pair with neither address nor name formats to nothing and must not leave a stray comma.
    if (one.empty()) continue;
    if (!out.empty()) out.append(", ");
    out.append(one);
  }
  return out;
}

// A field name is printable ASCII without space or colon. The colon ends the name, so one inside
// it would shift the split between name and value.
bool is_field_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126 && c != ':';
  });
}

// Fields the builder writes itself; copies among the further headers would
// contradict them or the body's structure.
bool is_structural_field(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "MIME-Version", "From", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "DKIM-Signature"};
  // The prefix covers the whole Content- family, since write_body and the part writers choose type
  // and encoding themselves.
  if (ascii_istarts_with(name, "Content-")) return true;
  return std::ranges::any_of(kNames, [&](std::string_view n) { return ascii_iequals(n, name); });
}

// One header line with CR LF. A line longer than 998 bytes is folded at
// white space where it has some.
void append_header(std::string& out, std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 2);
  line.append(name).append(": ").append(value);
  std::string_view rest = line;
  while (rest.size() > kMaxLineBytes) {
    // Searches backwards from byte 998 for the last white space that still keeps the line within
    // the limit.
    std::size_t cut = rest.find_last_of(" \t", kMaxLineBytes);
    // A cut at or before the space after the colon would leave a line with the name alone. On a
    // continuation line, which starts with white space, the same test rejects position 0 and so
    // keeps the loop moving. The next white space beyond the limit is then taken, giving a line
    // that is too long but still foldable.
    if (cut == std::string_view::npos || cut <= name.size() + 1) cut = rest.find_first_of(" \t", kMaxLineBytes);
    // With no white space left the rest stays in one piece, as a fold elsewhere would change the
    // value.
    if (cut == std::string_view::npos) break;
    out.append(rest.substr(0, cut)).append(kCrlf);
    rest.remove_prefix(cut);  // the white space starts the continuation line
  }
  out.append(rest).append(kCrlf);
}

// Yields the leading "; " as well, so calls can be chained after a header value. An ASCII value is
// quoted; any other is percent-encoded byte by byte in UTF-8, so the name "é.txt" gives
// filename*=utf-8''%C3%A9.txt.
std::string parameter(std::string_view name, std::string_view value) {
  std::string clean = sanitize_header_value(value);
  std::string out = "; ";
  if (is_ascii(clean)) {
    out.append(name).append("=").append(quote_string(clean));
    return out;
  }
  // RFC 2231: name*=utf-8''percent-encoded
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.append(name).append("*=utf-8''");
  for (char c : clean) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Accepts printable ASCII without the separators of MIME, which include "/", so "a/b/c" fails in
// media_type on its subtype "b/c".
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  });
}

// "type/subtype" when the text is one (parameters dropped), else
// application/octet-stream.
std::string media_type(std::string_view text) {
  std::string_view t = trim_text(text);
  // "Text/HTML; charset=x" is reduced to "text/html": parameters go because the part writers add
  // their own.
  if (const std::size_t semi = t.find(';'); semi != std::string_view::npos) t = trim_text(t.substr(0, semi));
  const std::size_t slash = t.find('/');
  if (slash == std::string_view::npos || !is_token(t.substr(0, slash)) || !is_token(t.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return ascii_lowercase(t);
}

// What one call shares with the writers of its nested parts: the first
// failed attachment read, and where boundaries come from (random, or drawn
// from a seed so that a second pass writes the same text).
struct WriteContext {
  // Once set, base64 payloads of later parts are no longer read, so this keeps the first error
  // recorded.
  std::optional<EngineError> failure;
  std::optional<Guid> seed;
  std::uint32_t drawn = 0;

  std::string boundary(std::string_view prefix) {
    if (!seed) return std::string(prefix) + guid_hex32(random_guid_v4());
    // Mixes a running number into the last four bytes of the seed, lowest byte first, so the first
    // boundary changes byte 12 by XOR with 1. The boundaries differ within one message, yet a
    // second pass that draws them in the same order gets the same ones.
    Guid g = *seed;
    const std::uint32_t n = ++drawn;
    for (int i = 0; i < 4; ++i) g.bytes[12 + i] ^= static_cast<std::uint8_t>(n >> (8 * i));
    return std::string(prefix) + guid_hex32(g);
  }
};

// The length of write_base64_lines' output for `size` bytes.
std::uint64_t base64_lines_length(std::uint64_t size) {
  // Empty data is written as one bare CR LF.
  if (size == 0) return 2;
  const std::uint64_t chars = (size + 2) / 3 * 4;
  // Adds two bytes for each started line: 58 bytes give 80 characters on two lines, so 80 + 4 =
  // 84.
  return chars + 2 * ((chars + kBase64LineChars - 1) / kBase64LineChars);
}

// ------------------------------------------------------------------ parts

// The content id without angle brackets or white space; empty when none.
std::string content_id(const MailAttachment& a) {
  auto id = attachment_string(a, tags::kAttachContentId);
  if (!id) return {};
  std::string out;
  for (char c : *id) {
    const auto u = static_cast<unsigned char>(c);
    // Angle brackets are dropped because the header writer adds its own, and the bare form is what
    // follows "cid:" in HTML.
    if (c == '<' || c == '>' || u <= 32 || u == 127) continue;
    out.push_back(c);
  }
  return out;
}

std::string attachment_file_name(const MailAttachment& a) {
  // The file name goes first, the display name is the fallback. Cleaning comes before the
  // emptiness test, so a name of control characters alone does not count.
  for (const std::string* name : {&a.file_name, &a.display_name}) {
    std::string clean(trim_text(sanitize_header_value(*name)));
    if (!clean.empty()) return clean;
  }
  return "attachment.bin";
}

bool html_references(std::string_view html, std::string_view cid) {
  if (cid.empty()) return false;
  const std::string needle = "cid:" + ascii_lowercase(cid);
  // Case-insensitive search without lower-casing the whole body.
  for (std::size_t pos = 0; pos + needle.size() <= html.size(); ++pos) {
    // Jumps to the next "c" or "C", the only places a match can begin, and compares there; the
    // loop then moves on by one.
    pos = html.find_first_of("cC", pos);
    if (pos == std::string_view::npos || pos + needle.size() > html.size()) return false;
    if (ascii_iequals(html.substr(pos, needle.size()), needle)) return true;
  }
  return false;
}

// A delivery report's status fields (RFC 3464) are text a reader parses as
// header blocks, so they go as 7bit or 8bit text with CR LF line ends, never
// base64. Only text that fits that form qualifies: no NUL, no line over 998
// bytes, at most 1 MiB (status fields are a few hundred bytes; the part is
// read even by a counting pass).
std::optional<CrlfText> status_text(const MailAttachment& a) {
  constexpr std::uint64_t kMaxStatusBytes = 1 << 20;
  // The size is checked before read_all, so a large attachment is not loaded just to be turned
  // down.
  if (a.is_embedded_message() || a.content.size() > kMaxStatusBytes) return std::nullopt;
  auto bytes = a.content.read_all();
  // A failed read is not recorded here. The caller falls back to base64, where the data is read
  // again and an error is kept, unless the sink only counts.
  if (!bytes) return std::nullopt;
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(raw)) return std::nullopt;
  CrlfText text = crlf_lines(raw);
  if (!text.fits_8bit) return std::nullopt;
  return text;
}

// An attachment with its cleaned content id, worked out once. The pointer refers into the
// message's attachment list, which must stay unchanged while the parts are written.
struct AttachmentRef {
  const MailAttachment* attachment;
  std::string cid;
};

// Writes one entity and its nested parts. Each part writer leaves the output at the start of a
// line, since a delimiter is recognised only there; that is why open_part and close_multipart put
// no line break in front. The boundary prefix is held as a view and must outlive the writer.
class EntityWriter {
 public:
  EntityWriter(MimeSink& sink, std::string_view boundary_prefix, int depth, WriteContext& context)
      : sink_(sink), prefix_(boundary_prefix), depth_(depth), context_(context) {}

  // Header lines of the body entity, the empty line and the content.
  void write_body(const MimeMessage& m, bool skip_smime_signature) {
    const bool has_text = !is_blank_text(m.plain_text);
    const bool has_html = !is_blank_text(m.html_text);
    std::vector<AttachmentRef> inline_parts;
    std::vector<AttachmentRef> attachments;
    for (const MailAttachment& a : m.attachments) {
      // Applies to this message's own list only: embedded messages go through write_message, which
      // passes false.
      if (skip_smime_signature && ascii_iequals(a.file_name, "smime.p7s")) continue;
      AttachmentRef ref{&a, content_id(a)};
      // An attachment becomes inline only if the HTML body points at its content id. Embedded
      // messages and unreferenced files are ordinary attachments, so nothing is hidden in the
      // related part without being shown.
      if (has_html && !a.is_embedded_message() && html_references(m.html_text, ref.cid)) {
        inline_parts.push_back(std::move(ref));
      } else {
        attachments.push_back(std::move(ref));
      }
    }
    const bool has_core = has_text || has_html;

    // The nesting runs from outside in: mixed holds the body and the attachments, related the body
    // and its inline parts, alternative the two text forms. A layer with nothing to add is left
    // out, so a message with text alone is a single part.
    if (!attachments.empty()) {
      const std::string b = context_.boundary(prefix_);
      write_multipart_header("mixed", b);
      if (has_core) {
        open_part(b);
        write_related(m, has_text, has_html, inline_parts);
      }
      for (const AttachmentRef& ref : attachments) {
        open_part(b);
        write_attachment(ref, false);
      }
      close_multipart(b);
    } else if (has_core) {
      write_related(m, has_text, has_html, inline_parts);
    } else {
      // Neither text nor attachments: the entity still needs a content type and a body, so a blank
      // text part is written.
      write_text_part("text/plain", m.plain_text);
    }
  }

 private:
  void write_related(const MimeMessage& m, bool has_text, bool has_html, const std::vector<AttachmentRef>& inl) {
    if (inl.empty()) {
      write_core(m, has_text, has_html);
      return;
    }
    const std::string b = context_.boundary(prefix_);
    sink_.write("Content-Type: multipart/related; type=\"");
    // The type parameter names the media type of the first part and must match what write_core
    // writes next. Inline parts exist only with HTML, so the choice is between alternative and
    // plain HTML.
    sink_.write(has_text ? "multipart/alternative" : "text/html");
    sink_.write("\"; boundary=\"");
    sink_.write(b);
    sink_.write("\"\r\n\r\n");
    open_part(b);
    write_core(m, has_text, has_html);
    for (const AttachmentRef& ref : inl) {
      open_part(b);
      write_attachment(ref, true);
    }
    close_multipart(b);
  }

  void write_core(const MimeMessage& m, bool has_text, bool has_html) {
    if (has_text && has_html) {
      const std::string b = context_.boundary(prefix_);
      write_multipart_header("alternative", b);
      // Alternatives go from plainest to richest, as readers prefer the last one they can show.
      open_part(b);
      write_text_part("text/plain", m.plain_text);
      open_part(b);
      write_text_part("text/html", m.html_text);
      close_multipart(b);
    } else if (has_html) {
      write_text_part("text/html", m.html_text);
    } else {
      write_text_part("text/plain", m.plain_text);
    }
  }

  void write_multipart_header(std::string_view subtype, const std::string& b) {
    std::string line = "Content-Type: multipart/";
    line.append(subtype).append("; boundary=\"").append(b).append("\"\r\n\r\n");
    sink_.write(line);
  }

  void open_part(const std::string& b) {
    std::string line = "--";
    line.append(b).append(kCrlf);
    sink_.write(line);
  }

  void close_multipart(const std::string& b) {
    std::string line = "--";
    line.append(b).append("--\r\n");
    sink_.write(line);
  }

  void write_text_part(std::string_view type, std::string_view text) {
    CrlfText converted = crlf_lines(text);
    std::string& body = converted.text;
    // Read before the body is replaced below, since the header has to name the encoding actually
    // used.
    const bool eight_bit = converted.fits_8bit;
    std::string head = "Content-Type: ";
    head.append(type).append("; charset=utf-8\r\nContent-Transfer-Encoding: ");
    head.append(eight_bit ? "8bit" : "quoted-printable").append("\r\n\r\n");
    sink_.write(head);
    if (!eight_bit) body = quoted_printable(body);
    sink_.write(body);
    // This line end belongs to the delimiter that follows, so the text keeps its own last line
    // end.
    sink_.write(kCrlf);
  }

  void write_attachment(const AttachmentRef& ref, bool is_inline) {
    const MailAttachment& a = *ref.attachment;
    std::string name = attachment_file_name(a);
    std::string head;
    if (a.is_embedded_message()) {
      // Compares the last four characters, or the whole name if it is shorter: "report" becomes
      // "report.eml", "A.EML" stays.
      if (!ascii_istarts_with(std::string_view(name).substr(name.size() >= 4 ? name.size() - 4 : 0), ".eml")) {
        name += ".eml";
      }
      head = "Content-Type: message/rfc822";
      head.append(kCrlf);
      head.append("Content-Disposition: attachment").append(parameter("filename", name)).append(kCrlf);
      if (!ref.cid.empty()) head.append("Content-ID: <").append(ref.cid).append(">\r\n");
      head.append(kCrlf);
      sink_.write(head);
      // At the limit only the content is left out. The part keeps its header and closing line
      // break, so the surrounding multipart stays well formed. The top message has depth 0, so
      // messages down to depth 16 are written in full.
      if (depth_ < kMaxNesting) {
        write_message(a.embedded_message->to_mime_message(), sink_, depth_ + 1, context_);
      }
      sink_.write(kCrlf);
      return;
    }
    const std::string type = media_type(a.mime_type);
    if (type == "message/delivery-status") {
      // Text that does not qualify falls through to base64 below, still under its own media type.
      if (std::optional<CrlfText> text = status_text(a)) {
        head = "Content-Type: message/delivery-status";
        head.append(kCrlf);
        head.append("Content-Transfer-Encoding: ").append(is_ascii(text->text) ? "7bit" : "8bit").append(kCrlf);
        head.append("Content-Disposition: attachment").append(parameter("filename", name)).append(kCrlf);
        head.append(kCrlf);
        sink_.write(head);
        sink_.write(text->text);
        // The line end before the next delimiter belongs to the delimiter.
        sink_.write(kCrlf);
        return;
      }
    }
    head = "Content-Type: ";
    head.append(type).append(parameter("name", name)).append(kCrlf);
    head.append("Content-Transfer-Encoding: base64\r\n");
    head.append("Content-Disposition: ").append(is_inline ? "inline" : "attachment");
    head.append(parameter("filename", name)).append(kCrlf);
    if (!ref.cid.empty()) head.append("Content-ID: <").append(ref.cid).append(">\r\n");
    head.append(kCrlf);
    sink_.write(head);
    // After a failed read the text is abandoned: nothing more is read.
    if (context_.failure) return;
    // Counting needs only the size, so the attachment is not read. This holds as long as
    // base64_lines_length matches the real output.
    if (sink_.counts_only()) {
      sink_.skip(base64_lines_length(a.content.size()));
      return;
    }
    if (auto written = write_base64_lines(a.content, sink_); !written) context_.failure = std::move(written).error();
  }

 public:
  static void write_message(const MimeMessage& m, MimeSink& sink, int depth, WriteContext& context);

 private:
  MimeSink& sink_;
  std::string_view prefix_;
  int depth_;
  WriteContext& context_;
};

void EntityWriter::write_message(const MimeMessage& m, MimeSink& sink, int depth,
                                 WriteContext& context) {
  std::string head;
  // A DKIM signature is passed through first, as a signer puts it.
  for (const auto& [name, value] : m.extra_headers) {
    if (ascii_iequals(name, "DKIM-Signature")) {
      append_header(head, "DKIM-Signature", sanitize_header_value(value));
      // Only the first signature is passed through; the loop over further headers below leaves
      // them all out.
      break;
    }
  }
  if (!is_blank_text(m.from_address) || !is_blank_text(m.from_name)) {
    std::string from = format_mail_address(m.from_address, m.from_name);
    if (!from.empty()) append_header(head, "From", from);
  }
  if (std::string to = address_list(m.to); !to.empty()) append_header(head, "To", to);
  if (std::string cc = address_list(m.cc); !cc.empty()) append_header(head, "Cc", cc);
  if (std::string bcc = address_list(m.bcc); !bcc.empty()) append_header(head, "Bcc", bcc);
  // The value is cleaned before encoding: a line break hidden inside an encoded word would
  // otherwise get past the cleaning.
  if (!is_blank_text(m.subject)) append_header(head, "Subject", encode_header_text(sanitize_header_value(m.subject)));
  if (m.date) append_header(head, "Date", format_rfc5322_date(*m.date));
  if (!is_blank_text(m.message_id)) {
    std::string id(trim_text(sanitize_header_value(m.message_id)));
    if (id.front() != '<') id = "<" + id + ">";
    append_header(head, "Message-ID", id);
  }
  append_header(head, "MIME-Version", "1.0");
  for (const auto& [name, value] : m.extra_headers) {
    // Skips names that would not parse as a field and those already written above or set by the
    // parts.
    if (!is_field_name(name) || is_structural_field(name)) continue;
    append_header(head, name, encode_header_text(sanitize_header_value(value)));
  }
  // No empty line follows yet: the first thing write_body emits is more header, the Content-Type
  // of the body, and that ends with the empty line.
  sink.write(head);
  EntityWriter body(sink, "----=_Part_", depth, context);
  body.write_body(m, false);
}

}  // namespace

// Replaces control characters by spaces and drops NULs, so a value with CR LF inside cannot start
// a header field of its own. Tabs and bytes from 0x80 up stay, which leaves UTF-8 intact.
std::string sanitize_header_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) continue;
    out.push_back((u < 0x20 && c != '\t') || u == 0x7F ? ' ' : c);
  }
  return out;
}

// Tries the forms from best to worst: a usable address, an address found inside the name, then a
// placeholder address. Empty only when both inputs are blank after cleaning; address_list relies
// on that to skip the pair.
std::string format_mail_address(std::string_view address, std::string_view display_name) {
  const std::string addr(trim_text(sanitize_header_value(address)));
  const std::string name(trim_text(sanitize_header_value(display_name)));
  if (is_internet_address(addr)) {
    // A name that only repeats the address adds nothing, so the bare address is written.
    if (name.empty() || ascii_iequals(name, addr)) return addr;
    return phrase(name) + " <" + addr + ">";
  }
  if (auto named = address_in_name(name)) return *named;
  // No Internet address known (an X.500 address, a bare name): the name with
  // an address that reaches no one, since a mailbox needs one.
  if (name.empty() && addr.empty()) return {};
  const std::string placeholder = placeholder_address(addr);
  // An X.500 address is no use as a display name, so it stands in for a missing name only when it
  // is not one: the text "Front Desk" given as address becomes the phrase.
  if (name.empty() && is_x500_address(addr)) return placeholder;
  return phrase(name.empty() ? addr : name) + " <" + placeholder + ">";
}

namespace {

struct UtcFields {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  std::int64_t seconds_of_day = 0;
  std::string_view weekday;
  std::string_view month_name;
};

UtcFields utc_fields(const DateTime& instant) {
  static constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  UtcFields f;
  std::int64_t days = instant.unix_seconds / 86400;
  f.seconds_of_day = instant.unix_seconds % 86400;
  // Division rounds toward zero, so instants before 1970 need the day moved back. For -1 this
  // gives day -1 and second 86399, that is 23:59:59 on 31 December 1969.
  if (f.seconds_of_day < 0) {
    f.seconds_of_day += 86400;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  f.year = date.year;
  f.month = date.month;
  f.day = date.day;
  // The table starts with Thursday for that reason, and the double remainder keeps the index
  // positive: day -1 gives 6, a Wednesday.
  f.weekday = kDays[static_cast<std::size_t>(((days % 7) + 7) % 7)];  // 1970-01-01 was a Thursday
  f.month_name = kMonths[f.month - 1];
  return f;
}

}  // namespace

// Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". Names come from fixed tables, so the locale has
// no influence.
std::string format_rfc5322_date(const DateTime& instant) {
  const UtcFields f = utc_fields(instant);
  const std::int64_t s = f.seconds_of_day;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s, %02u %.3s %04lld %02lld:%02lld:%02lld GMT", f.weekday.data(), f.day,
                f.month_name.data(), static_cast<long long>(f.year), static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

// Second 0 gives "Thu Jan 01 00:00:00 1970"; the day is padded with a zero, not a space.
std::string format_asctime_utc(const DateTime& instant) {
  const UtcFields f = utc_fields(instant);
  const std::int64_t s = f.seconds_of_day;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s %.3s %02u %02lld:%02lld:%02lld %04lld", f.weekday.data(),
                f.month_name.data(), f.day, static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60), static_cast<long long>(f.year));
  return buf;
}

Result<void> write_mime_message(const MimeMessage& message, MimeSink& sink, const MimeWriteOptions& options) {
  WriteContext context;
  context.seed = options.boundary_seed;
  EntityWriter::write_message(message, sink, 0, context);
  // The sink has by then received text with a payload cut short or missing, so on an error the
  // caller has to discard what was written.
  if (context.failure) return std::unexpected(std::move(*context.failure));
  return {};
}

// Runs the normal writer against a sink that only adds up lengths, so the count follows the same
// choices of parts and encodings. Base64 attachments are counted by size without being read.
std::uint64_t mime_message_length(const MimeMessage& message, const MimeWriteOptions& options) {
  class Counter final : public MimeSink {
   public:
    void write(std::string_view text) override { total += text.size(); }
    bool counts_only() const override { return true; }
    void skip(std::uint64_t bytes) override { total += bytes; }
    std::uint64_t total = 0;
  } counter;
  (void)write_mime_message(message, counter, options);
  return counter.total;
}

Result<std::string> build_mime_message(const MimeMessage& message) {
  std::string out;
  StringSink sink(out);
  TRY(write_mime_message(message, sink));
  return out;
}

// Writes only the body entity, starting at its Content-Type line, without the message's own header
// fields. An attachment named smime.p7s at the top level is left out.
Result<std::string> write_mime_parts(const MimeMessage& message) {
  std::string out;
  StringSink sink(out);
  WriteContext context;
  EntityWriter body(sink, "--_=_Part_", 0, context);
  body.write_body(message, true);
  if (context.failure) return std::unexpected(std::move(*context.failure));
  return out;
}

// The attachments are moved aside before the conversion, so to_mime_message finds none to work on,
// and are then handed to the result. The message passed in is left without attachments.
MimeMessage take_mime_message(OutlookMessage& message) {
  std::vector<MailAttachment> attachments = std::move(message.attachments);
  // A moved-from vector has an unspecified content; clearing it makes it surely empty for the
  // conversion.
  message.attachments.clear();
  MimeMessage mime = message.to_mime_message();
  mime.attachments = std::move(attachments);
  return mime;
}

}  // namespace qx
