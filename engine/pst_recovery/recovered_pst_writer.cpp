/*
 * Turns a stream of folders and recovered items into one or more PST volumes. begin_folder and
 * end_folder keep a stack of the current path, and write_item creates the path in the session when
 * an item needs it, after rolling over to a new volume if the size estimate has reached the limit.
 * Named property ids are settled on the calling thread before the item is handed to the session
 * for conversion. Queued conversions hold a pointer to the session, so it is flushed before it is
 * moved out to be finalized. finalize_recovered_pst drives the whole run and deletes the output
 * when a step after creation fails.
 */
#include "engine/pst_recovery/recovered_pst_writer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "engine/common/text_util.h"
#include "engine/pst_recovery/recovered_item.h"
#include "engine/pst_recovery/recovery_engine.h"

namespace qx {

namespace {

constexpr std::string_view kSessionGone = "Recovery PST writer session already finalized";

// The bare std::unexpected converts to any std::expected with a string error, so functions with
// different result types can share it.
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The output ids of the named properties an item carries, by the key in the
// item's name table.
using ResolvedNames = std::vector<std::pair<const NamedPropertyKey*, std::optional<std::uint16_t>>>;

// Resolves every named property of the item in the order the conversion
// meets them (each attachment, with the message attached to it, then the
// item), so the output's ids come out as if the item were converted here.
ResolvedNames resolve_item_names(const RecoveredItem& item, const NamedIdResolver& resolve) {
  ResolvedNames out;
  // The result keeps addresses of keys in this table. They outlast the later move of the item,
  // because that moves the shared pointer and not the table.
  const NamedPropertyTable* names = item.names.get();
  if (names == nullptr) return out;
  auto bag = [&](const PropertyBag& properties) {
    // The id is the high half of a tag and named ids start at 0x8000, so in this ordered map the
    // named properties are the tail from 0x80000000 on. For example, 0x8001101F has id 0x8001.
    for (auto it = properties.lower_bound(0x80000000u); it != properties.end(); ++it) {
      const NamedPropertyKey* key = names->find(prop_id_of(it->first));
      if (key == nullptr) continue;
      bool known = false;
      // Keys are compared by address, so an id met again in another bag or with another type is
      // resolved once and keeps its first place in the order.
      for (const auto& entry : out) known = known || entry.first == key;
      if (!known) out.emplace_back(key, resolve(*key));
    }
  };
  std::function<void(const OutlookMessage&, int)> message = [&](const OutlookMessage& m, int depth) {
    bag(m.properties);
    for (const MailAttachment& a : m.attachments) {
      bag(a.properties);
      // Bounds the recursion on deeply nested messages. The first attached message has depth 0, so
      // one at depth 32 is still read but those attached to it are not; a key met only there is
      // resolved when the conversion asks for it.
      if (a.embedded_message && depth < 32) message(*a.embedded_message, depth + 1);
    }
  };
  for (const RecoveredAttachment& a : item.attachments) {
    bag(a.properties);
    if (a.embedded_message) message(*a.embedded_message, 0);
  }
  bag(item.properties);
  return out;
}

// About the bytes the item holds.
std::uint64_t item_bytes(const RecoveredItem& item) {
  // Text counts double because Unicode PST strings take two bytes for each ASCII character. A
  // 10-byte subject and a 100-byte plain body alone give 2048 + 220 = 2268. The constants allow
  // for overhead, so this is an estimate and not a limit.
  std::uint64_t total = 2048 + 2 * (item.subject.size() + item.plain_body.size() + item.html_body.size()) +
                        item.rtf_body.size();
  for (const auto& [tag, entry] : item.properties) {
    if (const auto* text = entry.value.get_if<std::string>()) total += 2 * text->size();
    else if (const auto* bytes = entry.value.get_if<Binary>()) total += bytes->size();
    else total += 16;
  }
  for (const RecoveredAttachment& a : item.attachments) total += 512 + a.data.size();
  for (const MailRecipient& r : item.recipients) total += 256 + 2 * (r.display_name.size() + r.email_address.size());
  return total;
}

// For messages only: a POSIX path may hold bytes that are not UTF-8, so the result need not name
// the file any more.
std::string path_text(const std::filesystem::path& path) { return utf8_sanitize(path.native()); }

// A file-name part that can be used as it stands: present, valid UTF-8 and
// not blank.
std::optional<std::string> usable_part(const std::filesystem::path& part) {
  const std::string& text = part.native();
  if (text.empty() || !is_valid_utf8(text) || is_blank_text(text)) return std::nullopt;
  return text;
}

// The error_code overload does not throw, and a file that is already gone is no error, so callers
// may pass the same path twice.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::string_view recovered_folder_class(std::uint8_t kind) {
  static constexpr std::string_view kClasses[] = {"IPF.Note",     "IPF.Appointment", "IPF.Contact",
                                                  "IPF.Task",     "IPF.StickyNote",  "IPF.Journal"};
  // Kind 200, for example, is past the table and gives IPF.Note. The view points at static text
  // and stays valid.
  return kind < std::size(kClasses) ? kClasses[kind] : kClasses[0];
}

std::filesystem::path recovered_volume_name(const std::filesystem::path& base, std::uint64_t number) {
  const std::string stem = usable_part(base.stem()).value_or("Recovered");
  std::string extension = "pst";
  if (base.has_extension()) {
    // extension() includes the dot, which substr drops. A base such as "Mail." leaves an empty
    // part here and keeps the default "pst".
    if (auto ext = usable_part(base.extension().native().substr(1))) extension = *ext;
  }
  char digits[32];
  // Three digits are a minimum width: 1 gives 001 and 1000 stays 1000. The longest 64-bit number
  // has 20 digits and fits the buffer.
  std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(number));
  const std::string name = stem + "_part_" + digits + "." + extension;
  const std::filesystem::path parent = base.parent_path();
  return parent.empty() ? std::filesystem::path(name) : parent / name;
}

