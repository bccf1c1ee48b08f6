/*
 * Reads a whole archive into a tree of folders with their messages. The header leads to the two
 * B-trees, their index feeds a reader, and the reader is used to find the root, walk its folders
 * and then gather the nodes that walk did not reach. The reader's sets of visited folders, built
 * folders and seen messages are shared by these steps: the walk fills them and the stray pass
 * takes what is not in them, so the walk from the root must come first. Placing the strays and
 * promoting the top folder come last, once both halves are complete.
 */
#include "engine/messaging/loaded_store.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <optional>

#include "engine/common/base64.h"
#include "engine/common/binary_reader.h"
#include "engine/common/clock.h"
#include "engine/common/entry_id.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/ndb/btree.h"
#include "engine/ndb/header.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/message_reader.h"
#include "engine/messaging/store_root.h"
#include "engine/ltp/name_id_map.h"
#include "engine/ltp/property_context.h"
#include "engine/ltp/table_context.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

// A folder node the stray pass in open_pst leaves out. The id matters only there: if a table or a
// parent leads the walk to this folder, it is loaded like the others.
constexpr Nid kNidSkippedStray = 0x8042;
// The low 16 bits, 0x0003, give the type, a 32-bit integer. It is consulted only when the store's
// properties yield no code page by the usual route.
constexpr PropTag kPidTagCodePageId = 0x66C30003;
// Serves both as the default for a root record without a display name and as the name of a made-up
// root. It begins with "Top of Outlook", which attach_strays_and_promote checks for, so such a
// root can still give way to a real top folder; keep that prefix when changing it.
constexpr std::string_view kMadeUpRootName = "Top of Outlook data file";

// Container class of a plain-note folder from its well-known name.
std::string class_from_name(std::string_view name, std::string klass) {
  // A specific class outranks the name: "Calendar" with "IPF.Note.Custom" keeps its class, while
  // "Calendar" with "IPF.Note" or no class becomes "IPF.Appointment".
  if (!klass.empty() && klass != "IPF.Note") return klass;
  static constexpr std::pair<std::string_view, std::string_view> kByName[] = {
      {"Notes", "IPF.StickyNote"}, {"Tasks", "IPF.Task"},          {"Journal", "IPF.Journal"},
      {"Contacts", "IPF.Contact"}, {"Calendar", "IPF.Appointment"}, {"Suggested Contacts", "IPF.Contact"},
  };
  for (const auto& [n, c] : kByName)
    if (ascii_iequals(name, n)) return std::string(c);
  // An unknown name leaves the class as given, so an empty class stays empty.
  return klass;
}

// The rows of a folder's table of the given node type, or none when the
// NBT has no data for it.
Result<std::vector<TableRow>> folder_table(PstReader& reader, Nid folder, std::uint8_t type) {
  // A folder's tables are nodes of their own that share its index and differ in the type bits. For
  // folder 0x8022 the hierarchy table is 0x802D and the contents table 0x802E.
  const std::optional<NbtEntry> entry = reader.index->nbt.find(nid_with_type(folder, type));
  if (!entry || entry->data_bid == 0) return std::vector<TableRow>{};
  return read_table_context(reader, entry->subnode_bid, entry->data_bid);
}

// One folder being walked: the record, how far its walk has come, and the
// children still to walk.
struct WalkFrame {
  // The phases run in this order. A frame stays in one of the two child phases for as many loop
  // turns as it has children, with each child's whole subtree walked in between.
  enum class Phase { Start, HierarchyChildren, NbtChildren, Messages };
  MailFolder folder;
  Phase phase = Phase::Start;
  struct Child {
    Nid nid;
    // Name and class from the parent's table row, used as defaults where the child's own record
    // has none.
    std::string name;
    std::string klass;
  };
  std::vector<Child> children;
  // Position in `children`, kept in the frame so the walk can resume here after a child's subtree
  // is done. It must return to 0 whenever the list is replaced.
  std::size_t next = 0;
};

}  // namespace

