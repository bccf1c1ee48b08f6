/*
 * Serves bytes of an archive from an in-memory copy or from a file read in cached 65,536-byte
 * chunks. A private source keeps one position and one cache; it looks a chunk up, reads it from
 * the handle on a miss, stores it and copies out the part asked for. Shared sources do the same
 * under per-shard locks, which are held for cache access but not for disk reads or copying. Short
 * reads are passed up as counts, and the exact-read methods loop over them and turn a count of 0
 * into an end-of-file error. File lengths are taken once at opening and bound the reads that
 * follow.
 */
#include "engine/ndb/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/common/try.h"

namespace qx {

namespace {

// Offsets are unsigned here but reach the system as signed values; anything above this limit would
// turn negative in the cast, so it is refused beforehand.
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

EngineError eof(std::string message) { return EngineError::io(IoErrorKind::UnexpectedEof, std::move(message)); }
EngineError invalid_input(std::string message) { return EngineError::io(IoErrorKind::InvalidInput, std::move(message)); }

}  // namespace

// ---- ChunkCache -------------------------------------------------------------

std::pair<ChunkWay, std::size_t> ChunkCache::insert(std::size_t set_index, std::uint64_t chunk,
                                                    std::vector<std::uint8_t> bytes) {
  return insert(set_index, chunk, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

// The new chunk gets a fresh tick, so it ranks as more recently used than its neighbour. With last
// uses 7 and 5 the second way is replaced; with 5 and 5 the strict comparison falls to the first.
std::pair<ChunkWay, std::size_t> ChunkCache::insert(std::size_t set_index, std::uint64_t chunk, ChunkData bytes) {
  const std::uint64_t now = advance();
  ChunkSet& set = sets_[set_index];
  ChunkWay way;
  if (!set.first.data) way = ChunkWay::First;
  else if (!set.second.data) way = ChunkWay::Second;
  else way = set.second.last_use < set.first.last_use ? ChunkWay::Second : ChunkWay::First;
  CachedChunk& target = way == ChunkWay::First ? set.first : set.second;
  // Measured before the assignment below drops the old bytes. Dropping them releases just the
  // cache's reference: a reader that still shares the chunk keeps it alive.
  const std::size_t released = target.data ? target.data->size() : 0;
  target.data = std::move(bytes);
  target.chunk = chunk;
  target.last_use = now;
  return {way, released};
}

// Stamps the hit with the current tick without advancing it, so callers call advance() first;
// otherwise successive hits would tie and the replacement order would be lost. The returned
// pointer is borrowed and lasts until that way is replaced.
const std::vector<std::uint8_t>* ChunkCache::lookup(std::size_t set_index, std::uint64_t chunk) {
  ChunkSet& set = sets_[set_index];
  for (CachedChunk* way : {&set.first, &set.second}) {
    if (way->data && way->chunk == chunk) {
      way->last_use = tick_;
      return &*way->data;
    }
  }
  return nullptr;
}

// Returns a counted reference instead of a borrowed pointer, so the caller can release the shard's
// lock and go on reading even if another thread evicts the chunk.
ChunkData ChunkCache::lookup_shared(std::size_t set_index, std::uint64_t chunk) {
  ChunkSet& set = sets_[set_index];
  for (CachedChunk* way : {&set.first, &set.second}) {
    if (way->data && way->chunk == chunk) {
      way->last_use = tick_;
      return way->data;
    }
  }
  return nullptr;
}

// Leaves the use stamp alone, unlike a lookup: it fetches the bytes that an insert has just
// stamped.
const std::vector<std::uint8_t>* ChunkCache::way_data(std::size_t set_index, ChunkWay way) const {
  const CachedChunk& c = way == ChunkWay::First ? sets_[set_index].first : sets_[set_index].second;
  return c.data ? &*c.data : nullptr;
}

// ---- FileHandle ---------------------------------------------------------------

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number, which the
  // system may give to another file.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  // A negative descriptor marks a default-constructed or moved-from handle, which owns nothing to
  // close.
  if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> FileHandle::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. An open
    // interrupted by a signal is tried again.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::from_errno(errno));
  return FileHandle(fd);
}

Result<std::uint64_t> FileHandle::length() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> FileHandle::read(std::span<std::uint8_t> buffer) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
}

// The offset travels with the call, so threads can share one handle without disturbing each
// other's place. The count may be short, and 0 means the end was reached.
Result<std::size_t> FileHandle::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (offset > kMaxSigned) return fail(invalid_input("offset overflow"));
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
}

