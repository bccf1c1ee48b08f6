/*
 * Answers lookups on an opened store and loads single messages from it. Folder searches share one
 * iterative walk over the tree and return pointers into it, so a result lasts only as long as the
 * store stays in place and its subfolder vectors are unchanged. A message request turns the key
 * into a nid, takes the class of the folder that lists it, reads the message through a source of
 * its own and then folds in the read state held in memory. Item keys and read states are touched
 * only under their locks.
 */
#include "engine/messaging/indexed_ops.h"

#include <algorithm>
#include <utility>

#include "engine/common/charset.h"
#include "engine/common/entry_id.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/messaging/message_reader.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

namespace {

// Depth first, each folder before its subfolders; iterative because the
// tree's depth comes from the file.
template <typename Visit>
void walk_preorder(const IndexedFolder& top, Visit&& visit) {
  // A visitor returns false to end the whole walk, not just to skip a subtree.
  if (!visit(top)) return;
  std::vector<std::pair<const IndexedFolder*, std::size_t>> stack{{&top, 0}};
  while (!stack.empty()) {
    auto& [folder, next] = stack.back();
    if (next == folder->subfolders.size()) {
      stack.pop_back();
      continue;
    }
    // The reference `child` points into the tree, not into the stack, and `next` is advanced
    // before the push. Both matter because emplace_back may reallocate the stack and leave
    // `folder` and `next` dangling.
    const IndexedFolder& child = folder->subfolders[next++];
    if (!visit(child)) return;
    stack.emplace_back(&child, 0);
  }
}

}  // namespace

// ---- read flags -------------------------------------------------------------

std::uint8_t IndexedStore::read_flag(Nid nid) const {
  std::shared_lock lock(guarded->read_flags_mutex);
  if (guarded->read_flags_damaged) return kReadFlagNone;
  auto it = guarded->read_flag_overrides.find(nid);
  return it == guarded->read_flag_overrides.end() ? kReadFlagNone : it->second;
}

// Const, yet it changes state: the overrides sit behind the `guarded` pointer, whose target stays
// mutable. Storing kReadFlagNone has the same effect as having no override.
void IndexedStore::set_read_flag(Nid nid, std::uint8_t flag) const {
  std::unique_lock lock(guarded->read_flags_mutex);
  if (guarded->read_flags_damaged) return;
  guarded->read_flag_overrides.insert_or_assign(nid, flag);
}

// ---- item keys and messages -------------------------------------------------

std::optional<Nid> IndexedStore::resolve_item_key(std::string_view key) const {
  key = trim_unicode_space(key);
  if (key.empty()) return std::nullopt;
  {
    // The inner block drops the lock before the key is parsed. A key absent from the map is no
    // failure, it falls through to the parse.
    std::shared_lock lock(guarded->message_keys_mutex);
    if (!guarded->message_keys_damaged && !guarded->message_keys.empty()) {
      auto it = guarded->message_keys.find(std::string(key));
      if (it != guarded->message_keys.end()) return it->second;
    }
  }
  auto parsed = parse_entry_id_nid(key);
  if (!parsed) return std::nullopt;
  // A well-formed key is not enough: its nid must be in the NBT or be listed by a folder, so
  // callers never get a nid the store has not seen.
  if (index.nbt.contains(parsed->nid) || folder_classes.contains(parsed->nid)) return parsed->nid;
  return std::nullopt;
}

Result<OutlookMessage> IndexedStore::load_message(Nid nid, std::string_view folder_class, bool with_attachments) const {
  PstSource source = TRY(open_pst_source(input));
  PstReader reader = make_reader(source);
  OutlookMessage message = TRY(read_message(reader, nid, folder_class, with_attachments));
  // The read state the user set wins over the file's, after the read: no
  // lock is held while the file is read.
  const std::uint8_t flag = read_flag(nid);
  if (flag != kReadFlagNone) {
    // A message without the property counts as 0 and gains it here. Bit 0x01 is replaced by the
    // override and the other bits stay: stored 0x11 with flag 0 gives 0x10, stored 0 with flag 1
    // and no attachments gives 0x01.
    auto it = message.properties.find(tags::kMessageFlags);
    std::int32_t stored = it == message.properties.end() ? 0 : it->second.value.as_i32_or(0);
    if (!message.attachments.empty()) stored |= 0x10;
    message.set_prop(tags::kMessageFlags, std::int32_t{flag | (stored & ~0x01)});
  }
  return message;
}

// The two layers differ: an empty optional means the key names nothing here, while an error inside
// the Result means the message was found but could not be loaded.
std::optional<Result<OutlookMessage>> IndexedStore::read_message_by_key(std::string_view key) const {
  const auto nid = resolve_item_key(key);
  if (!nid) return std::nullopt;
  // A nid found only in the NBT has no folder class, hence the fallback.
  const std::string klass(folder_classes.class_of(*nid).value_or("IPF.Note"));
  return load_message(*nid, klass, true);
}

// ---- folders ----------------------------------------------------------------