// The result depends on when this is called. After the hierarchy table's children are walked they
// are in visited_folders, so what remains are the folders that table did not reach.
std::vector<Nid> collect_child_folder_nids(const PstReader& reader, Nid parent) {
  std::vector<Nid> out;
  for (std::uint32_t pos : reader.index->children_of(parent)) {
    const NbtEntry& e = reader.index->nbt.at(pos);
    if (nid_type(e.nid) == kNidTypeNormalFolder && e.nid != parent && !reader.visited_folders.contains(e.nid))
      out.push_back(e.nid);
  }
  return out;
}

// Only looks at seen_messages and does not mark anything; the caller inserts each id before
// reading the message.
std::vector<Nid> collect_child_message_nids(const PstReader& reader, Nid parent) {
  std::vector<Nid> out;
  for (std::uint32_t pos : reader.index->children_of(parent)) {
    const NbtEntry& e = reader.index->nbt.at(pos);
    if (nid_type(e.nid) == kNidTypeNormalMessage && !reader.seen_messages.contains(e.nid)) out.push_back(e.nid);
  }
  return out;
}

// Reads the node's properties and fills gaps from the defaults. reader.store_key must already be
// final, because a missing entry id is built from it.
Result<MailFolder> build_mail_folder(PstReader& reader, Nid nid, std::string_view default_name,
                                     std::string_view default_class) {
  PropertyBag bag = TRY(reader.read_node_props(nid));
  MailFolder f;
  f.name = props_get_text(bag, tags::kDisplayName, default_name);
  // Uses the name settled just above, so a default name such as "Calendar" taken from a table row
  // can also decide the class.
  f.container_class = class_from_name(f.name, props_get_text(bag, tags::kContainerClass, default_class));
  f.nid = nid;
  f.last_change_time = utc_now();
  Binary entry_id;
  if (auto it = bag.find(tags::kEntryId); it != bag.end()) {
    // An entry id shorter than kEntryIdSize counts as missing and is replaced by one built from
    // the node id and the store key.
    if (auto bytes = it->second.value.to_bytes(); bytes && bytes->size() >= kEntryIdSize) entry_id = std::move(*bytes);
  }
  if (entry_id.empty()) {
    const auto built = build_entry_id(nid, reader.store_key);
    entry_id.assign(built.begin(), built.end());
  }
  f.entry_id_text = base64_encode(entry_id);
  f.entry_id = std::move(entry_id);
  if (auto it = bag.find(tags::kLastModificationTime); it != bag.end())
    if (auto when = it->second.value.as_datetime()) f.last_change_time = *when;
  // The bag is moved only now because the lookups above still need it.
  f.properties = std::move(bag);
  // Marks that a record exists, even though its subtree may not have been walked yet. The stray
  // pass checks this set as well as visited_folders.
  reader.built_folders.insert(nid);
  return f;
}

