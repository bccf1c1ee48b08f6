// A ZIP64 package written in one pass (APPNOTE 4.5): stored (uncompressed)
// file entries streamed to disk as they come, directory entries collected
// and written at the end, then the central directory in folder-tree order,
// the ZIP64 end record, its locator and the classic end record.
//
// Local header (50 + n bytes): signature 0x04034B50, version 45, flags
// 0x0800 (UTF-8 names), method 0, DOS time and date, CRC-32, sizes
// 0xFFFFFFFF, name length n, extra length 20, the name, then the ZIP64
// extra block (id 1, 16 bytes: uncompressed and compressed size).
// Central header (74 + n bytes): version made by 0x032D, the same fields,
// external attributes 0x41ED0010 (directory) or 0x81A40000 (file), offset
// 0xFFFFFFFF, the name, then a 24-byte ZIP64 block with both sizes and the
// local header's offset.
//
// Every entry of a package carries the DOS time of the package's creation
// (UTC). A file entry's CRC is computed while its data streams by and then
// written into its local header, so no entry is ever held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/attachment_data.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/mail_docs/write_behind_file.h"

namespace qx {

class Zip64Writer {
 public:
  // Takes the open package file; the DOS time and date come from now. The
  // file is written on a thread of its own (WriteBehindFile), so that the
  // system's copying of the bytes overlaps with producing the next ones.
  explicit Zip64Writer(BufferedFile output);
  Zip64Writer(Zip64Writer&&) noexcept = default;
  Zip64Writer& operator=(Zip64Writer&&) noexcept = default;
  // Finalizes an unfinished package (errors ignored), flushes and closes.
  ~Zip64Writer();

  // Records the directory entries of `path` and of each of its ancestors,
  // to be written at finalization. A path that cannot be a ZIP name is
  // ignored. Accepted after finalization too (without effect).
  void add_directory(std::string_view path);

  // Stores one file entry. Fails with InvalidOperation after finalization,
  // InvalidArgument for a name with a control character or over 65,535
  // bytes, Io for write errors.
  Result<void> add_entry(std::string_view name, std::string_view data);
  Result<void> add_entry(std::string_view name, const AttachmentData& data);

  // Writes the directory entries, the central directory and the end
  // records, then flushes. A second call does nothing.
  Result<void> finalize();

  // Counters for a volume's size estimate.
  std::uint64_t entry_count() const { return entries_.size(); }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t pending_directory_count() const { return pending_dirs_.size(); }
  bool finalized() const { return finalized_; }

  // Closes the file after finalization (the destructor does the same).
  Result<void> close();

 private:
  struct Record {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint64_t sequence = 0;
    std::uint32_t crc32 = 0;
    bool is_directory = false;
  };

  Result<void> write_entry(const std::string& name, const AttachmentData* data, std::string_view bytes,
                           bool is_directory);
  std::vector<std::size_t> central_directory_order() const;

  std::vector<Record> entries_;
  std::set<std::string> written_names_;
  std::set<std::string> pending_dirs_;
  std::unique_ptr<WriteBehindFile> output_;
  std::uint64_t offset_ = 0;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  bool finalized_ = false;
};

// Normalises an entry name: "\" becomes "/", empty, "." and ".." segments
// are dropped, a directory name ends in one "/". Fails (InvalidArgument)
// for a name holding NUL or another control character, or longer than
// 65,535 bytes.
Result<std::string> zip64_entry_name(std::string_view name, bool is_directory);

// DOS time and date of a UTC instant (years clamped to 1980..2107).
std::uint16_t zip_dos_time(const DateTime& when);
std::uint16_t zip_dos_date(const DateTime& when);

}  // namespace qx
