// The keys a migration records and tests: an archive's identity, the
// checkpoint key of an item (identity and node id), the duplicate key of a
// message (its Internet message id, else subject and submit time), and the
// per-item step that applies the item filters and both keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/common/export_filters.h"
#include "engine/messaging/indexed.h"
#include "engine/mail_api/outlook_message.h"
#include "src/export_commands/checkpoint_log.h"

namespace qx {

// "pst:" + canonical path in ASCII lower case + ":" + file size + ":" + the
// items of all folders; "guid:" + the store record key for an archive held
// in memory without a path. The identity changes when the file does.
std::string source_identity(const IndexedStore& store);

// sha1_key64 of "nid:<identity>:<node id>".
std::uint64_t checkpoint_key(std::string_view identity, Nid nid);

// sha1_key64 of "msg:" + the Internet message id as stored when it is not
// blank, else "msg:" + subject + "_" + submit time in nanoseconds (0 when
// missing or out of range).
std::uint64_t duplicate_key(const OutlookMessage& message);

// The message's Internet message id when it is not blank.
std::optional<std::string> internet_message_id(const OutlookMessage& message);

// The run's options for the item filter: everything but excludeDuplicates,
// which the run tests itself.
ExportFilters item_filter_options(const ExportFilters& options);

// Attachments are read unless excludeAttachments is set without
// exportOnlyAttachments.
bool attachments_wanted(const ExportFilters& options);

// The options' pstPaths when present and not empty, else PstPath when it is
// not blank, else nothing.
std::vector<std::string> source_archive_paths(std::string_view pst_path, const ExportFilters& options);

struct MessageKeys {
  std::uint64_t checkpoint = 0;
  std::optional<std::uint64_t> duplicate;
};

// None when the item is skipped: outside the item filter, already in the
// log, or (with exclude_duplicates) a duplicate of one in the log or of one
// met earlier in this run, whose key then joins `duplicates`.
std::optional<MessageKeys> prepare_message_keys(const OutlookMessage& message, const ExportFilters& item_options,
                                                bool exclude_duplicates, std::string_view identity, Nid nid,
                                                const CheckpointLog& log,
                                                std::unordered_set<std::uint64_t>& duplicates,
                                                bool attachments_read);

}  // namespace qx
