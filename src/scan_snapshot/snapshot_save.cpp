/*
 * Seals scanned volumes into one encrypted, authenticated file. save_scan_snapshot first records
 * the size and modification time of the volumes, because the manifest holding the sizes is written
 * ahead of the data. write_payload then emits header, manifest frame, volume frames and a closing
 * tag, with reading, encrypting and writing split over a pipeline. The recorded stamps are checked
 * again as each volume ends, so a volume that changed in between fails the save. The output
 * reaches its final name only through a rename after a successful flush and close.
 */
#include "src/scan_snapshot/snapshot_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <openssl/rand.h>

#include "engine/common/text_util.h"
#include "src/recovery/path_text.h"
#include "src/scan_snapshot/chunk_pipeline.h"

namespace qx {
namespace {

constexpr std::size_t kIoBuffer = 262'144;
constexpr std::size_t kSaveWorkers = 8;  // threads compressing and encrypting chunks
constexpr std::string_view kChangedText = "Failed reading scanned volume: the file changed while it was being saved.";
constexpr std::string_view kCancelledText = "Save scan cancelled by user.";

// Reads errno, so call it before another system call can overwrite the value.
std::string cause() { return std::strerror(errno); }

// Owns one descriptor and closes it on scope exit; -1 means nothing to close. Copying is deleted
// because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Output through a 256 KiB buffer; the first failure is kept.
class BufferedOut {
 public:
  explicit BufferedOut(int fd) : fd_(fd) { buffer_.reserve(kIoBuffer); }
  // Output order holds on both paths: a piece too big for the remaining room flushes the buffer
  // first, and a piece of 256 KiB or more then goes straight to the file. Small pieces, such as a
  // 4-byte frame length, just wait in the buffer, so a true result does not mean the bytes were
  // written yet.
  bool write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kIoBuffer && !flush()) return false;
    if (bytes.size() >= kIoBuffer) return write_through(bytes);
    buffer_.append(bytes);
    return true;
  }
  bool flush() {
    if (!write_through(buffer_)) return false;
    buffer_.clear();
    return true;
  }

 private:
  // write may accept only part of the bytes, so the loop drops what was taken and goes on; an
  // interrupted call is simply repeated.
  bool write_through(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int fd_;
  std::string buffer_;
};

// What a volume looked like when the manifest was built; same_stamp compares it with the open file
// later.
struct VolumeStamp {
  std::uint64_t size = 0;
  timespec mtime{};
};

bool same_stamp(const struct stat& st, const VolumeStamp& stamp) {
  return static_cast<std::uint64_t>(st.st_size) == stamp.size && st.st_mtim.tv_sec == stamp.mtime.tv_sec &&
         st.st_mtim.tv_nsec == stamp.mtime.tv_nsec;
}

// Stops at the largest value instead of wrapping, so a huge sum cannot turn into a small total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Maps done/total onto base..base+span. With span 92 and base 5, 50 of 200 bytes gives 4600 / 200
// = 23, plus 5 = 28. The product is formed in 128 bits so it cannot overflow, and the clamp keeps
// the result at 97 or less for those arguments. A zero total would divide by zero, so `none` is
// returned instead.
int progress_of(std::uint64_t done, std::uint64_t total, int span, int base, int none) {
  if (total == 0) return none;
  const unsigned __int128 product = static_cast<unsigned __int128>(done) * static_cast<unsigned>(span);
  const std::uint64_t capped = product > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(product);
  return static_cast<int>(std::min<std::uint64_t>(capped / total, static_cast<std::uint64_t>(span))) + base;
}

// A source that ends in a slash or is empty has no file name, so a fixed one stands in.
std::string file_name_of(const std::string& source) {
  std::string name = lossy_path_text(std::filesystem::path(source).filename());
  return name.empty() ? std::string("Recovered.pst") : name;
}

ScanResult<void> write_payload(const std::filesystem::path& part, const std::filesystem::path& destination,
                               const ScanKeys& keys, const ScanBlock& salt, const ScanBlock& nonce,
                               const std::string& manifest, const AppHandle& app,
                               const std::vector<ScanSessionRecord>& sessions,
                               const std::vector<std::vector<VolumeStamp>>& stamps, std::uint64_t total,
                               const std::function<bool()>& cancelled) {
  // Never through a link planted at the temporary name.
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.fd < 0) return std::unexpected("Failed to create '" + lossy_path_text(destination) + "': " + cause());
  BufferedOut writer(out.fd);
  ScanTag tag(keys.authentication);
  const auto header = encode_scan_header(salt, nonce);
  if (!writer.write(std::string_view(reinterpret_cast<const char*>(header.data()), header.size())))
    return std::unexpected("Failed writing .qxscan header: " + cause());
  // The tag takes in the same bytes as the file, in the same order: header, then each frame with
  // its length prefix. A write added here needs a matching update.
  tag.update(header);

