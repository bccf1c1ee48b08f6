#include "engine/pst_writer/name_id_map_writer.h"

#include "engine/common/binary_reader.h"
#include "engine/common/entry_id.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/ltp/ltp_value_writer.h"

namespace qx {

namespace {

constexpr std::uint32_t kBucketCount = 251;

Guid guid_of(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> d4) {
  Guid g;
  g.bytes = {static_cast<std::uint8_t>(d1 >> 24), static_cast<std::uint8_t>(d1 >> 16), static_cast<std::uint8_t>(d1 >> 8),
             static_cast<std::uint8_t>(d1),       static_cast<std::uint8_t>(d2 >> 8),  static_cast<std::uint8_t>(d2),
             static_cast<std::uint8_t>(d3 >> 8),  static_cast<std::uint8_t>(d3),       d4[0], d4[1], d4[2], d4[3],
             d4[4], d4[5], d4[6], d4[7]};
  return g;
}

constexpr std::array<std::uint8_t, 8> kMsTail = {0xC0, 0, 0, 0, 0, 0, 0, 0x46};

void mapi_order(const Guid& g, std::vector<std::uint8_t>& out) {
  const auto bytes = guid_to_windows_layout(g);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_nameid(std::vector<std::uint8_t>& out, std::uint32_t property_id, std::uint16_t guid_and_kind,
                std::uint16_t index) {
  std::uint8_t b[8];
  store_le<std::uint32_t>(b, property_id);
  store_le<std::uint16_t>(b + 4, guid_and_kind);
  store_le<std::uint16_t>(b + 6, index);
  out.insert(out.end(), b, b + 8);
}

}  // namespace

// ps_mapi() and ps_public_strings(): engine/common/property_sets.cpp.

NameIdMapWriter::NameIdMapWriter() {
  struct Fixed {
    std::uint16_t id;
    Guid set;
    std::uint32_t lid;
  };
  const Fixed fixed[] = {
      {0x8083, psetid_address(), 0x8083},      // first e-mail address
      {0x8093, psetid_address(), 0x8093},      // second e-mail address
      {0x8101, psetid_task(), 0x8101},         // task status
      {0x8102, psetid_task(), 0x8102},         // percent complete
      {0x8105, psetid_task(), 0x8105},         // task due date
      {0x8205, psetid_appointment(), 0x8205},  // busy status
      {0x8208, psetid_appointment(), 0x8208},  // location
      {0x820D, psetid_appointment(), 0x820D},  // start
      {0x820E, psetid_appointment(), 0x820E},  // end
      // The system reads the all-day flag at 0x8214, as the reader's
      // translation of long id 0x8214 puts it.
      {0x8214, psetid_appointment(), 0x8214},
      {0x8501, psetid_common(), 0x8501},  // reminder minutes
      {0x8503, psetid_common(), 0x8503},  // reminder set
  };
  for (const auto& f : fixed) {
    NamedPropertyKey key{f.set, false, f.lid, {}};
    by_id_[f.id] = key;
    by_name_[key] = f.id;
  }
}

std::optional<std::uint16_t> NameIdMapWriter::id_for(const NamedPropertyKey& key) {
  if (auto it = by_name_.find(key); it != by_name_.end()) return it->second;
  while (next_free_ <= 0xFFFE && by_id_.count(static_cast<std::uint16_t>(next_free_))) ++next_free_;
  if (next_free_ > 0xFFFE) return std::nullopt;
  const auto id = static_cast<std::uint16_t>(next_free_++);
  by_id_[id] = key;
  by_name_[key] = id;
  return id;
}

void NameIdMapWriter::note_fixed_id(std::uint16_t id) {
  if (id < 0x8000 || by_id_.count(id)) return;
  Guid set;
  switch (id >> 8) {
    case 0x80: set = psetid_address(); break;
    case 0x81: set = psetid_task(); break;
    case 0x82: set = psetid_appointment(); break;
    case 0x85: set = psetid_common(); break;
    default: return;
  }
  NamedPropertyKey key{set, false, id, {}};
  if (by_name_.count(key)) return;
  by_id_[id] = key;
  by_name_[key] = id;
}

const NamedPropertyKey* NameIdMapWriter::name_of(std::uint16_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

std::vector<PropEntry> NameIdMapWriter::build_properties() const {
  std::vector<Guid> guids;
  auto guid_index = [&](const Guid& g) -> std::uint16_t {
    if (g == ps_mapi()) return 1;
    if (g == ps_public_strings()) return 2;
    for (std::size_t i = 0; i < guids.size(); ++i)
      if (guids[i] == g) return static_cast<std::uint16_t>(3 + i);
    guids.push_back(g);
    return static_cast<std::uint16_t>(3 + guids.size() - 1);
  };
  std::vector<std::uint8_t> entries, strings;
  std::vector<std::vector<std::uint8_t>> buckets(kBucketCount);
  for (const auto& [id, key] : by_id_) {
    const std::uint16_t g = guid_index(key.guid);
    const auto kind = static_cast<std::uint16_t>(g << 1 | (key.is_string ? 1 : 0));
    const auto index = static_cast<std::uint16_t>(id - 0x8000);
    std::uint32_t hash_id = key.long_id;
    if (key.is_string) {
      const auto utf16 = utf8_to_utf16le(key.name);
      const auto offset = static_cast<std::uint32_t>(strings.size());
      std::uint8_t len[4];
      store_le<std::uint32_t>(len, static_cast<std::uint32_t>(utf16.size()));
      strings.insert(strings.end(), len, len + 4);
      strings.insert(strings.end(), utf16.begin(), utf16.end());
      while (strings.size() % 4) strings.push_back(0);
      put_nameid(entries, offset, kind, index);
      hash_id = ndb_crc(utf16);
    } else {
      put_nameid(entries, key.long_id, kind, index);
    }
    put_nameid(buckets[(hash_id ^ kind) % kBucketCount], hash_id, kind, index);
  }
  std::vector<std::uint8_t> guid_stream;
  for (const auto& g : guids) mapi_order(g, guid_stream);

  std::vector<PropEntry> out;
  out.push_back(PropEntry{PropValue(static_cast<std::int32_t>(kBucketCount)), 0x00010003});
  out.push_back(PropEntry{PropValue(std::move(guid_stream)), 0x00020102});
  out.push_back(PropEntry{PropValue(std::move(entries)), 0x00030102});
  out.push_back(PropEntry{PropValue(std::move(strings)), 0x00040102});
  for (std::uint32_t b = 0; b < kBucketCount; ++b) {
    out.push_back(PropEntry{PropValue(std::move(buckets[b])), (0x1000 + b) << 16 | 0x0102});
  }
  return out;
}

}  // namespace qx
