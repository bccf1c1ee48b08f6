/*
 * Opens a PST or OST file and turns its node tree into a tree of folders with ordered message ids.
 * Opening reads the header and both B-trees, then the message store's properties, then walks the
 * folders from the root. Nodes the walk did not reach are gathered as strays and hung into the
 * tree, after which the visible top folder may take the root's place. The steps share the reader's
 * sets of visited folders, built folders and seen messages, so their order matters: gathering
 * strays before the walk would claim nodes that have a proper place.
 */
#include "engine/messaging/indexed.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <unordered_set>

#include "engine/common/base64.h"
#include "engine/common/binary_reader.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/common/clock.h"
#include "engine/common/entry_id.h"
#include "engine/ltp/property_context.h"
#include "engine/ltp/table_context.h"
#include "engine/messaging/store_root.h"

namespace qx {

namespace {

// The low 16 bits of a property tag give the value's type: 0x001F is a Unicode string, 0x0102
// binary data and 0x0003 a 32-bit integer.
constexpr PropTag kPrDisplayName = 0x3001001F;
constexpr PropTag kPrContainerClass = 0x3613001F;
constexpr PropTag kPrRecordKey = 0x0FF90102;
constexpr PropTag kPidTagCodePageId = 0x66C30003;
// A folder node that gather_strays passes over even when nothing else has claimed it.
constexpr Nid kNidSkippedStray = 0x8042;

// Depth-first search without recursion on file data.
template <typename Folder>
Folder* find_in(Folder& root, Nid nid) {
  std::vector<Folder*> stack{&root};
  while (!stack.empty()) {
    Folder* folder = stack.back();
    stack.pop_back();
    if (folder->nid == nid) return folder;
    for (auto it = folder->subfolders.rbegin(); it != folder->subfolders.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

bool contains(const std::vector<Nid>& nids, Nid nid) { return std::find(nids.begin(), nids.end(), nid) != nids.end(); }

// One folder being walked by build_folder_tree.
struct WalkFrame {
  // A frame passes through the phases in this order, one step per turn of the loop. Subfolders
  // from the hierarchy table come before those known only from the node tree, and messages come
  // last, when all subfolders are done.
  enum class Phase { Start, HierarchyRows, NbtFolders, Messages };
  IndexedFolder folder;
  Phase phase = Phase::Start;
  struct Child {
    Nid nid;
    std::string row_name;
    std::string row_class;
  };
  std::vector<Child> hierarchy;
  // Position in the list of the current phase, set back to 0 at each change of phase. In the
  // Messages phase, any other value than 0 means that no messages are to be read.
  std::size_t next = 0;
  std::vector<Nid> nbt_folders;
};

}  // namespace

// ---- folders ------------------------------------------------------------------

IndexedFolder* IndexedFolder::find_nid(Nid nid) { return find_in(*this, nid); }
const IndexedFolder* IndexedFolder::find_nid(Nid nid) const { return find_in(*this, nid); }

// The copy is made up front and handed to the moving overload, so the caller's record stays as it
// is in either case.
bool IndexedFolder::adopt_subfolder(Nid parent, const IndexedFolder& record) {
  return adopt_subfolder(parent, IndexedFolder(record));
}

// The parent is looked up before the record is touched. When it is not found the record has not
// been moved from, and attach_strays_and_promote relies on that to place it elsewhere.
bool IndexedFolder::adopt_subfolder(Nid parent, IndexedFolder&& record) {
  IndexedFolder* target = find_nid(parent);
  if (!target) return false;
  target->subfolders.push_back(std::move(record));
  return true;
}

// Adds the ids after those already there and does not look for duplicates; keeping an id out of
// two folders is the job of the reader's seen_messages set.
bool IndexedFolder::append_messages(Nid parent, std::span<const Nid> nids) {
  IndexedFolder* target = find_nid(parent);
  if (!target) return false;
  target->message_nids.insert(target->message_nids.end(), nids.begin(), nids.end());
  return true;
}

// Gives each distinct class a small number, so that a message entry needs no string of its own. An
// empty class uses the name in slot 0, so classes must not be empty here. Once kMaxClasses names
// are stored, known names keep their number and new ones fall back to 0.
std::uint16_t FolderClassIndex::class_index(const std::string& container_class) {
  const std::string& key = container_class.empty() ? classes[0] : container_class;
  if (auto it = lookup.find(key); it != lookup.end()) return it->second;
  if (classes.size() >= kMaxClasses) return 0;
  const auto index = static_cast<std::uint16_t>(classes.size());
  classes.push_back(key);
  lookup.emplace(key, index);
  return index;
}

// Sorts the entries by node id for the binary searches below and keeps one per id. The sort is
// stable, so the entry recorded first wins: (9,1), (4,2), (9,3) becomes (4,2), (9,1). It also
// empties the lookup map, so call it once, after the last class_index.
void FolderClassIndex::finish() {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
  entries.shrink_to_fit();
  classes.shrink_to_fit();
  lookup = {};
}

// Needs the sorted entries that finish leaves behind; before that the binary search may miss ids.
bool FolderClassIndex::contains(Nid nid) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), nid, [](const auto& e, Nid v) { return e.first < v; });
  return it != entries.end() && it->first == nid;
}

// Empty for an unknown id and also for a class number outside the table. The view points into
// classes and is valid only as long as that string stays unchanged.
std::optional<std::string_view> FolderClassIndex::class_of(Nid nid) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), nid, [](const auto& e, Nid v) { return e.first < v; });
  if (it == entries.end() || it->first != nid || it->second >= classes.size()) return std::nullopt;
  return classes[it->second];
}

