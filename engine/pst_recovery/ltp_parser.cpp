/*
 * Turns property bags read from a store into the few facts the recovery needs: store identity and
 * code page, folder records, small kind numbers, a table of named properties and message bags from
 * carved blocks. The store and folder functions go through PstReader and fall back to defaults
 * when a node cannot be read. The two carved-block readers share a header test that runs before
 * the property context is parsed, then accept the bag by its message class. No state is kept
 * between calls.
 */
#include "engine/pst_recovery/ltp_parser.h"

#include "engine/common/binary_reader.h"
#include "engine/common/clock.h"
#include "engine/common/entry_id.h"
#include "engine/common/text_util.h"
#include "engine/ltp/heap.h"
#include "engine/ltp/property_context.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

constexpr PropTag kPidTagCodePageId = 0x66C30003;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lowercase(text.substr(0, prefix.size())) == ascii_lowercase(prefix);
}

}  // namespace

StoreFacts read_store_facts(PstReader& reader) {
  StoreFacts facts;
  // Set before anything can fail, so an unreadable node or a record key that is not 16 bytes long
  // still leaves a usable key.
  facts.record_key = random_guid_v4();
  auto bag = reader.read_node_props(kNidMessageStore);
  if (!bag) return facts;
  if (auto it = bag->find(tags::kRecordKey); it != bag->end()) {
    if (auto key = it->second.value.to_bytes(); key && key->size() == 16)
      facts.record_key = guid_from_windows_layout(std::span<const std::uint8_t, 16>(key->data(), 16));
  }
  facts.code_page = bag_code_page(*bag, std::nullopt);
  if (!facts.code_page) {
    // Consulted only when the bag gave no code page; the fallback of 0 and the range check leave
    // the field empty for values outside 1 to 65535.
    if (auto it = bag->find(kPidTagCodePageId); it != bag->end()) {
      if (const std::int32_t cp = it->second.value.as_i32_or(0); cp > 0 && cp <= 65535) facts.code_page = cp;
    }
  }
  if (auto it = bag->find(tags::kIpmSubtreeEntryId); it != bag->end()) {
    if (auto bytes = it->second.value.to_bytes()) {
      // Keeps the candidates' order while dropping ids that are not of the normal folder type.
      for (const Nid nid : ipm_subtree_node_ids(*bytes))
        if (nid_type(nid) == kNidTypeNormalFolder) facts.ipm_subtree.push_back(nid);
      facts.ipm_subtree_id = ipm_subtree_long_term_id(*bytes);
    }
  }
  return facts;
}

FolderRecord read_folder_record(PstReader& reader, const NbtEntry& node) {
  FolderRecord record;
  record.nid = node.nid;
  record.parent = node.parent_nid;
  // A value too long for the node's heap (a display name past 1,790
  // UTF-16 characters) lives in a subnode; a subnode tree that cannot be
  // read leaves the values of the heap.
  std::optional<std::vector<SubnodeEntry>> subnodes;
  if (node.subnode_bid != 0) {
    if (auto entries = reader.read_subnode_entries(node.subnode_bid)) subnodes = std::move(*entries);
  }
  Result<PropertyBag> bag = subnodes ? reader.read_node_props(node.nid, &*subnodes) : reader.read_node_props(node.nid);
  // Second attempt without the subnodes, so that a failure with them does not lose what the heap
  // alone can give.
  if (!bag && subnodes) bag = reader.read_node_props(node.nid);
  if (bag && !bag->empty()) {
    record.name = props_get_text(*bag, tags::kDisplayName, "");
    record.container_class = props_get_text(*bag, tags::kContainerClass, "");
    // A bag that has no display name also leaves this false, even though the other fields are
    // still filled.
    record.readable = !record.name.empty();
    record.long_term_id = folder_long_term_id(*bag);
  }
  return record;
}

std::uint8_t folder_kind_of(std::string_view container_class) {
  if (starts_with_ci(container_class, "IPF.Appointment")) return 1;
  if (starts_with_ci(container_class, "IPF.Contact")) return 2;
  if (starts_with_ci(container_class, "IPF.Task")) return 3;
  if (starts_with_ci(container_class, "IPF.StickyNote")) return 4;
  if (starts_with_ci(container_class, "IPF.Journal")) return 5;
  return 0;
}

// The numbers run parallel to folder_kind_of, so a task item and a task folder both give 3.
// Matching is by prefix and ignores case: "ipm.task.custom" gives 3, and "IPM.Note" falls through
// to 0.
std::uint8_t item_kind_of(std::string_view message_class) {
  if (starts_with_ci(message_class, "IPM.Appointment") || starts_with_ci(message_class, "IPM.Schedule")) return 1;
  if (starts_with_ci(message_class, "IPM.Contact") || starts_with_ci(message_class, "IPM.DistList")) return 2;
  if (starts_with_ci(message_class, "IPM.Task")) return 3;
  if (starts_with_ci(message_class, "IPM.StickyNote")) return 4;
  if (starts_with_ci(message_class, "IPM.Activity")) return 5;
  return 0;
}

std::shared_ptr<const NamedPropertyTable> make_named_property_table(const NameIdMap& names) {
  auto table = std::make_shared<NamedPropertyTable>();
  if (names.empty()) return table;
  for (std::uint32_t id = 0x8000; id <= 0xFFFE; ++id) {
    const NamedProperty* property = names.find(static_cast<std::uint16_t>(id));
    if (property == nullptr) continue;
    // The slot is the id less 0x8000: id 0x8003 goes to slot 3 and grows the table to 4 entries.
    // Ids without a name below it keep default entries, and the table ends at the highest id
    // found.
    if (table->by_id.size() <= id - 0x8000) table->by_id.resize(id - 0x8000 + 1);
    table->by_id[id - 0x8000] = *property;
  }
  return table;
}

bool may_start_carved_message_context(std::span<const std::uint8_t> decoded) {
  return decoded.size() >= 12 && decoded[2] == kHnSignature && decoded[3] == kHnClientPropertyContext;
}

std::optional<PropertyBag> read_carved_message_context(std::span<const std::uint8_t> decoded,
                                                       std::optional<std::int32_t> code_page) {
  if (!may_start_carved_message_context(decoded)) return std::nullopt;
  // A carved block comes with no subnodes, so the context is read against an empty map.
  SubnodeMap none;
  PropertyBag bag = read_property_context(std::optional<std::span<const std::uint8_t>>(decoded), none, code_page);
  const std::string message_class = props_get_text(bag, tags::kMessageClass, "");
  // A missing class reads as an empty string, which matches neither prefix, so bytes that merely
  // resemble a heap header are turned away here.
  if (!starts_with_ci(message_class, "IPM") && !starts_with_ci(message_class, "REPORT")) return std::nullopt;
  return bag;
}

std::optional<PropertyBag> read_carved_message_context(std::vector<std::vector<std::uint8_t>> blocks,
                                                       std::optional<std::int32_t> code_page) {
  // The empty test must come first, as blocks[0] needs an element; only the first block is tested
  // for the header.
  if (blocks.empty() || !may_start_carved_message_context(blocks[0])) return std::nullopt;
  SubnodeMap none;
  PropertyBag bag = read_property_context(std::move(blocks), none, code_page);
  const std::string message_class = props_get_text(bag, tags::kMessageClass, "");
  if (!starts_with_ci(message_class, "IPM") && !starts_with_ci(message_class, "REPORT")) return std::nullopt;
  return bag;
}

}  // namespace qx
