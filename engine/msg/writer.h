// One message as an Outlook message file (MS-OXMSG): a compound file whose
// root storage holds the message's property streams and
// "__properties_version1.0", one storage per recipient and per attachment,
// an attached message as an embedded message storage, and the named
// properties' map "__nameid_version1.0".
//
// Attachment bytes are streamed from their AttachmentData while the file is
// written; everything else of the message is built in memory first.
#pragma once

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/msg/property_names.h"

namespace qx {

struct MsgWriteOptions {
  // Names for the message's named properties (ids from 0x8000); without a
  // lookup, or for an id it does not know, the property is left out.
  PropertyNameLookup property_names;
};

// Writes the whole file to `output` (opened and closed by the caller). The
// only failures are I/O errors and a stream too large for the container
// (an attachment of 4 GiB or more: Unsupported); the file then holds what
// was written before the error.
Result<void> write_msg_file(const OutlookMessage& message, BufferedFile& output, const MsgWriteOptions& options = {});

}  // namespace qx
