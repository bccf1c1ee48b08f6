// The rules every export road shares: which folders take part, how the
// estimate counts, which items are written, and the per-folder item loop.
//
// Folder selection: with `specificFolders` empty or absent every folder is
// selected; otherwise a folder whose entry id or name equals an entry of
// the list (ASCII case ignored) is selected with its whole subtree. With
// `skipTrash` a folder named "trash" or "deleted items" is left out with its
// subtree. A visited set of entry ids keeps a folder from being written
// twice within one source.
//
// Item loop: messages are read ahead on the worker pool, in a window of at
// most sixteen per worker and 32 MiB (each estimated by its reading task), and
// handed to the road's writer one at a time in stored order. A message that
// cannot be read is reported as a warning and skipped. The loop stops when the run is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "src/export_commands/export_run.h"

namespace qx {

bool is_trash_folder_name(std::string_view name);
bool folder_matches_selection(const ExportFilters& filters, const IndexedFolder& folder, bool inherited);
// Items of the selected folders of the subtree (dates, attachments and
// duplicates are not looked at).
std::uint64_t count_folder_export_items(const IndexedFolder& folder, const ExportFilters& filters,
                                        std::unordered_set<std::string>& visited, bool inherited);
bool folder_has_content(const IndexedFolder& folder);
// A direct subfolder of the root with the name (ASCII case ignored), else
// the first folder of that name in the tree, depth first; null when none.
const IndexedFolder* find_named_folder(const IndexedFolder& root, std::string_view name);

// The well-known folders the estimate and the PST road look for, in order.
inline constexpr std::string_view kWellKnownFolders[] = {
    "Deleted Items", "Sent Items", "Inbox", "Drafts", "Outbox", "Junk Email",
    "Calendar",      "Contacts",   "Tasks", "Notes",  "Journal"};

// The key of an item across runs and sources: SHA-1 of its Internet message
// id, or of subject + "_" + submit time in nanoseconds, first 8 bytes.
std::uint64_t export_item_key(const OutlookMessage& message);

// Applies a read state the user set (0 or 1; 2 leaves the message as read):
// PR_MESSAGE_FLAGS gets the read bit from it, and 0x10 when the message has
// attachments.
void apply_read_flag_override(OutlookMessage& message, std::uint8_t flag);

// Wraps the attachments read from the archive (those of attached messages
// too) so that a read failure of their data, as opposed to a failure of the
// output they are written to, is recorded in the returned record. A road
// that finds it set after a failed write skips the item as unreadable.
std::shared_ptr<SourceFailure> watch_attachment_sources(OutlookMessage& message);

// The stateless item filters: only messages with attachments, and the date
// range on the client submit time. A plain endDate keeps its whole day; a
// date-time endDate is the last instant kept.
bool is_outside_export_filters(const OutlookMessage& message, const ExportFilters& filters, bool attachments_read);

// Where a folder sits in its source, for the incremental history: the
// source's position in the run and the names from the root, each with "#n"
// when earlier siblings have the same name.
struct FolderPlace {
  const ExportArchive* archive = nullptr;
  std::size_t source_index = 0;
  const IndexedFolder* folder = nullptr;
  std::string label;
  // The folder's names from below the root, joined by "/" (shown to users).
  std::string path;

  FolderPlace child(const IndexedFolder& parent, std::size_t child_index) const;
  const std::string& folder_path() const { return path; }
};

// One message on its way through a loop.
struct LoopItem {
  Nid nid = 0;
  std::optional<OutlookMessage> message;
  // The read failed, or the write found the item unreadable (an attachment
  // failing half-way): the item is skipped with a warning.
  std::optional<EngineError> error;
  bool filtered = false;             // left out by the stateless filters
  bool passed_over = false;          // not an item the road writes
  std::uint64_t item_key = 0;
  std::uint64_t estimated_bytes = 0;  // the archive's estimate of its size once read
  // What the road prepared on a worker thread (an MBOX entry, a CSV row).
  std::string payload;
  bool prepared = false;
};

struct ItemLoop {
  bool with_attachments = true;
  // Append the details block of contacts, tasks and the like to the body.
  bool render_details = false;
  // Worker threads, for items the filters kept; may be empty.
  std::function<void(LoopItem&)> prepare;
  // The items the road writes at all (a calendar takes only appointments);
  // the others are passed over, neither accepted nor counted. Empty: all.
  std::function<bool(const OutlookMessage&)> wants;
  // The same test on the class alone, asked of the archive before the
  // message is read (the items it refuses are not read at all); `wants`
  // still sees the items read.
  std::function<bool(std::string_view message_class)> wants_class;
  // Leaves the history keys of written items in the run's pending keys: the
  // road moves them into the history once its output holds them on disk.
  bool hold_keys = false;
  // The road counts its items itself, when their files are written.
  bool counts_itself = false;
  // The export thread, in stored order, for accepted items. An error ends
  // the road; an item it sets `error` on is skipped as unreadable (the road
  // leaves nothing of it behind).
  std::function<Result<void>(LoopItem&)> write;
};

Result<void> run_item_loop(ExportRun& run, const FolderPlace& place, const ItemLoop& loop);

// The walk shared by the MBOX, CSV and per-folder roads: visits every folder
// of the subtree that is not skipped, calling `per_folder` for each selected
// folder that holds items. Stops at the first error and when cancelled.
using PerFolder = std::function<Result<void>(const FolderPlace& place)>;
Result<void> walk_export_folders(ExportRun& run, const FolderPlace& place, bool inherited,
                                 std::unordered_set<std::string>& visited, const PerFolder& per_folder);

// For each source: a fresh visited set, the walk of the root, then the walk
// of "Deleted Items" when the first walk did not reach it.
Result<void> walk_sources(ExportRun& run, const ExportSources& sources, const PerFolder& per_folder);

// The same order of sources and trees for roads with walks of their own:
// `walk` is called with the root of each source, then with its "Deleted
// Items" when the visited set does not hold it yet.
using TreeWalk = std::function<Result<void>(const FolderPlace& place, std::unordered_set<std::string>& visited)>;
Result<void> walk_source_trees(ExportRun& run, const ExportSources& sources, const TreeWalk& walk);

}  // namespace qx
