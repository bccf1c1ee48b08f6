#include "engine/mail_api/message_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "engine/common/base64.h"
#include "engine/common/date_format.h"
#include "engine/common/html_text.h"
#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/internet_address.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_text.h"

namespace qx {

namespace {

// The content id without white space, angle brackets or spaces around it.
std::string content_id_of(const MailAttachment& attachment) {
  auto id = attachment_string(attachment, tags::kAttachContentId);
  if (!id) return {};
  std::string_view trimmed = trim_text(*id);
  while (!trimmed.empty() && (trimmed.front() == '<' || trimmed.front() == '>' || trimmed.front() == ' ')) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && (trimmed.back() == '<' || trimmed.back() == '>' || trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  return std::string(trimmed);
}

// Tells whether positions of a text, visited in increasing order, lie inside
// an HTML comment: an opening "<!--" before them that no "-->" closes before
// them. Each call scans only the text since the previous one.
class CommentTracker {
 public:
  explicit CommentTracker(std::string_view html) : html_(html) {}

  bool inside(std::size_t pos) {
    advance(kOpen, pos, next_open_, last_open_);
    advance(kClose, pos, next_close_, last_close_);
    if (last_open_ == std::string_view::npos) return false;
    return last_close_ == std::string_view::npos || last_close_ < last_open_;
  }

 private:
  static constexpr std::string_view kOpen = "<!--";
  static constexpr std::string_view kClose = "-->";

  // Records the last occurrence of `token` that ends at or before `pos`.
  void advance(std::string_view token, std::size_t pos, std::size_t& next, std::size_t& last) {
    while (true) {
      const std::size_t hit = html_.find(token, next);
      if (hit == std::string_view::npos || hit + token.size() > pos) {
        next = hit == std::string_view::npos ? html_.size() : hit;
        return;
      }
      last = hit;
      next = hit + 1;
    }
  }

  std::string_view html_;
  std::size_t next_open_ = 0, next_close_ = 0;
  std::size_t last_open_ = std::string_view::npos, last_close_ = std::string_view::npos;
};

// RE2 rewrite strings give '\' a meaning; a data URI is taken literally.
std::string literal_rewrite(std::string_view text) { return replace_all(text, "\\", "\\\\"); }

// "cid:" and the content id, every character of the id taken literally,
// ASCII case ignored.
std::unique_ptr<RE2> cid_pattern(std::string_view id) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto pattern = std::make_unique<RE2>("cid:" + RE2::QuoteMeta(id), options);
  if (!pattern->ok()) return nullptr;
  return pattern;
}

// An attachment that a "cid:" reference can show in place: one with bytes and
// a content id, and the pattern of its references.
struct ImageRef {
  std::string id;
  std::unique_ptr<RE2> pattern;
};

std::optional<ImageRef> image_ref(const MailAttachment& attachment) {
  if (attachment.content.empty()) return std::nullopt;
  std::string id = content_id_of(attachment);
  if (id.empty()) return std::nullopt;
  // The id comes from the archive: every character is taken literally.
  auto pattern = cid_pattern(id);
  if (!pattern) return std::nullopt;
  return ImageRef{std::move(id), std::move(pattern)};
}

struct CidMatches {
  bool any = false;         // the text names the id somewhere
  bool referenced = false;  // and once outside an HTML comment
};

// `gone(at)` tells a match that an earlier rewrite has already replaced.
template <typename Gone>
CidMatches find_cid(std::string_view html, const RE2& pattern, Gone gone) {
  CidMatches result;
  const re2::StringPiece text(html.data(), html.size());
  re2::StringPiece found;
  std::size_t offset = 0;
  CommentTracker comments(html);
  while (offset <= text.size() && pattern.Match(text, offset, text.size(), RE2::UNANCHORED, &found, 1)) {
    const std::size_t at = static_cast<std::size_t>(found.data() - text.data());
    if (gone(at)) {
      offset = at + std::max<std::size_t>(found.size(), 1);
      continue;
    }
    result.any = true;
    if (!comments.inside(at)) {
      result.referenced = true;
      break;
    }
    offset = at + std::max<std::size_t>(found.size(), 1);
  }
  return result;
}

// Whether "cid:" occurs anywhere, ASCII case ignored: most bodies name no
// image, and then no pattern need be built.
bool names_any_cid(std::string_view html) {
  for (std::size_t at = 0; at + 4 <= html.size(); ++at) {
    if ((html[at] | 0x20) == 'c' && (html[at + 1] | 0x20) == 'i' && (html[at + 2] | 0x20) == 'd' && html[at + 3] == ':')
      return true;
  }
  return false;
}

}  // namespace

std::set<std::size_t> inline_image_positions(std::string_view html, const OutlookMessage& message) {
  std::set<std::size_t> positions;
  if (!names_any_cid(html)) return positions;
  std::vector<std::string> rewritten;
  for (std::size_t index = 0; index < message.attachments.size(); ++index) {
    const auto image = image_ref(message.attachments[index]);
    if (!image) continue;
    const std::string& id = image->id;
    // `inline_cid_images` rewrites the images one after another: a
    // reference that begins with an earlier image's id was rewritten for
    // that image and names no later one.
    const auto gone = [&](std::size_t at) {
      return std::ranges::any_of(rewritten, [&](const std::string& earlier) {
        return html.size() - at - 4 >= earlier.size() && ascii_iequals(html.substr(at + 4, earlier.size()), earlier);
      });
    };
    const CidMatches matches = find_cid(html, *image->pattern, gone);
    if (matches.referenced) positions.insert(index);
    if (matches.any) rewritten.push_back(id);
  }
  return positions;
}

std::vector<std::size_t> listed_attachments(const OutlookMessage& message, const std::set<std::size_t>& inlined) {
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    if (inlined.contains(i)) continue;
    const MailAttachment& attachment = message.attachments[i];
    const bool repeat = std::ranges::any_of(listed, [&](std::size_t kept) {
      return repeats_attachment(message.attachments[kept], {attachment.display_name, attachment.file_name},
                                attachment.content, attachment.is_embedded_message());
    });
    if (!repeat) listed.push_back(i);
  }
  return listed;
}