// Can be const because the position that moves belongs to the open descriptor, not to this object.
Result<void> FileHandle::seek(std::uint64_t offset) const {
  if (offset > kMaxSigned) return fail(invalid_input("seek offset overflow"));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(IoError::from_errno(errno));
  return {};
}

// ---- PstSource ------------------------------------------------------------------

Result<PstSource> open_pst_source(const PstInput& input) {
  if (input.is_memory()) return PstSource(PstSource::Memory{input.memory});
  PstSource::File file;
  file.handle = TRY(FileHandle::open_read(input.path));
  // Asked of the opened descriptor, so the length describes the file actually being read, not the
  // size recorded in the input earlier.
  file.file_length = TRY(file.handle.length());
  return PstSource(std::move(file));
}

std::uint64_t PstSource::length() const {
  if (const auto* memory = std::get_if<Memory>(&state_)) return memory->bytes->size();
  return std::get<File>(state_).file_length;
}

const ChunkCache* PstSource::cache() const {
  if (const auto* file = std::get_if<File>(&state_)) return &file->cache;
  return nullptr;
}

Result<std::size_t> PstSource::read(std::span<std::uint8_t> buffer) {
  if (auto* memory = std::get_if<Memory>(&state_)) {
    const std::uint64_t length = memory->bytes->size();
    // Clamping keeps the subtraction below from wrapping when the position lies past the end: with
    // length 100 and position 150, start is 100 and the count is 0.
    const std::uint64_t start = std::min(position_, length);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - start));
    if (count) std::memcpy(buffer.data(), memory->bytes->data() + start, count);
    position_ += count;
    return count;
  }
  return read_file(std::get<File>(state_), buffer);
}

// Copies chunk by chunk until the goal is met or the data runs out. The position moves with each
// copied piece, so an error in a later chunk leaves it after the pieces already copied.
Result<std::size_t> PstSource::read_file(File& file, std::span<std::uint8_t> buffer) {
  // The position test also guards the subtraction on the next line against wrapping.
  if (buffer.empty() || position_ >= file.file_length) return std::size_t{0};
  const std::size_t goal = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.file_length - position_));
  std::size_t copied = 0;
  while (copied < goal) {
    // One tick per chunk visited, which gives the lookup below a new stamp to mark its hit with.
    file.cache.advance();
    const std::uint64_t chunk = position_ >> 16;
    // The low seven bits of the chunk number choose the set. Position 0x830010 is in chunk 131,
    // which goes to set 3, at offset 0x10.
    const std::size_t set = static_cast<std::size_t>(chunk & (kSetCount - 1));
    const std::vector<std::uint8_t>* data = file.cache.lookup(set, chunk);
    if (!data) {
      const std::uint64_t start = chunk * kChunkSize;
      // The last chunk is cut at the file's end: in a file of 150,000 bytes, chunk 2 starts at
      // 131,072 and holds 18,928.
      const std::size_t size =
          start >= file.file_length ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(file.file_length - start, kChunkSize));
      // file_position mirrors the descriptor's own position, so consecutive chunks need no seek.
      // This holds as long as the handle is moved nowhere but here.
      if (start != file.file_position) {
        TRY(file.handle.seek(start));
        file.file_position = start;
      }
      std::vector<std::uint8_t> bytes(size);
      std::size_t filled = 0;
      while (filled < size) {
        const std::size_t n = TRY(file.handle.read(std::span(bytes).subspan(filled)));
        file.file_position += n;
        if (n == 0) break;
        filled += n;
      }
      // A file that ended sooner than its recorded length leaves a shorter chunk, which is cached
      // as such.
      bytes.resize(filled);
      auto [way, released] = file.cache.insert(set, chunk, std::move(bytes));
      // The bytes were moved into the cache, so they are fetched back from the way that took them.
      // The pointer stays good for the copy below, as nothing is inserted in between.
      data = file.cache.way_data(set, way);
    }
    const std::size_t o = static_cast<std::size_t>(position_ & 0xFFFF);
    // The chunk came up short of this position: stop with what was copied, instead of looping
    // without progress.
    if (!data || o >= data->size()) break;
    const std::size_t n = std::min(goal - copied, data->size() - o);
    std::memcpy(buffer.data() + copied, data->data() + o, n);
    copied += n;
    position_ += n;
  }
  return copied;
}

// On failure the position stays wherever the partial reads left it, and the front of the buffer
// may already be overwritten.
Result<void> PstSource::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t n = TRY(read(buffer.subspan(filled)));
    if (n == 0) return fail(eof("failed to fill whole buffer"));
    filled += n;
  }
  return {};
}