// Compares without regard to ASCII case and returns the first match, as an index so that the
// caller can move the folder out of its list.
std::optional<std::size_t> find_top_folder_index(std::span<const IndexedFolder> folders) {
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (ascii_iequals(folders[i].display_name, "Top of Personal Folders") ||
        ascii_iequals(folders[i].display_name, "Top of Information Store"))
      return i;
  return std::nullopt;
}

// A class other than IPF.Note is trusted over the name. The name decides only when the class is
// empty or the general IPF.Note: Calendar with IPF.Note becomes IPF.Appointment, while Calendar
// with IPF.Task stays IPF.Task. A name not listed here leaves the class as it was, even empty.
std::string folder_class_for(std::string_view name, std::string container_class) {
  if (!container_class.empty() && container_class != "IPF.Note") return container_class;
  if (ascii_iequals(name, "Notes")) return "IPF.StickyNote";
  if (ascii_iequals(name, "Tasks")) return "IPF.Task";
  if (ascii_iequals(name, "Journal")) return "IPF.Journal";
  if (ascii_iequals(name, "Contacts") || ascii_iequals(name, "Suggested Contacts")) return "IPF.Contact";
  if (ascii_iequals(name, "Calendar")) return "IPF.Appointment";
  return container_class;
}

// Builds the folder's own record, without subfolders or messages; build_folder_tree fills those
// in. The defaults stand in for a missing name or class. The reader's store key must be final by
// now, because it goes into entry ids made here.
Result<IndexedFolder> build_indexed_folder(PstReader& reader, Nid nid, std::string_view default_name,
                                           std::string_view default_class) {
  PropertyBag bag = TRY(reader.read_node_props(nid));
  IndexedFolder folder;
  folder.nid = nid;
  folder.display_name = props_get_text(bag, kPrDisplayName, default_name);
  folder.container_class =
      folder_class_for(folder.display_name, props_get_text(bag, kPrContainerClass, default_class));
  std::optional<Binary> entry_id;
  if (auto it = bag.find(kPrEntryId); it != bag.end()) entry_id = it->second.value.to_bytes();
  // A stored entry id shorter than 24 bytes counts as missing, and one is made from the node id
  // and the store key.
  if (entry_id && entry_id->size() >= 24) {
    folder.entry_id = base64_encode(*entry_id);
  } else {
    folder.entry_id = entry_id_base64(nid, reader.store_key);
  }
  // Tells gather_strays that this folder already has a record. Being built is not the same as
  // being visited, which build_folder_tree notes when it starts on the folder.
  reader.built_folders.insert(nid);
  return folder;
}

