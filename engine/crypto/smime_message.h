// The S/MIME check of a whole MIME record (as the export pipeline holds a
// message): its attachments and, when known, the exact signed content.
#pragma once

#include "engine/crypto/smime.h"
#include "engine/mail_api/mime_message.h"

namespace qx {

Result<SmimeVerification> verify_smime_message(const MimeMessage& message, const SmimeTrust& trust = {});

}  // namespace qx
