/*
 * Restores the archive volumes held in a .qxscan file into temporary files in a workspace folder.
 * It first checks the header and runs the integrity tag over the whole file, and decrypts only
 * after the tag matches. One FrameReader then supplies the manifest and, after it, the volume
 * frames, which pass through a pipeline of reader, workers and writer. The manifest's part sizes
 * decide where one volume ends and the next begins. On failure during the restore the files made
 * so far are removed; on success the caller receives the volumes with the guards that protect
 * them.
 */
#include "src/scan_snapshot/snapshot_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "engine/common/text_util.h"
#include "src/engine_dispatch/text.h"
#include "src/recovery/disk_space.h"
#include "src/recovery/path_text.h"
#include "src/recovery/recovery_job.h"
#include "src/scan_snapshot/chunk_pipeline.h"
#include "src/scan_snapshot/snapshot_save.h"

namespace qx {
namespace {

constexpr std::size_t kIoBuffer = 262'144;
constexpr std::size_t kLoadWorkers = 8;  // threads decrypting and inflating chunks
// Upper bound; the count actually used follows the number of hardware threads.
constexpr std::uint64_t kFreeSpaceMargin = 134'217'728;
constexpr std::string_view kCancelledText = "Load scan cancelled by user.";
constexpr std::string_view kBadLength = "Corrupted volume length inside .qxscan file.";

// Reads errno, so call it before anything else that might change it.
std::string cause() { return std::strerror(errno); }

// One counter for the whole process, so loads running at the same time draw different numbers for
// their file names.
std::atomic<std::uint64_t>& sequence_counter() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

// Owns a descriptor and closes it on every way out. A value of -1 means nothing to close, which
// covers both a failed open and a descriptor that has been handed over.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Sequential reads of the frames through a 256 KiB buffer.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // False at the end of the file; errno set on a read error.
  bool read(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      // All buffered bytes have been handed out, so fetch more. A request larger than the buffer,
      // such as a 1 MiB ciphertext, goes round this loop several times.
      if (at_ == buffer_.size()) {
        buffer_.resize(kIoBuffer);
        ssize_t n;
        do n = ::read(fd_, buffer_.data(), buffer_.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
          // Emptying the buffer keeps the position valid after a failure. Part of `out` may
          // already be filled, so callers must discard it when this returns false.
          buffer_.clear();
          at_ = 0;
          return false;
        }
        buffer_.resize(static_cast<std::size_t>(n));
        at_ = 0;
      }
      const std::size_t take = std::min(size, buffer_.size() - at_);
      std::memcpy(out, buffer_.data() + at_, take);
      at_ += take;
      out += take;
      size -= take;
    }
    return true;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
};

// Reads and decodes one frame on the calling thread; the manifest takes this route because the
// pipeline cannot start before the part sizes are known.
ScanResult<std::string> read_scan_chunk(FrameReader& reader, const ScanKey& key, const ScanBlock& nonce,
                                        std::uint64_t index, std::size_t limit, std::string_view too_long_text) {
  std::uint8_t length_bytes[4];
  if (!reader.read(length_bytes, 4)) return std::unexpected(std::string("Unexpected end of .qxscan file."));
  // Lowest byte first: 70 00 00 00 in hex is 112. The top byte is widened to unsigned before the
  // shift, since values from 128 up would not fit a signed int.
  const std::uint32_t n = length_bytes[0] | (length_bytes[1] << 8) | (length_bytes[2] << 16) |
                          (static_cast<std::uint32_t>(length_bytes[3]) << 24);
  // Checked before the allocation, so a wrong length cannot ask for more than the frame limit.
  if (n == 0 || n > kScanMaxFrame) return std::unexpected(std::string("Invalid chunk framing in .qxscan file."));
  std::vector<std::uint8_t> ciphertext(n);
  if (!reader.read(ciphertext.data(), n)) return std::unexpected(std::string("Unexpected end of .qxscan payload."));
  return decrypt_scan_chunk(ciphertext, key, scan_chunk_iv(nonce, index), limit, too_long_text);
}

// Stops at the largest value instead of wrapping, so an enormous sum of part sizes cannot turn
// into a small one and pass the disk space test.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Maps restored bytes to 10 through 95, leaving lower values for the header step and 100 for the
// end. With 50 of 200 bytes, 50 * 85 / 200 is 21, giving 31. The product is formed in 128 bits
// because the multiplication could overflow 64; a total of 0 is answered first to avoid dividing
// by it.
int restore_percentage(std::uint64_t restored, std::uint64_t total) {
  if (total == 0) return 90;
  const unsigned __int128 product = static_cast<unsigned __int128>(restored) * 85u;
  const std::uint64_t capped = product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
  return static_cast<int>(std::min<std::uint64_t>(capped / total, 85)) + 10;
}

// A new private file; the next sequence number when the name is taken.
ScanResult<std::pair<std::filesystem::path, int>> create_volume(const std::filesystem::path& folder,
                                                               std::uint64_t& sequence, std::size_t entry,
                                                               std::size_t volume) {
  // Process 4242 with sequence 7, entry 0 and volume 1 gives ".qxscan_4242_7_0_1.pst". `sequence`
  // is the caller's variable, so after a clash the entry's later volumes go on with the new
  // number.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = ".qxscan_" + std::to_string(::getpid()) + "_" + std::to_string(sequence) + "_" +
                             std::to_string(entry) + "_" + std::to_string(volume) + ".pst";
    const std::filesystem::path path = folder / name;
    // O_EXCL makes the open fail if the name already exists, so an existing file is never
    // overwritten; mode 0600 limits access to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return std::unexpected("Failed creating temp scan volume: " + cause());
    sequence = sequence_counter().fetch_add(1);
  }
  return std::unexpected(std::string("Failed creating temp scan volume: too many files of that name"));
}

