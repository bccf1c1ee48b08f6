/*
 * Keeps spilled runs in a private folder and does the raw file work for them. The folder comes
 * into being on the first successful path() and stays the same until remove(), so a recovery that
 * never spills leaves nothing behind. The two run-file functions hand back an open FILE* that the
 * caller must close or give to a RunReader, whose destructor closes it.
 */
#include "engine/pst_recovery/disk_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace qx {

namespace {

std::string unique_suffix() {
  std::random_device device;
  std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                            static_cast<std::uint64_t>(::getpid()));
  // Sixteen hex digits and the terminator fill the 17 bytes exactly.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

}  // namespace

RecoveryIndexFolder::RecoveryIndexFolder(std::filesystem::path parent) : parent_(std::move(parent)) {}

RecoveryIndexFolder::~RecoveryIndexFolder() { remove(); }

Result<std::filesystem::path> RecoveryIndexFolder::path() {
  if (created_) return *created_;
  std::error_code ec;
  std::filesystem::path parent = parent_;
  if (parent.empty()) parent = std::filesystem::temp_directory_path(ec);
  std::filesystem::create_directories(parent, ec);
  // mkdir refuses a name that exists, so a folder made by someone else is never taken over. Only
  // that clash is worth a new suffix; any other error would meet the next name too and is reported
  // at once. A parent that could not be created shows up here as well.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate = parent / (".qx_rec_idx_" + unique_suffix());
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      created_ = candidate;
      mark_ = FolderInUse::hold(candidate);
      return candidate;
    }
    if (errno != EEXIST)
      return fail(IoError::from_errno(errno, "Failed to create recovery index folder '" + candidate.string() + "'"));
  }
  return fail(EngineError::io(IoErrorKind::AlreadyExists, "Failed to create a unique recovery index folder"));
}

void RecoveryIndexFolder::remove() {
  if (!created_) return;
  std::error_code ec;
  std::filesystem::remove_all(*created_, ec);
  // Forgetting the path makes a second call do nothing and lets a later path() create a new
  // folder.
  created_.reset();
  mark_.release();
}

RunReader::RunReader(std::FILE* file, std::size_t record_size) : file_(file), record_size_(record_size) {
  // Reads are of many records at once, straight into the caller's chunk.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

RunReader::~RunReader() {
  if (file_) std::fclose(file_);
}

Result<std::size_t> RunReader::read(void* out, std::size_t max_records) {
  const std::size_t n = std::fread(out, record_size_, max_records, file_);
  // A short count means either the end of the run or a failure; only ferror tells them apart.
  if (n < max_records && std::ferror(file_))
    return fail(IoError::from_errno(errno, "Failed to read a recovery index run"));
  return n;
}

Result<std::FILE*> write_run_file(const std::filesystem::path& path, const void* data, std::size_t bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return fail(IoError::from_errno(errno, "Failed to create recovery index run '" + path.string() + "'"));
  if (bytes != 0 && std::fwrite(data, 1, bytes, file) != bytes) {
    // Saved first, as fclose may change errno.
    const int error = errno;
    std::fclose(file);
    return fail(IoError::from_errno(error, "Failed to write recovery index run '" + path.string() + "'"));
  }
  // Pushes out what stdio still buffers, so that a failed write is reported here and not lost in
  // the caller's fclose.
  if (std::fflush(file) != 0) {
    const int error = errno;
    std::fclose(file);
    return fail(IoError::from_errno(error, "Failed to write recovery index run '" + path.string() + "'"));
  }
  return file;
}

Result<std::FILE*> open_run_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail(IoError::from_errno(errno, "Failed to open recovery index run '" + path.string() + "'"));
  return file;
}

}  // namespace qx