Result<void> PstSource::seek_to(std::uint64_t offset) {
  // The memory form takes any offset, since it is never passed to the system; a read past the end
  // then yields 0 bytes.
  if (std::holds_alternative<File>(state_) && offset > kMaxSigned) return fail(invalid_input("seek offset overflow"));
  position_ = offset;
  return {};
}

Result<std::uint64_t> PstSource::seek_to_end() {
  const std::uint64_t length = this->length();
  if (std::holds_alternative<File>(state_) && length > kMaxSigned)
    return fail(invalid_input("invalid seek to a negative position"));
  position_ = length;
  return length;
}

// ---- shared sources ----------------------------------------------------------------

Result<FileHandlePool> open_file_handle_pool(const std::filesystem::path& path) {
  FileHandlePool pool;
  // The first handle must open and supplies the length; failure of the three others is tolerated.
  FileHandle first = TRY(FileHandle::open_read(path));
  pool.file_length = TRY(first.length());
  pool.handles.push_back(std::move(first));
  for (int i = 0; i < 3; ++i) {
    auto extra = FileHandle::open_read(path);
    if (!extra) break;  // the pool works with the handles it has
    pool.handles.push_back(std::move(*extra));
  }
  return pool;
}

Result<SharedPstSource> open_shared_pst_source(const PstInput& input) {
  SharedPstSource source;
  if (input.is_memory()) {
    source.memory_ = input.memory;
    return source;
  }
  FileHandlePool pool = TRY(open_file_handle_pool(input.path));
  // The record holds mutexes and so cannot be moved: it is created in place and the opened handles
  // are moved into it.
  auto file = std::make_shared<SharedFile>();
  file->handles = std::move(pool.handles);
  file->file_length = pool.file_length;
  source.file_ = std::move(file);
  return source;
}

std::uint64_t SharedPstSource::length() const {
  if (memory_) return memory_->size();
  return file_ ? file_->file_length : 0;
}

void advise_will_read(const SharedPstSource& source, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  const std::shared_ptr<SharedFile>& file = source.file();
  if (source.is_memory() || !file || file->handles.empty() || ranges.empty()) return;
  const int fd = file->handles.front().fd();
  if (fd < 0) return;
  // Rewrites each pair in place, so its second member changes from a length to an end. Offset
  // 70,000 with length 10 becomes 65,536 to 131,072. A length of 0 counts as 1, which keeps last
  // from wrapping below offset 0.
  for (auto& [start, end] : ranges) {
    // (offset, length) to whole chunks [start, end).
    const std::uint64_t last = start + std::max<std::uint64_t>(end, 1) - 1;
    start = start / kChunkSize * kChunkSize;
    end = (last / kChunkSize + 1) * kChunkSize;
  }
  // Ordered by start, the ranges can be merged in a single pass that compares each with the
  // current run.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t from = ranges.front().first, to = ranges.front().second;
  auto advise = [&] {
    // A run that starts past the end is dropped; this also keeps the length passed below from
    // wrapping.
    if (from >= file->file_length) return;
    const std::uint64_t until = std::min(to, file->file_length);
    (void)::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(until - from), POSIX_FADV_WILLNEED);
  };
  for (const auto& [start, end] : ranges) {
    // Ranges that merely touch are joined too: 0 to 65,536 and 65,536 to 131,072 make one request.
    if (start <= to) {
      to = std::max(to, end);
      continue;
    }
    advise();
    from = start, to = end;
  }
  // The loop issues a run when it meets a gap, so the last one is still pending here.
  advise();
}