Result<void> load_folder_tree(PstReader& reader, MailFolder& top) {
  // Iterative: the nesting comes from the file and may be far deeper than
  // the stack. Frame 0 stands for `top` until the walk ends.
  std::vector<WalkFrame> frames;
  // From here `top` is moved from, and it gets its value back only when finish() empties the
  // stack. On an early error return it is left that way, so the caller must drop it.
  frames.push_back(WalkFrame{std::move(top)});

  auto finish = [&]() {
    MailFolder done = std::move(frames.back().folder);
    frames.pop_back();
    if (frames.empty()) {
      top = std::move(done);
      return;
    }
    // Past the depth limit a folder joins the deepest allowed ancestor.
    const std::size_t parent = std::min(frames.size(), kMaxLoadedFolderDepth) - 1;
    frames[parent].folder.subfolders.push_back(std::move(done));
    frames[parent].folder.last_change_time = utc_now();
  };

  while (!frames.empty()) {
    // This reference dies when a frame is pushed or popped, so each case below makes the push or
    // finish() its last use of the frame.
    WalkFrame& frame = frames.back();
    const Nid nid = frame.folder.nid;
    switch (frame.phase) {
      case WalkFrame::Phase::Start: {
        // A folder met a second time is closed at once and hangs there as a record without
        // children or messages. This ends cycles: if A lists B and B lists A, the inner A is not
        // walked again.
        if (!reader.visited_folders.insert(nid)) {
          finish();
          break;
        }
        const auto rows = TRY(folder_table(reader, nid, kNidTypeHierarchyTable));
        for (const TableRow& row : rows) {
          const Nid child = row_nid(row);
          // A row without a node id or one naming the folder itself has no child to offer.
          if (child == 0 || child == nid) continue;
          frames.back().children.push_back({child, props_get_string_or(row, tags::kDisplayName, "Folder"),
                                            props_get_string_or(row, tags::kContainerClass, "IPF.Note")});
        }
        frames.back().phase = WalkFrame::Phase::HierarchyChildren;
        break;
      }
      case WalkFrame::Phase::HierarchyChildren: {
        if (frame.next == frame.children.size()) {
          std::vector<WalkFrame::Child> nbt_children;
          // Gathered only now, when the listed children and everything below them are marked as
          // visited. Doing this in the Start phase would return the listed children a second time.
          for (Nid child : collect_child_folder_nids(reader, nid)) nbt_children.push_back({child, "Folder", "IPF.Note"});
          frame.children = std::move(nbt_children);
          frame.next = 0;
          frame.phase = WalkFrame::Phase::NbtChildren;
          break;
        }
        const WalkFrame::Child child = frame.children[frame.next++];
        MailFolder record = TRY(build_mail_folder(reader, child.nid, child.name, child.klass));
        // Takes effect when the record itself stores the generic name "Folder": the parent's table
        // row may know a better one.
        if (record.name == "Folder") record.name = child.name;
        frames.push_back(WalkFrame{std::move(record)});
        break;
      }
      case WalkFrame::Phase::NbtChildren: {
        if (frame.next == frame.children.size()) {
          frame.phase = WalkFrame::Phase::Messages;
          break;
        }
        const WalkFrame::Child child = frame.children[frame.next++];
        // The list was made before its first entry was walked, and an earlier sibling's subtree
        // may have reached this folder since. It is then left where it was found.
        if (reader.visited_folders.contains(child.nid)) break;
        MailFolder record = TRY(build_mail_folder(reader, child.nid, "Folder", "IPF.Note"));
        frames.push_back(WalkFrame{std::move(record)});
        break;
      }
      case WalkFrame::Phase::Messages: {
        // A folder reads its own messages only after its whole subtree.
        std::vector<OutlookMessage> messages;
        const auto rows = TRY(folder_table(reader, nid, kNidTypeContentsTable));
        const std::string klass = frame.folder.container_class;
        for (const TableRow& row : rows) {
          const Nid message = row_nid(row);
          // The id is marked before the read, so a message listed by several folders belongs to
          // the first one that reaches this phase. As subtrees finish first, a subfolder wins over
          // its ancestor.
          if (message == 0 || !reader.seen_messages.insert(message)) continue;
          messages.push_back(TRY(read_message(reader, message, klass, true)));
        }
        // Messages from the contents table are already marked, so this adds only those tied to the
        // folder by their parent id alone.
        for (Nid message : collect_child_message_nids(reader, nid)) {
          if (!reader.seen_messages.insert(message)) continue;
          messages.push_back(TRY(read_message(reader, message, klass, true)));
        }
        if (!messages.empty()) frames.back().folder.add_messages(std::move(messages));
        finish();
        break;
      }
    }
  }
  return {};
}

