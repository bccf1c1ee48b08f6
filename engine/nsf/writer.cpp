/*
 * Writes mail messages as notes into an NSF export file. create() only opens the file; the header
 * and the two design notes go out with the first add_note() or flush(). add_note() appends one
 * padded note per message and writes attachment data slice by slice. flush() patches the note
 * count into the header, and finish(), or else the destructor, does so a last time before closing.
 * State::bytes_written marks where the last whole note ends, and the file is cut back to it when
 * an attachment's data cannot be produced.
 */
#include "engine/nsf/writer.h"

#include <system_error>

#include "engine/common/civil_date.h"
#include "engine/common/clock.h"
#include "engine/common/try.h"
#include "engine/mail_docs/attachment_view.h"
#include "engine/common/attachment_data.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/mail_docs/mime_builder.h"

namespace qx {

namespace {

// The creation stamp is stored XORed with this constant.
constexpr std::uint64_t kStampMask = 0x5A3C96E1F00DBA17ull;
constexpr std::size_t kMaxText = 0xFFFF;
// The item's 16-bit length also counts the four bytes before the text, so 65,531 bytes of text
// fill it to 65,535.
constexpr std::size_t kMaxBody = 0xFFFF - 4;
constexpr std::size_t kMaxFirstFile = 0xFFFF - 32;
constexpr std::size_t kMaxFileContinuation = 0xFFFF;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The longest prefix of at most `limit` bytes ending on a UTF-8 boundary
// (at least one character, so a run of bytes always advances).
std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With a limit of 3, two two-byte characters are cut at 2.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // With the limits used here, only malformed text gets to 0. Taking limit bytes then keeps the
  // loops in text_items and body_items from standing still.
  return cut == 0 ? limit : cut;
}

std::string note_header(std::uint32_t id, std::uint16_t note_class) {
  std::string h(66, '\0');
  h[0] = 1;
  for (int i = 0; i < 4; ++i) h[6 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  h[40] = static_cast<char>(note_class & 0xFF);
  h[41] = static_cast<char>(note_class >> 8);
  return h;
}

// An empty value writes no item at all. A value of 70,002 bytes becomes two items under the same
// name, of 65,535 and 4,467 bytes.
void text_items(std::string& out, std::string_view name, std::string_view value) {
  while (!value.empty()) {
    const std::size_t n = utf8_cut(value, kMaxText);
    put16(out, 0x0100);
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, static_cast<std::uint16_t>(n));
    out += name;
    out += value.substr(0, n);
    value.remove_prefix(n);
  }
}

void body_items(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_cut(text, kMaxBody);
    put16(out, 0x1900);
    put16(out, 4);
    put16(out, static_cast<std::uint16_t>(n + 4));
    out += "Body";
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(n));
    out += text.substr(0, n);
    text.remove_prefix(n);
  }
}

std::string padding_for(std::uint64_t length) {
  return std::string(length % 256 == 0 ? 0 : 256 - length % 256, '\0');
}

}  // namespace

std::uint64_t nsf_timedate(const DateTime& when) {
  // Rounding down keeps the seconds since midnight at 0 or above before 1970 too: -1 becomes day
  // -1 and second 86,399.
  const std::int64_t days = floor_div(when.unix_seconds, 86400);
  const std::int64_t secs = when.unix_seconds - days * 86400;
  const CivilDate d = civil_from_days(days);
  // Counts the year from March, so that a leap day comes last: a is 1 in January and February and
  // moves them to the year before. For 2000-01-01, y is 6799 and m is 10, and the sum gives
  // 2,451,545.
  const std::int64_t a = (14 - static_cast<std::int64_t>(d.month)) / 12;
  const std::int64_t y = d.year + 4800 - a;
  const std::int64_t m = d.month + 12 * a - 3;
  const std::int64_t jdn = d.day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
  const std::uint64_t hundredths = static_cast<std::uint64_t>(secs) * 100 + when.nanoseconds / 10'000'000;
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(jdn)) << 32) | (hundredths & 0xFFFFFFFF);
}

struct NsfWriter::State {
  std::string title;
  BufferedFile file;
  bool consumed = false;
  std::uint64_t note_count = 0;
  // Offset at which the next note begins; it moves on only when the header or a whole note has
  // been written.
  std::uint64_t bytes_written = 0;
  bool header_written = false;
  bool finalized = false;
};

