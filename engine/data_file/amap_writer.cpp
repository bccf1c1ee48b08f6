/*
 * Writes a PST file front to back through a 64 KiB buffer and keeps the allocation bitmaps that go
 * with it. NdbFileWriter tracks the logical end of the file, with the buffered bytes as its tail,
 * and can overwrite earlier bytes in place. AllocationMaps divides the file into fixed intervals:
 * start opens the first, allocate hands out offsets and moves to the next interval when one is
 * full, and finish closes the last. The caller must append an allocation's bytes before asking for
 * another, since allocate derives the offset from the writer's position.
 */
#include "engine/data_file/amap_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"
#include "engine/data_file/ndb_crypt.h"

#include <zlib.h>

namespace qx {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

std::uint64_t interval_start(std::uint64_t index) { return kFirstAmapOffset + index * kAmapInterval; }

bool has_pmap(std::uint64_t k) { return k % 8 == 0; }
// The first hits are 128, 624 and 1120. All are multiples of 8, so an interval with an FMap also
// has a PMap.
bool has_fmap(std::uint64_t k) { return k >= 128 && (k - 128) % 496 == 0; }
bool has_fpmap(std::uint64_t k) { return k >= 8192 && (k - 8192) % 31744 == 0; }

}  // namespace

// The register starts at 0 and is not inverted at the end, so a run of zero bytes gives 0.
std::uint32_t writer_crc(std::span<const std::uint8_t> data) {
  // zlib inverts before and after: crc32(c, d) = ~raw(~c, d).
  return ~static_cast<std::uint32_t>(crc32_z(0xFFFFFFFFul, data.data(), data.size()));
}

// The CRC covers the first 496 bytes, so the page body must be final before this call; the last 16
// bytes are overwritten.
void finish_page(std::span<std::uint8_t, 512> page, std::uint8_t type, std::uint16_t signature, std::uint64_t bid) {
  std::uint8_t* t = page.data() + 496;
  t[0] = type;
  t[1] = type;
  store_le<std::uint16_t>(t + 2, signature);
  store_le<std::uint32_t>(t + 4, writer_crc(page.first(496)));
  store_le<std::uint64_t>(t + 8, bid);
}

Result<NdbFileWriter> NdbFileWriter::create(const std::filesystem::path& path) {
  NdbFileWriter out;
  out.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd_ < 0) return fail(IoError::from_errno(errno, "create " + path.string()));
  out.path_ = path;
  out.buffer_.reserve(kBufferSize);
  return out;
}

NdbFileWriter& NdbFileWriter::operator=(NdbFileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor neither flushes nor closes the descriptor now
    // owned here.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    buffer_start_ = other.buffer_start_;
    position_ = other.position_;
  }
  return *this;
}

NdbFileWriter::~NdbFileWriter() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

Result<void> NdbFileWriter::write_fully(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno, "write " + path_.string()));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> NdbFileWriter::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return fail(EngineError::invalid_operation("PST stream writer missing"));
  // With 60,000 bytes buffered, 10,000 more flush first and are then buffered; 70,000 more flush
  // and go straight to the file.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    TRY(flush());
    if (bytes.size() >= kBufferSize) {
      TRY(write_fully(position_, bytes.data(), bytes.size()));
      position_ += bytes.size();
      buffer_start_ = position_;
      return {};
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  position_ += bytes.size();
  return {};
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
  // The range is not wholly in the buffer. Flushing first keeps a later flush from writing old
  // buffered bytes over this patch; position_ does not move.
  TRY(flush());
  return write_fully(offset, bytes.data(), bytes.size());
}

Result<void> NdbFileWriter::flush() {
  if (fd_ < 0 || buffer_.empty()) {
    buffer_start_ = position_;
    return {};
  }
  TRY(write_fully(buffer_start_, buffer_.data(), buffer_.size()));
  buffer_.clear();
  buffer_start_ = position_;
  return {};
}

Result<void> NdbFileWriter::close() {
  if (fd_ < 0) return {};
  // The descriptor is closed even when the flush fails, and the flush error is the one reported. A
  // second close returns success.
  auto flushed = flush();
  const int rc = ::close(fd_);
  fd_ = -1;
  if (!flushed) return flushed;
  if (rc != 0) return fail(IoError::from_errno(errno, "close " + path_.string()));
  return {};
}

Result<void> AllocationMaps::start(NdbFileWriter& out) {
  TRY(out.append_zeros(0x4200));
  std::array<std::uint8_t, 512> dlist{};
  dlist[0] = 0;  // bFlags
  dlist[1] = 1;  // cEntDList
  store_le<std::uint32_t>(dlist.data() + 4, 1);  // ulCurrentDListPage
  // 3,968 is 0xF80, stored from bit 20 up.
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
  // The subtraction is unsigned, so kDataStart must not lie before the end of the map pages.
  if (index == 0) TRY(out.append_zeros(kDataStart - out.position()));
  return {};
}

// One bit stands for a 64-byte slot, high bit first: 128 bytes at 1,024 past the interval start
// are slots 16 and 17, which sets byte 2 to 0xC0. Remainders are dropped, so offset and size must
// be multiples of 64.
void AllocationMaps::mark(std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t first = (offset - interval_start(interval_)) / 64;
  const std::uint64_t count = size / 64;
  for (std::uint64_t slot = first; slot < first + count; ++slot) {
    bits_[slot / 8] |= static_cast<std::uint8_t>(0x80 >> (slot % 8));
  }
}

Result<void> AllocationMaps::close_interval(NdbFileWriter& out) {
  const std::uint64_t end = interval_start(interval_ + 1);
  if (out.position() < end) TRY(out.append_zeros(end - out.position()));
  std::uint64_t set = 0;
  for (std::uint8_t b : bits_) set += static_cast<std::uint64_t>(std::popcount(b));
  // An interval with 16 slots taken adds 3,952 * 64 = 252,928 free bytes.
  free_bytes_ += (496 * 8 - set) * 64;
  std::array<std::uint8_t, 512> page{};
  std::copy(bits_.begin(), bits_.end(), page.begin());
  const std::uint64_t at = interval_start(interval_);
  finish_page(page, kPageAmap, 0, at);
  return out.write_at(at, page);
}

Result<std::uint64_t> AllocationMaps::allocate(NdbFileWriter& out, std::uint64_t size, std::uint64_t alignment) {
  std::uint64_t at = out.position();
  // Position 0x4810 with alignment 64 gives 0x4840. The alignment must not be 0.
  at = (at + alignment - 1) / alignment * alignment;
  // An allocation may end exactly at the boundary but not cross it. At most one new interval is
  // opened, so size must fit behind its map pages.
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
  // Closing pads the file to the interval's end and adds its free bytes, so the totals are read
  // afterwards.
  TRY(close_interval(out));
  return Totals{out.position(), last, free_bytes_};
}

}  // namespace qx
