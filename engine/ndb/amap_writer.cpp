#include "engine/ndb/amap_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "engine/common/binary_reader.h"
#include "engine/common/output_open.h"
#include "engine/common/try.h"
#include "engine/ndb/ndb_crypt.h"

#include <libdeflate.h>

namespace qx {

namespace {

// Appends gather in 1 MiB buffers: few, large writes, and the AMap page of
// an interval just completed (248 KiB back) is most often still in the
// buffer, patched there instead of written on its own.
constexpr std::size_t kBufferSize = 1024 * 1024;
// The largest space handed out in place.
constexpr std::size_t kMaxInPlace = 64 * 1024;

std::uint64_t interval_start(std::uint64_t index) { return kFirstAmapOffset + index * kAmapInterval; }

bool has_pmap(std::uint64_t k) { return k % 8 == 0; }
bool has_fmap(std::uint64_t k) { return k >= 128 && (k - 128) % 496 == 0; }
bool has_fpmap(std::uint64_t k) { return k >= 8192 && (k - 8192) % 31744 == 0; }

}  // namespace

std::uint32_t writer_crc(std::span<const std::uint8_t> data) {
  // The library inverts before and after: crc32(c, d) = ~raw(~c, d).
  return ~libdeflate_crc32(0xFFFFFFFFu, data.data(), data.size());
}

void finish_page(std::span<std::uint8_t, 512> page, std::uint8_t type, std::uint16_t signature, std::uint64_t bid) {
  std::uint8_t* t = page.data() + 496;
  t[0] = type;
  t[1] = type;
  store_le<std::uint16_t>(t + 2, signature);
  store_le<std::uint32_t>(t + 4, writer_crc(page.first(496)));
  store_le<std::uint64_t>(t + 8, bid);
}

namespace {

Result<void> write_fully(int fd, const std::filesystem::path& path, std::uint64_t offset, const std::uint8_t* data,
                         std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno, "write " + path.string()));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Buffers handed over and not yet written, at most.
constexpr std::size_t kMaxQueued = 8;

}  // namespace

// The writing thread and the buffers waiting for it, in order.
struct NdbFileWriter::Background {
  struct Job {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };

  int fd = -1;
  std::filesystem::path path;
  std::mutex mutex;
  std::condition_variable work;  // a job came, or the thread is to stop
  std::condition_variable room;  // a job was done
  std::deque<Job> jobs;
  std::vector<std::vector<std::uint8_t>> spare;
  std::optional<EngineError> error;
  bool writing = false;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      writing = true;
      const bool skip = error.has_value();
      lock.unlock();
      Result<void> written;
      if (!skip) written = write_fully(fd, path, job.offset, job.bytes.data(), job.bytes.size());
      job.bytes.clear();
      lock.lock();
      writing = false;
      if (!written && !error) error = std::move(written).error();
      if (job.bytes.capacity() >= kBufferSize && spare.size() < kMaxQueued) spare.push_back(std::move(job.bytes));
      room.notify_all();
    }
  }

  // A buffer for the next bytes, reused when one is free.
  std::vector<std::uint8_t> take_buffer() {
    std::vector<std::uint8_t> buffer;
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        buffer = std::move(spare.back());
        spare.pop_back();
      }
    }
    buffer.clear();
    buffer.reserve(kBufferSize);
    return buffer;
  }

  Result<void> push(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return jobs.size() < kMaxQueued || error.has_value(); });
    if (error) return fail(*error);
    jobs.push_back(Job{offset, std::move(bytes)});
    work.notify_one();
    return {};
  }

  Result<void> drain() {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return jobs.empty() && !writing; });
    if (error) return fail(*error);
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_one();
    if (thread.joinable()) thread.join();
  }
};

NdbFileWriter::NdbFileWriter() = default;

