// The loaded store: a whole archive read into memory as a tree of
// MailFolders holding complete messages, which the rest of the system can
// change and write back as a PST.
//
// Finding the root, walking the folders, gathering stray nodes and
// promoting the top folder follow the indexed store's rules, so both opens
// give the same tree for one file. Unlike the indexed store, every message
// is read during the open, and any read that fails ends it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"
#include "engine/mail_api/mail_folder.h"

namespace qx {

// Archives of at most this size are read into memory whole.
inline constexpr std::uint64_t kLoadedStoreMemoryThreshold = 64ull << 20;

// Folders nested deeper than this are attached at this depth: the tree
// stays complete and never deeper than a thread's stack can take apart.
inline constexpr std::size_t kMaxLoadedFolderDepth = 512;

// Opens, loads and binds a store to the path. The name is "Personal
// Folders"; the OST mark is set for an extension of exactly "ost" in any
// letter case.
Result<MailStore> open_pst_as_mail_store(const std::filesystem::path& path);

// Loads the folder tree of an open source; `context` gets the header facts,
// the message store's properties and its record key (the caller's key stays
// when the file has none).
Result<MailFolder> open_pst(StoreContext& context, PstSource& source);

// One folder record without subfolders or messages.
Result<MailFolder> build_mail_folder(PstReader& reader, Nid nid, std::string_view default_name,
                                     std::string_view default_class);

// Fills the folder's subfolders (hierarchy table, then NBT children) and
// messages (contents table, then NBT children) below it, depth first; each
// folder is walked and each message read once.
Result<void> load_folder_tree(PstReader& reader, MailFolder& folder);

// Nodes no table listed: folders (each walked) and messages, by parent.
struct LoadedStrays {
  std::vector<std::pair<Nid, MailFolder>> folders;
  std::map<Nid, std::vector<OutlookMessage>> messages;
};

// Hangs strays below their parents, else on the root (messages on its
// "Inbox", else on the root), then promotes a "Top of Personal Folders" or
// "Top of Information Store" below a real root (0x122), an unnamed root or
// one named "Top of Outlook...": what the strays put on the former root
// moves with the promoted folder.
void attach_strays_and_promote(MailFolder& root, LoadedStrays strays);

// NBT children of a parent, in index order: normal folders other than the
// parent not yet walked; normal messages not yet placed.
std::vector<Nid> collect_child_folder_nids(const PstReader& reader, Nid parent);
std::vector<Nid> collect_child_message_nids(const PstReader& reader, Nid parent);

}  // namespace qx
