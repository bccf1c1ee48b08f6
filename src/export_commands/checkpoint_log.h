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
// Besides the done keys the log keeps intents: "i:" and one key, optionally
// followed by ":" and a decimal size and ":" and a 16-digit folder key,
// written just before an item is sent or written. An intent whose key never
// became a done key marks an item that may or may not have reached its
// target before the run stopped; the next run checks it before it sends it
// again. "n:" and keys withdraws the intents of those keys (their items are
// known to be absent). "c:" alone marks the end of a run that completed
// (close); keys written after it belong to a later run. Readers that
// predate these lines take them for unknown key texts, which match no item.
//
// Every line is one write(2) on a descriptor opened with O_APPEND, so a
// killed run leaves whole lines only and no line it wrote is lost; the file
// is forced to disk every 32 keys and at the end (the syncs between run on a
// helper thread; requests that come while one runs are served by one more
// sync after it, so the run never waits for the disk). The file is never opened through a symbolic link.
//
// The log never stops a run: a missing or unreadable file is an empty log,
// a file that cannot be opened for appending leaves the log without writer,
// and write, sync and delete failures are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <unordered_map>

namespace qx {

// First 8 bytes of the SHA-1 of the text's bytes, big-endian.
std::uint64_t sha1_key64(std::string_view text);

// Whether the log at `path` ends with the complete mark: the run that
// wrote it last went to its end, and nothing is left to resume.
bool checkpoint_log_complete(const std::filesystem::path& path);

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

  struct Intent {
    std::optional<std::uint64_t> size;        // e.g. the target file's size before the write
    std::optional<std::uint64_t> folder_key;  // which target the size belongs to
  };
  // Records that the item is about to be sent (nothing when the key is
  // done already or the log is off).
  void record_intent(std::uint64_t key, const Intent& intent = {});
  // The same for several items in one write.
  void record_intents(std::span<const std::uint64_t> keys, const Intent& intent);
  // Withdraws intents of items now known to be absent from their target.
  void clear_intents(std::span<const std::uint64_t> keys);
  // The latest intent of a key that is not done: the item may have reached
  // its target in an interrupted run.
  std::optional<Intent> open_intent(std::uint64_t key) const;
  // Every key with an open intent, with its intent.
  std::unordered_map<std::uint64_t, Intent> open_intents() const;

  // Syncs and closes; a completed run deletes its file.
  void finish(bool completed);
  // Syncs and closes, keeping the file: a completed run leaves its keys for
  // the next run, which then sends nothing this one delivered, and ends the
  // file with its complete mark.
  void close(bool completed);

 private:
  void write_line(const std::string& line);

  std::filesystem::path path_;
  bool incremental_ = false;
  std::unordered_set<std::uint64_t> loaded_;
  std::unordered_set<std::uint64_t> appended_;
  std::unordered_map<std::uint64_t, Intent> intents_;
  struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
      std::swap(fd, o.fd);
      return *this;
    }
    ~Fd();
  };
  Fd writer_;
  std::uint64_t unflushed_ = 0;
  // Runs the syncs between; destroyed (and so stopped) before writer_.
  struct SyncWorker;
  struct SyncWorkerStop {
    void operator()(SyncWorker* worker) const;
  };
  std::unique_ptr<SyncWorker, SyncWorkerStop> syncer_;
};

}  // namespace qx
