/*
 * Builds and extends a tree of MBOX files on disk, or appends to one single file, and keeps a map
 * of the folders met, keyed by lower-cased path. create() and open() settle flat or tree mode;
 * open() fills the map through scan_mbox_tree, whereas create() starts it with Inbox.
 * write_message resolves its folder through write_mbox_tree, which makes what is missing, then
 * appends the entry and sees to the summary stub. Within the tree a folder file is settled before
 * the ".sbd" directory beside it is entered.
 */
#include "engine/mail_docs/mbox_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "engine/common/output_folder.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_docs/mbox_entry.h"

namespace qx {

// A namespace-scope const has internal linkage by default; the extern declaration in the header is
// what makes this one visible to other sources, so the include has to stay.
const std::string_view kMorkSummaryStub =
    "// <!-- <mdb:mork:z v=\"1.4\"/> -->\r\n"
    "< <(a=c)> // (f=iso-8859-1)\r\n"
    "  (B8=folderName)(B9=flags)(BA=UIDValidity)>\r\n"
    "< (80=0) >\r\n";

namespace {

namespace fs = std::filesystem;

EngineError io_error(const std::error_code& ec, const fs::path& path) {
  return IoError::from_error_code(ec, path.string());
}

// Looks at the entry itself, so a link is reported as a link and not as its target. A failed
// lookup answers false for any kind asked about.
bool is_kind_no_follow(const fs::path& path, fs::file_type kind) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == kind && !ec;
}

// A dangling link counts as present. A failed lookup answers false, which leaves the decision to
// the exclusive open in ensure_mork_summary.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Creates an empty file when nothing exists at the path; one that is there
// must be a regular file (a link is never written through).
Result<void> touch_new_file(const fs::path& path) {
  // O_CREAT with O_EXCL tests and creates in one step, so a file that another process makes
  // meanwhile is not opened here but reported as EEXIST.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno != EEXIST) return fail(IoError::from_errno(errno, path.string()));
    // A link at the path gives EEXIST too, even a dangling one, so it needs a look of its own.
    if (is_kind_no_follow(path, fs::file_type::symlink)) return fail(link_refused(path));
    return {};
  }
  ::close(fd);
  return {};
}

// The same for the folder file `name` inside `folder`.
Result<void> touch_new_file(const OutputFolder& folder, const std::string& name) {
  auto created = folder.create_file(name);
  if (created) return created->fd.close(created->path);
  // Only "already exists" can still be a success; any other error goes back unchanged.
  if (created.error().io_kind() != IoErrorKind::AlreadyExists) return fail(created.error());
  const fs::path path = folder.path() / name;
  if (is_kind_no_follow(path, fs::file_type::symlink)) return fail(link_refused(path));
  return {};
}

// Missing parents are made as well, and a directory that already stands there is no error.
Result<void> make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(io_error(ec, path));
  return {};
}

// Backslashes become slashes; slashes at both ends go.
std::string normalize_folder_path(std::string_view path) {
  // "\Work\Sub/" becomes "Work/Sub", and a path of slashes alone becomes empty. Doubled slashes
  // inside stay; split_path drops them later.
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  const std::size_t first = out.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('/');
  return out.substr(first, last - first + 1);
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  // The bound includes path.size() because a trailing slash leaves pos exactly there; substr then
  // yields an empty piece, which is dropped. "A//B" gives A and B, an empty path gives no pieces.
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view piece = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos
                                                                                   : slash - pos);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return pieces;
}

bool skipped_extension(const fs::path& file) {
  std::string ext = file.extension().string();
  // extension() keeps its dot, so "Inbox.MSF" is compared as "MSF". Other dots in a folder name do
  // no harm: "Archive.2020" has extension "2020" and is kept.
  if (!ext.empty()) ext.erase(0, 1);
  for (std::string_view skip : {"msf", "tmp", "bak", "mozmsgs"}) {
    if (ascii_iequals(ext, skip)) return true;
  }
  return false;
}

// Flattens an entry and its subtree into the map. Two paths that differ only in ASCII letter case
// share a key, and the one stored later wins.
void store_tree(std::map<std::string, MboxFolderEntry>& folders, const MboxFolderEntry& entry) {
  folders.insert_or_assign(ascii_lowercase(entry.folder_path), entry);
  for (const MboxFolderEntry& child : entry.children) store_tree(folders, child);
}

