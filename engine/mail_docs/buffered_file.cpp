/*
 * Gathers small writes in memory and passes them to a file descriptor in large ones, on the
 * caller's thread or, after write_behind, on a thread of its own. In the second mode full buffers
 * and handed-over strings collect in pieces_, submit queues them as one batch, and Behind::run
 * writes the batches in order. The queue and its counters are shared under Behind's mutex, while
 * buffer_ and pieces_ belong to the caller's side. A failed write is remembered and fails later
 * writes too. Operations that depend on the file's contents flush first, which waits for the queue
 * to empty.
 */
#include "engine/mail_docs/buffered_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/common/output_folder.h"
#include "engine/common/output_open.h"
#include "engine/common/try.h"

namespace qx {

namespace {

// Texts handed over smaller than this are copied into the buffer: a piece
// of their own would cost more in the system call than the copy.
constexpr std::size_t kOwnedPieceMin = 16384;
// Emptied copy buffers kept for reuse by the writing thread.
constexpr std::size_t kSpareBuffers = 4;

// Writes every piece, in order, in as few calls as the system allows.
std::optional<IoError> write_pieces(int fd, const std::filesystem::path& path, const std::vector<std::string>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  // Runs on across rounds: each round takes at most IOV_MAX entries, the limit of one writev call.
  std::size_t next = 0;
  while (next < pieces.size()) {
    iov.clear();
    for (; next < pieces.size() && iov.size() < IOV_MAX; ++next)
      if (!pieces[next].empty()) iov.push_back(iovec{const_cast<char*>(pieces[next].data()), pieces[next].size()});
    std::size_t first = 0;
    while (first < iov.size()) {
      const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::from_errno(errno, path.string());
      }
      // A call may write only part. With entries of 10, 20 and 30 bytes and 25 written, the first
      // is done, 15 are left over, and the second is moved on by 15 so that the next call starts
      // with its last 5.
      auto left = static_cast<std::size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Lives on the heap behind a pointer because the thread holds its address, which must stay the
// same when the BufferedFile is moved.
struct BufferedFile::Behind {
  int fd = -1;
  std::filesystem::path path;
  std::size_t batch = 0;
  std::size_t limit = 0;
  // The capacity by which run tells copy buffers worth reusing from strings that were handed over.
  std::size_t buffer_capacity = 0;

  std::mutex mutex;
  // Used both ways, for new work and for finished work, hence notify_all throughout.
  std::condition_variable changed;
  std::deque<std::vector<std::string>> queue;
  std::size_t queued = 0;  // bytes queued or being written
  // Set while a batch is off the queue but not yet dealt with; an empty queue alone does not mean
  // the data is written.
  bool busy = false;
  bool stopping = false;
  std::optional<IoError> failed;
  // Mirrors failed so that write can look for an error without taking the lock.
  std::atomic<bool> has_failed{false};
  std::vector<std::string> spare;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !queue.empty() || stopping; });
      // Reached with an empty queue only when stopping, so batches already queued are still
      // handled before the thread ends.
      if (queue.empty()) return;
      std::vector<std::string> pieces = std::move(queue.front());
      queue.pop_front();
      busy = true;
      const bool skip = failed.has_value();  // nothing more reaches a failed file
      // The lock is not held during the write, so the caller can go on queueing. fd, path and
      // buffer_capacity need no lock, being set before the thread starts and not changed after.
      lock.unlock();
      std::optional<IoError> error = skip ? std::nullopt : write_pieces(fd, path, pieces);
      std::size_t bytes = 0;
      std::vector<std::string> reusable;
      for (std::string& piece : pieces) {
        // Counted before the piece is cleared, and for skipped batches too: queued must fall by
        // exactly what submit added, or a waiting caller would not wake.
        bytes += piece.size();
        if (piece.capacity() == buffer_capacity && reusable.size() < kSpareBuffers) {
          piece.clear();
          reusable.push_back(std::move(piece));
        }
      }
      pieces = {};  // texts handed over are freed here, off the caller's thread
      lock.lock();
      if (error && !failed) {
        failed = std::move(error);
        has_failed.store(true, std::memory_order_release);
      }
      for (std::string& buffer : reusable)
        if (spare.size() < kSpareBuffers) spare.push_back(std::move(buffer));
      queued -= bytes;
      busy = false;
      changed.notify_all();
    }
  }
};

BufferedFile::BufferedFile() = default;

