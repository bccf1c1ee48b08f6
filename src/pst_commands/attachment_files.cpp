#include "src/pst_commands/attachment_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "engine/common/attachment_sniff.h"
#include "engine/common/base64.h"
#include "engine/common/names.h"
#include "engine/common/output_folder.h"
#include "engine/common/try.h"
#include "engine/common/text_util.h"
#include "engine/mail_docs/mime_builder.h"
#include "src/pst_commands/message_detail.h"

namespace qx {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kExtensionTypes = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"csv", "text/plain"},
    {"mp4", "video/mp4"},
    {"mp3", "audio/mpeg"},
    {"eml", "message/rfc822"},
    {"msg", "application/vnd.ms-outlook"},
}};

std::string extension_of(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lowercase(file.substr(dot + 1));
}

Result<void> write_all(int fd, const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno, path.string()));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// The path the user named: created, or its whole content replaced.
Result<void> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(EngineError(IoError::from_errno(errno)));
  auto written = write_all(fd.get(), path, bytes);
  auto closed = fd.close(path);
  TRY(written);
  return closed;
}

// An attached message has no bytes of its own: previews and saves hand it
// out as its Internet mail text, named with ".eml".
struct HandedOut {
  std::string name;
  std::string eml;
  Binary read;  // the bytes when they were not held in memory
  std::span<const std::uint8_t> data;
};

Result<HandedOut> handed_out(const MailAttachment& attachment) {
  HandedOut out{handed_out_name(attachment), {}, {}, {}};
  if (!attachment.is_embedded_message() || !attachment.content.empty()) {
    if (const Binary* bytes = attachment.content.in_memory()) {
      out.data = *bytes;
    } else {
      out.read = TRY(attachment.content.read_all());
      out.data = out.read;
    }
    return out;
  }
  out.eml = TRY(build_mime_message(attachment.embedded_message->to_mime_message()));
  out.data = std::span(reinterpret_cast<const std::uint8_t*>(out.eml.data()), out.eml.size());
  return out;
}

}  // namespace

std::string attachment_mime_type(std::string_view name, std::span<const std::uint8_t> data) {
  const std::string extension = extension_of(name);
  if (!extension.empty()) {
    for (const auto& [known, type] : kExtensionTypes) {
      if (known == extension) return std::string(type);
    }
  }
  return std::string(attachment_kind_mime_type(sniff_attachment_kind(data)));
}

nlohmann::json attachment_preview_reply(const MailAttachment& attachment, std::size_t limit) {
  auto handed = handed_out(attachment);
  if (!handed) return {{"success", false}, {"error", handed.error().render()}};
  const HandedOut& file = *handed;
  std::span<const std::uint8_t> data = file.data;
  nlohmann::json reply = {
      {"success", true}, {"mimeType", attachment_mime_type(file.name, data)}, {"fileName", file.name}};
  if (data.size() > limit) {
    reply["truncated"] = true;
    reply["size"] = data.size();
    data = data.first(limit);
  }
  reply["base64"] = base64_encode(data);
  return reply;
}

Result<std::filesystem::path> save_attachment_bytes(const MailAttachment& attachment, const std::string& save_path) {
  const HandedOut file = TRY(handed_out(attachment));
  if (save_path.empty()) return fail(EngineError(IoError::from_errno(ENOENT)));
  const std::filesystem::path target{save_path};
  std::error_code ec;
  if (!std::filesystem::is_directory(target, ec)) {
    TRY(write_whole_file(target, file.data));
    return target;
  }
  // Into a folder: a new file under the attachment's name made safe, or
  // "name (1).ext", ... when that is taken; never over a file that is there
  // and never through a link.
  const OutputFolder folder = TRY(OutputFolder::open(target));
  CreatedFile created = TRY(folder.create_unique_file(sanitize_attachment_name(file.name)));
  auto written = write_all(created.fd.get(), created.path, file.data);
  auto closed = created.fd.close(created.path);
  TRY(written);
  TRY(closed);
  return std::move(created.path);
}

}  // namespace qx
