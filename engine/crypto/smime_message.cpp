#include "engine/crypto/smime_message.h"

namespace qx {

Result<SmimeVerification> verify_smime_message(const MimeMessage& message, const SmimeTrust& trust) {
  std::vector<SmimeAttachmentView> views;
  views.reserve(message.attachments.size());
  for (const MailAttachment& attachment : message.attachments) {
    views.push_back({attachment.file_name.empty() ? std::string_view(attachment.display_name)
                                                  : std::string_view(attachment.file_name),
                     attachment.content});
  }
  std::optional<std::string_view> signed_content;
  if (message.signed_content) signed_content = *message.signed_content;
  return verify_smime_attachments(views, signed_content, trust);
}

}  // namespace qx