std::vector<const IndexedFolder*> IndexedFolder::descendants(bool whole_subtree) const {
  std::vector<const IndexedFolder*> out;
  if (!whole_subtree) {
    for (const IndexedFolder& sub : subfolders) out.push_back(&sub);
    return out;
  }
  walk_preorder(*this, [&](const IndexedFolder& f) {
    // The walk starts with the folder itself, which is not its own descendant; comparing addresses
    // leaves it out.
    if (&f != this) out.push_back(&f);
    return true;
  });
  return out;
}

std::vector<const IndexedFolder*> IndexedStore::all_folders() const {
  std::vector<const IndexedFolder*> out{&root};
  walk_preorder(root, [&](const IndexedFolder& f) {
    if (&f != &root) out.push_back(&f);
    return true;
  });
  return out;
}

// Tries ever weaker matches, each over all folders before the next: entry id text, nid, whole
// display name, last path component. A folder whose name itself contains a slash is therefore
// found before the key is split.
const IndexedFolder* IndexedStore::find_folder(std::string_view key) const {
  key = trim_unicode_space(key);
  if (key.empty()) return nullptr;
  if (ascii_iequals(root.entry_id, key)) return &root;
  const auto folders = all_folders();
  for (const IndexedFolder* f : folders)
    if (ascii_iequals(f->entry_id, key)) return f;
  if (auto parsed = parse_entry_id_nid(key)) {
    // Reached when the text differs but the key still parses, for example an entry id built with
    // another store key. A folder matches by its own nid or by the one inside its entry id.
    for (const IndexedFolder* f : folders) {
      if (f->nid == parsed->nid) return f;
      if (auto own = parse_entry_id_nid(f->entry_id); own && own->nid == parsed->nid) return f;
    }
  }
  for (const IndexedFolder* f : folders)
    if (ascii_iequals(f->display_name, key)) return f;
  // A path: only its last component counts.
  std::string path(key);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A view into `path`, which must outlive it. "/Projects/Inbox/" is trimmed to "Projects/Inbox"
  // and then cut to "Inbox".
  std::string_view last = path;
  while (!last.empty() && last.front() == '/') last.remove_prefix(1);
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  for (const IndexedFolder* f : folders)
    if (ascii_iequals(f->display_name, last)) return f;
  return nullptr;
}

std::string_view special_folder_name(std::uint8_t kind) {
  // Indexed by the SpecialFolder values, so the order here and in that enum must stay the same.
  static constexpr std::string_view kNames[] = {
      "Top of Information Store", "Inbox", "Sent Items", "Deleted Items", "Drafts",  "Outbox",
      "Junk Email",               "Calendar", "Contacts", "Tasks",        "Notes",   "Journal",
  };
  return kind < std::size(kNames) ? kNames[kind] : kNames[0];
}

const IndexedFolder* find_special_folder(const IndexedStore& store, std::uint8_t kind) {
  const std::string_view name = special_folder_name(kind);
  // Direct subfolders go first because a depth-first search alone would prefer an equally named
  // folder nested under an earlier sibling.
  for (const IndexedFolder& sub : store.root.subfolders)
    if (ascii_iequals(sub.display_name, name)) return &sub;
  return find_folder_by_name(store.root, name);
}

const IndexedFolder* find_folder_by_name(const IndexedFolder& folder, std::string_view name) {
  const IndexedFolder* found = nullptr;
  walk_preorder(folder, [&](const IndexedFolder& f) {
    if (!ascii_iequals(f.display_name, name)) return true;
    found = &f;
    return false;
  });
  return found;
}

// ---- memory -----------------------------------------------------------------

std::uint64_t IndexedFolder::estimated_bytes() const {
  std::uint64_t total = 0;
  walk_preorder(*this, [&](const IndexedFolder& f) {
    // Capacities count, not sizes, so reserved but unused room is included: 3 nids in a vector
    // with room for 4 add 16 bytes.
    total += 128 + f.display_name.capacity() + f.container_class.capacity() + f.entry_id.capacity() +
             4 * f.message_nids.capacity() + 128 * f.subfolders.capacity();
    return true;
  });
  return total;
}

std::uint64_t IndexedStore::estimated_memory_bytes() const {
  std::uint64_t total = 536;
  for (const std::string& c : folder_classes.classes) total += 24 + c.capacity();
  {
    // The key map can grow while the store is shared, so its size is read under the lock. Each
    // entry adds a flat 72 bytes whatever the length of its key.
    std::shared_lock lock(guarded->message_keys_mutex);
    if (!guarded->message_keys_damaged) total += 72 * guarded->message_keys.size();
  }
  // An archive held in memory adds its whole buffer, one read from disk only the length of its
  // path.
  total += input.is_memory() ? input.memory->capacity() : input.path.native().size();
  total += index.bbt.memory_bytes() + index.nbt.memory_bytes();
  total += 12 * index.parent_ranges.capacity() + 4 * index.children.capacity();
  total += root.estimated_bytes();
  total += 8 * folder_classes.entries.capacity();
  return total;
}

}  // namespace qx