// write() may accept fewer bytes than offered, so the loop goes on with the rest: if 700,000 of
// 1,048,576 are taken, 348,576 remain. On false, errno still tells the cause.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One frame of volume data on its way through the pipeline.
struct VolumeChunk {
  std::vector<std::uint8_t> ciphertext;
  std::uint64_t index = 0;
  std::optional<std::string> failure;  // the frame's reading error
  ScanResult<std::string> plain;
};

// Reads the frame of chunk `index`: its length and ciphertext, checked as
// read_scan_chunk checks them.
std::optional<std::string> read_scan_frame(FrameReader& reader, std::vector<std::uint8_t>& ciphertext) {
  std::uint8_t length_bytes[4];
  if (!reader.read(length_bytes, 4)) return std::string("Unexpected end of .qxscan file.");
  const std::uint32_t n = length_bytes[0] | (length_bytes[1] << 8) | (length_bytes[2] << 16) |
                          (static_cast<std::uint32_t>(length_bytes[3]) << 24);
  if (n == 0 || n > kScanMaxFrame) return std::string("Invalid chunk framing in .qxscan file.");
  ciphertext.resize(n);
  if (!reader.read(ciphertext.data(), n)) return std::string("Unexpected end of .qxscan payload.");
  return std::nullopt;
}