Result<std::size_t> read_source_at(SharedFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer,
                                   HeldChunk* held) {
  if (buffer.empty() || offset >= file.file_length) return std::size_t{0};
  const std::size_t goal = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.file_length - offset));
  std::size_t copied = 0;
  HeldChunk local;
  // Without a caller's holder a local one serves this call alone, so the loop needs no second
  // path.
  HeldChunk& hold = held != nullptr ? *held : local;
  while (copied < goal) {
    const std::uint64_t p = offset + copied;
    const std::uint64_t chunk = p >> 16;
    const std::size_t o = static_cast<std::size_t>(p & 0xFFFF);
    if (!hold.data || hold.chunk != chunk) {
      // The low four bits of the chunk number choose the shard and the next three the set: chunk
      // 0x123 goes to shard 3, set 2. Neighbouring chunks thus fall under different locks.
      const std::size_t shard_index = static_cast<std::size_t>(chunk & 15);
      const std::size_t set = static_cast<std::size_t>((chunk >> 4) & (SharedFile::kSetsPerShard - 1));
      SharedFile::Shard& shard = file.shards[shard_index];
      ChunkData data;
      {
        std::lock_guard lock(shard.mutex);
        shard.cache.advance();
        data = shard.cache.lookup_shared(set, chunk);
      }
      if (!data) {
        const std::uint64_t start = chunk * kChunkSize;
        if (start >= file.file_length) break;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(file.file_length - start, kChunkSize));
        std::vector<std::uint8_t> bytes(size);
        // Spreads chunks over the handles: with four of them, chunk 6 is read through handle 2. No
        // lock is held during the read, so a slow disk does not block other users of the shard.
        const FileHandle& handle = file.handles[chunk % file.handles.size()];
        std::size_t filled = 0;
        while (filled < size) {
          const std::size_t n = TRY(handle.read_at(start + filled, std::span(bytes).subspan(filled)));
          if (n == 0) break;
          filled += n;
        }
        bytes.resize(filled);
        data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        std::lock_guard lock(shard.mutex);
        shard.cache.advance();
        // Another thread may have read the same chunk meanwhile: keep one copy.
        if (ChunkData cached = shard.cache.lookup_shared(set, chunk)) data = std::move(cached);
        else shard.cache.insert(set, chunk, data);
      }
      // Reached only once the chunk is at hand; a failed read leaves the holder with its earlier
      // chunk.
      hold.chunk = chunk;
      hold.data = std::move(data);
    }
    // The bytes never change once read: they are copied outside the lock.
    const std::vector<std::uint8_t>& bytes = *hold.data;
    // The offset lies beyond a chunk that came up short, so the count so far is returned.
    if (o >= bytes.size()) break;
    const std::size_t n = std::min(goal - copied, bytes.size() - o);
    std::memcpy(buffer.data() + copied, bytes.data() + o, n);
    copied += n;
  }
  return copied;
}

SharedPstCursor::SharedPstCursor(SharedPstSource source, bool cached) : source_(std::move(source)), cached_(cached) {
  length_ = source_.length();
}

Result<void> SharedPstCursor::seek_to(std::uint64_t offset) {
  if (!source_.is_memory() && offset > kMaxSigned) return fail(invalid_input("seek offset overflow"));
  position_ = offset;
  return {};
}

// In the file form the position moves only after the whole buffer is filled, so a failed read can
// be repeated from the same place. The memory form instead moves to the end on failure: with
// length 100 and position 90, asking for 20 fails and leaves 100.
Result<void> SharedPstCursor::read_exact(std::span<std::uint8_t> buffer) {
  const std::uint64_t n = buffer.size();
  if (source_.is_memory()) {
    const std::uint64_t available = length_ - std::min(position_, length_);
    if (n > available) {
      position_ = length_;
      return fail(eof("failed to fill whole buffer"));
    }
    if (n) std::memcpy(buffer.data(), source_.memory()->data() + base_ + position_, n);
    position_ += n;
    return {};
  }
  std::uint64_t end;
  if (__builtin_add_overflow(position_, n, &end)) return fail(eof("read offset overflow"));
  if (end > length_) return fail(eof("unexpected end of PST slice"));
  std::uint64_t absolute;
  // Saturating lets the checks below reject the read: adding a nonzero count overflows, and a
  // count of 0 still ends past the file's length.
  if (__builtin_add_overflow(base_, position_, &absolute)) absolute = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t absolute_end;
  if (__builtin_add_overflow(absolute, n, &absolute_end)) return fail(eof("offset overflow"));
  SharedFile& file = *source_.file();
  if (absolute_end > file.file_length) return fail(eof("unexpected end of PST file"));
  std::size_t done = 0;
  while (done < n) {
    // The uncached path reads straight into the caller's buffer through the first handle and
    // leaves held_ untouched. Either path may return less than asked, hence the loop.
    const std::size_t got = cached_ || file.handles.empty()
                                ? TRY(read_source_at(file, absolute + done, buffer.subspan(done), &held_))
                                : TRY(file.handles.front().read_at(absolute + done, buffer.subspan(done)));
    // No progress although the recorded length promised more bytes: the file has become shorter,
    // and going on would loop forever.
    if (got == 0) return fail(eof("unexpected end of PST file"));
    done += got;
  }
  position_ += n;
  return {};
}

}  // namespace qx