Result<void> append_entry(const fs::path& file_path, const OutlookMessage& item) {
  auto file = BufferedFile::open(file_path, OpenMode::Append);
  if (!file) return fail(file.error());
  MboxStream stream{std::move(*file), 0};
  auto written = write_mbox_message(stream, item);
  // The file is closed before either result is looked at, so a failed write closes it too. The
  // write error takes precedence, and a close error is reported only after a good write.
  auto closed = stream.file.close();
  if (!written) return written;
  return closed;
}

}  // namespace

Result<void> ensure_mork_summary(const fs::path& mbox_path) {
  fs::path summary = mbox_path;
  // Operator += adds text without a separator, so "Inbox" becomes "Inbox.msf" and not a file
  // inside a directory "Inbox".
  summary += ".msf";
  if (exists_no_follow(summary)) return {};
  int fd = ::open(summary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // Someone else made the summary after the check above; it is theirs and is kept.
    if (errno == EEXIST) return {};
    return fail(IoError::from_errno(errno, summary.string()));
  }
  std::string_view rest = kMorkSummaryStub;
  // write() may take only part of the text, so the rest is offered again until nothing is left; an
  // interrupted call is simply repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the cause of the failed write is saved first.
      const int e = errno;
      ::close(fd);
      return fail(IoError::from_errno(e, summary.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(IoError::from_errno(errno, summary.string()));
  return {};
}

Result<std::vector<MboxFolderEntry>> scan_mbox_tree(const fs::path& directory, std::string_view parent_folder_path) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(io_error(ec, directory));
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Links are not folders of the tree: nothing is ever written through one.
    std::error_code type_ec;
    // A type that cannot be read, for instance because the entry has just vanished, skips the
    // entry and does not fail the scan.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
    if (skipped_extension(it->path())) continue;
    files.push_back(it->path());
  }
  // Directory order is unspecified; sorting by the raw name bytes makes the result repeatable.
  std::ranges::sort(files, [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::vector<MboxFolderEntry> entries;
  for (const fs::path& file : files) {
    MboxFolderEntry entry;
    // Only the displayed name and folder path are cleaned to UTF-8. The disk paths below keep the
    // raw bytes, otherwise the file could not be found again.
    entry.name = utf8_sanitize(file.filename().native());
    entry.folder_path = parent_folder_path.empty() ? entry.name : std::string(parent_folder_path) + "/" + entry.name;
    entry.mbox_path = file;
    entry.sbd_path = directory / (file.filename().native() + ".sbd");
    // Subtrees are reached only through a folder file, so an ".sbd" directory without one beside
    // it is not visited. A linked directory is not entered either, which also rules out endless
    // loops.
    if (is_kind_no_follow(entry.sbd_path, fs::file_type::directory)) {
      auto children = scan_mbox_tree(entry.sbd_path, entry.folder_path);
      if (!children) return fail(children.error());
      entry.children = std::move(*children);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<MboxWriter> MboxWriter::create(const fs::path& target, MboxWriterOptions options) {
  if (target.empty()) return fail(EngineError::invalid_argument("Target path cannot be empty."));
  std::string ext = target.extension().string();
  const bool flat = ascii_iequals(ext, ".mbox") || !options.use_sbd_hierarchy;
  if (flat) {
    // A bare file name such as "mail.mbox" has no parent directory to make.
    if (target.has_parent_path()) {
      auto made = make_directories(target.parent_path());
      if (!made) return fail(made.error());
    }
    auto touched = touch_new_file(target);
    if (!touched) return fail(touched.error());
    return MboxWriter(target, options, true);
  }
  auto made = make_directories(target);
  if (!made) return fail(made.error());
  MboxWriter writer(target, options, false);
  auto inbox = writer.write_mbox_tree("Inbox");
  if (!inbox) return fail(inbox.error());
  return writer;
}

Result<MboxWriter> MboxWriter::open(const fs::path& path, MboxWriterOptions options) {
  if (path.empty()) return fail(EngineError::invalid_argument("Path cannot be empty."));
  std::error_code ec;
  // status() follows links, so the path given here may itself be a link, unlike the entries
  // scan_mbox_tree accepts. What is found on disk decides the mode; use_sbd_hierarchy is not
  // consulted.
  const fs::file_status status = fs::status(path, ec);
  if (!ec && fs::is_regular_file(status)) return MboxWriter(path, options, true);
  if (!ec && fs::is_directory(status)) {
    MboxWriter writer(path, options, false);
    auto entries = scan_mbox_tree(path, "");
    if (!entries) return fail(entries.error());
    for (const MboxFolderEntry& entry : *entries) store_tree(writer.folders_, entry);
    return writer;
  }
  return fail(EngineError::not_found("Thunderbird path not found: " + path.string()));
}

Result<MboxFolderEntry> MboxWriter::write_mbox_tree(std::string_view folder_path) {
  if (is_blank_text(folder_path)) return fail(EngineError::invalid_argument("Folder path cannot be empty."));
  if (flat_) {
    return fail(EngineError::invalid_data("Cannot create subfolders in flat MBOX mode; enable use_sbd_hierarchy."));
  }
  const std::string normalized = normalize_folder_path(folder_path);
  // A known folder is answered from the map without touching the disk. A spelling with doubled
  // slashes misses here, yet the walk below still lands on the existing key.
  if (auto it = folders_.find(ascii_lowercase(normalized)); it != folders_.end()) return it->second;
  const std::vector<std::string> pieces = split_path(normalized);
  if (pieces.empty()) return fail(EngineError::invalid_argument("Folder path resolved to empty."));
  // All pieces are checked before the first one is made, so a refused path leaves nothing behind.
  for (const std::string& piece : pieces) {
    // Each piece is one file name inside the tree; a dot name would leave it.
    if (piece == "." || piece == "..") {
      return fail(EngineError::invalid_argument("Folder name is not allowed: " + piece));
    }
  }

  // Every ".sbd" directory is entered from the root's descriptor, made when
  // missing; a link or a file in its place is an error naming it.
  OutputFolder directory = TRY(OutputFolder::open(root_));
  std::string so_far;
  std::string previous_key;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    so_far = so_far.empty() ? piece : so_far + "/" + piece;
    // A folder met before in another letter case keeps its first spelling
    // on disk too.
    const std::string key = ascii_lowercase(so_far);
    // For "Work/Sub" the first round has key "work" and file "Work", the second key "work/sub" and
    // file "Work.sbd/Sub". References to map elements stay valid when later ones are inserted.
    auto [it, inserted] = folders_.try_emplace(key);
    if (inserted) {
      it->second = MboxFolderEntry{piece, so_far, directory.path() / piece, directory.path() / (piece + ".sbd"), {}};
    }
    const fs::path& folder_file = it->second.mbox_path;
    // The name comes from the stored entry, not from the piece: asking for "work" after "Work"
    // goes on using "Work" and "Work.sbd".
    const std::string file_name = folder_file.filename().native();
    const bool last = i + 1 == pieces.size();
    auto touched = touch_new_file(directory, file_name);
    // A link in place of a folder file above the one wanted stands in no
    // one's way: the subfolders live in the ".sbd" directory beside it.
    if (!touched && (last || !is_kind_no_follow(folder_file, fs::file_type::symlink))) {
      // Only an entry added in this round is taken back; one known from before stays.
      if (inserted) folders_.erase(it);
      return fail(touched.error());
    }
    if (touched && options_.write_summaries) {
      auto summary = ensure_mork_summary(folder_file);
      if (!summary) return fail(summary.error());
    }
    // The last folder gets no ".sbd" directory; it is made once a subfolder is wanted.
    if (!last) directory = TRY(directory.enter(file_name + ".sbd"));
    if (!previous_key.empty()) {
      auto parent = folders_.find(previous_key);
      if (parent != folders_.end()) {
        auto& children = parent->second.children;
        // Walking the same path again must not list a child twice, so the paths are compared
        // first, ignoring ASCII case.
        const bool known = std::ranges::any_of(
            children, [&](const MboxFolderEntry& c) { return ascii_iequals(c.folder_path, it->second.folder_path); });
        if (!known) children.push_back(it->second);
      }
    }
    previous_key = key;
  }
  return folders_.at(previous_key);
}

Result<void> MboxWriter::write_message(std::optional<std::string_view> folder_path, const OutlookMessage& item) {
  // Flat mode has no folders, so the folder path is ignored, and no summary is written.
  if (flat_) return append_entry(root_, item);
  std::string_view wanted = folder_path ? trim_text(*folder_path) : std::string_view();
  if (wanted.empty()) wanted = "Inbox";
  auto entry = write_mbox_tree(wanted);
  if (!entry) return fail(entry.error());
  // A directory removed since the folder was made is made again, from the
  // root and never through a link.
  const fs::path relative = entry->mbox_path.parent_path().lexically_relative(root_);
  if (!relative.empty() && relative != ".") {
    const OutputFolder root = TRY(OutputFolder::open(root_));
    TRY(root.enter_path(relative));
  }
  auto appended = append_entry(entry->mbox_path, item);
  if (!appended) return appended;
  if (options_.write_summaries) return ensure_mork_summary(entry->mbox_path);
  return {};
}

}  // namespace qx
