#include "engine/ltp/name_id_map.h"

#include <algorithm>

#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

namespace {

constexpr PropTag kNameidStreamGuid = 0x00020102;
constexpr PropTag kNameidStreamEntry = 0x00030102;
constexpr PropTag kNameidStreamString = 0x00040102;

constexpr Guid make_guid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::array<std::uint8_t, 8> d) {
  Guid g;
  g.bytes = {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
             static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b),
             static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c), d[0], d[1], d[2], d[3], d[4], d[5],
             d[6], d[7]};
  return g;
}

constexpr std::array<std::uint8_t, 8> kOutlookTail = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};

// Property sets whose numeric names the system reads at fixed tags.
const Guid kKnownSets[] = {
    make_guid(0x00062008, 0, 0, kOutlookTail),  // PSETID_Common
    make_guid(0x00062004, 0, 0, kOutlookTail),  // PSETID_Address
    make_guid(0x00062002, 0, 0, kOutlookTail),  // PSETID_Appointment
    make_guid(0x00062003, 0, 0, kOutlookTail),  // PSETID_Task
    make_guid(0x0006200A, 0, 0, kOutlookTail),  // PSETID_Log
    make_guid(0x0006200E, 0, 0, kOutlookTail),  // PSETID_Note
    make_guid(0x00062040, 0, 0, kOutlookTail),  // PSETID_Sharing
    make_guid(0x00062041, 0, 0, kOutlookTail),  // PSETID_PostRss
    make_guid(0x00062014, 0, 0, kOutlookTail),  // PSETID_Remote
    make_guid(0x00062013, 0, 0, kOutlookTail),  // PSETID_Report
    make_guid(0x11000E07, 0xB51B, 0x40D6, {0xAF, 0x21, 0xCA, 0xA8, 0x5E, 0xDA, 0xB1, 0xD0}),  // CalendarAssistant
    make_guid(0x41F28F13, 0x83F4, 0x4114, {0xA5, 0x84, 0xEE, 0xDB, 0x5A, 0x6B, 0x0B, 0xFF}),  // Messaging
};

const Guid kPsMapi = make_guid(0x00020328, 0, 0, kOutlookTail);
const Guid kPsPublicStrings = make_guid(0x00020329, 0, 0, kOutlookTail);

bool is_known_set(const Guid& guid) {
  return std::find(std::begin(kKnownSets), std::end(kKnownSets), guid) != std::end(kKnownSets);
}

// A GUID stored in the Windows layout (first three fields little-endian).
Guid guid_from_windows(const std::uint8_t* p) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid g;
  for (int i = 0; i < 16; ++i) g.bytes[i] = p[kOrder[i]];
  return g;
}

const Binary* binary_of(const PropertyBag& bag, PropTag tag) {
  auto it = bag.find(tag);
  if (it == bag.end()) return nullptr;
  return it->second.value.get_if<Binary>();
}

}  // namespace

Guid psetid_common() { return kKnownSets[0]; }
Guid psetid_address() { return kKnownSets[1]; }
Guid psetid_appointment() { return kKnownSets[2]; }
Guid psetid_task() { return kKnownSets[3]; }