// The source's descriptor becomes -1, so its destructor closes nothing. A running writer thread
// moves along undisturbed.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      failed_(std::move(other.failed_)),
      behind_(std::move(other.behind_)),
      pieces_(std::move(other.pieces_)),
      pieces_bytes_(std::exchange(other.pieces_bytes_, 0)) {}

// The file held so far is closed first, and an error from that is dropped.
BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
    failed_ = std::move(other.failed_);
    behind_ = std::move(other.behind_);
    pieces_ = std::move(other.pieces_);
    pieces_bytes_ = std::exchange(other.pieces_bytes_, 0);
  }
  return *this;
}

// An error at this point is lost; a caller who needs to know must call close() itself.
BufferedFile::~BufferedFile() { (void)close(); }

Result<BufferedFile> BufferedFile::open(const std::filesystem::path& path, OpenMode mode, std::size_t buffer_size) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= mode == OpenMode::Append ? O_APPEND : O_TRUNC;
  const int fd = open_output_file(path, flags, 0644);
  // With O_NOFOLLOW a symbolic link as the last path component gives ELOOP, reported as a refused
  // link instead of a plain system error.
  if (fd < 0 && errno == ELOOP) return fail(link_refused(path));
  if (fd < 0) return fail(IoError::from_errno(errno, path.string()));
  return adopt(CreatedFile{path, UniqueFd(fd)}, buffer_size);
}

// Takes over the descriptor: release() leaves created without it, so there is one owner to close
// it.
BufferedFile BufferedFile::adopt(CreatedFile created, std::size_t buffer_size) {
  BufferedFile file;
  file.fd_ = created.fd.release();
  file.path_ = std::move(created.path);
  file.capacity_ = buffer_size == 0 ? 1 : buffer_size;
  file.buffer_.reserve(file.capacity_);
  return file;
}

void BufferedFile::write_behind(std::size_t batch, std::size_t queued) {
  if (fd_ < 0 || behind_ || failed_) return;
  // Bytes buffered so far must reach the file before the thread writes, and the buffer is replaced
  // below.
  if (!flush()) return;
  auto behind = std::make_unique<Behind>();
  behind->fd = fd_;
  behind->path = path_;
  // The copy buffer is a quarter of this within bounds: a batch of 1 MiB gives 262144 bytes, one
  // of 8192 gives 4096 instead of 2048.
  behind->batch = std::max<std::size_t>(batch, 1);
  behind->limit = std::max(queued, behind->batch);
  // The copy buffer becomes a piece of its own whenever it fills.
  capacity_ = std::clamp<std::size_t>(behind->batch / 4, 4096, 262144);
  behind->buffer_capacity = capacity_;
  buffer_ = std::string();
  buffer_.reserve(capacity_);
  // reserve may grant more than was asked, and run compares with the real capacity.
  behind->buffer_capacity = buffer_.capacity();
  try {
    behind->thread = std::thread([state = behind.get()] { state->run(); });
  } catch (const std::system_error&) {
    return;  // the writes stay on the caller's thread
  }
  // Set last, since a non-null behind_ is what switches the other methods to the queue.
  behind_ = std::move(behind);
}

// Needs behind_. Moves the copy buffer to the end of pieces_, then continues with a spare one if
// the thread has returned any.
void BufferedFile::seal_buffer() {
  if (buffer_.empty()) return;
  pieces_bytes_ += buffer_.size();
  pieces_.push_back(std::move(buffer_));
  buffer_ = std::string();
  {
    std::lock_guard lock(behind_->mutex);
    if (!behind_->spare.empty()) {
      buffer_ = std::move(behind_->spare.back());
      behind_->spare.pop_back();
    }
  }
  if (buffer_.capacity() < capacity_) buffer_.reserve(capacity_);
}

void BufferedFile::submit() {
  if (pieces_.empty()) return;
  std::unique_lock lock(behind_->mutex);
  // Holds the caller back while too much is queued. A batch larger than the limit passes once
  // nothing is queued; otherwise it would wait forever.
  behind_->changed.wait(lock, [&] { return behind_->queued == 0 || behind_->queued + pieces_bytes_ <= behind_->limit; });
  behind_->queued += pieces_bytes_;
  behind_->queue.push_back(std::move(pieces_));
  lock.unlock();
  behind_->changed.notify_all();
  pieces_ = {};
  pieces_bytes_ = 0;
}