Result<NdbFileWriter> NdbFileWriter::create(const std::filesystem::path& path) {
  NdbFileWriter out;
  out.fd_ = open_output_file(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd_ < 0) return fail(IoError::from_errno(errno, "create " + path.string()));
  out.path_ = path;
  out.buffer_.reserve(kBufferSize);
  auto background = std::make_unique<Background>();
  background->fd = out.fd_;
  background->path = path;
  try {
    background->thread = std::thread([state = background.get()] { state->run(); });
  } catch (const std::system_error& e) {
    return fail(EngineError::io(IoErrorKind::Other, std::string("cannot start the file writer: ") + e.what()));
  }
  out.background_ = std::move(background);
  return out;
}

NdbFileWriter::NdbFileWriter(NdbFileWriter&& other) noexcept { *this = std::move(other); }

NdbFileWriter& NdbFileWriter::operator=(NdbFileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      (void)flush();
      shut_down();
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    buffer_start_ = other.buffer_start_;
    position_ = other.position_;
    background_ = std::move(other.background_);
  }
  return *this;
}

NdbFileWriter::~NdbFileWriter() {
  if (fd_ >= 0) {
    (void)flush();
    shut_down();
    ::close(fd_);
  }
}

void NdbFileWriter::shut_down() {
  if (!background_) return;
  (void)background_->drain();
  background_->stop();
  background_.reset();
}

Result<void> NdbFileWriter::queue(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  if (!background_) return write_fully(fd_, path_, offset, bytes.data(), bytes.size());
  return background_->push(offset, std::move(bytes));
}

