// The resume log of incremental exports and migrations: a text file of
// 64-bit item keys, one key per item that reached its target, read when a
// run starts and appended while it runs.
//
// File format: lines ending with LF. A line this system writes is "h:" and
// one or more keys joined by ",", each exactly 16 lower-case hex digits.
// Reading is lenient: lines are trimmed; in an "h:" line every piece is
// trimmed and read as hexadecimal (digits in either case, an optional "+");
// pieces that do not read are skipped; any other non-empty line stands for
// the key sha1_key64 of its text.
//
// The log never stops a run: a missing or unreadable file is an empty log,
// a file that cannot be opened for appending leaves the log without writer,
// and write, sync and delete failures are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "engine/mail_docs/buffered_file.h"

namespace qx {

// First 8 bytes of the SHA-1 of the text's bytes, big-endian.
std::uint64_t sha1_key64(std::string_view text);

class CheckpointLog {
 public:
  CheckpointLog() = default;
  CheckpointLog(CheckpointLog&&) noexcept = default;
  CheckpointLog& operator=(CheckpointLog&&) noexcept = default;

  // With `incremental` off no file is touched and nothing is recorded.
  // Otherwise the keys of an existing file are loaded, the folder above it
  // is created, and the file is opened for appending.
  static CheckpointLog open(const std::filesystem::path& path, bool incremental);

  bool incremental() const { return incremental_; }
  const std::filesystem::path& path() const { return path_; }
  // Keys read from the file at open.
  std::size_t loaded_count() const { return loaded_.size(); }
  // Whether the key was read from the file at open (a finished earlier run).
  bool was_loaded(std::uint64_t key) const { return loaded_.contains(key); }
  // Whether the key was read or appended in this run.
  bool contains(std::uint64_t key) const { return loaded_.contains(key) || appended_.contains(key); }

  // Records finished items: keys already known are skipped, the others are
  // written as one line. The file is forced to disk every 32 keys.
  void append_keys(std::span<const std::uint64_t> keys);

  // Flushes, syncs and closes; a completed run deletes its file.
  void finish(bool completed);

 private:
  std::filesystem::path path_;
  bool incremental_ = false;
  std::unordered_set<std::uint64_t> loaded_;
  std::unordered_set<std::uint64_t> appended_;
  std::optional<BufferedFile> writer_;
  std::uint64_t unflushed_ = 0;
};

}  // namespace qx
