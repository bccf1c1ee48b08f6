/*
 * Checks the property context reader on small heaps built by hand, then on a whole archive with a
 * name-to-id map. Each test adds its values to a heap first, because the records need the HIDs
 * that `add` returns, then packs the records into a block and compares the decoded bag through
 * value_at. Tests that look at leftover subnodes or pass a default code page call
 * read_property_context directly, as the `read` helper offers neither.
 */
#include "engine/ltp/property_context.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/common/entry_id.h"
#include "engine/ltp/name_id_map.h"
#include "tests/fake_archive.h"

namespace qx {
namespace {

using testing::Bytes8;
using testing::HeapBuilder;
using testing::PcRecord;

Bytes8 le64(std::uint64_t v) {
  Bytes8 b(8);
  store_le<std::uint64_t>(b.data(), v);
  return b;
}

Bytes8 f64_bytes(double d) {
  std::uint64_t raw;
  std::memcpy(&raw, &d, 8);
  return le64(raw);
}

// The map is taken by value, so what the reader removes from it is not visible to the caller.
PropertyBag read(const Bytes8& heap_block, SubnodeMap subnodes = {}) {
  return read_property_context(std::vector<Bytes8>{heap_block}, subnodes);
}

// A missing tag also yields a null value, so a test for a stored null must check `contains` as
// well. The reference points into the bag and is good only as long as the bag is.
const PropValue& value_at(const PropertyBag& bag, PropTag tag) {
  static const PropValue none;
  auto it = bag.find(tag);
  return it == bag.end() ? none : it->second.value;
}

TEST(PropertyContext, DecodesValuesByType) {
  HeapBuilder heap(0xBC);
  const std::uint32_t unicode = heap.add(testing::utf16("Hi"));
  const std::uint32_t string8 = heap.add({0xC3, 0xA9});
  const std::uint32_t latin = heap.add({0xE9});
  // The Unix epoch as a FILETIME, in 100 ns steps since 1601; it must decode to DateTime{0, 0}.
  const std::uint32_t time = heap.add(le64(116'444'736'000'000'000ull));
  const std::uint32_t zero_time = heap.add(le64(0));
  // Four bytes are too few for a time, which needs eight.
  const std::uint32_t short_time = heap.add({1, 2, 3, 4});
  const std::uint32_t binary = heap.add({9, 8, 7});
  const std::uint32_t mv = heap.add({1, 0, 0, 0, 8, 0, 0, 0, 'x', 0});
  const std::uint32_t percent = heap.add(f64_bytes(0.75));
  const std::uint32_t i8 = heap.add(le64(0x123456789ull));
  const std::uint32_t currency = heap.add(le64(static_cast<std::uint64_t>(-250000)));  // -25.0000
  const std::uint32_t apptime = heap.add(f64_bytes(45000.5));
  float f = 1.5f;
  std::uint32_t float_bits;
  // A float sits in the record itself, so its bits are passed as the field: 1.5f is 0x3FC00000.
  std::memcpy(&float_bits, &f, 4);
  const Bytes8 block = testing::pc_heap(heap, {
      {0x0001, 0x0003, 0xFFFFFFFF},     // PT_LONG -1
      {0x0002, 0x0002, 0x00018000},     // PT_SHORT from the low 16 bits
      {0x0003, 0x000B, 0x00000100},     // PT_BOOLEAN: any bit
      {0x0004, 0x001F, unicode},
      {0x0005, 0x001F, 0x7E0},          // unresolvable: empty text
      {0x0006, 0x001E, string8},
      {0x0007, 0x001E, latin},
      {0x0008, 0x0040, time},
      {0x0009, 0x0040, zero_time},      // I64 0
      {0x000A, 0x0040, short_time},     // Null
      {0x000B, 0x0102, binary},
      {0x000C, 0x101F, mv},             // multi-valued: raw bytes
      {0x000D, 0x0008, 0x7E0},          // unknown type, unresolvable: I64 of the field
      {0x000E, 0x0005, percent},        // PT_DOUBLE
      {0x000F, 0x0014, i8},             // PT_I8
      {0x0010, 0x0006, currency},       // PT_CURRENCY
      {0x0011, 0x0007, apptime},        // PT_APPTIME
      {0x0012, 0x0004, float_bits},     // PT_FLOAT in place
      {0x0001, 0x0003, 7},              // a later record of a tag replaces it
  });
  const PropertyBag bag = read(block);
  // The tag occurs twice, first as -1 and last as 7; the last record wins.
  EXPECT_EQ(value_at(bag, 0x00010003), PropValue(std::int32_t{7}));
  // 0x00018000 & 0xFFFF is 0x8000, which is -32768 as a signed 16-bit number.
  EXPECT_EQ(value_at(bag, 0x00020002), PropValue(std::int16_t{-32768}));
  EXPECT_EQ(value_at(bag, 0x0003000B), PropValue(true));
  EXPECT_EQ(value_at(bag, 0x0004001F), PropValue("Hi"));
  // 0x7E0 has its low five bits clear, so it is taken as a HID, and the heap has no such
  // allocation.
  EXPECT_EQ(value_at(bag, 0x0005001F), PropValue(""));
  // C3 A9 is valid UTF-8 and stays as it is. The lone E9 below is not, so it is read as
  // windows-1252; both end as the same letter.
  EXPECT_EQ(value_at(bag, 0x0006001E), PropValue("\xC3\xA9"));
  EXPECT_EQ(value_at(bag, 0x0007001E), PropValue("\xC3\xA9"));  // windows-1252 without a code page
  EXPECT_EQ(value_at(bag, 0x00080040), PropValue(DateTime{0, 0}));
  EXPECT_EQ(value_at(bag, 0x00090040), PropValue(std::int64_t{0}));
  // Tells a stored null from a missing tag, which value_at alone cannot do.
  EXPECT_TRUE(bag.contains(0x000A0040));
  EXPECT_TRUE(value_at(bag, 0x000A0040).is_null());
  EXPECT_EQ(value_at(bag, 0x000B0102), PropValue(Binary{9, 8, 7}));
  // In the heap this type falls to the raw-bytes fallback; from a subnode it becomes text, as
  // SubnodeValuesAreTakenFromTheMap shows.
  EXPECT_EQ(value_at(bag, 0x000C101F).kind(), PropKind::Binary);
  EXPECT_EQ(value_at(bag, 0x000D0008), PropValue(std::int64_t{0x7E0}));
  EXPECT_EQ(value_at(bag, 0x000E0005), PropValue(0.75));
  EXPECT_EQ(value_at(bag, 0x000F0014), PropValue(std::int64_t{0x123456789}));
  // Currency stays the stored integer, scaled by 10000.
  EXPECT_EQ(value_at(bag, 0x00100006), PropValue(std::int64_t{-250000}));
  EXPECT_EQ(value_at(bag, 0x00110007), PropValue(45000.5));
  EXPECT_EQ(value_at(bag, 0x00120004), PropValue(1.5f));
  // Entries keep their stored type in the tag.
  EXPECT_EQ(bag.at(0x000C101F).tag, 0x000C101Fu);
}

// The same three bytes are read with the code page from each source in turn, then with none.
TEST(PropertyContext, EightBitTextUsesTheBagsCodePage) {
  HeapBuilder heap(0xBC);
  const std::uint32_t subject = heap.add({0xCF, 0xF0, 0xE8});  // "При" in windows-1251
  const Bytes8 with_cpid = testing::pc_heap(heap, {{0x0037, 0x001E, subject}, {0x3FDE, 0x0003, 1251}});
  // The bag is a temporary, but it lives until the end of the full expression, so the reference
  // from value_at is still good in the comparison.
  EXPECT_EQ(value_at(read(with_cpid), 0x0037001E), PropValue("\xD0\x9F\xD1\x80\xD0\xB8"));

  HeapBuilder heap2(0xBC);
  const std::uint32_t subject2 = heap2.add({0xCF, 0xF0, 0xE8});
  const Bytes8 with_codepage = testing::pc_heap(heap2, {{0x0037, 0x001E, subject2}, {0x3FFD, 0x0003, 1251}});
  EXPECT_EQ(value_at(read(with_codepage), 0x0037001E), PropValue("\xD0\x9F\xD1\x80\xD0\xB8"));

  HeapBuilder heap3(0xBC);
  const std::uint32_t subject3 = heap3.add({0xCF, 0xF0, 0xE8});
  const Bytes8 bare = testing::pc_heap(heap3, {{0x0037, 0x001E, subject3}});
  // The reader takes the map by non-const reference, so even an empty one must be a named
  // variable.
  SubnodeMap none;
  EXPECT_EQ(value_at(read_property_context(std::vector<Bytes8>{bare}, none, 1251), 0x0037001E),
            PropValue("\xD0\x9F\xD1\x80\xD0\xB8"));  // the store's code page
  // CF must be followed by a continuation byte in UTF-8 and F0 is none, so the text is read as
  // windows-1252.
  EXPECT_EQ(value_at(read(bare), 0x0037001E), PropValue("\xC3\x8F\xC3\xB0\xC3\xA8"));  // windows-1252
}

// The three nids named by records have non-zero low five bits, so each is looked up in the map.
TEST(PropertyContext, SubnodeValuesAreTakenFromTheMap) {
  HeapBuilder heap(0xBC);
  const Bytes8 block = testing::pc_heap(heap, {
      {0x0001, 0x0102, 0x41},   // a binary in subnode 0x41
      {0x0002, 0x0003, 0x61},   // a PT_LONG whose value equals a subnode's nid
      {0x0003, 0x101F, 0x81},   // multi-valued text in a subnode
  });
  SubnodeMap subnodes;
  subnodes[0x41] = {1, 2, 3};
  subnodes[0x61] = {4};
  subnodes[0x81] = testing::utf16("ab");
  subnodes[0x99] = {5};
  const PropertyBag bag = read_property_context(std::vector<Bytes8>{block}, subnodes);
  EXPECT_EQ(value_at(bag, 0x00010102), PropValue(Binary{1, 2, 3}));
  // The value is the field itself, 97, not the subnode's byte 4. The record still claims the
  // subnode, which is why 0x61 is gone from the map below.
  EXPECT_EQ(value_at(bag, 0x00020003), PropValue(std::int32_t{0x61}));
  EXPECT_EQ(value_at(bag, 0x0003101F), PropValue("ab"));
  ASSERT_EQ(subnodes.size(), 1u);  // only the one no record named is left
  EXPECT_TRUE(subnodes.contains(0x99));
}

TEST(PropertyContext, DamagedHeapsGiveEmptyBags) {
  SubnodeMap none;
  // Eight zero bytes hold no usable heap.
  EXPECT_TRUE(read_property_context(std::vector<Bytes8>{Bytes8(8, 0)}, none).empty());
  HeapBuilder heap(0xBC);
  // A well-formed record (id 1, PT_LONG, value 5), so only the header's widths can be the cause of
  // the empty bag.
  const std::uint32_t leaf = heap.add({1, 0, 3, 0, 5, 0, 0, 0});
  heap.set_root(heap.add(testing::bth_header(2, 8, 0, leaf)));  // cbEnt 8: not a PC
  EXPECT_TRUE(read(heap.finish()).empty());
}

// Follows the full path: the map is read from its node, handed to the reader, and applied by
// read_node_props.
TEST(PropertyContext, NodePropsTranslateNamedProperties) {
  // A name-to-id map: 0x8000 is the appointment location (long id 0x8208 in
  // PSETID_Appointment), 0x8001 a numeric name of an unknown set, 0x8002 a
  // string name.
  testing::FakeArchive archive;
  Bytes8 guids(16);
  // The file stores GUIDs with the first three fields little-endian, so 12 34 56 78 becomes 78 56
  // 34 12, while the code compares them in RFC 4122 order.
  const auto unknown = guid_to_windows_layout(Guid{{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02, 0x03,
                                                    0x04, 0x05, 0x06, 0x07, 0x08}});
  std::copy(unknown.begin(), unknown.end(), guids.begin());
  Bytes8 entries;
  // Appends one 8-byte NAMEID record. `at` is taken once, before the writes make the buffer
  // longer.
  auto entry = [&](std::uint32_t id, std::uint16_t guid_and_kind, std::uint16_t index) {
    const std::size_t at = entries.size();
    testing::put32(entries, at, id);
    testing::put16(entries, at + 4, guid_and_kind);
    testing::put16(entries, at + 6, index);
  };
  // wGuid for PSETID_Appointment needs it in the GUID stream: index 1 there (4).
  const auto appointment = guid_to_windows_layout(psetid_appointment());
  guids.insert(guids.end(), appointment.begin(), appointment.end());
  // 4 << 1 leaves bit 0 clear, so the name is numeric. wGuid 4 means GUID index 4 - 3 = 1, the
  // appointment set.
  entry(0x8208, 4 << 1, 0);
  // The same long id under the unknown set, GUID index 0: the set must decide too, not the number
  // alone.
  entry(0x8208, 3 << 1, 1);
  // Bit 0 marks a string name, found at offset 0 of the string stream; wGuid 2 needs no entry in
  // the GUID stream.
  entry(0, (2 << 1) | 1, 2);
  Bytes8 strings;
  // The length counts bytes, not characters: four UTF-16 units make 8.
  testing::put32(strings, 0, 8);
  const Bytes8 name = testing::utf16("Key1");
  strings.insert(strings.end(), name.begin(), name.end());

  HeapBuilder map_heap(0xBC);
  const std::uint32_t g = map_heap.add(guids), e = map_heap.add(entries), s = map_heap.add(strings);
  archive.add_block(0x04, testing::pc_heap(map_heap, {{0x0002, 0x0102, g}, {0x0003, 0x0102, e}, {0x0004, 0x0102, s}}));
  archive.add_node(0x61, 0x04);

  HeapBuilder item(0xBC);
  const std::uint32_t where = item.add(testing::utf16("Room 1"));
  const std::uint32_t other = item.add(testing::utf16("x"));
  // The string-named property holds its value 5 in place, so it needs no allocation.
  archive.add_block(0x08, testing::pc_heap(item, {{0x8000, 0x001F, where}, {0x8001, 0x001F, other}, {0x8002, 0x0003, 5}}));
  archive.add_node(0x200024, 0x08);

  auto opened = archive.open();
  const NameIdMap names = read_name_id_map(opened->reader);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(names.fixed_id(0x8000), 0x8208);
  // The long id matches the appointment location, but the set is not a well-known one.
  EXPECT_EQ(names.fixed_id(0x8001), std::nullopt);
  ASSERT_NE(names.find(0x8002), nullptr);
  EXPECT_EQ(names.find(0x8002)->name, "Key1");
  // The reader holds only a pointer, so `names` must stay alive for the read that follows.
  opened->reader.names = &names;
  auto bag = opened->reader.read_node_props(0x200024);
  ASSERT_TRUE(bag);
  EXPECT_EQ(value_at(*bag, 0x8208001F), PropValue("Room 1"));
  // The tag inside the entry has to change along with the map key.
  EXPECT_EQ(bag->at(0x8208001F).tag, 0x8208001Fu);
  // The property is moved, not copied: its stored tag must be gone.
  EXPECT_FALSE(bag->contains(0x8000001F));
  EXPECT_EQ(value_at(*bag, 0x8001001F), PropValue("x"));  // stays, findable in the map
  EXPECT_EQ(value_at(*bag, 0x80020003), PropValue(std::int32_t{5}));
}

}  // namespace
}  // namespace qx