std::vector<std::size_t> listed_attachments(const OutlookMessage& message) {
  if (message.attachments.empty()) return {};
  return listed_attachments(message, inline_image_positions(message.html_body(), message));
}

InlinedHtml inline_cid_images(std::string_view html, const OutlookMessage& message) {
  InlinedHtml result{std::string(html), {}};
  if (html.empty()) return result;
  for (std::size_t index = 0; index < message.attachments.size(); ++index) {
    const MailAttachment& attachment = message.attachments[index];
    const auto image = image_ref(attachment);
    if (!image) continue;
    const RE2& pattern = *image->pattern;

    // The first match outside a comment marks the attachment as referenced;
    // every match is replaced either way.
    const CidMatches matches = find_cid(result.html, pattern, [](std::size_t) { return false; });
    if (!matches.any) continue;

    std::string mime = attachment_string(attachment, tags::kAttachMimeTag).value_or("");
    if (mime.empty()) mime = "image/png";
    // An image that cannot be read keeps its cid: reference.
    auto encoded = base64_of(attachment.content);
    if (!encoded) continue;
    const std::string data_uri = "data:" + mime + ";base64," + *encoded;
    RE2::GlobalReplace(&result.html, pattern, literal_rewrite(data_uri));
    if (matches.referenced) result.referenced.insert(index);
  }
  return result;
}

std::string render_text_document(const OutlookMessage& message) {
  std::string text = message.body_text();
  if (is_blank_text(text)) {
    const std::string html = message.html_body();
    if (!is_blank_text(html)) text = html_to_document_text(html);
  }
  return clean_document_text(text);
}

std::string readable_body_text(const OutlookMessage& message) {
  std::string text = message.body_text();
  if (!is_blank_text(text)) return text;
  if (const std::string html = message.html_body(); !is_blank_text(html)) {
    if (std::string converted = html_to_text(html); !is_blank_text(converted)) return converted;
  }
  if (const Binary rtf = message.rtf_body(); !rtf.empty()) {
    if (std::string converted = rtf_to_text(rtf); !is_blank_text(converted)) return converted;
  }
  return text;
}

std::string html_export_body(const OutlookMessage& message) {
  const std::string html = message.html_body();
  if (!is_blank_text(html)) return inline_cid_images(html, message).html;
  return "<html><body><pre>" + escape_html(message.body_text()) + "</pre></body></html>";
}

std::string sender_display(const OutlookMessage& message) {
  const std::string name_text = message.sender_name();
  const std::string email_text = message.sender_email();
  const std::string_view name = trim_text(name_text);
  const std::string_view email = trim_text(email_text);
  if (name.empty()) return email.empty() ? std::string("Unknown") : std::string(email);
  if (email.empty()) return std::string(name);
  if (ascii_iequals(name, email)) return std::string(email);
  return std::string(name) + " <" + std::string(email) + ">";
}

std::optional<std::string> exact_string(const OutlookMessage& message, PropTag unicode_tag) {
  for (PropTag tag : {unicode_tag, (unicode_tag & 0xFFFF0000u) | prop_type::kString8}) {
    auto it = message.properties.find(tag);
    if (it == message.properties.end()) continue;
    return it->second.value.to_text(it->second.tag).value_or(std::string());
  }
  return std::nullopt;
}

std::string exact_sender_address(const OutlookMessage& message) {
  std::optional<std::string> stored = exact_string(message, tags::kSenderEmail);
  if (!stored) stored = exact_string(message, tags::kSentRepresentingEmail);
  return sender_internet_address(message.properties, stored.value_or(""));
}

std::optional<std::string> attachment_string(const MailAttachment& attachment, PropTag unicode_tag) {
  for (PropTag tag : {unicode_tag, (unicode_tag & 0xFFFF0000u) | prop_type::kString8}) {
    auto it = attachment.properties.find(tag);
    if (it == attachment.properties.end()) continue;
    if (auto text = it->second.value.to_text(it->second.tag)) return text;
  }
  return std::nullopt;
}

std::optional<DateTime> message_date(const OutlookMessage& message) {
  for (PropTag tag : {tags::kDeliveryTime, tags::kClientSubmitTime, tags::kCreationTime, tags::kLastModificationTime}) {
    auto it = message.properties.find(tag);
    if (it == message.properties.end()) continue;
    const std::optional<DateTime> when = it->second.value.as_datetime();
    if (when && utc_year(*when) > 1900) return when;
  }
  return std::nullopt;
}

}  // namespace qx