// The session must already be writing to base_path. current_path_ is copied from the member, not
// from the parameter that was just moved from, which relies on base_path_ being declared first. A
// split size of 0 turns splitting off.
RecoveryPstWriter::RecoveryPstWriter(PstStreamSession session, std::filesystem::path base_path,
                                     std::uint64_t split_size)
    : session_(std::move(session)),
      base_path_(std::move(base_path)),
      current_path_(base_path_),
      split_size_(split_size) {}

std::expected<void, std::string> RecoveryPstWriter::begin_folder(std::string_view name, std::uint8_t kind,
                                                                 std::uint8_t, bool keep_empty) {
  // Only remembers the folder; nothing reaches the session yet.
  pending_.push_back({std::string(name), false, keep_empty, kind});
  return {};
}

// Walks from the outermost folder inwards, so a parent exists before its child is added. The
// opened folders are always the front part of the stack, and a call with nothing left to open
// succeeds without looking at the session.
std::expected<void, std::string> RecoveryPstWriter::open_pending_folders() {
  for (PendingRecoveryFolder& folder : pending_) {
    if (folder.opened) continue;
    if (!session_) return failure(std::string(kSessionGone));
    if (auto added = session_->add_folder(folder.name, recovered_folder_class(folder.kind)); !added)
      return failure("Failed to begin folder '" + folder.name + "': " + added.error().render());
    folder.opened = true;
    // Counts creations, not distinct folders: a path of two folders reopened in three volumes
    // counts 6.
    ++folders_created_;
  }
  return {};
}