void attach_strays_and_promote(MailFolder& root, LoadedStrays strays) {
  auto& stray_folders = strays.folders;
  auto& stray_messages = strays.messages;
  // Folders whose parent is in the tree go below it; the rest, and those
  // naming the root, go to the root and are remembered.
  std::vector<Nid> folders_in_root;
  for (auto& [parent, record] : stray_folders) {
    // Copied out because the record is moved away before the id is needed again.
    const Nid nid = record.nid;
    // Strays naming the root skip the search on purpose: they have to reach folders_in_root, or a
    // promotion would drop them with the former root. A parent that is itself a stray is found
    // only if it came earlier in the list.
    if (parent != root.nid) {
      if (MailFolder* home = root.find_nid(parent)) {
        home->add_subfolder(std::move(record));
        continue;
      }
    }
    root.add_subfolder(std::move(record));
    folders_in_root.push_back(nid);
  }
  // Messages whose parent folder is in the tree join it; the others wait
  // until the root is settled.
  std::vector<std::pair<Nid, std::vector<OutlookMessage>>> unplaced;
  for (auto& [parent, messages] : stray_messages) {
    if (parent != root.nid) {
      if (MailFolder* home = root.find_nid(parent)) {
        home->add_messages(std::move(messages));
        continue;
      }
    }
    // The map is walked in ascending parent order and this list keeps it, so messages end up in
    // the same order on each open.
    unplaced.emplace_back(parent, std::move(messages));
  }
  // Looks only at direct subfolders and takes the first one named "inbox" in any letter case;
  // without one the target itself gets the messages.
  auto place_in = [](MailFolder& target, std::vector<OutlookMessage> messages) {
    for (MailFolder& sub : target.subfolders)
      if (ascii_iequals(sub.name, "inbox")) {
        sub.add_messages(std::move(messages));
        return;
      }
    target.add_messages(std::move(messages));
  };

  // Promote the top folder. What the stray step hung on the former root
  // moves along with it instead of being dropped.
  const auto top = find_top_folder_index(root.subfolders);
  if (top && (root.nid == kNidRootFolder || root.name.empty() || ascii_istarts_with(root.name, "top of outlook"))) {
    // Noted before any subfolder is moved, while the names in the former root can still be read.
    std::optional<Nid> old_inbox;
    for (const MailFolder& sub : root.subfolders)
      if (ascii_iequals(sub.name, "inbox")) {
        old_inbox = sub.nid;
        break;
      }
    // Leaves a moved-from folder in this slot, which is why the loop below passes over that index.
    MailFolder promoted = std::move(root.subfolders[*top]);
    std::vector<Nid> moved;
    for (std::size_t i = 0; i < root.subfolders.size(); ++i) {
      if (i == *top) continue;
      MailFolder& sub = root.subfolders[i];
      // Only folders the stray step put here move along. Others, such as a search root beside the
      // top folder, go away when the former root is overwritten below.
      if (std::find(folders_in_root.begin(), folders_in_root.end(), sub.nid) != folders_in_root.end()) {
        moved.push_back(sub.nid);
        promoted.subfolders.push_back(std::move(sub));
      }
    }
    const Nid old_root = root.nid;
    for (auto& [parent, messages] : unplaced) {
      // Messages bound for the former root's Inbox stay with it when that
      // Inbox moved along.
      if (parent != old_root && old_inbox && std::find(moved.begin(), moved.end(), *old_inbox) != moved.end()) {
        // Say the promoted folder has its own Inbox 0x8082 and a stray Inbox 0x80A2 moved along. A
        // group whose parent 0x5555 is gone goes to 0x80A2, while a group naming the former root
        // goes through place_in to 0x8082, which comes first.
        for (MailFolder& sub : promoted.subfolders)
          if (sub.nid == *old_inbox) {
            sub.add_messages(std::move(messages));
            break;
          }
        continue;
      }
      place_in(promoted, std::move(messages));
    }
    root = std::move(promoted);
  } else {
    for (auto& [parent, messages] : unplaced) {
      // Without a promotion, messages that name the root as their parent stay directly on it; only
      // those whose parent is missing are sent to its Inbox.
      if (parent == root.nid) root.add_messages(std::move(messages));
      else place_in(root, std::move(messages));
    }
  }

}

