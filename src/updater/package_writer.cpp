/*
 * Writes a stream of bytes to a file and hashes the same bytes alongside, on two worker threads.
 * The caller fills the slots of a ring; a full slot goes to both workers and is free again only
 * once both have passed it. The mutex guards the hand-over, while slot contents are filled and
 * read outside it. Call open, then append, then finish for the digest; abandon ends without one.
 */
#include "src/updater/package_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx::updater {

PackageWriter::~PackageWriter() { abandon(); }

Outcome<void> PackageWriter::open(const std::filesystem::path& path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return std::unexpected(std::string(std::strerror(errno)));
  std::setvbuf(file_, nullptr, _IONBF, 0);  // whole buffers are written
  for (auto& slot : data_) slot = std::make_unique<std::byte[]>(kBufferSize);
  writer_ = std::thread([this] { run(Role::Write); });
  hasher_ = std::thread([this] { run(Role::Hash); });
  return {};
}

// Hands the slot being filled to the workers and waits for a free one.
void PackageWriter::publish_current() {
  std::unique_lock lock(mutex_);
  sizes_[produced_ % kSlots] = filling_;
  ++produced_;
  filling_ = 0;
  changed_.notify_all();
  // The slower worker decides: with written_ 5, hashed_ 3 and produced_ 6, three slots are still
  // in use.
  changed_.wait(lock, [this] { return produced_ - std::min(written_, hashed_) < kSlots; });
}

Outcome<void> PackageWriter::append(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    std::byte* slot = data_[produced_ % kSlots].get();  // only this thread changes produced_
    std::size_t take = std::min(kBufferSize - filling_, bytes.size());
    std::memcpy(slot + filling_, bytes.data(), take);
    filling_ += take;
    bytes = bytes.subspan(take);
    if (filling_ == kBufferSize) {
      publish_current();
      std::lock_guard lock(mutex_);
      // The error may belong to an earlier slot; one in the last slots surfaces in finish.
      if (!write_error_.empty()) return std::unexpected(write_error_);
    }
  }
  return {};
}

void PackageWriter::run(Role role) {
  std::uint64_t& done = role == Role::Write ? written_ : hashed_;
  while (true) {
    std::size_t slot = 0, size = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return done < produced_ || closing_; });
      // closing_ alone does not end the loop, so slots already handed over are still processed.
      if (done == produced_) return;
      slot = done % kSlots;
      size = sizes_[slot];
    }
    const std::byte* bytes = data_[slot].get();
    if (role == Role::Hash) {
      hash_.update(std::span(bytes, size));
    } else if (std::fwrite(bytes, 1, size, file_) != size) {
      std::lock_guard lock(mutex_);
      if (write_error_.empty()) write_error_ = std::strerror(errno);
    }
    std::lock_guard lock(mutex_);
    // Counts the slot even after a failed write; otherwise publish_current could wait for ever.
    ++done;
    changed_.notify_all();
  }
}

void PackageWriter::stop_workers() {
  // A second call does nothing, as when the destructor runs after finish.
  if (!writer_.joinable()) return;
  if (filling_ > 0) {
    std::lock_guard lock(mutex_);
    sizes_[produced_ % kSlots] = filling_;
    ++produced_;
    filling_ = 0;
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  writer_.join();
  hasher_.join();
}

Outcome<std::string> PackageWriter::finish() {
  stop_workers();
  bool closed = true;
  int close_errno = 0;
  if (file_) {
    closed = std::fclose(file_) == 0;
    // Saved at once, before a later call can change errno.
    close_errno = errno;
  }
  file_ = nullptr;
  if (!write_error_.empty()) return std::unexpected(write_error_);
  if (!closed) return std::unexpected(std::string(std::strerror(close_errno)));
  return hash_.hex_digest();
}

void PackageWriter::abandon() {
  stop_workers();
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

}  // namespace qx::updater
