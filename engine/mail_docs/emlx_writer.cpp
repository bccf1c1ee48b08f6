#include "engine/mail_docs/emlx_writer.h"

#include "engine/common/clock.h"
#include "engine/common/try.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_docs/mime_builder.h"

namespace qx {

namespace {

constexpr std::int64_t kEmlxBaseFlags = 0x200000000LL;

class FileSink final : public MimeSink {
 public:
  explicit FileSink(BufferedFile& file) : file_(file) {}
  void write(std::string_view text) override {
    if (status_) status_ = file_.write(text);
  }
  const Result<void>& status() const { return status_; }

 private:
  BufferedFile& file_;
  Result<void> status_;
};

}  // namespace

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out.append("&amp;"); continue;
      case '<': out.append("&lt;"); continue;
      case '>': out.append("&gt;"); continue;
      case '"': out.append("&quot;"); continue;
      case '\'': out.append("&apos;"); continue;
      default: break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF: EF BF BE, EF BF BF.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string write_emlx_plist(std::int64_t flags, std::int64_t date_received, std::string_view subject) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += "\t<key>flags</key>\n\t<integer>" + std::to_string(flags) + "</integer>\n";
  out += "\t<key>date-received</key>\n\t<integer>" + std::to_string(date_received) + "</integer>\n";
  if (!subject.empty()) out += "\t<key>subject</key>\n\t<string>" + escape_xml_text(subject) + "</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

Result<void> write_emlx(const OutlookMessage& message, BufferedFile& output) {
  const MimeMessage mime = message.to_mime_message();
  MimeWriteOptions options;
  options.boundary_seed = random_guid_v4();
  const std::uint64_t length = mime_message_length(mime, options);
  TRY(output.write(std::to_string(length) + "\n"));
  FileSink sink(output);
  TRY(write_mime_message(mime, sink, options));
  TRY(sink.status());

  std::int64_t flags = kEmlxBaseFlags;
  if (auto it = message.properties.find(tags::kMessageFlags);
      it != message.properties.end() && (it->second.value.as_i32_or(0) & 0x1) != 0)
    flags |= 1;
  const DateTime received = message.datetime_prop(tags::kDeliveryTime).value_or(utc_now());
  return output.write(write_emlx_plist(flags, received.unix_seconds, message.subject()));
}

Result<void> write_emlx_file(const OutlookMessage& message, const std::filesystem::path& path) {
  if (path.empty()) return fail(EngineError::invalid_argument("File path cannot be empty"));
  BufferedFile file = TRY(BufferedFile::open(path, OpenMode::Truncate));
  auto written = write_emlx(message, file);
  auto closed = file.close();
  TRY(written);
  return closed;
}

}  // namespace qx
