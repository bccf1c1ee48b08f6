/*
 * Provides the disk side of spilling: a uniquely named work folder, numbered file names inside it,
 * and record files that hold the spilled bytes. A record file is created, written, rewound once
 * and then read in the order written. It owns its open handle and its path together, so dropping
 * it or assigning over it deletes the file on disk. Creating, writing and reading report failures
 * to the caller, while removal ignores them.
 */
#include "engine/pst_writer/spill_runs.h"

#include <cerrno>
#include <random>
#include <system_error>

namespace qx {

namespace {

// Spends one 64-bit draw as 16 hex digits of 4 bits, lowest first, so a value ending in 0x2f
// starts "f2".
std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  std::uint64_t v = engine();
  for (int i = 0; i < 16; ++i) {
    out.push_back(hex[v & 15]);
    v >>= 4;
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> create_spill_folder(const std::filesystem::path& parent, std::string_view base) {
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = dir / ("." + std::string(base) + "_" + random_suffix());
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
    // A name already taken leads to another draw; any other error, such as a missing parent, ends
    // the attempts at once.
    if (ec && ec != std::errc::file_exists) return fail(IoError::from_error_code(ec, "create spill folder"));
  }
  return fail(EngineError::io(IoErrorKind::AlreadyExists, "create spill folder: no free name"));
}

void remove_spill_folder(const std::filesystem::path& folder) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

std::filesystem::path SpillFolder::file(std::string_view stem) {
  return path_ / (std::string(stem) + "_" + std::to_string(counter_++) + ".bin");
}

Result<RecordFile> RecordFile::create(std::filesystem::path path) {
  RecordFile out;
  out.file_ = std::fopen(path.c_str(), "w+b");
  if (!out.file_) return fail(IoError::from_errno(errno, "create " + path.string()));
  out.path_ = std::move(path);
  return out;
}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

RecordFile::~RecordFile() { remove(); }

Result<void> RecordFile::write(const void* data, std::size_t size) {
  if (size == 0) return {};
  if (!file_ || std::fwrite(data, 1, size, file_) != size) return fail(IoError::from_errno(errno, "write " + path_.string()));
  return {};
}

Result<void> RecordFile::rewind() {
  // C streams need a flush or a seek between writing and reading.
  if (!file_ || std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
    return fail(IoError::from_errno(errno, "rewind " + path_.string()));
  return {};
}

Result<bool> RecordFile::read(void* data, std::size_t size) {
  if (!file_) return false;
  const std::size_t got = std::fread(data, 1, size, file_);
  if (got == size) return true;
  // Only an end exactly between records counts as clean; 5 bytes left of a 16-byte record is an
  // error.
  if (got == 0 && std::feof(file_)) return false;
  return fail(EngineError::io(IoErrorKind::UnexpectedEof, "short read in " + path_.string()));
}

void RecordFile::remove() noexcept {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // The empty path makes a second call do nothing, as for a moved-from object.
  path_.clear();
}

}  // namespace qx
