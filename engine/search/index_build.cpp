/*
 * Turns an opened store's messages into search segments on disk and tells whether such an index
 * still fits the store. A key computed from the store's file names the index folder, and the
 * manifest there says how many messages, counted through the folders in `all_folders` order, the
 * segments cover. The build extracts one batch on the calling thread while a second thread encodes
 * and writes the batch before it. Readers compare key, total and completeness before they load
 * segment heads. Build and sweep take the same per-key lock, so within the process neither touches
 * a folder the other is working on.
 */
#include "engine/search/index_build.h"

#include <map>
#include <thread>

#if !defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#endif

#include "engine/common/charset.h"
#include "engine/common/try.h"
#include "engine/messaging/folder_contents.h"
#include "engine/messaging/message_search.h"
#include "engine/messaging/message_summary.h"
#include "engine/common/parallel_items.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {
namespace {

constexpr const char* kManifestName = "manifest.sidx";

// Trims before it tests, so a blank piece adds neither text nor a newline. The newline keeps the
// last word of one piece from running into the first word of the next.
void append_piece(std::string& buffer, std::string_view piece) {
  piece = trim_unicode_space(piece);
  if (piece.empty()) return;
  if (!buffer.empty()) buffer += '\n';
  buffer += piece;
}

// What a search can match of a message whose bag is unreadable: the texts
// of its contents-table row.
std::string row_only_text(const TableRow* row) {
  std::string buffer;
  if (row == nullptr) return buffer;
  append_piece(buffer, strip_subject_prefix_marker(props_get_string_or(*row, tags::kSubject, "")));
  for (PropTag tag : {tags::kSenderName, tags::kSentRepresentingName, tags::kSenderEmail, tags::kSentRepresentingEmail})
    append_piece(buffer, props_get_string_or(*row, tag, ""));
  return unicode_lowercase(buffer);
}

// An indexed count means something only against the same folder lists, so a manifest with another
// file key or another message total must not be resumed from.
bool manifest_matches(const std::optional<SearchIndexManifest>& m, const std::string& key, std::uint32_t total) {
  return m && m->key == key && m->message_total == total;
}

}  // namespace

std::uint32_t store_message_total(const IndexedStore& store) {
  std::uint64_t total = 0;
  for (const IndexedFolder* folder : store.all_folders()) total += folder->message_nids.size();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

std::optional<std::filesystem::path> index_folder_for_store(const IndexedStore& store, const std::filesystem::path& root) {
  if (!store.path) return std::nullopt;
  auto key = index_key_for_file(*store.path);
  if (!key) return std::nullopt;
  return root / *key;
}

namespace {

// Steps shared by the completeness check and the validation: the manifest
// of a complete index of the store's current file, with its folder.
std::optional<std::pair<std::filesystem::path, SearchIndexManifest>> complete_manifest(const IndexedStore& store,
                                                                                      const std::filesystem::path& root) {
  if (!store.path) return std::nullopt;
  auto key = index_key_for_file(*store.path);
  if (!key) return std::nullopt;
  const std::filesystem::path folder = root / *key;
  auto manifest = read_search_manifest(folder / kManifestName);
  if (!manifest || !manifest->complete || manifest->key != *key) return std::nullopt;
  std::uint64_t total = 0;
  for (const IndexedFolder* f : store.all_folders()) total += f->message_nids.size();
  if (manifest->message_total != total) return std::nullopt;
  return std::pair{folder, *manifest};
}

}  // namespace

bool search_index_complete(const IndexedStore& store, const std::filesystem::path& root) {
  return complete_manifest(store, root).has_value();
}

std::optional<std::vector<SearchSegmentHead>> validate_search_manifest(const IndexedStore& store,
                                                                       const std::filesystem::path& root) {
  auto found = complete_manifest(store, root);
  if (!found) return std::nullopt;
  const auto& [folder, manifest] = *found;
  // Each head is loaded into its own slot, which needs no lock and keeps segment order. One empty
  // slot rejects the whole index, since a search over the remaining segments would miss messages
  // without notice.
  std::vector<std::optional<SearchSegmentHead>> heads(manifest.segment_count);
  parallel_items(heads.size(), [&](std::size_t i) { heads[i] = load_segment_head(segment_path(folder, static_cast<std::uint32_t>(i))); });
  std::vector<SearchSegmentHead> out;
  out.reserve(heads.size());
  for (auto& head : heads) {
    if (!head) return std::nullopt;
    out.push_back(std::move(*head));
  }
  // A folder's time says when it was last used; the start-up sweep goes by it.
  std::error_code ec;
  std::filesystem::last_write_time(folder, std::filesystem::file_time_type::clock::now(), ec);
  return out;
}

std::size_t sweep_search_indexes(const std::filesystem::path& root, std::chrono::seconds max_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e;
    if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    // is_directory follows links, so the second test is what leaves a link with a key-like name
    // alone.
    if (!it->is_directory(e) || it->is_symlink(e)) continue;
    const auto when = std::filesystem::last_write_time(it->path(), e);
    if (e || now - when < max_age) continue;
    // Waits for a build of this key to end, so its files are not removed between a segment and its
    // manifest.
    auto held = lock_index_key(name);
    if (std::filesystem::remove_all(it->path(), e) != static_cast<std::uintmax_t>(-1) && !e) ++removed;
  }
  return removed;
}