  // Used for the manifest, which takes index 0 and is encoded on this thread before the pipeline
  // starts.
  auto write_chunk = [&](std::span<const std::uint8_t> plain, std::uint64_t index) -> ScanResult<void> {
    auto frame = encode_scan_chunk(plain, keys.encryption, nonce, index);
    if (!frame) return std::unexpected(frame.error());
    if (!writer.write(std::string_view(*frame).substr(0, 4)))
      return std::unexpected("Failed writing .qxscan frame length: " + cause());
    if (!writer.write(std::string_view(*frame).substr(4)))
      return std::unexpected("Failed writing .qxscan frame payload: " + cause());
    tag.update(std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
    return {};
  };
  if (auto r = write_chunk(std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()), 0); !r)
    return r;
  send_snapshot_progress(app, "save", 5);

  // A reader thread cuts the volumes into chunks in file order, workers
  // compress and encrypt them (each chunk has its own IV), and this thread
  // writes and tags the frames in order.
  struct Chunk {
    std::vector<std::uint8_t> plain;
    std::size_t length = 0;
    std::uint64_t index = 0;
    std::optional<std::string> failure;  // the reading's error, ends the save
    ScanResult<std::string> frame;
  };
  // Reading position kept between calls of produce: session, volume in it, open file and bytes
  // still due. Volume chunks count from 1 because the manifest used index 0 with the same key and
  // nonce.
  std::size_t s = 0, v = 0;
  std::optional<Fd> in;
  std::uint64_t left = 0, next_index = 1, written = 0;
  bool ended = false;
  // Fills the next chunk: exactly the recorded bytes of each volume, in
  // chunks filled to 1 MiB; checked for cancellation before every chunk,
  // the read that finds a volume's end included.
  auto produce = [&](Chunk& chunk) -> bool {
    if (ended) return false;
    auto failed = [&](std::string text) {
      chunk.failure = std::move(text);
      ended = true;
      return true;
    };
    chunk.failure.reset();
    // Sized once; a chunk that comes round again keeps its buffer, and `length` tells how much of
    // it is valid.
    if (chunk.plain.size() < kScanChunkSize) chunk.plain.resize(kScanChunkSize);
    while (true) {
      // The comma expression sets `ended` and then returns false, which means no more chunks.
      if (s >= sessions.size()) return ended = true, false;
      // Also passes over a session without volumes.
      if (v >= sessions[s].volumes.size()) {
        ++s, v = 0;
        continue;
      }
      if (!in) {
        in.emplace(::open(sessions[s].volumes[v].c_str(), O_RDONLY | O_CLOEXEC));
        if (in->fd < 0) return failed("Failed reading scanned data: " + cause());
        left = stamps[s][v].size;
      }
      if (cancelled && cancelled()) return failed(std::string(kCancelledText));
      // Becomes 0 once the recorded bytes are read. A 2.5 MiB volume gives chunks of 1, 1 and 0.5
      // MiB, then a pass with want 0 that goes to the end check below.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kScanChunkSize));
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::read(in->fd, chunk.plain.data() + got, std::min(want - got, kIoBuffer));
        if (n < 0) {
          if (errno == EINTR) continue;
          return failed("Failed reading scanned volume: " + cause());
        }
        // End of file before the recorded size: the volume shrank, and the manifest already states
        // the old size.
        if (n == 0) return failed(std::string(kChangedText));
        got += static_cast<std::size_t>(n);
      }
      // Reached only with want 0, so an empty volume comes here at once and yields no chunk. fstat
      // on the open descriptor catches growth or a rewrite during the reading, which the byte
      // count alone would miss.
      if (got == 0) {
        struct stat st {};
        if (::fstat(in->fd, &st) != 0 || !same_stamp(st, stamps[s][v])) return failed(std::string(kChangedText));
        in.reset();
        ++v;
        continue;
      }
      left -= got;
      chunk.length = got;
      chunk.index = next_index++;
      return true;
    }
  };
  auto transform = [&](Chunk& chunk) {
    // A failed chunk carries no valid data; it passes through so that consume can report its
    // error.
    if (chunk.failure) return;
    chunk.frame = encode_scan_chunk(std::span(chunk.plain.data(), chunk.length), keys.encryption, nonce, chunk.index);
  };
  // Turns a reading or encoding failure into the error that ends the save; otherwise writes and
  // tags the frame. Progress counts plain bytes, to match `total`, not the compressed frame size.
  auto consume = [&](Chunk& chunk) -> ScanResult<bool> {
    if (chunk.failure) return std::unexpected(*chunk.failure);
    if (!chunk.frame) return std::unexpected(chunk.frame.error());
    const std::string& frame = *chunk.frame;
    if (!writer.write(std::string_view(frame).substr(0, 4)))
      return std::unexpected("Failed writing .qxscan frame length: " + cause());
    if (!writer.write(std::string_view(frame).substr(4)))
      return std::unexpected("Failed writing .qxscan frame payload: " + cause());
    tag.update(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    written = saturating_add(written, chunk.length);
    send_snapshot_progress(app, "save", progress_of(written, total, 92, 5, 95));
    return true;
  };
  // hardware_concurrency may answer 0, which the clamp raises to 1. Four cores give 4 workers and
  // a first argument of 10; sixteen give 8 and 18.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kSaveWorkers);
  if (auto r = run_chunk_pipeline<Chunk>(2 * workers + 2, workers, produce, transform, consume); !r) return r;
  // Must follow the last frame; the tag itself is written but not fed back into the tag.
  const ScanKey final_tag = tag.finish();
  if (!writer.write(std::string_view(reinterpret_cast<const char*>(final_tag.data()), final_tag.size())))
    return std::unexpected("Failed writing .qxscan integrity tag: " + cause());
  // The buffer has to reach the descriptor before fsync, and both come before the caller's rename,
  // so the old snapshot is not replaced by data still unwritten.
  if (!writer.flush() || ::fsync(out.fd) != 0) return std::unexpected("Failed flushing .qxscan file: " + cause());
  // Takes the descriptor away from Fd so its destructor won't close it again, and lets a failure
  // of close be reported.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return std::unexpected("Failed flushing .qxscan file: " + cause());
  return {};
}

}  // namespace