// Expects an open session, which write_item has checked. Closes the current volume, gives it its
// final name and starts the next one.
std::expected<void, std::string> RecoveryPstWriter::roll_over() {
  // Items in hand reach the session through its old place.
  if (auto flushed = session_->flush(); !flushed)
    return failure("Failed to write recovered item: " + flushed.error().render());
  PstStreamSession closing = std::move(*session_);
  // From here until the next volume exists the writer has no session, so after a failure in
  // between, later writes answer the finalized-session error instead of using a moved-from object.
  session_.reset();
  if (auto done = PstStreamSession::finish(std::move(closing)); !done)
    return failure("Failed to finalize PST volume '" + path_text(current_path_) + "': " + done.error().render());
  // The first volume is written under the plain output name and becomes part 001 only when a
  // second one is needed, so an unsplit output keeps the name that was asked for.
  if (!split_started_) {
    const std::filesystem::path first = recovered_volume_name(base_path_, 1);
    if (first == current_path_) {
      finished_volumes_.push_back(current_path_);
    } else {
      std::error_code ec;
      std::filesystem::rename(current_path_, first, ec);
      // A failed rename does not stop the run: the volume is listed under the name it still has,
      // so the caller and discard can find it.
      finished_volumes_.push_back(ec ? current_path_ : first);
    }
    split_started_ = true;
  } else {
    finished_volumes_.push_back(current_path_);
  }
  ++volume_number_;
  const std::filesystem::path next = recovered_volume_name(base_path_, volume_number_);
  auto created = PstStreamSession::create(next);
  if (!created)
    return failure("Failed to create continuation PST volume '" + path_text(next) + "': " + created.error().render());
  current_path_ = next;
  session_.emplace(std::move(*created));
  // The new volume has no folders yet. Clearing the marks makes the next item create its whole
  // path again.
  for (PendingRecoveryFolder& folder : pending_) folder.opened = false;
  return {};
}