// Frames are read ahead on a reader thread and decrypted and inflated on
// workers (each chunk at most 1 MiB); this thread writes them in order. A
// chunk is held to what its volume still needs here, with the texts a
// chunk-by-chunk read gives: a chunk longer than that is a bad length, and
// a chunk that failed otherwise is decoded again under that bound, so the
// error is the one the bound meets first.
ScanResult<void> restore_scan_volumes(const ScanManifest& manifest, const std::filesystem::path& folder,
                                      std::vector<std::filesystem::path>& created, const std::function<bool()>& cancelled,
                                      FrameReader& reader, const ScanKeys& keys, const ScanBlock& nonce,
                                      std::uint64_t& index, std::uint64_t total, const AppHandle& app,
                                      const std::filesystem::path& snapshot, std::vector<LoadedScanEntry>& out) {
  std::uint64_t restored = 0;
  // `n` is the current entry and `g` the current part within it. Together with `written` and
  // `file` they mark the place where the next chunk belongs, and advance() and consume() share
  // them.
  std::size_t n = 0, g = 0;
  bool entry_open = false;
  std::uint64_t sequence = 0, written = 0;
  LoadedScanEntry loaded;
  std::optional<Fd> file;
  std::filesystem::path file_path;

  // Moves past finished volumes and entries (creating the files of volumes
  // of 0 bytes on the way) to the next volume that still needs bytes.
  // Answers false once every volume is complete.
  auto advance = [&]() -> ScanResult<bool> {
    while (true) {
      if (n >= manifest.entries.size()) return false;
      const ScanManifestEntry& entry = manifest.entries[n];
      // An entry without parts yields no loaded entry, but it still counts in `n`, so later
      // fallback keys keep their manifest position.
      if (entry.part_sizes.empty()) {
        ++n;
        continue;
      }
      if (!entry_open) {
        sequence = sequence_counter().fetch_add(1);
        loaded = LoadedScanEntry{};
        entry_open = true;
      }
      // All parts are done, so the entry is completed and handed out. A blank original path gets a
      // key made of the snapshot path, "::" and the entry's position, which keeps several such
      // entries apart.
      if (g >= entry.part_sizes.size()) {
        loaded.archive_key = is_blank_text(entry.original_path)
                                 ? lossy_path_text(snapshot) + "::" + std::to_string(n)
                                 : entry.original_path;
        loaded.deep = is_deep_scan_mode(entry.scan_mode);
        loaded.scan_mode = loaded.deep ? "deep" : "fast";
        loaded.read_overrides = entry.read_overrides;
        out.push_back(std::move(loaded));
        ++n, g = 0, entry_open = false;
        continue;
      }
      if (!file) {
        auto made = create_volume(folder, sequence, n, g);
        if (!made) return std::unexpected(made.error());
        // Recorded as soon as the file exists, so the caller can remove it whatever fails later.
        created.push_back(made->first);
        file.emplace(made->second);
        file_path = made->first;
        // Guarded before the first byte: a clean-up running meanwhile leaves it.
        if (auto guard = ActiveOutput::acquire(made->first, [] { return true; }))
          loaded.guards.push_back(std::make_shared<ActiveOutput>(std::move(*guard)));
        written = 0;
      }
      // A part of 0 bytes fails this test at once and goes straight on to flush and close, leaving
      // an empty file and using up no chunk.
      if (written < entry.part_sizes[g]) return true;
      if (::fsync(file->fd) != 0) return std::unexpected("Failed flushing restored scan data: " + cause());
      // The descriptor is taken out of its owner before closing, so that the result of close can
      // be checked and the destructor does not close it a second time.
      const int fd = std::exchange(file->fd, -1);
      file.reset();
      if (::close(fd) != 0) return std::unexpected("Failed flushing restored scan data: " + cause());
      loaded.volumes.push_back(file_path);
      ++g;
    }
  };

  bool frames_ended = false;
  // Numbers frames in file order, which must match the numbering at saving because the IV depends
  // on it. A read error travels on as a chunk, so the volume data before it is still written
  // first; the call after that ends the stream. This stage does not know which data frame is the
  // last and may read on into the tag, which matters only if such a chunk is still needed.
  auto produce = [&](VolumeChunk& chunk) -> bool {
    if (frames_ended) return false;
    chunk.index = index++;
    chunk.failure = read_scan_frame(reader, chunk.ciphertext);
    if (chunk.failure) frames_ended = true;
    return true;
  };
  auto transform = [&](VolumeChunk& chunk) {
    if (chunk.failure) return;
    // Workers cannot know how far the writer has got, so they apply the general 1 MiB bound; the
    // tighter one is applied in consume().
    chunk.plain = decrypt_scan_chunk(chunk.ciphertext, keys.encryption, scan_chunk_iv(nonce, chunk.index),
                                     kScanChunkSize, kBadLength);
  };
  // Relies on advance() having left an open file and a part that still needs bytes. It ends by
  // calling advance() again, which restores that state for the next chunk or answers false when
  // nothing is left.
  auto consume = [&](VolumeChunk& chunk) -> ScanResult<bool> {
    if (cancelled && cancelled()) return std::unexpected(std::string(kCancelledText));
    if (chunk.failure) return std::unexpected(*chunk.failure);
    const std::uint64_t size = manifest.entries[n].part_sizes[g];
    // No chunk may inflate past 1 MiB or past what the volume still needs.
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunkSize, size - written));
    if (!chunk.plain) {
      if (chunk.plain.error() == kBadLength) return std::unexpected(std::string(kBadLength));
      auto again = decrypt_scan_chunk(chunk.ciphertext, keys.encryption, scan_chunk_iv(nonce, chunk.index), limit,
                                      kBadLength);
      return std::unexpected(again ? std::string(kBadLength) : again.error());
    }
    const std::string& plain = *chunk.plain;
    // An empty chunk would bring the volume no nearer its end, and the format has none, so it
    // counts as a bad length too.
    if (plain.size() > limit || plain.empty()) return std::unexpected(std::string(kBadLength));
    if (!write_all(file->fd, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()))
      return std::unexpected("Failed writing restored scan data: " + cause());
    written += plain.size();
    restored = saturating_add(restored, plain.size());
    send_snapshot_progress(app, "load", restore_percentage(restored, total));
    return advance();
  };

  // Must run before the pipeline, as it opens the first file that consume() writes to. If no
  // volume holds any bytes, it has already made the empty files and no frame is read.
  auto first = advance();
  if (!first) return std::unexpected(first.error());
  if (!*first) return {};
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into one
  // worker.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kLoadWorkers);
  return run_chunk_pipeline<VolumeChunk>(2 * workers + 2, workers, produce, transform, consume);
}

}  // namespace