Result<void> NdbFileWriter::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(EngineError::invalid_operation("PST stream writer missing"));
  if (buffer_.size() + bytes.size() > kBufferSize) {
    TRY(flush());
    if (bytes.size() >= kBufferSize) {
      const std::uint64_t at = position_;
      position_ += bytes.size();
      buffer_start_ = position_;
      return queue(at, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  position_ += bytes.size();
  return {};
}

Result<std::span<std::uint8_t>> NdbFileWriter::append_space(std::size_t size) {
  if (fd_ < 0) return fail(EngineError::invalid_operation("PST stream writer missing"));
  if (size > kMaxInPlace) return fail(EngineError::invalid_operation("append of " + std::to_string(size) + " bytes in place"));
  if (buffer_.size() + size > kBufferSize) TRY(flush());
  const std::size_t at = buffer_.size();
  buffer_.resize(at + size);
  position_ += size;
  return std::span<std::uint8_t>(buffer_.data() + at, size);
}

Result<void> NdbFileWriter::append_zeros(std::uint64_t count) {
  static const std::uint8_t zeros[4096] = {};
  while (count > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(count, sizeof zeros);
    TRY(append(std::span<const std::uint8_t>(zeros, n)));
    count -= n;
  }
  return {};
}

Result<void> NdbFileWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(EngineError::invalid_operation("PST stream writer missing"));
  if (offset >= buffer_start_ && offset + bytes.size() <= position_) {
    std::memcpy(buffer_.data() + (offset - buffer_start_), bytes.data(), bytes.size());
    return {};
  }
  // Bytes over the buffered ones go out after them.
  if (offset < position_ && offset + bytes.size() > buffer_start_) TRY(flush());
  return queue(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<void> NdbFileWriter::flush() {
  if (fd_ < 0 || buffer_.empty()) {
    buffer_start_ = position_;
    return {};
  }
  std::vector<std::uint8_t> full = std::move(buffer_);
  buffer_ = background_ ? background_->take_buffer() : std::vector<std::uint8_t>();
  buffer_.reserve(kBufferSize);
  const std::uint64_t at = buffer_start_;
  buffer_start_ = position_;
  return queue(at, std::move(full));
}

Result<void> NdbFileWriter::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  Result<void> drained;
  if (background_) {
    drained = background_->drain();
    background_->stop();
    background_.reset();
  }
  const int rc = ::close(fd_);
  fd_ = -1;
  if (!flushed) return flushed;
  if (!drained) return drained;
  if (rc != 0) return fail(IoError::from_errno(errno, "close " + path_.string()));
  return {};
}

Result<void> AllocationMaps::start(NdbFileWriter& out) {
  TRY(out.append_zeros(0x4200));
  std::array<std::uint8_t, 512> dlist{};
  dlist[0] = 0;  // bFlags
  dlist[1] = 1;  // cEntDList
  store_le<std::uint32_t>(dlist.data() + 4, 1);  // ulCurrentDListPage
  store_le<std::uint32_t>(dlist.data() + 8, 0xF8000000u);  // page 0, 3,968 free slots
  finish_page(dlist, kPageDlist, 0, 0x4200);
  TRY(out.append(dlist));
  interval_ = 0;
  return open_interval(out, 0);
}

Result<void> AllocationMaps::open_interval(NdbFileWriter& out, std::uint64_t index) {
  interval_ = index;
  bits_.fill(0);
  const std::uint64_t start = interval_start(index);
  std::uint64_t reserved = kPageSize;  // the AMap page itself
  if (has_pmap(index)) reserved += kPageSize;
  if (has_fmap(index)) reserved += kPageSize;
  if (has_fpmap(index)) reserved += kPageSize;
  mark(start, reserved);
  // The AMap page stays zero until the interval closes; the other map
  // pages are final now.
  TRY(out.append_zeros(kPageSize));
  std::uint64_t at = start + kPageSize;
  if (has_pmap(index)) {
    std::array<std::uint8_t, 512> page{};
    std::fill(page.begin(), page.begin() + 496, 0xFF);
    finish_page(page, kPagePmap, 0, at);
    TRY(out.append(page));
    at += kPageSize;
  }
  if (has_fmap(index)) {
    std::array<std::uint8_t, 512> page{};
    finish_page(page, kPageFmap, 0, at);
    TRY(out.append(page));
    at += kPageSize;
  }
  if (has_fpmap(index)) {
    std::array<std::uint8_t, 512> page{};
    finish_page(page, kPageFpmap, 0, at);
    TRY(out.append(page));
  }
  if (index == 0) TRY(out.append_zeros(kDataStart - out.position()));
  return {};
}

void AllocationMaps::mark(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t first = (offset - interval_start(interval_)) / 64;
  const std::uint64_t end = first + size / 64;
  std::uint64_t slot = first;
  // Whole bytes at once between the partial ones at either end.
  for (; slot < end && slot % 8 != 0; ++slot) bits_[slot / 8] |= static_cast<std::uint8_t>(0x80 >> (slot % 8));
  for (; end - slot >= 8; slot += 8) bits_[slot / 8] = 0xFF;
  for (; slot < end; ++slot) bits_[slot / 8] |= static_cast<std::uint8_t>(0x80 >> (slot % 8));
}

Result<void> AllocationMaps::close_interval(NdbFileWriter& out) {
  const std::uint64_t end = interval_start(interval_ + 1);
  if (out.position() < end) TRY(out.append_zeros(end - out.position()));
  std::uint64_t set = 0;
  static_assert(sizeof bits_ % 8 == 0);
  for (std::size_t i = 0; i < sizeof bits_; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bits_.data() + i, 8);
    set += static_cast<std::uint64_t>(std::popcount(word));
  }
  free_bytes_ += (496 * 8 - set) * 64;
  std::array<std::uint8_t, 512> page{};
  std::copy(bits_.begin(), bits_.end(), page.begin());
  const std::uint64_t at = interval_start(interval_);
  finish_page(page, kPageAmap, 0, at);
  return out.write_at(at, page);
}

Result<std::uint64_t> AllocationMaps::allocate(NdbFileWriter& out, std::uint64_t size, std::uint64_t alignment) {
  std::uint64_t at = out.position();
  at = (at + alignment - 1) / alignment * alignment;
  if (at + size > interval_start(interval_ + 1)) {
    TRY(close_interval(out));
    TRY(open_interval(out, interval_ + 1));
    at = (out.position() + alignment - 1) / alignment * alignment;
  }
  if (at > out.position()) TRY(out.append_zeros(at - out.position()));
  mark(at, size);
  return at;
}

Result<AllocationMaps::Totals> AllocationMaps::finish(NdbFileWriter& out) {
  const std::uint64_t last = interval_start(interval_);
  TRY(close_interval(out));
  return Totals{out.position(), last, free_bytes_};
}

}  // namespace qx
