#include "src/export_commands/export_walk.h"

#if defined(__GLIBC__)
#endif

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/common/allocator.h"
#include "engine/common/text_util.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/mail_api/item_details.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/message_filter.h"

namespace qx {

namespace {

// Written messages between two returns of freed memory to the system.
constexpr std::uint64_t kWritesPerTrim = 4096;

// Messages read ahead of the writer, per worker thread.
constexpr std::size_t kSlotsPerWorker = 4;
// Estimated bytes of the messages read ahead of the writer.
constexpr std::uint64_t kWindowBytes = 32ull << 20;
// Written messages are handed to a worker for release in batches of this
// many, or sooner once they reach this many estimated bytes.
constexpr std::size_t kReleaseBatch = 32;
constexpr std::uint64_t kOffThreadRelease = 1ull << 20;
constexpr std::int64_t kSecondsPerDay = 86'400;

bool stored_has_attachments(const OutlookMessage& message) {
  if (!message.attachments.empty()) return true;
  if (auto it = message.properties.find(tags::kHasAttach); it != message.properties.end() &&
                                                          it->second.value.as_bool_or(false)) {
    return true;
  }
  auto flags = message.properties.find(tags::kMessageFlags);
  return flags != message.properties.end() && (flags->second.value.as_i32_or(0) & 0x10) != 0;
}

// A plain "%Y-%m-%d" end date (as opposed to a date-time).
bool is_plain_date(std::string_view text) {
  text = trim_text(text);
  return text.find_first_of("Tt: ") == std::string_view::npos;
}

std::string hex16(std::uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

// The key of an item's place in the run, which the incremental history
// records: two copies of one message in two folders are two items to
// resume, and a copy met again in the same folder is told apart by its
// occurrence.
std::uint64_t history_key(const FolderPlace& place, std::uint64_t item_key, std::uint32_t occurrence) {
  std::string text = "export:" + std::to_string(place.source_index) + ":" + place.label + ":" + hex16(item_key) +
                     ":" + std::to_string(occurrence);
  return sha1_key64(text);
}

struct FoundPlace {
  const IndexedFolder* folder = nullptr;
  FolderPlace place;
};

// Depth first from `place` (itself included): the first folder whose name
// equals `name` ignoring ASCII case.
std::optional<FolderPlace> find_place_by_name(const FolderPlace& place, std::string_view name) {
  if (ascii_iequals(place.folder->display_name, name)) return place;
  for (std::size_t i = 0; i < place.folder->subfolders.size(); ++i) {
    if (auto found = find_place_by_name(place.child(*place.folder, i), name)) return found;
  }
  return std::nullopt;
}

}  // namespace

bool is_trash_folder_name(std::string_view name) {
  return ascii_iequals(name, "trash") || ascii_iequals(name, "deleted items");
}

bool folder_matches_selection(const ExportFilters& filters, const IndexedFolder& folder, bool inherited) {
  if (inherited || !filters.specific_folders || filters.specific_folders->empty()) return true;
  for (const std::string& wanted : *filters.specific_folders) {
    if (ascii_iequals(wanted, folder.entry_id) || ascii_iequals(wanted, folder.display_name)) return true;
  }
  return false;
}

std::uint64_t count_folder_export_items(const IndexedFolder& folder, const ExportFilters& filters,
                                        std::unordered_set<std::string>& visited, bool inherited) {
  if (!visited.insert(folder.entry_id).second) return 0;
  if (filters.skip_trash && is_trash_folder_name(folder.display_name)) return 0;
  const bool selected = folder_matches_selection(filters, folder, inherited);
  std::uint64_t count = selected ? folder.message_nids.size() : 0;
  for (const IndexedFolder& child : folder.subfolders) count += count_folder_export_items(child, filters, visited, selected);
  return count;
}

bool folder_has_content(const IndexedFolder& folder) {
  if (!folder.message_nids.empty()) return true;
  for (const IndexedFolder& child : folder.subfolders)
    if (folder_has_content(child)) return true;
  return false;
}

const IndexedFolder* find_named_folder(const IndexedFolder& root, std::string_view name) {
  for (const IndexedFolder& child : root.subfolders)
    if (ascii_iequals(child.display_name, name)) return &child;
  return find_folder_by_name(root, name);
}

std::uint64_t export_item_key(const OutlookMessage& message) {
  for (PropTag tag : {tags::kInternetMessageId, tags::kInternetMessageId8}) {
    auto it = message.properties.find(tag);
    if (it == message.properties.end()) continue;
    auto id = it->second.value.to_text(it->second.tag);
    if (id && !is_blank_text(*id)) return sha1_key64(*id);
    break;
  }
  std::int64_t nanos = 0;
  if (auto submitted = message.submit_time()) {
    std::int64_t scaled = 0;
    std::int64_t sum = 0;
    // Out of the 64-bit nanosecond range counts as no time.
    if (!__builtin_mul_overflow(submitted->unix_seconds, std::int64_t{1'000'000'000}, &scaled) &&
        !__builtin_add_overflow(scaled, std::int64_t{submitted->nanoseconds}, &sum)) {
      nanos = sum;
    }
  }
  return sha1_key64(message.subject() + "_" + std::to_string(nanos));
}

void apply_read_flag_override(OutlookMessage& message, std::uint8_t flag) {
  if (flag > 1) return;
  std::int32_t flags = 0;
  if (auto it = message.properties.find(tags::kMessageFlags); it != message.properties.end())
    flags = it->second.value.as_i32_or(0);
  if (stored_has_attachments(message)) flags |= 0x10;
  flags = (flags & ~0x1) | flag;
  message.set_prop(tags::kMessageFlags, flags);
}

bool is_outside_export_filters(const OutlookMessage& message, const ExportFilters& filters, bool attachments_read) {
  if (filters.export_only_attachments) {
    // Without its attachments read, a message tells by its flags.
    const bool has = attachments_read ? !message.attachments.empty() : stored_has_attachments(message);
    if (!has) return true;
  }
  const std::optional<DateTime> submitted = message.submit_time();
  if (!submitted) return false;
  if (filters.start_date) {
    if (auto start = parse_date_bound(*filters.start_date); start && *submitted < *start) return true;
  }
  if (filters.end_date) {
    if (auto end = parse_date_bound(*filters.end_date)) {
      DateTime last = *end;
      // A plain date keeps its whole day.
      if (is_plain_date(*filters.end_date) &&
          __builtin_add_overflow(last.unix_seconds, kSecondsPerDay, &last.unix_seconds)) {
        return false;
      }
      if (*submitted > last) return true;
    }
  }
  return false;
}

FolderPlace FolderPlace::child(const IndexedFolder& parent, std::size_t child_index) const {
  const IndexedFolder& c = parent.subfolders[child_index];
  std::size_t same = 0;
  for (std::size_t i = 0; i < child_index; ++i)
    if (ascii_iequals(parent.subfolders[i].display_name, c.display_name)) ++same;
  std::string name = c.display_name;
  if (same > 0) name += "#" + std::to_string(same);
  return FolderPlace{archive, source_index, &c, label.empty() ? name : label + "/" + name,
                     path.empty() ? c.display_name : path + "/" + c.display_name};
}

namespace {

void watch_all(OutlookMessage& message, const std::shared_ptr<SourceFailure>& failure) {
  for (MailAttachment& a : message.attachments) {
    a.content = watch_source(a.content, failure);
    if (a.embedded_message) watch_all(*a.embedded_message, failure);
  }
}

}  // namespace

std::shared_ptr<SourceFailure> watch_attachment_sources(OutlookMessage& message) {
  auto failure = std::make_shared<SourceFailure>();
  watch_all(message, failure);
  return failure;
}

Result<void> run_item_loop(ExportRun& run, const FolderPlace& place, const ItemLoop& loop) {
  const IndexedFolder& folder = *place.folder;
  const ExportArchive& archive = *place.archive;
  const std::vector<Nid>& nids = folder.message_nids;
  if (nids.empty()) return {};
  const bool dedupe = run.filters.exclude_duplicates;
  const bool incremental = run.filters.incremental_backup;
  const bool keyed = dedupe || incremental;
  std::unordered_map<std::uint64_t, std::uint32_t> occurrences;

  auto prepare_one = [&](LoopItem& item) {
    if (loop.wants_class) {
      if (auto cls = archive.message_class(item.nid, folder.container_class); cls && !loop.wants_class(*cls)) {
        item.passed_over = true;
        return;
      }
    }
    auto message = archive.read_message(item.nid, folder.container_class, loop.with_attachments);
    if (!message) {
      item.error = std::move(message.error());
      return;
    }
    apply_read_flag_override(*message, archive.read_flag(item.nid));
    if (loop.wants && !loop.wants(*message)) {
      item.passed_over = true;
      return;
    }
    item.filtered = is_outside_export_filters(*message, run.filters, loop.with_attachments);
    if (item.filtered) return;
    if (keyed) item.item_key = export_item_key(*message);
    if (loop.render_details) render_item_details_text(*message);
    item.message = std::move(*message);
    if (loop.prepare) loop.prepare(item);
  };

  // Writes one item. Returns false when the loop is to stop.
  auto skip_unreadable = [&](const LoopItem& item) {
    char nid_text[16];
    std::snprintf(nid_text, sizeof nid_text, "0x%X", item.nid);
    run.warn(std::string("Skipped unreadable message ") + nid_text + " in folder \"" + folder.display_name +
             "\": " + item.error->render());
  };
  auto consume = [&](LoopItem& item, Result<void>& status) {
    if (run.cancelled()) return false;
    if (item.error) {
      skip_unreadable(item);
      return true;
    }
    if (item.passed_over || item.filtered || !item.message) return true;
    if (keyed) {
      bool skip = false;
      std::uint64_t place_key = 0;
      if (incremental) {
        place_key = history_key(place, item.item_key, occurrences[item.item_key]++);
        skip = run.history.was_loaded(place_key);
      }
      // A duplicate of an item written by an earlier run is a duplicate
      // too, so the key is recorded even when the item is skipped.
      if (dedupe && !run.seen_keys.insert(item.item_key).second) skip = true;
      if (skip) return true;
      if (incremental) run.pending_keys.push_back(place_key);
    }
    if (auto written = loop.write(item); !written) {
      status = std::move(written);
      return false;
    }
    if (item.error) {
      skip_unreadable(item);
      return !run.cancelled();
    }
    if (!loop.counts_itself) run.count_written(loop.hold_keys);
    return !run.cancelled();
  };

  // A window of messages read ahead on the worker pool, consumed in stored
  // order. The export thread is not a pool thread: it only waits for the
  // oldest message of the window. Each reading task first sizes its
  // message; a small one (up to an even share of half the byte bound) is
  // read at once, a larger one only while the larger ones in hand stay
  // within the other half (or none is in hand). A message left unread for
  // that is started again as larger ones are written, and read here at the
  // latest when it is the oldest.
  enum : std::uint8_t { kReading, kReady, kWaiting };
  struct Slot {
    LoopItem item;
    std::uint64_t bytes = 0;
    bool large = false;  // counted in large_bytes
    std::atomic<std::uint8_t> state{kReading};
  };
  const std::size_t max_window =
      std::clamp<std::size_t>(kSlotsPerWorker * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), 8, 256);
  // Reads are queued a few at a time: each queued read may wake a worker.
  const std::size_t refill_step = std::max<std::size_t>(max_window / 16, 1);
  const std::uint64_t small_bytes = kWindowBytes / 2 / max_window;
  const std::uint64_t large_budget = kWindowBytes / 2;
  std::atomic<std::uint64_t> large_bytes{0};
  std::atomic<std::size_t> waiting{0};  // slots left unread for the budget
  auto take_budget = [&](std::uint64_t bytes) {
    std::uint64_t held = large_bytes.load(std::memory_order_relaxed);
    do {
      if (held != 0 && held + bytes > large_budget) return false;
    } while (!large_bytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  };
  // Each task holds its slot too: the writer may let go of a slot the
  // moment it is marked ready, while its task is still finishing.
  std::deque<std::shared_ptr<Slot>> window;
  std::size_t next = 0;
  tbb::task_group workers;
  const bool single_thread =
      tbb::this_task_arena::max_concurrency() < 2 ||
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2;
  auto read_slot = [&](Slot& slot, bool sized) {
    try {
      if (!sized) {
        slot.bytes = archive.estimated_size(slot.item.nid, loop.with_attachments);
        slot.item.estimated_bytes = slot.bytes;
        if (slot.bytes > small_bytes) {
          if (!take_budget(slot.bytes)) {
            waiting.fetch_add(1, std::memory_order_relaxed);
            slot.state.store(kWaiting, std::memory_order_release);
            slot.state.notify_one();
            return;
          }
          slot.large = true;
        }
      }
      prepare_one(slot.item);
    } catch (const std::exception& e) {
      slot.item.message.reset();
      slot.item.error = EngineError::invalid_operation(std::string("message could not be converted: ") + e.what());
    }
    slot.state.store(kReady, std::memory_order_release);
    slot.state.notify_one();
  };
  auto start = [&](const std::shared_ptr<Slot>& slot, bool sized) {
    // With no worker thread (one core, or parallelism limited to one) a
    // queued read would never run while this thread waits for it.
    if (single_thread) read_slot(*slot, sized);
    else workers.run([slot, sized, &read_slot] { read_slot(*slot, sized); });
  };
  auto refill = [&] {
    if (window.size() + refill_step > max_window && !window.empty()) return;
    while (next < nids.size() && window.size() < max_window) {
      auto slot = std::make_shared<Slot>();
      slot->item.nid = nids[next++];
      window.push_back(slot);
      start(slot, false);
    }
  };
  // Starts the messages left unread, oldest first, while the budget allows.
  auto restart_waiting = [&] {
    for (const std::shared_ptr<Slot>& slot : window) {
      if (slot->state.load(std::memory_order_acquire) != kWaiting) continue;
      if (!take_budget(slot->bytes)) break;
      waiting.fetch_sub(1, std::memory_order_relaxed);
      slot->large = true;
      slot->state.store(kReading, std::memory_order_relaxed);
      start(slot, true);
    }
  };

  // Returning the memory of written messages takes the writer's time; a
  // worker does it instead, for a large message at once, for small ones in
  // batches.
  std::vector<std::shared_ptr<Slot>> written;
  std::uint64_t written_bytes = 0;
  auto release = [&](std::shared_ptr<Slot> slot) {
    written_bytes += slot->bytes;
    written.push_back(std::move(slot));
    if (written.size() < kReleaseBatch && written_bytes < kOffThreadRelease) return;
    workers.run([done = std::move(written)] {});
    written = {};
    written.reserve(kReleaseBatch);
    written_bytes = 0;
  };
  // The reading threads free messages inside allocator arenas of their own;
  // what they freed stays resident until it is trimmed, so an export of a
  // large archive would grow with its message count. Trimmed every few
  // thousand messages, on a worker.
  std::uint64_t since_trim = 0;
  auto trim = [&] {
    if (++since_trim < kWritesPerTrim) return;
    since_trim = 0;
    if (single_thread) release_freed_memory();
    else workers.run([] { release_freed_memory(); });
  };
  Result<void> status;
  refill();
  while (!window.empty()) {
    Slot& head = *window.front();
    head.state.wait(kReading, std::memory_order_acquire);
    if (head.state.load(std::memory_order_acquire) == kWaiting) {
      // Every message before it is written: it is read now, over the budget
      // if need be.
      waiting.fetch_sub(1, std::memory_order_relaxed);
      large_bytes.fetch_add(head.bytes, std::memory_order_relaxed);
      head.large = true;
      head.state.store(kReading, std::memory_order_relaxed);
      read_slot(head, true);
    }
    const bool go_on = consume(head.item, status);
    if (head.large) large_bytes.fetch_sub(head.bytes, std::memory_order_relaxed);
    release(std::move(window.front()));
    window.pop_front();
    if (!go_on) break;
    trim();
    if (waiting.load(std::memory_order_relaxed) != 0) restart_waiting();
    refill();
  }
  if (!written.empty()) workers.run([done = std::move(written)] {});
  workers.wait();
  return status;
}

Result<void> walk_export_folders(ExportRun& run, const FolderPlace& place, bool inherited,
                                 std::unordered_set<std::string>& visited, const PerFolder& per_folder) {
  const IndexedFolder& folder = *place.folder;
  if (run.cancelled()) return {};
  if (!visited.insert(folder.entry_id).second) return {};
  if (run.filters.skip_trash && is_trash_folder_name(folder.display_name)) return {};
  const bool selected = folder_matches_selection(run.filters, folder, inherited);
  if (selected && !folder.message_nids.empty()) {
    if (auto r = per_folder(place); !r) return r;
  }
  for (std::size_t i = 0; i < folder.subfolders.size(); ++i) {
    if (run.cancelled()) return {};
    if (auto r = walk_export_folders(run, place.child(folder, i), selected, visited, per_folder); !r) return r;
  }
  return {};
}

Result<void> walk_sources(ExportRun& run, const ExportSources& sources, const PerFolder& per_folder) {
  return walk_source_trees(run, sources, [&](const FolderPlace& place, std::unordered_set<std::string>& visited) {
    return walk_export_folders(run, place, false, visited, per_folder);
  });
}

Result<void> walk_source_trees(ExportRun& run, const ExportSources& sources, const TreeWalk& walk) {
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (run.cancelled()) break;
    std::unordered_set<std::string> visited;
    const FolderPlace root{sources[s].get(), s, &sources[s]->root(), {}};
    if (auto r = walk(root, visited); !r) return r;
    // "Deleted Items": a direct subfolder of the root, else the first one of
    // the tree; walked again only when the first walk did not reach it.
    const IndexedFolder& top = *root.folder;
    std::optional<FolderPlace> deleted;
    for (std::size_t i = 0; i < top.subfolders.size() && !deleted; ++i)
      if (ascii_iequals(top.subfolders[i].display_name, "Deleted Items")) deleted = root.child(top, i);
    if (!deleted) deleted = find_place_by_name(root, "Deleted Items");
    if (deleted && !visited.contains(deleted->folder->entry_id)) {
      if (auto r = walk(*deleted, visited); !r) return r;
    }
  }
  return {};
}

}  // namespace qx