std::expected<void, std::string> RecoveryPstWriter::write_item(RecoveredItem&& item) {
  // A volume must hold at least one message before it can be closed. Without this, an item larger
  // than the limit would leave empty volumes behind.
  if (split_size_ != 0 && session_ && session_->messages_written() > 0) {
    auto estimate = [&] {
      // Estimates the size of the finished file from index entries, data end and a fixed reserve.
      // With 100 nodes, 200 blocks and a low data end it is 5600 + 9600 + 271360 + 32768 = 319328
      // bytes.
      return 56 * session_->node_entries() + 48 * session_->block_entries() +
             std::max<std::uint64_t>(session_->high_offset(), 271'360) + 32'768;
    };
    // Items still being written are waited for only when they could take
    // the volume to its limit: the split falls where it would item by item.
    if (estimate() + session_->pending_bytes() >= split_size_) {
      if (auto flushed = session_->flush(); !flushed)
        return failure("Failed to write recovered item: " + flushed.error().render());
      // Measured again because the flush has turned pending items into real entries, and the real
      // size may still be below the limit.
      if (estimate() >= split_size_) {
        if (auto rolled = roll_over(); !rolled) return rolled;
      }
    }
  }
  // Must follow the roll-over, or the folders would be created in the volume being closed.
  if (auto opened = open_pending_folders(); !opened) return opened;
  // Still needed after the call above, which does not check the session when every folder is
  // already open.
  if (!session_) return failure(std::string(kSessionGone));
  // The item's named properties get their ids here, in the order items
  // come, so the file is the same whatever thread converts the item; the
  // conversion and the encoding run on the worker pool.
  PstStreamSession* session = &*session_;
  // Runs before the item is moved into the job below. The captured pointer refers to the object
  // inside session_ and holds until that is moved or reset.
  auto ids = std::make_shared<ResolvedNames>(resolve_item_names(item, [session](const NamedPropertyKey& key) {
    return session->named_property_id(key);
  }));
  // Taken now because the item is moved from on the next line.
  const std::uint64_t expected = item_bytes(item);
  // The job owns the item and shares the id list, so it does not depend on this call's locals. It
  // gives the item away when it runs and can therefore run only once.
  auto make = [item = std::move(item), ids, session]() mutable {
    NamedIdResolver resolve = [&ids, session](const NamedPropertyKey& key) -> std::optional<std::uint16_t> {
      // Matches by address, so it finds the keys of the item's own table. A stored answer of no id
      // is returned as it is and not asked for again.
      for (const auto& [known, id] : *ids)
        if (known == &key) return id;
      return session->named_property_id(key);
    };
    return copy_recovered_item(std::move(item), resolve);
  };
  // Success here does not mean the item is on disk: a later flush can still report a write error
  // under the same text.
  if (auto added = session_->add_message(std::move(make), expected); !added)
    return failure("Failed to write recovered item: " + added.error().render());
  return {};
}

std::expected<void, std::string> RecoveryPstWriter::end_folder() {
  // A folder marked keep_empty that got no item is created here, together with any unopened
  // parents. After the first split this is skipped, because an unopened mark may then just mean
  // that the folder was created in an earlier volume.
  if (!split_started_ && !pending_.empty() && pending_.back().keep_empty && !pending_.back().opened) {
    if (auto opened = open_pending_folders(); !opened) return opened;
  }
  if (pending_.empty()) return {};
  // Taken off the stack before closing, with its name kept for the error text.
  const PendingRecoveryFolder left = std::move(pending_.back());
  pending_.pop_back();
  // A folder that was not created in the current volume has nothing to close there.
  if (!left.opened) return {};
  if (!session_) return failure(std::string(kSessionGone));
  if (session_->open_folders() > 0) {
    if (auto closed = session_->close_folder(); !closed)
      return failure("Failed to close folder '" + left.name + "': " + closed.error().render());
  }
  return {};
}

std::expected<std::vector<std::filesystem::path>, std::string> RecoveryPstWriter::finish() {
  if (session_) {
    if (auto flushed = session_->flush(); !flushed)
      return failure("Failed to write recovered item: " + flushed.error().render());
    // The flush above has to come first: queued jobs point at the session inside session_, which
    // this move empties.
    PstStreamSession closing = std::move(*session_);
    session_.reset();
    if (auto done = PstStreamSession::finish(std::move(closing)); !done)
      return failure("Failed to finalize repaired PST: " + done.error().render());
  }
  std::vector<std::filesystem::path> volumes = finished_volumes_;
  // The open volume is the newest, so adding it last keeps the order. An unsplit output gives just
  // the base path.
  volumes.push_back(current_path_);
  return volumes;
}

void RecoveryPstWriter::discard() {
  // The session goes first, so that it no longer holds the volume when the file is removed.
  session_.reset();
  remove_quietly(current_path_);
  // Without a split this is the current path again. After one, the file has usually been renamed
  // and the removal finds nothing.
  remove_quietly(base_path_);
  for (const auto& volume : finished_volumes_) remove_quietly(volume);
}

std::expected<RecoveryResult, std::string> finalize_recovered_pst(const std::string& source,
                                                                  const std::filesystem::path& output,
                                                                  const std::string& output_folder,
                                                                  std::uint64_t split_size, bool deep,
                                                                  const RecoveryProgressCallback& progress,
                                                                  const RecoveryCancelCallback& cancel) {
  auto session = PstStreamSession::create(output);
  if (!session)
    return failure("Failed to create repaired PST '" + path_text(output) + "': " + session.error().render());
  RecoveryPstWriter writer(std::move(*session), output, split_size);

  auto summary = run_recovery(source, deep, output_folder, writer, progress, cancel);
  if (!summary) {
    writer.discard();
    return failure(summary.error());
  }
  // The engine may finish just before a cancellation is requested. Asking once more keeps such a
  // run from being finalized and reported as a success.
  if (cancel && cancel()) {
    writer.discard();
    return failure(std::string(kRecoveryCancelled));
  }
  // Reads the summary by reference, so it may be called only while the summary still holds its
  // values. An empty progress callback turns reporting off.
  auto report = [&](std::string phase, std::string detail, std::uint32_t percentage) {
    if (!progress) return;
    RecoveryProgressEvent event;
    event.phase = std::move(phase);
    event.folder = summary->text;
    event.detail = std::move(detail);
    event.folders = summary->folders;
    event.items = summary->items;
    event.deleted_items = summary->deleted_items;
    event.percentage = percentage;
    progress(event);
  };
  report("Finalizing repaired Outlook PST container...",
         "Finalizing B-tree tables and AMAP allocation pages for " + std::to_string(summary->items) +
             " recovered items...",
         98);
  auto volumes = writer.finish();
  if (!volumes) {
    // Earlier volumes may already be complete, but they are deleted as well, so a failed run does
    // not pass for a full recovery.
    writer.discard();
    return failure(volumes.error());
  }
  std::string line = "Restored " + std::to_string(summary->items) + " items across " +
                     std::to_string(summary->folders) + " folders";
  if (volumes->size() > 1) line += " into " + std::to_string(volumes->size()) + " Outlook-safe PST volumes";
  report("Forensic PST recovery completed", line, 100);
  // The summary is moved out only here, after the last report that reads it.
  return RecoveryResult{std::move(*summary), std::move(*volumes)};
}

}  // namespace qx