// "scan.pst" becomes "scan.pst.qxscan", while "Scan.QXSCAN" keeps its own spelling.
std::filesystem::path ensure_qxscan_extension(std::string_view path) {
  const std::string trimmed(trim_text(path));
  const std::string lower = ascii_lowercase(trimmed);
  if (lower.size() >= 7 && lower.ends_with(".qxscan")) return trimmed;
  return trimmed + ".qxscan";
}

void send_snapshot_progress(const AppHandle& app, std::string_view operation, int percentage) {
  emit_progress_json(app, {{"type", "scan_snapshot_progress"}, {"operation", std::string(operation)}, {"percentage", percentage}});
}

// The error_code overload keeps a failed removal from throwing.
void remove_files(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

ScanResult<std::filesystem::path> save_scan_snapshot(const AppHandle& app, const std::vector<ScanSessionRecord>& sessions,
                                                     const std::filesystem::path& destination,
                                                     const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return std::unexpected(std::string(kCancelledText));
  if (destination.has_parent_path() && !destination.parent_path().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to prepare destination folder: " + ec.message());
  }
  // Indexed like sessions and their volumes; write_payload looks stamps up by the same two
  // positions.
  std::vector<std::vector<VolumeStamp>> stamps(sessions.size());
  std::uint64_t total = 0;
  ScanManifest manifest;
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    ScanManifestEntry entry;
    entry.original_path = sessions[s].source;
    entry.file_name = file_name_of(sessions[s].source);
    entry.scan_mode = sessions[s].deep ? "deep" : "fast";
    entry.read_overrides = sessions[s].read_overrides;
    for (const auto& volume : sessions[s].volumes) {
      struct stat st {};
      if (::stat(volume.c_str(), &st) != 0) return std::unexpected("Failed to read scanned volume metadata: " + cause());
      stamps[s].push_back({static_cast<std::uint64_t>(st.st_size), st.st_mtim});
      entry.part_sizes.push_back(static_cast<std::uint64_t>(st.st_size));
      total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
    manifest.entries.push_back(std::move(entry));
  }
  std::string manifest_text;
  // The encoder may throw; callers of this function get an error text instead.
  try {
    manifest_text = encode_scan_manifest(manifest);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to encode scan manifest: " + std::string(e.what()));
  }
  // Drawn anew for each save, so the keys derived from the salt differ between snapshots.
  ScanBlock salt{}, nonce{};
  if (RAND_bytes(salt.data(), 16) != 1 || RAND_bytes(nonce.data(), 16) != 1)
    return std::unexpected(std::string("Failed to encrypt scan chunk: no random bytes"));
  const ScanKeys keys = derive_scan_keys(salt);
  std::filesystem::path part = destination;
  // Appends to the name without a separator, so the temporary file sits in the destination's
  // folder and the rename stays within it.
  part += ".part";
  if (auto r = write_payload(part, destination, keys, salt, nonce, manifest_text, app, sessions, stamps, total, cancelled);
      !r) {
    // Only a file this save made is removed (a link planted there stays).
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) remove_files({part});
    return std::unexpected(r.error());
  }
  // rename replaces an old snapshot in one step; onto a folder it fails and
  // leaves the folder as it was.
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    // Saved first, since removing the file can change errno.
    const std::string why = cause();
    remove_files({part});
    return std::unexpected("Failed to save '" + lossy_path_text(destination) + "': " + why);
  }
  send_snapshot_progress(app, "save", 100);
  return destination;
}

}  // namespace qx