std::unique_lock<std::mutex> lock_index_key(const std::string& key) {
  // Entries are not erased, and each mutex sits behind a pointer, so the address taken below stays
  // valid after `map_mutex` is released.
  static std::mutex map_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(map_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  // Locked outside the map's guard: waiting for a long build of one key does not hold up callers
  // with other keys. A thread that already holds this key must not ask for it again.
  return std::unique_lock<std::mutex>(*lock);
}

Result<std::vector<IndexDocument>> index_texts(const IndexedStore& store, const SharedPstSource& source,
                                               const IndexedFolder& folder, const ContentsTable& table,
                                               std::span<const Nid> nids, const IndexCancelCheck& cancelled) {
  std::vector<IndexDocument> out;
  if (nids.empty() || (cancelled && cancelled())) return out;
  IndexContext ctx{cancelled, &source, &store, &table, default_message_class(folder.container_class)};
  std::vector<std::optional<IndexDocument>> texts(nids.size());
  parallel_items(nids.size(), [&](std::size_t i) {
    // Three outcomes: an error falls back to the contents-table row, an empty value means
    // cancelled and leaves the slot empty, and otherwise the text is taken.
    auto text = build_index_text(ctx, nids[i]);
    if (text && !*text) return;  // cancelled
    IndexDocument doc{nids[i], folder.nid, {}};
    if (text) {
      doc.text = std::move((*text)->second);
    } else {
      auto it = table.find(nids[i]);
      doc.text = row_only_text(it == table.end() ? nullptr : &it->second);
    }
    texts[i] = std::move(doc);
  });
  out.reserve(nids.size());
  for (auto& text : texts)
    if (text) out.push_back(std::move(*text));
  return out;
}

Result<bool> build_search_index(const IndexedStore& store, const IndexCancelCheck& cancelled,
                                const std::filesystem::path& root) {
  if (!store.path) return false;
  const std::string key = TRY(index_key_for_file(*store.path));
  // Taken before the manifest is read, so a second build of the same key waits and then sees what
  // the first one wrote.
  auto held = lock_index_key(key);
  const std::filesystem::path folder = root / key;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(IoError::from_error_code(ec, folder.string()));
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);

  const std::vector<const IndexedFolder*> folders = store.all_folders();
  std::uint64_t n = 0;
  for (const IndexedFolder* f : folders) n += f->message_nids.size();
  const std::uint32_t total = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
  const std::filesystem::path manifest_path = folder / kManifestName;

  std::uint64_t position = 0;
  std::uint32_t next_segment = 0;
  const auto manifest = read_search_manifest(manifest_path);
  if (manifest_matches(manifest, key, total) && manifest->complete && segments_exist(folder, manifest->segment_count))
    return true;
  // Resumes an unfinished build: with 4,096 messages indexed in 2 segments and n = 5,000, position
  // becomes 4,096 and the next segment is number 2. If the manifest does not match or a segment
  // file is missing, the folder is emptied and both start at 0.
  if (manifest_matches(manifest, key, total) && n >= manifest->indexed_count &&
      segments_exist(folder, manifest->segment_count)) {
    position = manifest->indexed_count;
    next_segment = manifest->segment_count;
  } else {
    (void)clear_index_folder(folder);
  }
  // Reached by a store without messages too. The manifest is still written, because readers accept
  // an index only through a complete one.
  if (position >= n) {
    TRY(write_search_manifest({total, total, next_segment, true, key}, manifest_path));
    return true;
  }

  const SharedPstSource source = TRY(open_shared_pst_source(store.input));
#if !defined(__SANITIZE_THREAD__)
  // The build runs in the background: its parallel work goes to an arena of
  // low priority, which the workers serve only while nothing the user waits
  // for (a folder page, a search) has work queued. Two places are kept for
  // the threads that enter it (this one and the segment writer), and every
  // worker the process allows has a place beside them.
  const int workers = static_cast<int>(
      std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) - 1);
  // With 8 threads allowed, workers is 7 and the arena has 9 places, 2 of them reserved.
  tbb::task_arena arena(workers + 2, 2, tbb::task_arena::priority::low);
  auto in_arena = [&arena](auto&& work) { return arena.execute(work); };