NameIdMap NameIdMap::from_bag(const PropertyBag& bag) {
  NameIdMap map;
  const Binary* entries = binary_of(bag, kNameidStreamEntry);
  if (!entries) return map;
  const Binary* guids = binary_of(bag, kNameidStreamGuid);
  const Binary* strings = binary_of(bag, kNameidStreamString);
  const std::size_t guid_count = guids ? guids->size() / 16 : 0;
  for (std::size_t at = 0; at + 8 <= entries->size(); at += 8) {
    const std::uint8_t* e = entries->data() + at;
    const std::uint32_t property_id = load_le<std::uint32_t>(e);
    const std::uint16_t guid_and_kind = load_le<std::uint16_t>(e + 4);
    const std::uint16_t index = load_le<std::uint16_t>(e + 6);
    const bool is_string = (guid_and_kind & 1) != 0;
    const std::uint16_t guid_index = guid_and_kind >> 1;
    NamedProperty named;
    named.is_string = is_string;
    if (guid_index == 1) named.guid = kPsMapi;
    else if (guid_index == 2) named.guid = kPsPublicStrings;
    else if (guid_index >= 3 && guid_index - 3u < guid_count) named.guid = guid_from_windows(guids->data() + 16 * (guid_index - 3));
    else if (guid_index != 0) continue;  // names a GUID the stream lacks
    if (is_string) {
      if (!strings || property_id > strings->size() || strings->size() - property_id < 4) continue;
      const std::uint32_t length = load_le<std::uint32_t>(strings->data() + property_id);
      if (strings->size() - property_id - 4 < length) continue;
      named.name = decode_utf16le_text(std::span(*strings).subspan(property_id + 4, length));
    } else {
      named.long_id = property_id;
    }
    if (map.entries_.size() <= index) {
      map.entries_.resize(std::size_t{index} + 1);
      map.fixed_.resize(std::size_t{index} + 1, 0);
    }
    if (!map.entries_[index]) ++map.count_;
    if (!is_string && property_id >= 0x8000 && property_id <= 0xFFFE && is_known_set(named.guid))
      map.fixed_[index] = static_cast<std::uint16_t>(property_id);
    else
      map.fixed_[index] = 0;
    map.entries_[index] = std::move(named);
  }
  return map;
}

const NamedProperty* NameIdMap::find(std::uint16_t property_id) const {
  if (property_id < 0x8000) return nullptr;
  const std::size_t index = property_id - 0x8000u;
  if (index >= entries_.size() || !entries_[index]) return nullptr;
  return &*entries_[index];
}

std::optional<std::uint16_t> NameIdMap::fixed_id(std::uint16_t property_id) const {
  if (property_id < 0x8000) return std::nullopt;
  const std::size_t index = property_id - 0x8000u;
  if (index >= fixed_.size() || fixed_[index] == 0) return std::nullopt;
  return fixed_[index];
}

std::optional<std::uint16_t> NameIdMap::stored_id(const Guid& property_set, std::uint32_t long_id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e && !e->is_string && e->long_id == long_id && e->guid == property_set)
      return static_cast<std::uint16_t>(0x8000 + i);
  }
  return std::nullopt;
}

PropTag NameIdMap::translate_tag(PropTag tag) const {
  if (auto id = fixed_id(prop_id_of(tag))) return make_prop_tag(*id, prop_type_of(tag));
  return tag;
}

PropertyBag NameIdMap::translate(PropertyBag bag) const {
  if (fixed_.empty()) return bag;
  bool any = false;
  for (const auto& [tag, entry] : bag)
    if (fixed_id(prop_id_of(tag))) {
      any = true;
      break;
    }
  if (!any) return bag;
  PropertyBag out;
  std::vector<PropEntry> translated;
  for (auto& [tag, entry] : bag) {
    if (auto id = fixed_id(prop_id_of(tag))) {
      entry.tag = make_prop_tag(*id, prop_type_of(tag));
      translated.push_back(std::move(entry));
    } else {
      out.emplace(tag, std::move(entry));
    }
  }
  for (auto& entry : translated) {
    const PropTag tag = entry.tag;
    out.insert_or_assign(tag, std::move(entry));
  }
  return out;
}

NameIdMap read_name_id_map(PstReader& reader) {
  const std::optional<NbtEntry> node = reader.index->nbt.find(kNidNameToIdMap);
  if (!node) return {};
  const NameIdMap* names = reader.names;
  reader.names = nullptr;
  std::vector<SubnodeEntry> subnodes;
  if (node->subnode_bid != 0) {
    auto read = reader.read_subnode_entries(node->subnode_bid);
    if (read) subnodes = std::move(*read);
  }
  auto bag = reader.read_node_props(kNidNameToIdMap, &subnodes);
  reader.names = names;
  if (!bag) return {};
  return NameIdMap::from_bag(*bag);
}

}  // namespace qx
