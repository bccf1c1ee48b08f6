/*
 * Opens and creates folders and files relative to a held descriptor, so a change to the path above
 * an open folder does not redirect later output. Entering a folder yields a new OutputFolder with
 * its own descriptor. File creation goes through try_create, which keeps a taken name (an empty
 * optional) apart from a real failure, so that callers can try the next number.
 */
#include "engine/common/output_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/common/names.h"
#include "engine/common/try.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// A signal can interrupt the open before it does anything, so EINTR means try again. The mode
// matters only with O_CREAT.
int open_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Why a folder could not be entered at `name`: what stands there when it is
// not a folder, else the system's error.
EngineError not_enterable(int dirfd, const std::string& name, const fs::path& path, int error) {
  struct stat st {};
  // Looks at the entry itself; following it would make a link to a folder look like a folder. The
  // call may change errno, which is why the caller's value comes in as a parameter.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return link_refused(path);
    if (!S_ISDIR(st.st_mode)) {
      return EngineError::io(IoErrorKind::AlreadyExists, path.string() + " exists and is not a folder");
    }
  }
  return IoError::from_errno(error, path.string());
}

// A '/' would let openat walk several folders, and a NUL would cut the name short at c_str().
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

EngineError link_refused(const fs::path& path) {
  return EngineError::io(IoErrorKind::AlreadyExists,
                         path.string() + " is a symbolic link; nothing is written through it");
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> UniqueFd::close(const fs::path& path) {
  if (fd_ < 0) return {};
  // The descriptor is given up before the result is known. The destructor must not close it again,
  // since the number may by then belong to another file.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return fail(IoError::from_errno(errno, path.string()));
  return {};
}

Result<OutputFolder> OutputFolder::open(const fs::path& path) {
  const fs::path where = path.empty() ? fs::path(".") : path;
  UniqueFd fd(open_retrying(AT_FDCWD, where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(IoError::from_errno(errno, path.string()));
  return OutputFolder(std::move(fd), path);
}

Result<OutputFolder> OutputFolder::enter(std::string_view name_view) const {
  const std::string name(name_view);
  const fs::path path = path_ / name;
  if (!is_single_component(name)) return fail(EngineError::invalid_argument("not a folder name: " + path.string()));
  // EEXIST passes here because it does not say what exists; the open below accepts only a real
  // folder.
  if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail(IoError::from_errno(errno, path.string()));
  }
  UniqueFd fd(open_retrying(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(not_enterable(fd_.get(), name, path, errno));
  return OutputFolder(std::move(fd), path);
}

Result<OutputFolder> OutputFolder::enter_path(const fs::path& relative) const {
  // Opening "." gives the result a descriptor of its own, so this object stays usable.
  UniqueFd fd(open_retrying(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(IoError::from_errno(errno, path_.string()));
  OutputFolder here(std::move(fd), path_);
  for (const fs::path& part : relative) {
    if (part.empty()) continue;  // a trailing separator
    // The assignment closes the previous folder once the next is open. An absolute path fails at
    // its first component, "/". Folders made before a failure remain.
    here = TRY(here.enter(part.native()));
  }
  return here;
}

Result<CreatedFile> OutputFolder::create_file(std::string_view name) const {
  auto created = try_create(fs::path(std::string(name)));
  if (!created) return fail(std::move(created.error()));
  if (!*created) {
    return fail(EngineError::io(IoErrorKind::AlreadyExists, (path_ / name).string() + ": File exists"));
  }
  return std::move(**created);
}

Result<std::optional<CreatedFile>> OutputFolder::try_create(const fs::path& name) const {
  const fs::path path = path_ / name;
  if (!is_single_component(name.native())) {
    return fail(EngineError::invalid_argument("not a file name: " + path.string()));
  }
  UniqueFd fd(open_retrying(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd) return std::optional<CreatedFile>(CreatedFile{path, std::move(fd)});
  if (errno == EEXIST) return std::optional<CreatedFile>();
  return fail(IoError::from_errno(errno, path.string()));
}

fs::path OutputFolder::candidate(std::string_view name, std::uint64_t n) const {
  const fs::path plain{std::string(name)};
  if (n == 0) return plain;
  // numbered_path puts "." before a bare name, and filename() takes it off again: "a.eml" with 2
  // gives "./a (2).eml", then "a (2).eml". try_create refuses a name with a '/'.
  return numbered_path(plain, n).filename();
}

}  // namespace qx
