// The in-memory folder tree of whole messages: what the loaded store fills
// from an archive, what the PST writer writes, and where the archive
// sessions look messages up by key.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/props.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

using Nid = std::uint32_t;

struct MailFolder {
  std::string name;
  std::string container_class;
  std::string entry_id_text;  // base64 of entry_id
  std::vector<MailFolder> subfolders;
  std::vector<OutlookMessage> messages;
  std::optional<Binary> entry_id;
  std::optional<PropertyBag> properties;
  Nid nid = 0;
  DateTime last_change_time;

  // Appends the message; one without an entry id gets a generated one (a
  // fresh node id from message_id_counter under a zero store key).
  void add_message(OutlookMessage message);
  void add_messages(std::vector<OutlookMessage> messages);
  void add_subfolder(MailFolder folder);

  // First message of this folder (not of subfolders) whose key matches: the
  // entry-id text ignoring ASCII case, else the node id the key's EntryID
  // names, else the key read as a decimal or 0x-hexadecimal node id.
  const OutlookMessage* find_message(std::string_view key) const;
  OutlookMessage* find_message(std::string_view key);
  // The same without the numeric form of the key.
  const OutlookMessage* find_message_by_entry_id(std::string_view key) const;

  // Messages of this folder whose PR_MESSAGE_FLAGS lacks the read bit.
  std::size_t unread_count() const;

  const MailFolder* find_subfolder(std::string_view name, bool ignore_case) const;

  // Folders below this one, depth first, each before its own subfolders;
  // only the direct subfolders unless recursive.
  std::vector<const MailFolder*> descendants(bool recursive) const;

  // The first folder of this subtree (this folder first, depth first) whose
  // nid is `nid`.
  MailFolder* find_nid(Nid nid);
  const MailFolder* find_nid(Nid nid) const;

  // Finds the first folder of this subtree (this folder first, depth first)
  // whose nid is parent_nid and appends the record to its subfolders; false,
  // dropping the record, when there is none.
  bool adopt_subfolder(Nid parent_nid, MailFolder record);
  // The same search; adds copies of the messages with add_message.
  bool append_messages(Nid parent_nid, const std::vector<OutlookMessage>& messages);

  friend bool operator==(const MailFolder&, const MailFolder&) = default;
};

// Position of the first folder named "Top of Personal Folders" or "Top of
// Information Store" (ASCII case ignored).
std::optional<std::size_t> find_top_folder_index(const std::vector<MailFolder>& folders);

// What a load reads about the message store and the file.
struct StoreContext {
  Guid record_key;              // the caller's value stays when the file has none
  PropertyBag store_properties;  // of the message store node
  bool ost_format = false;
  std::uint16_t version = 23;
  std::uint8_t crypt_method = 1;  // 0 none, 1 permute, 2 cyclic
};

struct MailStore {
  MailFolder root;
  std::string display_name = "Personal Folders";
  StoreContext context;
  // The file that saving writes to; absent for a store built in memory.
  std::optional<std::filesystem::path> bound_path;
  bool is_ost = false;
};

// Numbers the node ids of generated message entry ids; shared by every
// folder and thread, starting at 65,536, never reset.
extern std::atomic<std::uint32_t> message_id_counter;

}  // namespace qx
