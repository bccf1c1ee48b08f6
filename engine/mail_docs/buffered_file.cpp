#include "engine/mail_docs/buffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/common/try.h"

namespace qx {

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      failed_(std::move(other.failed_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
    failed_ = std::move(other.failed_);
  }
  return *this;
}

BufferedFile::~BufferedFile() { (void)close(); }

Result<BufferedFile> BufferedFile::open(const std::filesystem::path& path, OpenMode mode, std::size_t buffer_size) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  flags |= mode == OpenMode::Append ? O_APPEND : O_TRUNC;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::from_errno(errno, path.string()));
  BufferedFile file;
  file.fd_ = fd;
  file.path_ = path;
  file.capacity_ = buffer_size == 0 ? 1 : buffer_size;
  file.buffer_.reserve(file.capacity_);
  return file;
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
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  if (!buffer_.empty()) {
    // Top the buffer up so that the file sees whole buffers.
    const std::size_t room = capacity_ - buffer_.size();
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

Result<void> BufferedFile::flush() {
  if (failed_) return fail(*failed_);
  if (fd_ < 0 || buffer_.empty()) return {};
  auto written = write_through(buffer_);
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
  const int rc = ::close(fd_);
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
  if (::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) return fail(IoError::from_errno(errno));
  return {};
}

Result<void> BufferedFile::write_at(std::uint64_t offset, std::string_view bytes) {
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
