// Whole-store save: writes a MailStore (an archive held in memory) as a new
// Unicode PST.
//
// The file is written under a temporary name beside the target and renamed
// over it only when complete, so a failed save never leaves the target half
// rewritten. The store keeps its record key; folders keep their own
// properties; messages go through the same node writer as every session.
#pragma once

#include <filesystem>

#include "engine/common/error.h"

namespace qx {

struct MailStore;

// Writes the store to `path` (parent folders created as needed).
Result<void> save_mail_store_to(const MailStore& store, const std::filesystem::path& path);

// Saves to the store's bound path; binds the canonical path on success.
// Fails with "No file path bound; call save_to_file or save_to_writer."
// without one.
Result<void> save_mail_store(MailStore& store);

}  // namespace qx
