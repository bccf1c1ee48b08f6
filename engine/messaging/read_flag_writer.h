// Read-flag write-back: stores a message's read flag in the archive file
// itself, changing nothing else.
//
// Only two values change: bit 0 of PidTagMessageFlags in the message's
// property context, and the same cell of the message's row in its folder's
// contents table. Each block that holds one of them is decoded, patched,
// encoded again under its own block id, given its new CRC, and written back
// in place with its trailer in one write; the file is then synced. Every
// other byte of the file stays as it was.
//
// Nothing is written when a value is not where it can be patched in place:
// a message without a stored flags property, a contents row without the
// flags cell, a cell split across two blocks, a block whose stored CRC does
// not match its bytes, an ANSI or 4 KB-page file. The caller then keeps the
// flag as an override.
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/common/error.h"

namespace qx {

enum class ReadFlagOutcome : std::uint8_t {
  Written,        // the file now holds the new flag
  AlreadySet,     // the file held it already; nothing was written
  NotPatchable,   // the value is not where it can be changed in place
  NotFound,       // no such message in the archive
};

// The write-back with its reason. Errors are I/O and format failures.
Result<ReadFlagOutcome> patch_read_flag(const std::filesystem::path& archive, std::string_view entry_id, bool read);

// True when the archive file holds the requested flag afterwards.
bool write_back_read_flag(const std::filesystem::path& archive, std::string_view entry_id, bool read);

}  // namespace qx
