/*
 * Turns a message record into the attachment views that verify_smime_attachments works on, loading
 * content that is not in memory first. A failed read ends the check.
 */
#include "engine/crypto/smime_message.h"

#include "engine/common/try.h"

namespace qx {

Result<SmimeVerification> verify_smime_message(const MimeMessage& message, const SmimeTrust& trust) {
  std::vector<SmimeAttachmentView> views;
  views.reserve(message.attachments.size());
  // One slot per attachment, sized up front, so the views pointing into loaded bytes stay valid
  // until the verification returns.
  std::vector<Binary> read(message.attachments.size());
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const MailAttachment& attachment = message.attachments[i];
    const Binary* bytes = attachment.content.in_memory();
    if (bytes == nullptr) {
      read[i] = TRY(attachment.content.read_all());
      bytes = &read[i];
    }
    // The display name stands in only when the file name is empty.
    views.push_back({attachment.file_name.empty() ? std::string_view(attachment.display_name)
                                                  : std::string_view(attachment.file_name),
                     *bytes});
  }
  std::optional<std::string_view> signed_content;
  if (message.signed_content) signed_content = *message.signed_content;
  return verify_smime_attachments(views, signed_content, trust);
}

}  // namespace qx
