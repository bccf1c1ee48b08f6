/*
 * Lays out property entries as the heap blocks and subnodes of one property context. The two short
 * overloads only gather pointers and hand them to the first, which sorts by property id and puts
 * each value in its record, in the heap or in a subnode. The records are packed last, because each
 * needs the HID or Nid of its value first. Views and streams are kept by reference, so the
 * caller's values must outlive the image.
 */
#include "engine/ltp/pc_builder.h"

#include <algorithm>
#include <string>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"
#include "engine/ltp/ltp_value_writer.h"

namespace qx {

namespace {

// The highest length a 32-bit field can express, so a value of exactly 4 GiB is refused too.
constexpr std::uint64_t kMaxValueBytes = 0xFFFFFFFFull;

struct Record {
  std::uint16_t id;
  std::uint16_t type;
  std::uint32_t value;
};

}  // namespace

Result<PropertyContextImage> build_property_context(std::vector<const PropEntry*> entries, std::uint64_t subnode_limit,
                                                    std::span<const ExternalValue> external) {
  // A null `value` marks an external item, whose bytes come from `stream` if set, else from
  // `view`.
  struct Item {
    PropTag tag;
    const PropValue* value;
    std::span<const std::uint8_t> view;
    const StreamedValue* stream = nullptr;
  };
  std::vector<Item> order;
  order.reserve(entries.size() + external.size());
  for (const PropEntry* e : entries) order.push_back({e->tag, &e->value, {}, nullptr});
  for (const auto& x : external) order.push_back({x.tag, nullptr, x.bytes, x.stream});
  // Only ids are compared, so tags that differ in type alone count as equal and keep their order,
  // entries before external values.
  std::stable_sort(order.begin(), order.end(),
                   [](const Item& a, const Item& b) { return prop_id_of(a.tag) < prop_id_of(b.tag); });

  PropertyContextImage image;
  HeapBuilder heap(kClientPropertyContext);
  std::uint32_t subnode_counter = kFirstValueSubnodeIndex;
  // Without a caller's limit this is kMaxHeapAllocation. A value of exactly `limit` bytes still
  // goes to the heap.
  const std::uint64_t limit = std::min<std::uint64_t>(subnode_limit, kMaxHeapAllocation);

  std::vector<Record> records;
  records.reserve(order.size());
  // External items have no PropValue, so they borrow this one to pass the null test; their bytes
  // are never taken from it.
  static const PropValue kBinaryView{Binary()};
  for (const Item& item : order) {
    const PropValue& value = item.value ? *item.value : kBinaryView;
    if (value.is_null()) continue;
    const std::uint16_t type = prop_type_of(item.tag);
    Record r{prop_id_of(item.tag), type, 0};
    // Values handed over as views are bytes to store, whatever the type
    // (attachment data, and the object reference of an attached message).
    const ValueStorage storage = item.value ? value_storage(type) : ValueStorage::Variable;
    switch (storage) {
      case ValueStorage::Unsupported:
        continue;
      case ValueStorage::Inline:
        r.value = writer_inline_value(type, value);
        break;
      // Goes to the heap even when the subnode limit is below 8.
      case ValueStorage::Fixed8: {
        std::uint8_t bytes[8];
        store_le<std::uint64_t>(bytes, writer_fixed8_value(type, value));
        r.value = TRY(heap.alloc(bytes));
        break;
      }
      case ValueStorage::Variable: {
        if (item.stream) {
          // Streamed data: a subnode written slice by slice, or, when small
          // enough for the heap, read whole.
          if (item.stream->size > kMaxValueBytes) {
            return fail(EngineError::invalid_operation("property " + std::to_string(item.tag) +
                                                       " holds a value larger than 4 GiB"));
          }
          if (item.stream->size > limit) {
            SubnodeImage sub;
            // The first value subnode gets 0x410 << 5 | 0x1F = 0x821F, the next 0x823F. The
            // non-zero low five bits tell a reader that this is no HID.
            sub.nid = subnode_counter << 5 | kValueSubnodeType;
            ++subnode_counter;
            sub.stream = item.stream;
            r.value = sub.nid;
            image.subnodes.push_back(std::move(sub));
          } else {
            Binary whole;
            whole.reserve(static_cast<std::size_t>(item.stream->size));
            // A failed read ends the whole build with its error.
            TRY(item.stream->read([&](std::span<const std::uint8_t> slice) -> Result<void> {
              whole.insert(whole.end(), slice.begin(), slice.end());
              return {};
            }));
            r.value = TRY(heap.alloc(whole));
          }
          break;
        }
        // Binary values are referenced, everything else is converted.
        const auto* binary = item.value ? value.get_if<Binary>() : nullptr;
        const bool viewed = binary || !item.value;
        std::vector<std::uint8_t> converted;
        if (!viewed) converted = writer_variable_bytes(type, value);
        std::span<const std::uint8_t> bytes =
            !item.value ? item.view : binary ? std::span<const std::uint8_t>(*binary) : std::span<const std::uint8_t>(converted);
        if (bytes.size() > kMaxValueBytes) {
          return fail(EngineError::invalid_operation("property " + std::to_string(item.tag) +
                                                     " holds a value larger than 4 GiB"));
        }
        if (bytes.size() > limit) {
          SubnodeImage sub;
          sub.nid = subnode_counter << 5 | kValueSubnodeType;
          ++subnode_counter;
          if (viewed) {
            sub.payload = bytes;
          } else {
            // The payload must be set after the move, to view the buffer the image now owns.
            // Moving the SubnodeImage keeps that buffer in place; a copy's payload would still
            // view the original's.
            sub.owned = std::move(converted);
            sub.payload = sub.owned;
          }
          r.value = sub.nid;
          image.subnodes.push_back(std::move(sub));
        } else {
          r.value = TRY(heap.alloc(bytes));
        }
        break;
      }
    }
    records.push_back(r);
  }

  // Id 0x0037, type 0x001F and value 0x20 pack as 37 00 1F 00 20 00 00 00.
  std::vector<std::uint8_t> packed(records.size() * 8);
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::uint8_t* p = packed.data() + i * 8;
    store_le<std::uint16_t>(p, records[i].id);
    store_le<std::uint16_t>(p + 2, records[i].type);
    store_le<std::uint32_t>(p + 4, records[i].value);
  }
  std::uint32_t header_hid = 0;
  if (records.size() * 8 <= kMaxHeapAllocation) {
    // One leaf, also when empty: a zero-length allocation named by hidRoot.
    const std::uint32_t leaf = TRY(heap.alloc(packed));
    // Byte 3 is the number of index levels, 0 here because the root is the leaf itself. The last
    // four bytes are filled with its HID.
    std::uint8_t header[8] = {kBthType, 2, 6, 0, 0, 0, 0, 0};
    store_le<std::uint32_t>(header + 4, leaf);
    header_hid = TRY(heap.alloc(header));
  } else {
    header_hid = TRY(build_bth(heap, 2, 6, packed));
  }
  // Must come before into_blocks, which consumes the heap.
  heap.set_user_root(header_hid);
  image.heap_blocks = std::move(heap).into_blocks();
  return image;
}

Result<PropertyContextImage> build_property_context(std::span<const PropEntry> entries, std::uint64_t subnode_limit) {
  std::vector<const PropEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  return build_property_context(std::move(order), subnode_limit);
}

Result<PropertyContextImage> build_property_context(const PropertyBag& bag, std::uint64_t subnode_limit) {
  std::vector<const PropEntry*> order;
  order.reserve(bag.size());
  // `entry` refers to the element in the bag, so its address stays good after the loop. The
  // record's tag comes from the entry, not from the map key.
  for (const auto& [tag, entry] : bag) order.push_back(&entry);
  return build_property_context(std::move(order), subnode_limit);
}

}  // namespace qx
