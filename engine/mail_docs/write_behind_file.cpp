#include "engine/mail_docs/write_behind_file.h"

#include <utility>

#include "engine/common/try.h"

namespace qx {

WriteBehindFile::WriteBehindFile(BufferedFile file, std::size_t chunk)
    : file_(std::move(file)), chunk_(chunk == 0 ? 1 : chunk) {
  open_ = file_.is_open();
  filling_.reserve(chunk_);
  if (open_) thread_ = std::thread([this] { run(); });
}

WriteBehindFile::~WriteBehindFile() { (void)close(); }

void WriteBehindFile::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return busy_ || stopping_; });
    if (!busy_) return;
    const bool skip = failed_.has_value();  // nothing more reaches a failed file
    lock.unlock();
    Result<void> written = skip ? Result<void>{} : file_.write(writing_);
    lock.lock();
    if (!written && !failed_) failed_ = written.error();
    writing_.clear();
    busy_ = false;
    changed_.notify_all();
  }
}

std::optional<EngineError> WriteBehindFile::error() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void WriteBehindFile::hand_off() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  std::swap(filling_, writing_);
  busy_ = true;
  changed_.notify_all();
  lock.unlock();
  filling_.reserve(chunk_);
}

Result<void> WriteBehindFile::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (failed_) return fail(*failed_);
  return {};
}

Result<void> WriteBehindFile::write(std::string_view bytes) {
  if (!open_) return fail(IoError{IoErrorKind::Other, "file is closed"});
  if (auto e = error()) return fail(*e);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), chunk_ - filling_.size());
    filling_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (filling_.size() == chunk_) hand_off();
  }
  return {};
}

Result<void> WriteBehindFile::flush() {
  if (!open_) return {};
  if (!filling_.empty()) hand_off();
  TRY(wait_idle());
  return file_.flush();
}

Result<void> WriteBehindFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!open_) return fail(IoError{IoErrorKind::Other, "file is closed"});
  TRY(flush());
  return file_.write_at(offset, bytes);
}

Result<void> WriteBehindFile::close() {
  if (!open_) return {};
  Result<void> flushed = flush();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  open_ = false;
  Result<void> closed = file_.close();
  if (!flushed) return flushed;
  return closed;
}

}  // namespace qx