// Walks the tree with a stack of its own, so that nesting in the file cannot exhaust the call
// stack. The folder is moved into the first frame and moved back only on success; after an error
// the caller's object no longer holds usable contents.
Result<void> build_folder_tree(PstReader& reader, IndexedFolder& folder, FolderClassIndex& classes) {
  const BtreeIndexes& index = *reader.index;
  std::vector<WalkFrame> stack;
  stack.push_back({std::move(folder)});
  while (true) {
    // This reference points into the stack and dies with the next push or pop. Each phase
    // therefore updates its frame before it pushes a child and leaves it alone afterwards.
    WalkFrame& top = stack.back();
    const Nid nid = top.folder.nid;
    bool descended = false;
    switch (top.phase) {
      case WalkFrame::Phase::Start: {
        // Stops cycles. If A lists B and B lists A, the second A gets a frame but ends at once as
        // an empty folder instead of descending again.
        if (!reader.visited_folders.insert(nid)) {
          top.phase = WalkFrame::Phase::Messages;
          top.next = ~std::size_t{0};  // walked before: no subfolders, no messages
          break;
        }
        const std::optional<NbtEntry> table = index.nbt.find(nid_with_type(nid, kNidTypeHierarchyTable));
        if (table && table->data_bid != 0) {
          auto rows = TRY(read_table_context(reader, table->subnode_bid, table->data_bid));
          for (const TableRow& row : rows) {
            const Nid child = row_nid(row);
            // Rows without a node id, and a folder that lists itself, are dropped.
            if (child == 0 || child == nid) continue;
            // The row's name and class serve as defaults for the child, in case its own properties
            // lack them.
            top.hierarchy.push_back({child, props_get_string_or(row, kPrDisplayName, "Folder"),
                                     props_get_string_or(row, kPrContainerClass, "IPF.Note")});
          }
        }
        top.phase = WalkFrame::Phase::HierarchyRows;
        top.next = 0;
        break;
      }
      case WalkFrame::Phase::HierarchyRows: {
        if (top.next < top.hierarchy.size()) {
          const WalkFrame::Child& child = top.hierarchy[top.next++];
          IndexedFolder record = TRY(build_indexed_folder(reader, child.nid, child.row_name, child.row_class));
          // A folder whose own name is just the placeholder takes the name its parent's table
          // gives it.
          if (record.display_name == "Folder") record.display_name = child.row_name;
          stack.push_back({std::move(record)});
          descended = true;
          break;
        }
        // Runs after all children from the hierarchy table have been walked, so what remains are
        // folders that name this one as parent in the node tree but are missing from its table.
        for (std::uint32_t position : index.children_of(nid)) {
          const NbtEntry& entry = index.nbt.at(position);
          if (nid_type(entry.nid) == kNidTypeNormalFolder && entry.nid != nid && !reader.visited_folders.contains(entry.nid))
            top.nbt_folders.push_back(entry.nid);
        }
        top.phase = WalkFrame::Phase::NbtFolders;
        top.next = 0;
        break;
      }
      case WalkFrame::Phase::NbtFolders: {
        while (top.next < top.nbt_folders.size()) {
          const Nid child = top.nbt_folders[top.next++];
          // Checked again, because walking an earlier folder of this list may have reached this
          // one in the meantime.
          if (reader.visited_folders.contains(child)) continue;
          IndexedFolder record = TRY(build_indexed_folder(reader, child, "Folder", "IPF.Note"));
          stack.push_back({std::move(record)});
          descended = true;
          break;
        }
        if (!descended) {
          top.phase = WalkFrame::Phase::Messages;
          top.next = 0;
        }
        break;
      }
      case WalkFrame::Phase::Messages: {
        if (top.next == 0) {
          const std::uint16_t class_index = classes.class_index(top.folder.container_class);
          // The first folder to claim a message keeps it. The class entry and the folder's list
          // are filled together, so both name the same messages.
          auto place = [&](Nid message) {
            if (!reader.seen_messages.insert(message)) return;
            classes.entries.emplace_back(message, class_index);
            top.folder.message_nids.push_back(message);
          };
          const std::optional<NbtEntry> table = index.nbt.find(nid_with_type(nid, kNidTypeContentsTable));
          // The contents table comes first, because its row order becomes the order of the
          // folder's messages.
          if (table && table->data_bid != 0) {
            auto nids = TRY(read_table_row_nids(reader, table->subnode_bid, table->data_bid));
            for (Nid message : nids)
              if (message != 0) place(message);
          }
          // Folder-associated items (views, rules, forms) are listed by the
          // associated contents table and name the folder as NBT parent too;
          // they are not messages of the folder.
          const std::optional<NbtEntry> associated = index.nbt.find(nid_with_type(nid, kNidTypeAssociatedContentsTable));
          // Marking these items as seen has to happen before the node tree is searched below, or
          // that loop would add them as messages.
          if (associated && associated->data_bid != 0) {
            auto nids = TRY(read_table_row_nids(reader, associated->subnode_bid, associated->data_bid));
            for (Nid item : nids)
              if (item != 0 && !contains(top.folder.message_nids, item)) reader.seen_messages.insert(item);
          }
          // Messages missing from the contents table are added behind it. With table rows 5, 3, an
          // associated item 9 and node tree children 3, 7, 9, the folder ends up with 5, 3, 7.
          for (std::uint32_t position : index.children_of(nid)) {
            const NbtEntry& entry = index.nbt.at(position);
            if (nid_type(entry.nid) == kNidTypeNormalMessage) place(entry.nid);
          }
        }
        // Done: hand the folder to its parent.
        if (stack.size() == 1) {
          folder = std::move(top.folder);
          return {};
        }
        // Moved out before the pop, which destroys the frame that top refers to.
        IndexedFolder done = std::move(top.folder);
        stack.pop_back();
        stack.back().folder.subfolders.push_back(std::move(done));
        continue;
      }
    }
    // The stack size equals the current depth, with the starting folder as level one. Going too
    // deep fails the whole walk rather than cutting the branch off.
    if (descended && stack.size() > kMaxFolderDepth)
      return fail(EngineError::invalid_data("Folder tree deeper than " + std::to_string(kMaxFolderDepth) +
                                            " levels at folder NID " + hex_number(stack.back().folder.nid)));
  }
}

