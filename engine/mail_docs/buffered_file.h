// An output file behind a write buffer, with every failure as a value.
//
// The buffer reaches the file whenever it fills and on flush(); close()
// flushes and closes, and the destructor closes without reporting. Writes
// after a failure keep failing with the first error, so a caller may check
// once at the end of a run of writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace qx {

enum class OpenMode : std::uint8_t {
  Truncate,  // create, or empty an existing file
  Append,    // create, or add to the end of an existing file
};

class BufferedFile {
 public:
  BufferedFile() = default;
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  // Opens for writing (never through a trailing symbolic link).
  static Result<BufferedFile> open(const std::filesystem::path& path, OpenMode mode, std::size_t buffer_size = 65536);

  bool is_open() const { return fd_ >= 0; }
  Result<void> write(std::string_view bytes);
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
  Result<void> write_through(std::string_view bytes);

  int fd_ = -1;
  std::filesystem::path path_;
  std::string buffer_;
  std::size_t capacity_ = 0;
  std::optional<IoError> failed_;
};

}  // namespace qx
