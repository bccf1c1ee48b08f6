/*
 * Turns one message into one file, in the format named by the caller or, when no kind is passed,
 * by the path's extension. write_message_file is the entry and hands over to a local writer per
 * kind; the iCalendar, vCard and EMLX branches are reached through the extension alone. The local
 * writers share one pattern: open with truncation, write, close, then report, with a write error
 * taking precedence over a close error.
 */
#include "src/export_commands/message_file.h"

#include "engine/common/date_format.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_api/items.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/message_text.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/mail_docs/calendar_writer.h"
#include "engine/mail_docs/emlx_writer.h"
#include "engine/mail_docs/mime_builder.h"
#include "engine/mail_docs/vcard_writer.h"
#include "engine/msg/writer.h"
#include "engine/tnef/serializer.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

// write() returns nothing, so the first file error is kept in status_ and later text is dropped;
// write_eml has to read status_ after the build to learn of it.
class FileSink final : public MimeSink {
 public:
  explicit FileSink(BufferedFile& file) : file_(file) {}
  void write(std::string_view text) override {
    if (status_) status_ = file_.write(text);
  }
  Result<void> status_;

 private:
  BufferedFile& file_;
};

// An attachment that fails half-way takes the file with it.
Result<void> write_eml(const OutlookMessage& message, const fs::path& path) {
  BufferedFile file = TRY(BufferedFile::open(path, OpenMode::Truncate));
  FileSink sink(file);
  auto written = write_mime_message(message.to_mime_message(), sink);
  // Closed before either result is looked at, so the file is not still open when it is removed. A
  // sink error is returned first and leaves the partial file; a failure of the MIME build alone
  // deletes it, and a failed delete is ignored so that the build's error is the one returned.
  auto closed = file.close();
  TRY(sink.status_);
  if (!written) {
    std::error_code ec;
    fs::remove(path, ec);
    return written;
  }
  return closed;
}

Result<void> write_msg(const OutlookMessage& message, const fs::path& path, const MessageFileOptions& options) {
  BufferedFile file = TRY(BufferedFile::open(path, OpenMode::Truncate));
  MsgWriteOptions msg;
  msg.property_names = options.property_names;
  auto written = write_msg_file(message, file, msg);
  // Closing comes before TRY(written), which may return, so both outcomes pass through close().
  auto closed = file.close();
  TRY(written);
  return closed;
}

Result<void> write_tnef(const OutlookMessage& message, const fs::path& path, const MessageFileOptions& options) {
  BufferedFile file = TRY(BufferedFile::open(path, OpenMode::Truncate));
  TnefWriteOptions tnef;
  tnef.property_names = options.property_names;
  auto written = write_tnef_message(message, file, tnef);
  auto closed = file.close();
  TRY(written);
  return closed;
}

Result<void> write_text(const OutlookMessage& message, const fs::path& path) {
  BufferedFile file = TRY(BufferedFile::open(path, OpenMode::Truncate));
  auto written = file.write(message_text_file(message));
  auto closed = file.close();
  TRY(written);
  return closed;
}

}  // namespace

std::string message_text_file(const OutlookMessage& message) {
  std::string out = "From: " + message.sender_email() + "\n";
  out += "To: " + message.to_line() + "\n";
  if (const std::string cc = message.cc_line(); !is_blank_text(cc)) out += "Cc: " + cc + "\n";
  out += "Subject: " + message.subject() + "\n";
  if (auto delivered = message.delivery_time()) out += "Date: " + format_utc_datetime(*delivered) + "\n";
  out += "\n";
  // HTML-only and RTF-only mail keeps its text.
  out += readable_body_text(message);
  out += "\n";
  return out;
}

Result<void> write_message_file(const OutlookMessage& message, const fs::path& path,
                                std::optional<MessageFileKind> kind, const MessageFileOptions& options) {
  if (!kind) {
    // Lower-casing lets "A.EML" and "a.eml" pick the same writer. An explicit kind skips this
    // block, so kind Msg with the path "a.ics" gives an MSG file.
    const std::string extension = ascii_lowercase(path.extension().string());
    if (extension == ".ics") {
      CalendarWriter writer = TRY(CalendarWriter::create(path));
      TRY(writer.write_event(appointment_details(message), event_zone(message, "UTC")));
      return writer.finish();
    }
    if (extension == ".vcf") {
      std::error_code ec;
      fs::remove(path, ec);  // the card file is made with its card
      VcfFile file(path);
      TRY(file.write_contact(message));
      TRY(file.finish());
      return {};
    }
    if (extension == ".emlx") return write_emlx_file(message, path);
    kind = extension == ".tnef" ? MessageFileKind::Tnef
           : extension == ".eml" ? MessageFileKind::Eml
           : extension == ".txt" ? MessageFileKind::Txt
                                 : MessageFileKind::Msg;
  }
  switch (*kind) {
    case MessageFileKind::Eml: return write_eml(message, path);
    case MessageFileKind::Txt: return write_text(message, path);
    case MessageFileKind::Msg: return write_msg(message, path, options);
    case MessageFileKind::Tnef: return write_tnef(message, path, options);
  }
  // Reached only by a value outside the four enumerators; nothing is written then.
  return {};
}

}  // namespace qx
