// The records the recovery engine hands to its caller: the items it rebuilt,
// its progress events and its summary, and the sink that receives what it
// rebuilds.
//
// An item is a flat record of the fields every output needs (texts, lists,
// dates, flags) plus everything else the archive held for it: the remaining
// properties (named ones by property set and name, not by the source file's
// own ids), the recipients as the file stored them, attachment properties
// and attached messages. A sink writes the flat fields first and then the
// rest without overriding them, so nothing the reader could read is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/props.h"
#include "engine/pst_writer/name_id_map_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// Names of the named properties of one source file: the file's own property
// id (0x8000 and up) -> property set and name. Shared by every item read
// from that file.
struct NamedPropertyTable {
  std::vector<std::optional<NamedPropertyKey>> by_id;  // index: id - 0x8000

  const NamedPropertyKey* find(std::uint16_t id) const {
    if (id < 0x8000 || id - 0x8000u >= by_id.size() || !by_id[id - 0x8000u]) return nullptr;
    return &*by_id[id - 0x8000u];
  }
};

struct RecoveredAttachment {
  std::string file_name;
  std::string extension;     // "." and the extension, or empty
  std::string content_type;  // empty: unknown
  Binary data;
  std::string content_id;
  bool is_inline = false;

  // What else the attachment object held, under the source file's tags
  // (named ones resolved through the item's name table).
  PropertyBag properties;
  std::string display_name;
  // The message held by an attachment attached by message.
  std::shared_ptr<OutlookMessage> embedded_message;
};

// The kinds of the folders the engine rebuilds (index of the container
// class table of the output writer).
enum class RecoveredFolderKind : std::uint8_t {
  Note = 0,
  Appointment = 1,
  Contact = 2,
  Task = 3,
  StickyNote = 4,
  Journal = 5,
};
inline constexpr std::uint8_t kRecoveredItemKindTask = 3;

struct RecoveredItem {
  std::string message_class;
  std::string subject;
  std::string sender;               // address, or a name when no address is known
  std::string sender_display_name;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string display_to;
  std::string display_cc;
  std::string plain_body;
  std::string html_body;
  Binary rtf_body;  // uncompressed RTF
  std::string location;
  std::string company;
  std::string job_title;
  std::string mobile_phone;
  std::string business_phone;
  std::string email1;
  std::string email2;
  std::optional<DateTime> date;
  std::optional<DateTime> start;
  std::optional<DateTime> end;
  std::optional<DateTime> due;
  std::uint32_t task_status = 0;
  double percent_complete = 0;
  std::uint32_t importance = 1;
  std::uint32_t message_flags = 0;
  std::uint8_t item_kind = 0;  // kinds of RecoveredFolderKind; 3 = task
  std::vector<RecoveredAttachment> attachments;

  // Everything else the source held for the item.
  // The recipients as stored (name, address, type); when present they are
  // the item's recipients and the text lists only describe them.
  std::vector<MailRecipient> recipients;
  // Remaining properties under the source file's tags; tags from 0x8000 up
  // are named properties, resolved through `names`.
  PropertyBag properties;
  std::shared_ptr<const NamedPropertyTable> names;
  // Set for items found only in unreferenced blocks or slack space.
  bool deleted = false;
};

struct RecoveryProgressEvent {
  std::string phase;
  std::string folder;  // the summary's text so far, or the folder being written
  std::string detail;
  std::uint64_t folders = 0;
  std::uint64_t items = 0;
  std::uint64_t deleted_items = 0;
  std::uint32_t percentage = 0;
};

// What the engine found damaged and what it had to rebuild.
struct RecoveryFlags {
  bool header_damaged = false;
  bool layout_detected = false;     // layout or encoding taken from the pages, not the header
  bool node_tree_rebuilt = false;   // node B-tree pages were missing or damaged
  bool block_tree_rebuilt = false;  // block B-tree pages were missing or damaged
  bool blocks_carved = false;       // data blocks were found by their trailers
  bool index_spilled = false;       // the indexes outgrew memory and went to disk
  bool lost_and_found = false;      // items without a known folder were kept
  friend bool operator==(const RecoveryFlags&, const RecoveryFlags&) = default;
};

struct RecoverySummary {
  std::string text;
  std::vector<std::string> warnings;
  std::uint64_t items = 0;
  std::uint64_t folders = 0;
  std::uint64_t deleted_items = 0;
  RecoveryFlags flags;
};

using RecoveryProgressCallback = std::function<void(const RecoveryProgressEvent&)>;
using RecoveryCancelCallback = std::function<bool()>;

// Where the engine streams what it rebuilds. The engine calls, depth first,
// begin_folder, then write_item for each item of the folder, then the
// subfolders, then end_folder; an error from any call ends the recovery with
// that text. Used from one thread at a time.
class RecoverySink {
 public:
  virtual ~RecoverySink() = default;
  virtual std::expected<void, std::string> begin_folder(std::string_view name, std::uint8_t kind, std::uint8_t flags,
                                                        bool keep_empty) = 0;
  // The item stays the engine's: a sink moves out what it keeps, and what
  // is left is freed with its batch, on the reading threads.
  virtual std::expected<void, std::string> write_item(RecoveredItem&& item) = 0;
  virtual std::expected<void, std::string> end_folder() = 0;
  // Folders created in the output so far.
  virtual std::uint64_t folder_count() = 0;
};

inline constexpr std::string_view kRecoveryCancelled = "Recovery cancelled by user";

}  // namespace qx
