// An output file whose writes reach the system on a thread of its own: the
// caller fills one buffer while the previous one is being written, so that
// copying into the page cache overlaps with whatever produces the bytes.
//
// The bytes, their order and the file are those the BufferedFile alone
// would give. A write error of the background thread is kept and returned
// by the next call (write, flush, write_at or close), and every call after
// it fails with that same error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/common/error.h"
#include "engine/mail_docs/buffered_file.h"

namespace qx {

class WriteBehindFile {
 public:
  // Takes the open file; `chunk` is the size of each of the two buffers.
  explicit WriteBehindFile(BufferedFile file, std::size_t chunk = 1 << 20);
  WriteBehindFile(const WriteBehindFile&) = delete;
  WriteBehindFile& operator=(const WriteBehindFile&) = delete;
  // Closes without reporting.
  ~WriteBehindFile();

  bool is_open() const { return open_; }
  Result<void> write(std::string_view bytes);
  // Everything written so far is in the file when this returns.
  Result<void> flush();
  // Flushes, then writes `bytes` at `offset` without moving the position
  // later writes continue from.
  Result<void> write_at(std::uint64_t offset, std::string_view bytes);
  // Flushes, stops the thread and closes; a second call does nothing.
  Result<void> close();

 private:
  void run();
  // Hands the filled buffer to the thread, once it is done with the last.
  void hand_off();
  Result<void> wait_idle();
  std::optional<EngineError> error() const;

  BufferedFile file_;
  std::size_t chunk_;
  std::string filling_;
  bool open_ = true;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string writing_;       // the buffer the thread owns while `busy_`
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<EngineError> failed_;
  std::thread thread_;
};

}  // namespace qx
