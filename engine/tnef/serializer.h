// One message as a TNEF stream (MS-OXTNEF): the signature, a legacy key of
// 0, the message attributes with the message's property list and recipient
// table, then per attachment its rendering, data, title, dates and property
// list. Numbers are little-endian; 8-bit strings are UTF-8 (code page 65001,
// which attOemCodepage announces).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/msg/property_names.h"

namespace qx {

struct TnefWriteOptions {
  // Names for named properties (ids from 0x8000); one without a name is
  // left out of the property lists.
  PropertyNameLookup property_names;
};

// Writes the whole stream to `output` (opened and closed by the caller).
// The first failed write ends it with the Io error; what was written stays.
Result<void> write_tnef_message(const OutlookMessage& message, BufferedFile& output,
                                const TnefWriteOptions& options = {});

}  // namespace qx