#else
  auto in_arena = [](auto&& work) { return work(); };
#endif
  struct Entry {
    Nid nid;
    std::uint32_t folder_index;
  };
  // Maps a position to its message across folders: after a first folder of 300 messages, position
  // 300 is the first message of the second.
  std::vector<Entry> list;
  list.reserve(n);
  for (std::uint32_t p = 0; p < folders.size(); ++p)
    for (Nid nid : folders[p]->message_nids) list.push_back({nid, p});

  // Batch n + 1 is extracted while batch n is encoded and written; the
  // manifest of a segment is written right after it, so what is on disk is
  // always a valid prefix of the build.
  std::optional<std::uint32_t> loaded_folder;
  ContentsTable table;
  std::vector<Nid> run;
  std::uint64_t pending = 0;  // documents of the segment being written
  Result<void> pending_result;
  // Declared after `pending_result`, so on any exit it is joined before the result its thread
  // writes to is destroyed.
  std::optional<std::jthread> writer;  // joined on every way out
  // Waits for the segment in flight. The join makes `pending_result` readable without a lock, and
  // position and segment number advance only if the write succeeded; otherwise its error ends the
  // build.
  auto settle = [&]() -> Result<void> {
    if (!writer) return {};
    writer.reset();
    if (!pending_result) return fail(std::move(pending_result).error());
    position += pending;
    ++next_segment;
    pending = 0;
    return {};
  };
  while (true) {
    const std::uint64_t from = position + pending;
    if (from >= n || (cancelled && cancelled())) {
      TRY(settle());
      return position >= n;
    }
    const std::uint64_t end = std::min<std::uint64_t>(n, from + kIndexBatchSize);
    std::vector<IndexDocument> batch;
    std::uint64_t i = from;
    while (i < end && !(cancelled && cancelled())) {
      const std::uint32_t p = list[i].folder_index;
      run.clear();
      // A run stays within one folder because one contents table serves it: 300 messages give runs
      // of 256 and 44, and the next folder starts a new run.
      for (std::uint64_t j = i; j < end && run.size() < kIndexRunSize && list[j].folder_index == p; ++j)
        run.push_back(list[j].nid);
      if (loaded_folder != p) {
        SharedPstCursor cursor(source);
        PstReader reader = store.make_reader(cursor);
        table = in_arena([&] { return read_contents_table(reader, folders[p]->nid); });
        loaded_folder = p;
      }
      auto extracted = in_arena([&] { return index_texts(store, source, *folders[p], table, run, cancelled); });
      std::vector<IndexDocument> texts = TRY(std::move(extracted));
      // Fewer texts than messages means cancelled. The run is dropped whole, as a gap would shift
      // the positions the manifest counts. Runs gathered earlier in the batch are still written as
      // a shorter segment.
      if (texts.size() < run.size()) break;
      for (auto& doc : texts) batch.push_back(std::move(doc));
      i += run.size();
    }
    // Must come before the lines below: it updates `position` and `next_segment`, from which the
    // next manifest is computed, and frees `pending_result` for the new writer.
    TRY(settle());
    if (batch.empty()) continue;
    pending = batch.size();
    const std::uint64_t covered = position + pending;
    const SearchIndexManifest next{total, static_cast<std::uint32_t>(std::min<std::uint64_t>(covered, UINT32_MAX)),
                                   next_segment + 1, covered >= n, key};
    writer.emplace([&pending_result, &folder, &manifest_path, &in_arena, segment = next_segment, next,
                    documents = std::move(batch)] {
      // An exception that left the thread function would terminate the process, so it becomes a
      // result for settle to report.
      try {
        pending_result = in_arena([&] { return write_search_segment(segment_path(folder, segment), documents); });
        if (pending_result) pending_result = write_search_manifest(next, manifest_path);
      } catch (const std::exception& e) {
        pending_result = fail(EngineError::io(IoErrorKind::Other, e.what()));
      }
    });
  }
}

}  // namespace qx
