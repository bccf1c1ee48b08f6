// A compound-file writer (MS-CFB version 3, 512-byte sectors): storages and
// streams added by path, laid out from their sizes and written in one pass.
//
// Stream contents are AttachmentData, so a large stream is read slice by
// slice while its sectors are written and never held whole. Small streams
// (under 4,096 bytes) go to the mini stream. The file's sectors appear as:
// large streams (each contiguous), the mini stream container, the mini FAT,
// the directory, the FAT, and the DIFAT sectors when the FAT needs more
// than the header's 109 slots.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cfb/entry.h"
#include "engine/common/error.h"
#include "engine/mail_docs/buffered_file.h"

namespace qx {

class CompoundFileWriter {
 public:
  // A writer holding only the root storage "Root Entry".
  CompoundFileWriter();

  // Adds a storage at `path` ("a/b": storage b inside storage a; the root's
  // path is empty) and returns its stream id. The parent is not checked:
  // callers add a storage before anything below it and never repeat a path.
  std::uint32_t add_storage(std::string_view path);
  // Adds a stream at `path` holding `data`.
  std::uint32_t add_stream(std::string_view path, AttachmentData data);
  // Gives the entry `id` (a storage) its class id, as stored in a file.
  void set_clsid(std::uint32_t id, const std::array<std::uint8_t, 16>& clsid) { entries_.at(id).clsid = clsid; }

  const std::vector<CfbDirEntry>& entries() const { return entries_; }

 private:
  friend Result<void> write_cfb(CompoundFileWriter& writer, BufferedFile& out);

  std::vector<CfbDirEntry> entries_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> children_;
  std::map<std::string, std::uint32_t, std::less<>> storages_;
};

// Links the directory tree, lays out every sector and writes the file. A
// stream of 4 GiB or more is refused (Unsupported) before anything is
// written; a failed write returns the Io error and leaves what was written.
Result<void> write_cfb(CompoundFileWriter& writer, BufferedFile& out);

}  // namespace qx
