#include "engine/mail_docs/mbox_entry.h"

#include <optional>

#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/message_text.h"
#include "engine/mail_docs/mime_builder.h"

namespace qx {

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Turns message text into entry lines: the CRs at the end of each line
// dropped, CR LF after every line, the first blank line ending the header,
// mboxrd escaping in the body. A line is assembled only where it crosses
// the pieces the builder hands over. Output goes to `out`, which the owner
// drains.
class MboxLineSink : public MimeSink {
 public:
  explicit MboxLineSink(std::string& out) : out_(out) {}

  void write(std::string_view text) override {
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      if (lf == std::string_view::npos) {
        partial_.append(text);
        break;
      }
      if (partial_.empty()) {
        line(text.substr(0, lf));
      } else {
        partial_.append(text.substr(0, lf));
        line(partial_);
        partial_.clear();
      }
      text.remove_prefix(lf + 1);
    }
    drained();
  }

  // The last line, when the text did not end with LF.
  void finish() {
    if (!partial_.empty()) {
      line(partial_);
      partial_.clear();
    }
  }

 protected:
  virtual void drained() {}

 private:
  void line(std::string_view l) {
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (in_header_) {
      if (is_blank_text(l)) {
        in_header_ = false;
        out_.append(kCrlf);
        return;
      }
    } else {
      std::size_t quotes = 0;
      while (quotes < l.size() && l[quotes] == '>') ++quotes;
      if (l.substr(quotes).starts_with("From ")) out_.push_back('>');
    }
    out_.append(l);
    out_.append(kCrlf);
  }

  std::string& out_;
  std::string partial_;
  bool in_header_ = true;
};

// The same, handing its lines to a stream whenever 64 KiB have gathered.
class MboxStreamSink final : public MboxLineSink {
 public:
  explicit MboxStreamSink(MboxStream& stream) : MboxLineSink(pending_), stream_(stream) {}

  void raw(std::string_view text) {
    pending_.append(text);
    drained();
  }
  Result<void> close() {
    finish();
    if (!pending_.empty() && status_) status_ = stream_.write(pending_);
    pending_.clear();
    return status_;
  }

 protected:
  void drained() override {
    if (pending_.size() < 65536) return;
    if (status_) status_ = stream_.write(pending_);
    pending_.clear();
  }

 private:
  std::string pending_;
  MboxStream& stream_;
  Result<void> status_;
};

std::string separator_address(const OutlookMessage& item) {
  const std::string address = exact_sender_address(item);
  if (is_blank_text(address)) return "MAILER-DAEMON";
  // White space or a line break would split the separator line or end it.
  std::string out;
  out.reserve(address.size());
  std::size_t pos = 0;
  while (pos < address.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(address, pos);
    if (c < 0x21 || c == 0x7F || is_unicode_white_space(c)) {
      out.push_back('_');
    } else {
      out.append(address, start, pos - start);
    }
  }
  return out;
}

bool carries_mozilla_status(const MimeMessage& mime) {
  for (const auto& [name, value] : mime.extra_headers) {
    if (ascii_iequals(name, "X-Mozilla-Status")) return true;
  }
  return false;
}

// Separator line and status lines.
std::string entry_head(const OutlookMessage& item, const MimeMessage& mime) {
  std::string head = mbox_separator_line(item);
  head.append(kCrlf);
  if (!carries_mozilla_status(mime)) {
    const auto flags = item.properties.find(tags::kMessageFlags);
    const bool read = flags != item.properties.end() && (flags->second.value.as_i32_or(0) & 0x1) != 0;
    head.append(read ? "X-Mozilla-Status: 0001\r\n" : "X-Mozilla-Status: 0000\r\n");
    head.append("X-Mozilla-Status2: 00000000\r\n");
  }
  return head;
}

}  // namespace

Result<void> MboxStream::write(std::string_view bytes) {
  bytes_written += bytes.size();
  return file.write(bytes);
}

Result<void> MboxStream::write_owned(std::string&& bytes) {
  bytes_written += bytes.size();
  return file.write_owned(std::move(bytes));
}

std::string mbox_separator_line(const OutlookMessage& item) {
  return "From " + separator_address(item) + " " + format_asctime_utc(item.best_date().value_or(DateTime{}));
}

Result<std::string> mbox_entry_text(const OutlookMessage& item, const MimeMessage& mime) {
  // Room for the usual entry at once: the texts as they are, attachments
  // in base64 lines, and the headers; growing by doubling copied it over
  // and over.
  std::size_t expected = 4096 + mime.plain_text.size() + mime.html_text.size();
  for (const MailAttachment& a : mime.attachments) expected += a.content.size() / 57 * 78 + 1024;
  std::string out = entry_head(item, mime);
  out.reserve(out.size() + expected + expected / 16);
  MboxLineSink sink(out);
  TRY(write_mime_message(mime, sink));
  sink.finish();
  out.append(kCrlf);
  return out;
}

Result<void> write_mbox_message(MboxStream& stream, const OutlookMessage& item, const MimeMessage& mime,
                                std::optional<EngineError>* unreadable) {
  // An entry whose attachment fails to read half-way is taken out again, so
  // that the file never holds a cut message.
  const std::uint64_t start = TRY(stream.file.length());
  const std::uint64_t counted = stream.bytes_written;
  MboxStreamSink sink(stream);
  sink.raw(entry_head(item, mime));
  auto written = write_mime_message(mime, sink);
  if (!written) {
    (void)sink.close();
    stream.bytes_written = counted;
    TRY(stream.file.truncate(start));
    if (unreadable == nullptr) return written;
    *unreadable = std::move(written).error();
    return {};
  }
  sink.finish();
  sink.raw(kCrlf);
  return sink.close();
}

Result<void> write_mbox_message(MboxStream& stream, const OutlookMessage& item) {
  return write_mbox_message(stream, item, item.to_mime_message());
}

}  // namespace qx
