/*
 * Runs a message search in two stages: choose candidates, then decide each one from the archive
 * itself. search_messages_blocking asks query_search_index for candidates and, when the index
 * gives no answer, takes each folder's full message list instead. Both roads end in
 * evaluate_search_candidates, which works through one folder in chunks, matches a chunk in
 * parallel and gathers its results in order on the calling thread. A SearchRun carries the open
 * source, the query and the count of skipped messages from folder to folder, so that count is
 * reported once at the end.
 */
#include "engine/search/search_messages.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>

#include "engine/common/charset.h"
#include "engine/common/try.h"
#include "engine/messaging/folder_contents.h"
#include "engine/messaging/message_search.h"
#include "engine/common/parallel_items.h"
#include "engine/search/index_build.h"

namespace qx {
namespace {

// Candidates under this share of a folder's messages read only their rows.
constexpr std::size_t kFewCandidatesShare = 8;

// A callback that was not set means the search cannot be cancelled; it is tested first because
// calling an empty std::function throws.
bool is_cancelled(const SearchCallbacks& cb) { return cb.cancelled && cb.cancelled(); }

// Holds references only, so the store, source, callbacks and query must outlive it. `skipped` is a
// plain integer because it is raised only in the gathering loop, not in the parallel matching.
struct SearchRun {
  const IndexedStore& store;
  const SharedPstSource& source;
  const SearchCallbacks& callbacks;
  const std::string& query;
  std::uint64_t skipped = 0;
};

// The matching records of `nids` (one folder's), in order, at most `limit`.
std::vector<MessageHeader> evaluate_search_candidates(SearchRun& run, const IndexedFolder& folder,
                                                      std::span<const Nid> nids, std::optional<std::uint64_t> limit) {
  std::vector<MessageHeader> records;
  if (nids.empty() || is_cancelled(run.callbacks)) return records;
  SharedPstCursor cursor(run.source);
  PstReader reader = run.store.make_reader(cursor);
  // A handful of index candidates in a large folder read only their own
  // rows (the same rows the whole table holds for them), which leaves the
  // cache as it was; otherwise the folder's table comes through the cache.
  std::shared_ptr<const ContentsTable> table = cached_contents_table_if_held(run.store, folder.nid);
  // With 1,000 messages, 124 candidates give 992 and read only their rows, while 125 give 1,000
  // and load the whole table. A scan passes the full list, so it takes the cached table.
  if (!table && nids.size() * kFewCandidatesShare < folder.message_nids.size())
    table = std::make_shared<const ContentsTable>(read_contents_table_rows(reader, folder.nid, nids));
  if (!table) table = cached_contents_table(run.store, reader, folder.nid);
  std::atomic<std::uint64_t> hits{0};
  // No limit inside a chunk: every candidate of a chunk is decided, so the
  // records kept do not depend on which thread finished first.
  SearchContext ctx{run.callbacks.cancelled, std::nullopt, &hits, &run.source, &run.store, table.get(),
                    default_message_class(folder.container_class), run.query};
  std::vector<ItemKeyPair> aliases;
  for (std::size_t start = 0; start < nids.size();) {
    if (is_cancelled(run.callbacks) || (limit && records.size() >= *limit)) break;
    const std::size_t count = std::min(kSearchChunkSize, nids.size() - start);
    // One slot for each candidate: a worker writes only the slot of its own index, so no lock is
    // needed, and gathering by index keeps candidate order whatever order the workers finish in.
    std::vector<std::optional<Result<std::optional<ListedMessage>>>> outcomes(count);
    parallel_items(count, [&](std::size_t i) { outcomes[i] = match_search_candidate(ctx, nids[start + i]); });
    // Checked before the slots are read: a cancelled chunk is dropped whole, while records of
    // earlier chunks are kept and returned as a success.
    if (is_cancelled(run.callbacks)) break;
    const std::size_t before = records.size();
    for (auto& outcome : outcomes) {
      if (is_cancelled(run.callbacks)) break;
      // The slot has three layers: `*outcome` is the result of reading, `**outcome` says whether
      // the message matched, and `***outcome` is the listed message.
      if (!*outcome) {
        ++run.skipped;
        continue;
      }
      if (!**outcome) continue;
      ListedMessage& listed = ***outcome;
      // Past the cap a key is simply not remembered; the record is still returned.
      if (listed.key && aliases.size() < kMaxAliasPairsPerSearch) aliases.push_back(std::move(*listed.key));
      // A store flag of 2 leaves the header's own read state alone; 1 overrides it with read, and
      // other values with unread.
      if (const std::uint8_t flag = run.store.read_flag(listed.header.nid); flag != 2) listed.header.is_read = flag == 1;
      records.push_back(std::move(listed.header));
      // The rest of the chunk is decided but unused: with a limit of 5 and 256 matches, 5 records
      // are kept, and unreadable messages after the fifth are not counted as skipped.
      if (limit && records.size() >= *limit) break;
    }
    // The span points into `records`, which later chunks may reallocate, so a receiver may use it
    // only during the call.
    if (records.size() > before && run.callbacks.batch)
      run.callbacks.batch(std::span<const MessageHeader>(records).subspan(before));
    start += count;
  }
  if (!aliases.empty()) remember_item_keys(run.store, aliases);
  return records;
}

// The subtraction is clamped because the type is unsigned: a limit of 10 with 4 gathered leaves 6,
// and with 12 gathered leaves 0 instead of wrapping round.
std::optional<std::uint64_t> remaining(std::optional<std::uint64_t> limit, std::size_t gathered) {
  if (!limit) return std::nullopt;
  return *limit - std::min<std::uint64_t>(*limit, gathered);
}

void append(std::vector<MessageHeader>& to, std::vector<MessageHeader>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::optional<Result<std::vector<SearchCandidate>>> query_search_index(std::span<const SearchSegmentHead> heads,
                                                                       std::optional<std::uint32_t> folder,
                                                                       std::string_view text) {
  // Length is counted in index characters after trimming and lower-casing, not in bytes. The text
  // is normalised here as well because callers may pass it raw.
  const std::u32string chars = index_characters(unicode_lowercase(trim_unicode_space(text)));
  if (chars.size() < 2) return std::nullopt;
  std::vector<SearchCandidate> out;
  // No segments means an answer of no candidates, unlike the empty optional above, which sends the
  // caller to a scan.
  if (heads.empty()) return Result<std::vector<SearchCandidate>>(out);
  std::vector<std::optional<Result<std::vector<SearchCandidate>>>> parts(heads.size());
  if (chars.size() == 2) {
    const std::uint64_t bit = bigram_bit(chars[0], chars[1]);
    parallel_items(heads.size(), [&](std::size_t i) { parts[i] = lookup_bigram_candidates(heads[i], bit, folder); });
  } else {
    // A text such as "aaaa" holds the trigram "aaa" twice; sorting first lets std::unique, which
    // drops only neighbours, leave each key once.
    std::vector<std::uint64_t> keys = trigram_keys(chars);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    parallel_items(heads.size(), [&](std::size_t i) { parts[i] = lookup_trigram_candidates(heads[i], keys, folder); });
  }
  for (auto& part : parts) {
    // One failed segment fails the whole look-up, since its candidates would otherwise be missing
    // from the results unnoticed.
    if (!*part) return Result<std::vector<SearchCandidate>>(fail(std::move(*part).error()));
    out.insert(out.end(), (*part)->begin(), (*part)->end());
  }
  return Result<std::vector<SearchCandidate>>(std::move(out));
}

Result<std::vector<MessageHeader>> search_messages_blocking(const IndexedStore& store, const IndexedFolder* folder,
                                                            std::string_view text, std::optional<std::uint64_t> limit,
                                                            const SearchCallbacks& callbacks) {
  std::vector<MessageHeader> records;
  if (is_cancelled(callbacks)) return records;
  if (folder != nullptr && folder->message_nids.empty()) return records;
  const std::string query = unicode_lowercase(trim_unicode_space(text));

  auto finish = [&](SearchRun& run) {
    if (run.skipped > 0 && callbacks.skipped && !is_cancelled(callbacks)) callbacks.skipped(run.skipped);
  };

  // Unset means scan everything; set but empty means the index has ruled out every message, and
  // the search ends without opening the source.
  std::optional<std::vector<SearchCandidate>> candidates;
  if (!query.empty() && search_index_enabled() && index_characters(query).size() >= 2) {
    if (auto heads = validate_search_manifest(store, search_index_dir())) {
      auto found = query_search_index(*heads, folder ? std::optional(folder->nid) : std::nullopt, query);
      // A look-up error is not passed on: the candidates stay unset and the search scans.
      if (found && *found) candidates = std::move(**found);
    }
  }

  if (candidates) {
    if (candidates->empty()) return records;
    const SharedPstSource source = TRY(open_shared_pst_source(store.input));
    SearchRun run{store, source, callbacks, query};
    if (folder != nullptr) {
      std::vector<Nid> nids;
      nids.reserve(candidates->size());
      for (const auto& c : *candidates) nids.push_back(c.node_id);
      records = evaluate_search_candidates(run, *folder, nids, limit);
      finish(run);
      return records;
    }
    // Groups stand in the order their folders first appear: candidates of folders 7, 7, 9, 7 give
    // 7 with three messages, then 9 with one. `group_of` keeps positions, not pointers, because
    // `groups` may reallocate as it grows.
    std::vector<std::pair<std::uint32_t, std::vector<Nid>>> groups;
    std::unordered_map<std::uint32_t, std::size_t> group_of;
    for (const auto& c : *candidates) {
      auto [it, fresh] = group_of.try_emplace(c.folder_id, groups.size());
      if (fresh) groups.push_back({c.folder_id, {}});
      groups[it->second].second.push_back(c.node_id);
    }
    std::unordered_map<std::uint32_t, const IndexedFolder*> by_id;
    for (const IndexedFolder* f : store.all_folders()) by_id.try_emplace(f->nid, f);
    for (const auto& [id, nids] : groups) {
      if (is_cancelled(callbacks) || (limit && records.size() >= *limit)) break;
      auto it = by_id.find(id);
      // A candidate whose folder the store does not list is passed over.
      if (it == by_id.end()) continue;
      append(records, evaluate_search_candidates(run, *it->second, nids, remaining(limit, records.size())));
    }
    finish(run);
    return records;
  }

  if (folder != nullptr) {
    if (is_cancelled(callbacks)) return records;
    const SharedPstSource source = TRY(open_shared_pst_source(store.input));
    SearchRun run{store, source, callbacks, query};
    records = evaluate_search_candidates(run, *folder, folder->message_nids, limit);
    finish(run);
    return records;
  }
  const SharedPstSource source = TRY(open_shared_pst_source(store.input));
  SearchRun run{store, source, callbacks, query};
  for (const IndexedFolder* f : store.all_folders()) {
    if (is_cancelled(callbacks)) break;
    if (f->message_nids.empty()) continue;
    // Each folder gets only what the limit still leaves, so the walk stops at the folder that
    // fills it.
    if (limit && records.size() >= *limit) break;
    append(records, evaluate_search_candidates(run, *f, f->message_nids, remaining(limit, records.size())));
  }
  finish(run);
  return records;
}

}  // namespace qx