// Any failed read below ends the open. The context may be partly filled by then, since the header
// facts are stored first.
Result<MailFolder> open_pst(StoreContext& context, PstSource& source) {
  const PstHeaderInfo header = TRY(parse_pst_header(source));
  context.ost_format = header.ost_format();
  context.version = header.kept_version();
  context.crypt_method = header.crypt_method;

  const std::uint64_t file_length = source.length();
  if (header.bbt_root.offset == 0 || header.nbt_root.offset == 0)
    return fail(EngineError::invalid_data("Missing BBT or NBT root offset in PST/OST header"));
  const BtreeLayout layout{header.unicode(), header.four_k_pages()};
  std::vector<BbtEntry> bbt;
  std::vector<NbtEntry> nbt;
  TRY(read_bbt_page(source, file_length, header.bbt_root.offset, layout, bbt));
  TRY(read_nbt_page(source, file_length, header.nbt_root.offset, layout, nbt));
  if (bbt.empty() || nbt.empty())
    return fail(EngineError::invalid_data("PST/OST B-tree returned empty BBT or NBT despite non-zero root offset"));
  const BtreeIndexes index = build_btree_indexes(std::move(bbt), std::move(nbt));
  TRY(index.nbt.status());

  PstReader reader;
  // Starts with the caller's key and is replaced below if the store has its own. That has to
  // happen before the first folder is built, because entry ids may be derived from it.
  reader.store_key = context.record_key;
  reader.file_length = file_length;
  // The reader only points to the source, the index and, further down, the names. All of them must
  // outlive its use, which holds here because the returned folder tree does not need the reader.
  reader.source = &source;
  reader.index = &index;
  reader.crypt_method = header.crypt_method;
  reader.unicode = header.unicode();
  reader.four_k_pages = header.four_k_pages();
  const NameIdMap names = read_name_id_map(reader);
  reader.names = &names;

  const bool has_store = index.nbt.contains(kNidMessageStore);
  if (has_store) {
    context.store_properties = TRY(reader.read_node_props(kNidMessageStore));
    // The store's code page for 8-bit strings of nodes that name none, as
    // the indexed store takes it.
    reader.default_code_page = bag_code_page(context.store_properties, std::nullopt);
    if (!reader.default_code_page) {
      if (auto it = context.store_properties.find(kPidTagCodePageId); it != context.store_properties.end())
        if (const std::int32_t cp = it->second.value.as_i32_or(0); cp > 0 && cp <= 65535) reader.default_code_page = cp;
    }
    if (auto it = context.store_properties.find(tags::kRecordKey); it != context.store_properties.end()) {
      auto key = it->second.value.to_bytes();
      // A record key of any other length is ignored and the caller's key stays in use.
      if (key && key->size() == 16) {
        context.record_key = guid_from_windows_layout(std::span<const std::uint8_t, 16>(key->data(), 16));
        reader.store_key = context.record_key;
      }
    }
  }

  // The root: the IPM subtree the store names, else a folder named like a
  // top of the hierarchy, else the well-known ids, else a made-up root.
  std::optional<Nid> root_nid = TRY(find_store_root(reader, index, context.store_properties));
  if (!root_nid) {
    if (index.nbt.contains(kNidTopOfHierarchy)) root_nid = kNidTopOfHierarchy;
    else if (index.nbt.contains(kNidRootFolder)) root_nid = kNidRootFolder;
  }

  MailFolder root;
  // Remembered for the final check, where a made-up root must not count as proof of a readable
  // store.
  const bool root_found = root_nid.has_value();
  if (root_found) {
    root = TRY(build_mail_folder(reader, *root_nid, kMadeUpRootName, "IPF.Note"));
  } else {
    root.name = std::string(kMadeUpRootName);
    root.container_class = "IPF.Note";
    // No node has this id when this branch runs, yet the walk below still collects nodes that name
    // it as their parent.
    root.nid = kNidTopOfHierarchy;
    const auto built = build_entry_id(kNidTopOfHierarchy, reader.store_key);
    root.entry_id = Binary(built.begin(), built.end());
    root.entry_id_text = base64_encode(*root.entry_id);
    root.last_change_time = utc_now();
  }

  TRY(load_folder_tree(reader, root));

  // Strays: nodes no table listed, in ascending node id order. The folders
  // the real root holds beside the user's hierarchy (search root, views)
  // are the file's own structure and never strays.
  std::unordered_set<Nid> system;
  // When the root is the real root folder, its walk has already covered these folders and the set
  // stays empty.
  if (root.nid != kNidRootFolder) {
    std::vector<Nid> stack{kNidRootFolder};
    system.insert(kNidRootFolder);
    while (!stack.empty()) {
      const Nid parent = stack.back();
      stack.pop_back();
      for (std::uint32_t pos : index.children_of(parent)) {
        const Nid child = index.nbt.at(pos).nid;
        // Stopping at the chosen root keeps the user's own folders out of the set; otherwise
        // unlisted nodes below it would be passed over as system ones.
        if (nid_type(child) != kNidTypeNormalFolder || child == root.nid) continue;
        // Only a first insertion is followed, so parent links that form a loop, or a root that is
        // its own parent, cannot keep this running.
        if (system.insert(child).second) stack.push_back(child);
      }
    }
  }
  std::map<Nid, std::vector<OutlookMessage>> stray_messages;  // by parent, ordered for stable opens
  std::vector<std::pair<Nid, MailFolder>> stray_folders;
  for (const NbtEntry e : index.nbt) {
    if (reader.visited_folders.contains(e.nid)) continue;
    if (system.contains(e.parent_nid) || system.contains(e.nid)) continue;
    if (nid_type(e.nid) == kNidTypeNormalMessage) {
      if (!reader.seen_messages.insert(e.nid)) continue;
      stray_messages[e.parent_nid].push_back(TRY(read_message(reader, e.nid, "IPF.Note", true)));
    } else if (nid_type(e.nid) == kNidTypeNormalFolder) {
      if (e.nid == root.nid || e.nid == kNidRootFolder || e.nid == kNidSkippedStray ||
          reader.built_folders.contains(e.nid))
        continue;
      MailFolder record = TRY(build_mail_folder(reader, e.nid, "Folder", "IPF.Note"));
      // Marks the stray's whole subtree as visited. If stray 0x80A2 has an unlisted child 0x80C2,
      // the child is loaded here and skipped when the loop gets to it, so it stays nested.
      TRY(load_folder_tree(reader, record));
      stray_folders.emplace_back(e.parent_nid, std::move(record));
    }
  }

  attach_strays_and_promote(root, LoadedStrays{std::move(stray_folders), std::move(stray_messages)});

  const bool store_ok = has_store && root_found && !context.store_properties.empty();
  // A readable store with a found root may be empty. Without one, at least one folder or message
  // must have turned up, strays included, which is why this runs after they are attached.
  if (!store_ok && root.subfolders.empty() && root.messages.empty())
    return fail(EngineError::invalid_data("No readable NID_MESSAGE_STORE or valid folder/message nodes in PST/OST"));
  return root;
}

Result<MailStore> open_pst_as_mail_store(const std::filesystem::path& path) {
  const PstInput input = TRY(resolve_pst_input(path, kLoadedStoreMemoryThreshold));
  PstSource source = TRY(open_pst_source(input));
  StoreContext context;
  // Used only if the archive has no record key of its own. The three values after it are starting
  // points that open_pst replaces from the header.
  context.record_key = random_guid_v4();
  context.ost_format = false;
  context.version = 23;
  context.crypt_method = 1;
  MailFolder root = TRY(open_pst(context, source));

  MailStore store;
  store.root = std::move(root);
  store.display_name = "Personal Folders";
  store.context = std::move(context);
  store.bound_path = path;
  const std::string ext = path.extension().string();
  // The length of 4 includes the dot, so "mail.OST" matches and "mail.ost2" does not. It also
  // guards substr(1), which would throw on an empty extension. This mark follows the file name,
  // while context.ost_format follows the header, so the two can differ.
  store.is_ost = ext.size() == 4 && ascii_iequals(ext.substr(1), "ost");
  return store;
}

}  // namespace qx
