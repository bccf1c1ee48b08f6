// One source archive of an export, as the folder walks and item loops read
// it: the folder tree below the root the reader chose, the read states the
// user set, and message reads that several threads may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/messaging/indexed.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

class ExportArchive {
 public:
  virtual ~ExportArchive() = default;

  virtual const IndexedFolder& root() const = 0;
  // The read state the user set for a message: 0 unread, 1 read, 2 none.
  virtual std::uint8_t read_flag(Nid nid) const = 0;
  // One message with its recipients and, when asked, its attachments. A
  // message stored without class takes its folder's kind. Thread-safe.
  virtual Result<OutlookMessage> read_message(Nid nid, std::string_view folder_class, bool with_attachments) const = 0;
  // The class the message is read with, found without reading it whole;
  // none when this archive cannot tell it apart (the message is then read).
  virtual std::optional<std::string> message_class(Nid nid, std::string_view folder_class) const {
    (void)nid;
    (void)folder_class;
    return std::nullopt;
  }
  // Bytes the message takes once read (an estimate, at least 4,096); sizes
  // the batches that are read ahead.
  virtual std::uint64_t estimated_size(Nid nid, bool with_attachments) const = 0;
  // The archive's name-to-id map (what its named property ids stand for);
  // null when it has none.
  virtual const NameIdMap* names() const { return nullptr; }
};

}  // namespace qx