NsfWriter::NsfWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
NsfWriter::NsfWriter(NsfWriter&&) noexcept = default;
NsfWriter& NsfWriter::operator=(NsfWriter&&) noexcept = default;

NsfWriter::~NsfWriter() {
  // A moved-from writer has no state, and after finish() the file is closed already.
  if (!state_ || state_->consumed) return;
  (void)flush();
  (void)state_->file.close();
}

Result<NsfWriter> NsfWriter::create(const std::filesystem::path& path, std::optional<std::string> title) {
  if (path.empty()) return fail(EngineError::invalid_argument("NSF file path cannot be empty"));
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(IoError::from_error_code(ec, parent.string()));
  }
  auto state = std::make_unique<State>();
  state->title = title.value_or("Lotus Notes Database");
  state->file = TRY(BufferedFile::open(path, OpenMode::Truncate, 65536));
  return NsfWriter(std::move(state));
}

Result<void> NsfWriter::write_header() {
  State& s = *state_;
  s.header_written = true;
  TRY(s.file.flush());
  const DateTime now = utc_now();
  std::string header;
  put16(header, 0x001A);
  put16(header, 0x002B);
  std::uint64_t stamp = 0;
  // The bound keeps the product within 63 bits with room for the fraction; a clock outside it
  // leaves the stamp 0.
  if (now.unix_seconds >= 0 && now.unix_seconds < static_cast<std::int64_t>(0x7FFFFFFFFFFFFFFFull / 10'000'000 - 1))
    stamp = static_cast<std::uint64_t>(now.unix_seconds) * 10'000'000 + now.nanoseconds / 100;
  put64(header, stamp ^ kStampMask);
  put32(header, 0);
  // Cut or filled to exactly 128 bytes, since the offsets after it are fixed; the title note holds
  // the whole title.
  std::string title_field = s.title.substr(0, 128);
  title_field.resize(128, '\0');
  header += title_field;
  put64(header, nsf_timedate(now));
  put64(header, nsf_timedate(now));
  // Bytes 160 to 199, which puts the count at offset 200, where flush() overwrites it.
  header.append(40, '\0');
  put32(header, 2);
  header.append(308, '\0');
  TRY(s.file.write(header));
  s.bytes_written = 512;

  std::string title_note = note_header(2, 2);
  text_items(title_note, "$TITLE", s.title);
  title_note += padding_for(title_note.size());
  TRY(s.file.write(title_note));
  s.bytes_written += title_note.size();

  std::string view_note = note_header(64, 8);
  text_items(view_note, "$TITLE", "All Documents|$All");
  text_items(view_note, "$FORMULA", "SELECT @All");
  view_note += padding_for(view_note.size());
  TRY(s.file.write(view_note));
  s.bytes_written += view_note.size();
  return {};
}

