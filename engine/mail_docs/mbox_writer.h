// Local mail folders in the layout Thunderbird reads: every folder is an
// MBOX file named after it (no extension), its subfolders live in a
// directory named after that file plus ".sbd", and beside every folder file
// stands a summary stub named after it plus ".msf". A writer can also work
// on one single MBOX file (flat mode). Entries are those of mbox_entry.h.
//
// No file stays open between calls: after every successful call the disk is
// complete. Existing files and directories are never truncated or replaced;
// a summary that exists, whoever wrote it, is kept byte for byte. Folder
// paths are "/"-separated names, found again in any ASCII letter case (the
// first spelling stays).
//
// Callers pass folder names that are already safe as file names
// (sanitize_folder_name); a name of "." or ".." is refused.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

struct MboxWriterOptions {
  // create() may build a folder tree; off always gives a flat writer.
  bool use_sbd_hierarchy = true;
  // Folder files made or written in tree mode get their summary stub.
  bool write_summaries = true;
};

struct MboxFolderEntry {
  std::string name;         // file name of the folder's MBOX file
  std::string folder_path;  // names from the top of the tree, joined by "/"
  std::filesystem::path mbox_path;
  std::filesystem::path sbd_path;  // may not exist
  std::vector<MboxFolderEntry> children;
};

// The 122-byte Mork summary written beside new folder files.
extern const std::string_view kMorkSummaryStub;

class MboxWriter {
 public:
  // A new tree (containing "Inbox") or flat file at `target`. Flat when the
  // extension is "mbox" (ASCII case ignored) or use_sbd_hierarchy is off;
  // the flat file is created when missing and otherwise kept as it is.
  static Result<MboxWriter> create(const std::filesystem::path& target, MboxWriterOptions options = {});
  // An existing file (flat) or directory (tree, its folders loaded).
  static Result<MboxWriter> open(const std::filesystem::path& path, MboxWriterOptions options = {});

  // Makes sure every folder along the path exists on disk and in the map;
  // returns a copy of the last folder's entry.
  Result<MboxFolderEntry> write_mbox_tree(std::string_view folder_path);

  // Appends the item's entry to the folder's file ("Inbox" when none is
  // given or it is blank), or to the single file in flat mode.
  Result<void> write_message(std::optional<std::string_view> folder_path, const OutlookMessage& item);

  const std::filesystem::path& root() const { return root_; }
  bool flat() const { return flat_; }
  const MboxWriterOptions& options() const { return options_; }
  // Keyed by the folder path in ASCII lower case.
  const std::map<std::string, MboxFolderEntry>& folders() const { return folders_; }

 private:
  MboxWriter(std::filesystem::path root, MboxWriterOptions options, bool flat)
      : root_(std::move(root)), options_(options), flat_(flat) {}

  std::filesystem::path root_;
  MboxWriterOptions options_;
  std::map<std::string, MboxFolderEntry> folders_;
  bool flat_ = false;
};

// Lists the folder files below a directory (sorted by name; summaries,
// .tmp, .bak and .mozmsgs files and all directories skipped), with their
// ".sbd" subtrees.
Result<std::vector<MboxFolderEntry>> scan_mbox_tree(const std::filesystem::path& directory,
                                                    std::string_view parent_folder_path);

// Writes the summary stub beside an MBOX file unless something exists there.
Result<void> ensure_mork_summary(const std::filesystem::path& mbox_path);

}  // namespace qx
