// An output file behind a write buffer, with every failure as a value.
//
// The buffer reaches the file whenever it fills and on flush(); close()
// flushes and closes, and the destructor closes without reporting. Writes
// after a failure keep failing with the first error, so a caller may check
// once at the end of a run of writes.
//
// With write_behind() the bytes reach the file on a thread of its own, so
// that copying them into the page cache overlaps with whatever makes them.
// The file and its bytes are the same either way; a failure of that thread
// is returned by a later call instead of the write that queued the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/output_folder.h"

namespace qx {

enum class OpenMode : std::uint8_t {
  Truncate,  // create, or empty an existing file
  Append,    // create, or add to the end of an existing file
};

class BufferedFile {
 public:
  BufferedFile();
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  // Opens for writing (never through a trailing symbolic link).
  static Result<BufferedFile> open(const std::filesystem::path& path, OpenMode mode, std::size_t buffer_size = 65536);
  // Writes into a file just made (OutputFolder::create_file), through its
  // descriptor.
  static BufferedFile adopt(CreatedFile file, std::size_t buffer_size = 65536);

  bool is_open() const { return fd_ >= 0; }
  Result<void> write(std::string_view bytes);
  // The same for bytes the caller is done with: with write_behind() a large
  // text is queued as it is, without a copy.
  Result<void> write_owned(std::string&& bytes);

  // From here on, writes queue their bytes for a thread that hands them to
  // the system `batch` bytes at a time (one writev); at most `queued` bytes
  // wait, and a write beyond that waits for the thread. flush, sync,
  // length, truncate, write_at and close first wait for everything queued.
  // Does nothing on a closed file or when the thread cannot start.
  void write_behind(std::size_t batch = std::size_t{512} << 10, std::size_t queued = std::size_t{4} << 20);
  Result<void> flush();
  // Flushes, then writes `bytes` at `offset` without moving the position
  // that later writes continue from (a header field patched in place).
  Result<void> write_at(std::uint64_t offset, std::string_view bytes);
  // flush, then fdatasync.
  Result<void> sync();
  // flush and close; a second call does nothing.
  Result<void> close();
  // flush, then the length of the file.
  Result<std::uint64_t> length();
  // flush, then cuts the file back to `size` bytes (what a failed entry
  // had added goes).
  Result<void> truncate(std::uint64_t size);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Behind;

  Result<void> write_through(std::string_view bytes);
  // Moves the copy buffer into the pieces being gathered.
  void seal_buffer();
  // Queues the gathered pieces for the thread.
  void submit();
  // Waits until the thread has written everything queued; its error if any.
  Result<void> drain();
  void stop_behind();

  int fd_ = -1;
  std::filesystem::path path_;
  std::string buffer_;
  std::size_t capacity_ = 0;
  std::optional<IoError> failed_;
  // Write-behind state: the pieces gathered for the next batch.
  std::unique_ptr<Behind> behind_;
  std::vector<std::string> pieces_;
  std::size_t pieces_bytes_ = 0;
};

}  // namespace qx
