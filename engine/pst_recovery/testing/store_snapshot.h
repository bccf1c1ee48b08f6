// What an archive holds, as the archive reader reads it, in a form two
// files can be compared by: per folder path, every message with its
// properties (named ones keyed by property set and name, not by the file's
// own ids), recipients and attachments.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/messaging/indexed.h"
#include "engine/messaging/message_reader.h"
#include "engine/mail_api/outlook_message.h"

namespace qx::testing {

struct MessageSnapshot {
  std::string folder;
  std::map<std::string, PropValue> properties;  // key: "0x0037" or "{guid}:lid" / "{guid}:name", then ":type"
  std::vector<std::string> recipients;           // "type|name|address"
  std::vector<std::string> attachments;          // "name|size|hash"
  OutlookMessage message;                        // as read (translated tags not used)
};

inline std::string hex4(std::uint32_t v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", width, v);
  return b;
}

inline std::string property_key(PropTag tag, const NameIdMap* names) {
  const std::uint16_t id = prop_id_of(tag);
  std::string key;
  if (id >= 0x8000) {
    const NamedProperty* n = names ? names->find(id) : nullptr;
    if (!n) return "unnamed:" + hex4(id, 4);
    for (auto b : n->guid.bytes) key += hex4(b, 2);
    key += n->is_string ? ":" + n->name : ":" + hex4(n->long_id, 4);
  } else {
    key = "0x" + hex4(id, 4);
  }
  // 8-bit and Unicode strings hold the same text once read.
  std::uint16_t type = prop_type_of(tag);
  if (type == 0x001E) type = 0x001F;
  if (type == 0x101E) type = 0x101F;
  return key + ":" + hex4(type, 4);
}

inline std::uint64_t fnv(const Binary& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

inline void snapshot_folder(const IndexedStore& store, PstReader& reader, const IndexedFolder& folder,
                            const std::string& path, std::vector<MessageSnapshot>& out) {
  for (Nid nid : folder.message_nids) {
    auto message = read_message(reader, nid, folder.container_class, true);
    if (!message) continue;
    MessageSnapshot s;
    s.folder = path;
    for (const auto& [tag, entry] : message->properties) s.properties[property_key(tag, store.names.get())] = entry.value;
    for (const auto& r : message->recipients)
      s.recipients.push_back(std::to_string(r.recipient_type) + "|" + r.display_name + "|" + r.email_address);
    for (const auto& a : message->attachments)
      s.attachments.push_back(a.file_name + "|" + std::to_string(a.content.size()) + "|" + std::to_string(fnv(a.content.read_all().value())) +
                              (a.embedded_message ? "|message" : ""));
    s.message = std::move(*message);
    out.push_back(std::move(s));
  }
  for (const IndexedFolder& sub : folder.subfolders)
    snapshot_folder(store, reader, sub, path + "/" + sub.display_name, out);
}

// Every message of the archive, read with the file's own named-property
// ids (resolved through its name map into the keys above).
inline std::vector<MessageSnapshot> snapshot_store(const std::filesystem::path& path) {
  std::vector<MessageSnapshot> out;
  auto store = open_indexed_store_blocking(path, 0);
  if (!store) return out;
  auto source = open_pst_source(store->input);
  if (!source) return out;
  PstReader reader = store->make_reader(*source);
  reader.names = nullptr;
  snapshot_folder(*store, reader, store->root, "", out);
  return out;
}

}  // namespace qx::testing