// The items before the attachments are built in memory and written at once, then each attachment
// follows. length adds up the bytes sent, and bytes_written and note_count change only at the very
// end, so after a failure they still describe the last whole note.
Result<void> NsfWriter::add_note(const OutlookMessage& message) {
  State& s = *state_;
  if (s.consumed) return fail(EngineError::invalid_operation("NsfWriter already consumed"));
  if (s.finalized) return fail(EngineError::invalid_operation("NsfWriter already finalized"));
  if (!s.header_written) TRY(write_header());

  std::string note = note_header(static_cast<std::uint32_t>(2048 + s.note_count), 1);
  text_items(note, "Form", "Memo");
  text_items(note, "Subject", message.subject());
  text_items(note, "From", message.sender_email());
  std::string send_to;
  for (const auto& r : message.internet_recipients()) {
    if (r.email_address.empty()) continue;
    if (!send_to.empty()) send_to += ", ";
    send_to += r.email_address;
  }
  text_items(note, "SendTo", send_to);
  if (auto delivered = message.delivery_time()) {
    put16(note, 0x0004);
    put16(note, 10);
    put16(note, 8);
    note += "PostedDate";
    put64(note, nsf_timedate(*delivered));
  }
  text_items(note, "Message-ID", message.internet_message_id());
  const std::string body = message.body_text();
  // HTML stands in only when there is no plain text; with neither, no Body item is written.
  body_items(note, body.empty() ? message.html_body() : body);
  std::uint64_t length = note.size();
  TRY(s.file.write(note));

  for (const MailAttachment& a : message.attachments) {
    std::string name = a.file_name;
    AttachmentData data;
    if (a.embedded_message) {
      // An attached message is stored as its Internet mail text.
      auto built = build_mime_message(a.embedded_message->to_mime_message());
      if (!built) {
        (void)s.file.truncate(s.bytes_written);  // as below
        return fail(std::move(built).error());
      }
      const std::string& text = *built;
      data = Binary(text.begin(), text.end());
      if (name.empty()) name = a.display_name.empty() ? "message" : a.display_name;
      name += ".eml";
    } else {
      data = attachment_view(a.content);
    }
    const std::string_view source = name.empty() ? std::string_view("attachment.dat") : std::string_view(name);
    // The name starts at byte 20 of the 32-byte record, which leaves 12 for it.
    const std::string stored(source.substr(0, utf8_cut(source, 12)));
    const std::uint64_t size = data.size();
    if (size > 0xFFFFFFFFull)
      return fail(EngineError::unsupported("attachment \"" + name + "\" is 4 GiB or larger, more than an NSF file record holds"));
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxFirstFile));
    std::string item;
    put16(item, 0x0300);
    put16(item, 5);
    put16(item, static_cast<std::uint16_t>(first + 32));
    item += "$FILE";
    std::string record(32, '\0');
    record[0] = 3;
    for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    record[8] = static_cast<char>(stored.size());
    record[18] = static_cast<char>(size & 0xFF);
    record[19] = static_cast<char>((size >> 8) & 0xFF);
    std::copy(stored.begin(), stored.end(), record.begin() + 20);
    item += record;
    TRY(s.file.write(item));
    length += item.size();
    // The data in items: the first holds up to 65,503 bytes after the file
    // record, each further one up to 65,535.
    std::uint64_t room = first;
    std::uint64_t left = size;
    // Slices need not match items: an item header is written when room is used up and bytes
    // remain. The slices must add up to data.size(), because each header states its length, taken
    // from left, ahead of the data. For 1 MiB the first item takes 65,503 bytes, fifteen more take
    // 65,535 each, and the last takes 48.
    auto streamed = data.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
      std::string_view bytes(reinterpret_cast<const char*>(slice.data()), slice.size());
      while (!bytes.empty()) {
        if (room == 0) {
          room = std::min<std::uint64_t>(left, kMaxFileContinuation);
          std::string next;
          put16(next, 0x0300);
          put16(next, 5);
          put16(next, static_cast<std::uint16_t>(room));
          next += "$FILE";
          TRY(s.file.write(next));
          length += next.size();
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
        TRY(s.file.write(bytes.substr(0, n)));
        length += n;
        room -= n;
        left -= n;
        bytes.remove_prefix(n);
      }
      return {};
    });
    if (!streamed) {
      // A note cut off half-way would hide every note after it: the file
      // goes back to where this note began, so the caller may go on.
      (void)s.file.truncate(s.bytes_written);
      return streamed;
    }
  }
  const std::string pad = padding_for(length);
  TRY(s.file.write(pad));
  s.bytes_written += length + pad.size();
  ++s.note_count;
  return {};
}

Result<void> NsfWriter::flush() {
  State& s = *state_;
  if (s.consumed) return fail(EngineError::invalid_operation("NsfWriter already consumed"));
  if (!s.header_written) TRY(write_header());
  // A header still in the buffer must reach the file first, or it could later land on top of the
  // patched count.
  TRY(s.file.flush());
  std::string count;
  // The two design notes are counted too, so three messages give 5.
  put32(count, static_cast<std::uint32_t>(s.note_count + 2));
  TRY(s.file.write_at(200, count));
  return s.file.flush();
}

Result<void> NsfWriter::finish() {
  State& s = *state_;
  if (s.consumed) return fail(EngineError::invalid_operation("NsfWriter already consumed"));
  // Has to run before consumed is set, or flush() would refuse. The file is closed even if it
  // fails, and its error is the one returned.
  auto flushed = flush();
  s.finalized = true;
  s.consumed = true;
  auto closed = s.file.close();
  if (!flushed) return flushed;
  return closed;
}

std::uint64_t NsfWriter::note_count() const { return state_->note_count; }
std::uint64_t NsfWriter::bytes_written() const { return state_->bytes_written; }
bool NsfWriter::header_written() const { return state_->header_written; }
// 1,024 is the 512-byte header and two design notes padded to 256 each, which holds for titles of
// up to 178 bytes.
std::uint64_t NsfWriter::size_estimate() const { return state_->header_written ? state_->bytes_written : 1024; }

}  // namespace qx