// Creates the folder and asks for room for all volumes plus a margin of 128 MiB. If the free space
// cannot be determined, the load goes ahead and a full disk shows up as a write error instead.
ScanResult<std::filesystem::path> prepare_scan_cache_folder(const std::filesystem::path& folder, std::uint64_t total) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("Failed to prepare temporary recovery folder: " + ec.message());
  auto space = query_disk_space(folder);
  if (!space) return folder;
  if (space->available >= saturating_add(total, kFreeSpaceMargin)) return folder;
  return std::unexpected(disk_full_text(folder));
}

ScanResult<std::vector<LoadedScanEntry>> load_scan_snapshot(const AppHandle& app, const std::filesystem::path& snapshot,
                                                            const std::filesystem::path& workspace,
                                                            const std::function<bool()>& cancelled) {
  struct stat st {};
  if (::stat(snapshot.c_str(), &st) != 0) return std::unexpected("Failed to open .qxscan file: " + cause());
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  // Header and tag together take 96 bytes. This test also keeps the subtraction of the tag size
  // below from wrapping.
  if (length < kScanHeaderSize + kScanTagSize) return std::unexpected(std::string("Invalid or corrupted .qxscan file."));
  Fd in(::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return std::unexpected("Failed to read .qxscan file: " + cause());
  std::uint8_t header[kScanHeaderSize];
  {
    std::size_t got = 0;
    while (got < sizeof header) {
      // pread() may return fewer bytes than asked, so the loop continues at `got`. Here 0 means
      // the file ended early, for instance because it shrank after the stat call.
      ssize_t n = ::pread(in.fd, header + got, sizeof header - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(std::string("Invalid or corrupted .qxscan file."));
      got += static_cast<std::size_t>(n);
    }
  }
  if (std::memcmp(header, kScanMagic, 8) != 0)
    return std::unexpected(std::string("Unsupported file format. Please choose a valid .qxscan file."));
  const std::uint32_t version = header[8] | (header[9] << 8) | (header[10] << 16) | (static_cast<std::uint32_t>(header[11]) << 24);
  // Tested before any later field is used, since another version could arrange them differently.
  if (version != 1) return std::unexpected("Unsupported .qxscan version (" + std::to_string(version) + ").");
  ScanBlock salt{}, nonce{};
  std::memcpy(salt.data(), header + 16, 16);
  std::memcpy(nonce.data(), header + 32, 16);
  const ScanKeys keys = derive_scan_keys(salt);
  send_snapshot_progress(app, "load", 5);

  // The tag covers the header as well, so the pass starts at byte 0 and not at the first frame.
  if (::lseek(in.fd, 0, SEEK_SET) != 0) return std::unexpected("Failed reading .qxscan file: " + cause());
  {
    ScanTag tag(keys.authentication);
    std::vector<std::uint8_t> buffer(kIoBuffer);
    // Everything except the stored tag. The count comes from the size taken at the start, so bytes
    // appended since then are not read.
    std::uint64_t remaining = length - kScanTagSize;
    while (remaining > 0) {
      // Asked once per 256 KiB block, which lets a user stop the check of a large file early.
      if (cancelled && cancelled()) return std::unexpected(std::string(kCancelledText));
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kIoBuffer));
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::read(in.fd, buffer.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(std::string("Unexpected EOF while verifying .qxscan file."));
        got += static_cast<std::size_t>(n);
      }
      tag.update(std::span(buffer.data(), want));
      remaining -= want;
    }
    std::uint8_t stored[kScanTagSize];
    std::size_t got = 0;
    while (got < kScanTagSize) {
      ssize_t n = ::read(in.fd, stored + got, kScanTagSize - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(std::string("Missing integrity tag in .qxscan file."));
      got += static_cast<std::size_t>(n);
    }
    const ScanKey computed = tag.finish();
    // Compares in a time that does not depend on where the first difference lies, which memcmp
    // does not promise.
    if (CRYPTO_memcmp(computed.data(), stored, kScanTagSize) != 0)
      return std::unexpected(std::string("Invalid or tampered .qxscan file (decryption key mismatch)."));
  }
  // The tag pass left the offset at the end of the data. The seek must come before the reader
  // below fetches its first block.
  if (::lseek(in.fd, kScanHeaderSize, SEEK_SET) != static_cast<off_t>(kScanHeaderSize))
    return std::unexpected("Failed seeking .qxscan payload: " + cause());
  // This same reader must go on to the volume frames: while fetching the manifest it may already
  // have buffered the start of frame 1.
  FrameReader reader(in.fd);
  auto manifest_bytes = read_scan_chunk(reader, keys.encryption, nonce, 0, kScanManifestLimit, {});
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = parse_scan_manifest(*manifest_bytes);
  // The parser's own message is replaced by one general text, so the user does not see JSON
  // details.
  if (!manifest) return std::unexpected(std::string("Corrupted manifest inside .qxscan file."));
  if (manifest->format != "qxscan" || manifest->entries.empty())
    return std::unexpected(std::string("Invalid or empty .qxscan manifest."));
  std::uint64_t total = 0;
  for (const auto& entry : manifest->entries)
    for (std::uint64_t size : entry.part_sizes) total = saturating_add(total, size);
  auto folder = prepare_scan_cache_folder(workspace, total);
  if (!folder) return std::unexpected(folder.error());

  std::vector<std::filesystem::path> created;
  std::vector<LoadedScanEntry> out;
  // Frame 0 was the manifest, so volume data starts at 1.
  std::uint64_t index = 1;
  // `created` and `out` are filled as the restore goes along, so after an error they show what has
  // to be undone. The guards of an entry still in progress belong to the call itself and are gone
  // once it returns.
  if (auto r = restore_scan_volumes(*manifest, *folder, created, cancelled, reader, keys, nonce, index, total, app,
                                    snapshot, out);
      !r) {
    out.clear();  // releases the guards before the files go
    remove_files(created);
    return std::unexpected(r.error());
  }
  send_snapshot_progress(app, "load", 100);
  return out;
}

}  // namespace qx