// Sealing, submitting and waiting must come in this order, or the last bytes would stay in memory.
// An error of the thread is copied to failed_ here.
Result<void> BufferedFile::drain() {
  seal_buffer();
  submit();
  std::unique_lock lock(behind_->mutex);
  behind_->changed.wait(lock, [&] { return behind_->queue.empty() && !behind_->busy; });
  if (behind_->failed && !failed_) failed_ = behind_->failed;
  if (failed_) return fail(*failed_);
  return {};
}

void BufferedFile::stop_behind() {
  if (!behind_) return;
  {
    std::lock_guard lock(behind_->mutex);
    behind_->stopping = true;
  }
  behind_->changed.notify_all();
  // The thread uses the state that behind_ owns, so it has to end before the reset.
  if (behind_->thread.joinable()) behind_->thread.join();
  behind_.reset();
  // Pieces can remain when flush returned early because of an earlier error; they are dropped.
  pieces_.clear();
  pieces_bytes_ = 0;
}

Result<void> BufferedFile::write_through(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = IoError::from_errno(errno, path_.string());
      return fail(*failed_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> BufferedFile::write(std::string_view bytes) {
  if (failed_) return fail(*failed_);
  if (fd_ < 0) return fail(IoError{IoErrorKind::Other, "file is closed"});
  if (behind_) {
    // drain moves the thread's error into failed_ and returns it.
    if (behind_->has_failed.load(std::memory_order_acquire)) return drain();
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), capacity_ - buffer_.size());
      buffer_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buffer_.size() < capacity_) break;
      seal_buffer();
      if (pieces_bytes_ >= behind_->batch) submit();
    }
    return {};
  }
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  if (!buffer_.empty()) {
    // Top the buffer up so that the file sees whole buffers.
    const std::size_t room = capacity_ - buffer_.size();
    // The sum exceeded the capacity, so bytes is longer than room. With capacity 100, 90 buffered
    // and 150 given, 10 fill the buffer, 100 are written, and the other 140 go straight to the
    // file.
    buffer_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    auto written = write_through(buffer_);
    buffer_.clear();
    if (!written) return written;
  }
  if (bytes.size() >= capacity_) return write_through(bytes);
  buffer_.append(bytes);
  return {};
}

Result<void> BufferedFile::write_owned(std::string&& bytes) {
  if (!behind_ || bytes.size() < kOwnedPieceMin) return write(bytes);
  if (failed_) return fail(*failed_);
  if (behind_->has_failed.load(std::memory_order_acquire)) return drain();
  // Bytes copied earlier must precede this string in pieces_, or the file would get them in the
  // wrong order.
  seal_buffer();
  pieces_bytes_ += bytes.size();
  pieces_.push_back(std::move(bytes));
  if (pieces_bytes_ >= behind_->batch) submit();
  return {};
}

Result<void> BufferedFile::flush() {
  if (failed_) return fail(*failed_);
  if (fd_ < 0) return {};
  if (behind_) return drain();
  if (buffer_.empty()) return {};
  auto written = write_through(buffer_);
  // Cleared after a failure too; the error stays in failed_.
  buffer_.clear();
  return written;
}

Result<void> BufferedFile::sync() {
  auto flushed = flush();
  if (!flushed) return flushed;
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) return fail(IoError::from_errno(errno, path_.string()));
  return {};
}

Result<void> BufferedFile::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  // Runs even if the flush failed, and before ::close, so the thread cannot write to a descriptor
  // number that is closed or in use again.
  stop_behind();
  const int rc = ::close(fd_);
  // Saved because the cleanup below may change errno.
  const int close_errno = errno;
  fd_ = -1;
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (!flushed) return flushed;
  if (rc != 0 && close_errno != EINTR) return fail(IoError::from_errno(close_errno));
  return {};
}

Result<std::uint64_t> BufferedFile::length() {
  TRY(flush());
  if (fd_ < 0) return fail(IoError{IoErrorKind::Other, "file is closed"});
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> BufferedFile::truncate(std::uint64_t size) {
  TRY(flush());
  if (fd_ < 0) return fail(IoError{IoErrorKind::Other, "file is closed"});
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(IoError::from_errno(errno));
  // ftruncate leaves the file position alone. After 100 bytes cut to 40, the next write would
  // otherwise start at 100 and leave 60 zero bytes between.
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) return fail(IoError::from_errno(errno));
  return {};
}

Result<void> BufferedFile::write_at(std::uint64_t offset, std::string_view bytes) {
  // Buffered bytes go out first, so they cannot later overwrite what is patched here. pwrite does
  // not move the file position, so sequential writes go on where they were.
  TRY(flush());
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = IoError::from_errno(errno, path_.string());
      return fail(*failed_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace qx