// ---- opening --------------------------------------------------------------------

PstReader IndexedStore::make_reader(PstByteSource& source) const {
  PstReader reader;
  reader.store_key = store_key;
  reader.file_length = file_length;
  reader.source = &source;
  reader.index = &index;
  reader.crypt_method = crypt_method;
  reader.unicode = unicode;
  reader.four_k_pages = four_k_pages;
  reader.names = names.get();
  reader.default_code_page = default_code_page;
  return reader;
}

// Chooses between holding the file in memory and reading it from disk. A threshold of 0 turns the
// memory copy off; otherwise the limit is inclusive, so with 1000 a file of 1000 bytes is loaded
// and one of 1001 is not.
Result<PstInput> resolve_pst_input(const std::filesystem::path& path, std::uint64_t memory_threshold) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(EngineError::not_found(path.string()));
  if (::stat(path.c_str(), &st) != 0) return fail(IoError::from_errno(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (memory_threshold != 0 && size <= memory_threshold) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(IoError::from_errno(errno ? errno : EIO));
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
    // The size was taken before the read. If the file has shrunk since, the rest of the buffer
    // would be zeros, so a short read is an error.
    if (static_cast<std::uint64_t>(in.gcount()) != size)
      return fail(EngineError::io(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    return PstInput::in_memory(std::move(bytes));
  }
  return PstInput::file(path, size);
}

Result<IndexedStore> open_indexed_store_blocking(const std::filesystem::path& path, std::uint64_t memory_threshold) {
  PstInput input = TRY(resolve_pst_input(path, memory_threshold));
  const std::string extension = path.extension().string();
  // The length of 4 includes the dot, so .ost and .OST match. The flag only affects the name given
  // to a root folder that has to be made up.
  const bool ost = extension.size() == 4 && ascii_iequals(extension.substr(1), "ost");
  return open_indexed_store(input, ost, path);
}

namespace {

// The folders below the root folder (0x122) outside the top of the
// hierarchy: search root, common views, free/busy data and the like. They
// and their contents belong to the file's own structure, not to the user's
// folders, and are never strays.
std::unordered_set<Nid> system_folders(const BtreeIndexes& index, Nid root_nid) {
  std::unordered_set<Nid> system;
  // When the user's root is the root folder itself, nothing lies outside it and no folder is
  // excluded.
  if (root_nid == kNidRootFolder) return system;
  std::vector<Nid> stack{kNidRootFolder};
  system.insert(kNidRootFolder);
  while (!stack.empty()) {
    const Nid parent = stack.back();
    stack.pop_back();
    for (std::uint32_t position : index.children_of(parent)) {
      const Nid child = index.nbt.at(position).nid;
      // Leaving out the user's root keeps its whole branch out of the set, though it may hang
      // below the same root folder.
      if (nid_type(child) != kNidTypeNormalFolder || child == root_nid) continue;
      // Only a folder seen for the first time is pushed, so parents that form a loop cannot keep
      // this running.
      if (system.insert(child).second) stack.push_back(child);
    }
  }
  return system;
}

// Goes through all nodes and collects messages and folders that the walk from the root did not
// reach, each with the parent it names. Nothing is attached yet, since that parent may itself be a
// stray found later.
Result<StrayNodes> gather_strays(PstReader& reader, Nid root_nid, FolderClassIndex& classes) {
  StrayNodes strays;
  const std::unordered_set<Nid> system = system_folders(*reader.index, root_nid);
  for (const NbtEntry entry : reader.index->nbt) {
    if (reader.visited_folders.contains(entry.nid)) continue;
    if (system.contains(entry.parent_nid) || system.contains(entry.nid)) continue;
    const auto type = nid_type(entry.nid);
    if (type == kNidTypeNormalMessage) {
      if (!reader.seen_messages.insert(entry.nid)) continue;
      // The folder that will take this message is not settled here, so it is recorded under class
      // 0.
      classes.entries.emplace_back(entry.nid, 0);
      strays.messages[entry.parent_nid].push_back(entry.nid);
    } else if (type == kNidTypeNormalFolder) {
      if (entry.nid == root_nid || entry.nid == kNidRootFolder || entry.nid == kNidSkippedStray ||
          reader.built_folders.contains(entry.nid))
        continue;
      IndexedFolder record = TRY(build_indexed_folder(reader, entry.nid, "Folder", "IPF.Note"));
      // Walking the stray at once marks its subfolders and messages as taken, so that those met
      // later in this loop are not gathered a second time.
      TRY(build_folder_tree(reader, record, classes));
      strays.folders.emplace_back(entry.parent_nid, std::move(record));
    }
  }
  return strays;
}


// Stray message nids that land in `root` itself go to its direct "Inbox"
// subfolder when it has one, else to its own messages. Returns the nid of
// the folder that took them.
Nid place_unparented_messages(IndexedFolder& root, std::span<const Nid> nids) {
  for (IndexedFolder& sub : root.subfolders) {
    if (ascii_iequals(sub.display_name, "Inbox")) {
      sub.message_nids.insert(sub.message_nids.end(), nids.begin(), nids.end());
      return sub.nid;
    }
  }
  root.message_nids.insert(root.message_nids.end(), nids.begin(), nids.end());
  return root.nid;
}

}  // namespace

// Hangs each stray under the parent it names, or in the root when that parent is not in the tree.
// Then, if the root is merely a wrapper around the visible top folder, that folder replaces it.
void attach_strays_and_promote(IndexedFolder& root, StrayNodes strays) {
  // Strays that land in the root itself, or in its direct Inbox, are
  // remembered so that promoting the top folder keeps them.
  std::vector<Nid> folders_in_root;
  std::vector<std::pair<Nid, std::vector<Nid>>> messages_in_root;  // (folder that took them, nids)
  for (auto& [parent, record] : strays.folders) {
    const Nid nid = record.nid;
    // The search starts at the root itself, so a stray naming the root as
    // parent lands there too.
    if (parent != root.nid && root.adopt_subfolder(parent, std::move(record))) continue;
    // The record is still whole here: either the adoption was not tried, or it failed before
    // moving anything.
    root.subfolders.push_back(std::move(record));
    folders_in_root.push_back(nid);
  }
  // Messages come after folders, so that a message whose parent is a stray folder finds it in the
  // tree by now.
  for (auto& [parent, nids] : strays.messages) {
    if (parent != root.nid && root.append_messages(parent, nids)) continue;
    Nid target;
    // Messages that name the root stay in the root itself; only those with an unknown parent go to
    // the Inbox.
    if (parent == root.nid) {
      root.message_nids.insert(root.message_nids.end(), nids.begin(), nids.end());
      target = root.nid;
    } else {
      target = place_unparented_messages(root, nids);
    }
    messages_in_root.emplace_back(target, std::move(nids));
  }

  auto top = find_top_folder_index(root.subfolders);
  // The root may be replaced only if it is the file's root folder, has no name, or bears a name
  // like the default that open_indexed_store gives it. A root with any other name stays, even with
  // such a subfolder.
  if (!top || !(root.nid == kNidRootFolder || root.display_name.empty() ||
                ascii_istarts_with(root.display_name, "top of outlook")))
    return;
  IndexedFolder promoted = std::move(root.subfolders[*top]);
  std::vector<Nid> moved;
  for (std::size_t i = 0; i < root.subfolders.size(); ++i) {
    if (i == *top) continue;
    IndexedFolder& sub = root.subfolders[i];
    // Of the root's other subfolders only the strays put there above move along.
    if (std::find(folders_in_root.begin(), folders_in_root.end(), sub.nid) != folders_in_root.end()) {
      moved.push_back(sub.nid);
      promoted.subfolders.push_back(std::move(sub));
    }
  }
  for (auto& [target, nids] : messages_in_root) {
    // Messages that went into a stray folder which moved along stay there.
    if (target != root.nid && std::find(moved.begin(), moved.end(), target) != moved.end()) continue;
    // The old root, and an Inbox directly in it, are about to go, so their strays are placed anew:
    // in the promoted folder's Inbox if it has one, else in the folder itself.
    place_unparented_messages(promoted, nids);
  }
  root = std::move(promoted);
}

// Runs the whole opening in a fixed order: layout, B-trees, store key and code page, folder tree,
// strays. Any step that fails ends it with an error, so a half-filled store is never returned.
Result<IndexedStore> open_indexed_store(const PstInput& input, bool ost_name, std::optional<std::filesystem::path> path) {
  IndexedStore store;
  store.file_length = input.length();
  PstSource source = TRY(open_pst_source(input));
  const PstHeaderInfo header = TRY(parse_pst_header(source));
  const bool ost = header.ost_format() || ost_name;
  store.unicode = header.unicode();
  store.four_k_pages = header.four_k_pages();
  store.crypt_method = header.crypt_method;
  if (header.bbt_root.offset == 0 || header.nbt_root.offset == 0)
    return fail(EngineError::invalid_data("Missing BBT or NBT root offset in PST/OST header"));
  const BtreeLayout layout{store.unicode, store.four_k_pages};
  BbtIndex bbt;
  std::vector<NbtEntry> nbt;
  TRY(read_bbt_page(source, store.file_length, header.bbt_root.offset, layout, bbt));
  TRY(read_nbt_page(source, store.file_length, header.nbt_root.offset, layout, nbt));
  if (bbt.empty() || nbt.empty())
    return fail(EngineError::invalid_data("PST/OST B-tree returned empty BBT or NBT despite non-zero root offset"));
  store.index = build_btree_indexes(std::move(bbt), std::move(nbt));
  TRY(store.index.nbt.status());
  store.store_key = random_guid_v4();

  PstReader reader = store.make_reader(source);
  // The map is read with a reader that has no names yet, and only then given to it.
  store.names = std::make_shared<const NameIdMap>(read_name_id_map(reader));
  reader.names = store.names.get();

  // Message store.
  PropertyBag store_props;
  const bool has_store = store.index.nbt.contains(kNidMessageStore);
  if (has_store) {
    store_props = TRY(reader.read_node_props(kNidMessageStore));
    if (auto it = store_props.find(kPrRecordKey); it != store_props.end()) {
      // Only a key of exactly 16 bytes can be a GUID; any other length leaves the random key in
      // place.
      if (auto key = it->second.value.to_bytes(); key && key->size() == 16)
        store.store_key = guid_from_windows_layout(std::span<const std::uint8_t, 16>(key->data(), 16));
    }
    store.default_code_page = bag_code_page(store_props, std::nullopt);
    if (!store.default_code_page) {
      if (auto it = store_props.find(kPidTagCodePageId); it != store_props.end()) {
        // The second source for the code page is used only when the first gives none, and only for
        // values from 1 to 65535.
        if (const std::int32_t cp = it->second.value.as_i32_or(0); cp > 0 && cp <= 65535) store.default_code_page = cp;
      }
    }
    // The reader holds its own copies, so both are refreshed before the first folder is built:
    // folder names and entry ids depend on them.
    reader.store_key = store.store_key;
    reader.default_code_page = store.default_code_page;
  }

  // The root of the folder hierarchy.
  std::optional<Nid> root_nid = TRY(find_store_root(reader, store.index, store_props));
  bool root_found = true;
  IndexedFolder root;
  // When the search finds no root, the usual top folder is tried first and the file's root folder
  // second, each only if its node exists.
  if (!root_nid) {
    if (store.index.nbt.contains(kNidTopOfHierarchy)) root_nid = kNidTopOfHierarchy;
    else if (store.index.nbt.contains(kNidRootFolder)) root_nid = kNidRootFolder;
  }
  FolderClassIndex classes;
  // An entry for each message: room for all of them at once, where growing
  // by doubling would hold up to twice that while the tree is read.
  classes.entries.reserve(static_cast<std::size_t>(
      std::count_if(store.index.nbt.begin(), store.index.nbt.end(),
                    [](const NbtEntry& e) { return nid_type(e.nid) == kNidTypeNormalMessage; })));
  if (root_nid) {
    root = TRY(build_indexed_folder(reader, *root_nid, "Top of Outlook data file", "IPF.Note"));
    TRY(build_folder_tree(reader, root, classes));
  } else {
    // With no root node at all, an empty folder is made up so that strays still have a place to
    // go.
    root_found = false;
    root.nid = kNidTopOfHierarchy;
    root.display_name = ost ? "Top of Information Store" : "Top of Personal Folders";
    root.container_class = "IPF.Note";
    root.entry_id = entry_id_base64(kNidTopOfHierarchy, store.store_key);
  }

  // Has to follow the walk, whose sets of visited folders and seen messages decide what counts as
  // a stray.
  StrayNodes strays = TRY(gather_strays(reader, root.nid, classes));
  attach_strays_and_promote(root, std::move(strays));

  // A file without folders or messages is accepted if its store properties were read and a root
  // was found, as in a new, empty file. Otherwise at least one folder or message must have turned
  // up, so a file with no store but one stray message still opens.
  if (!((has_store && root_found && !store_props.empty()) || !root.subfolders.empty() || !root.message_nids.empty()))
    return fail(EngineError::invalid_data("No readable NID_MESSAGE_STORE or valid folder/message nodes in PST/OST"));

  // Comes after the strays have added their entries and before the store is handed out, since
  // lookups need the sorted list.
  classes.finish();
  store.root = std::move(root);
  store.folder_classes = std::move(classes);
  // Kept so that later reads can open sources of their own on the same file or buffer.
  store.input = input;
  store.path = std::move(path);
  return store;
}

}  // namespace qx
