#include "engine/messaging/folder_contents.h"

#include <algorithm>

#include "engine/common/parallel_items.h"

#include <limits>

#include "engine/common/try.h"
#include "engine/ltp/table_context.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

constexpr PropTag kListingColumns[] = {
    tags::kImportance,          tags::kMessageClass,        0x001A001E,
    tags::kSubject,             0x0037001E,                 tags::kClientSubmitTime,
    tags::kSentRepresentingName, 0x0042001E,                 tags::kSentRepresentingEmail,
    0x0065001E,                 tags::kSenderName,          0x0C1A001E,
    tags::kSenderEmail,         0x0C1F001E,                 tags::kDisplayCc,
    0x0E03001E,                 tags::kDisplayTo,           0x0E04001E,
    tags::kDeliveryTime,        tags::kMessageFlags,        tags::kMessageSize,
    tags::kHasAttach,           tags::kEntryId,
};

struct SizeHint {
  std::uint64_t size = 0;
  AttachmentHint attachments = AttachmentHint::Unknown;
};

}  // namespace

std::span<const PropTag> listing_columns() { return kListingColumns; }

ContentsTable read_contents_table(PstReader& reader, Nid folder_nid) {
  ContentsTable table;
  const std::optional<NbtEntry> entry = reader.index->nbt.find(nid_with_type(folder_nid, kNidTypeContentsTable));
  if (!entry || entry->data_bid == 0) return table;
  // Only what summaries and searches read is decoded and kept: a folder of
  // 100,000 messages keeps a few hundred bytes per row, not every column.
  auto rows = read_table_context_by_id(reader, entry->subnode_bid, entry->data_bid, kListingColumns);
  if (!rows) return table;
  for (auto& [id, row] : *rows) {
    // The row id, else what row_nid() finds in the row's own cells.
    const Nid nid = id != 0 ? id : row_nid(row);
    if (nid == 0) continue;
    // Rows mostly come in ascending node order: the hint makes each
    // insertion constant time then, and costs nothing otherwise.
    table.insert_or_assign(table.end(), nid, std::move(row));
  }
  return table;
}

ContentsTable read_contents_table_rows(PstReader& reader, Nid folder_nid, std::span<const Nid> nids) {
  ContentsTable table;
  const std::optional<NbtEntry> entry = reader.index->nbt.find(nid_with_type(folder_nid, kNidTypeContentsTable));
  if (!entry || entry->data_bid == 0 || nids.empty()) return table;
  std::vector<std::uint32_t> wanted(nids.begin(), nids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto rows = read_table_context_rows_by_id(reader, entry->subnode_bid, entry->data_bid, kListingColumns, wanted);
  if (!rows) return table;
  for (auto& [id, row] : *rows) {
    // As read_contents_table keys them; a row without an id is kept only
    // when its cells name a wanted message.
    const Nid nid = id != 0 ? id : row_nid(row);
    if (nid == 0 || !std::binary_search(wanted.begin(), wanted.end(), nid)) continue;
    table.insert_or_assign(table.end(), nid, std::move(row));
  }
  return table;
}

std::shared_ptr<const ContentsTable> cached_contents_table_if_held(const IndexedStore& store, Nid folder_nid) {
  IndexedStore::Guarded& g = *store.guarded;
  std::lock_guard lock(g.contents_cache_mutex);
  if (!g.contents_cache_damaged && g.contents_cache && g.contents_cache->first == folder_nid)
    return g.contents_cache->second;
  return nullptr;
}

std::shared_ptr<const ContentsTable> cached_contents_table(const IndexedStore& store, PstReader& reader,
                                                           Nid folder_nid) {
  IndexedStore::Guarded& g = *store.guarded;
  {
    std::lock_guard lock(g.contents_cache_mutex);
    if (!g.contents_cache_damaged && g.contents_cache && g.contents_cache->first == folder_nid)
      return g.contents_cache->second;
  }
  auto table = std::make_shared<const ContentsTable>(read_contents_table(reader, folder_nid));
  {
    std::lock_guard lock(g.contents_cache_mutex);
    if (!g.contents_cache_damaged) g.contents_cache.emplace(folder_nid, table);
  }
  return table;
}

namespace {

ListedMessage summarize_bag(const IndexedStore& store, const PropertyBag& bag, const ContentsTable& table,
                            std::string_view default_class, Nid nid) {
  auto it = table.find(nid);
  const TableRow* row = it == table.end() ? nullptr : &it->second;
  std::vector<ItemKeyPair> keys;
  ListedMessage listed{summarize_message(bag, nid, row, default_class, store.store_key, keys), std::nullopt};
  if (const std::uint8_t flag = store.read_flag(nid); flag != 2) listed.header.is_read = flag == 1;
  if (!keys.empty()) listed.key = std::move(keys.front());
  return listed;
}

Result<PropertyBag> read_listed_bag(const SharedPstSource& source, const IndexedStore& store, Nid nid) {
  SharedPstCursor cursor(source);
  PstReader reader = store.make_reader(cursor);
  return reader.read_node_props(nid);
}

// Asks for the blocks holding the messages' property contexts (their data
// block, or its block tree's top, and their subnode tree's top) ahead of the
// reads. Messages whose blocks are already cached cost one merged range.
void advise_page_nodes(const IndexedStore& store, const SharedPstSource& source, std::span<const Nid> nids) {
  if (source.is_memory()) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(2 * nids.size());
  // A block with room for its trailer (16 or 24 bytes), the larger size of
  // 4 KB-page files.
  auto add = [&](Bid bid) {
    if (bid == 0) return;
    if (const std::optional<BbtEntry> block = store.index.bbt.find(bid))
      ranges.emplace_back(block->offset, std::uint64_t{std::max(block->stored_size, block->inflated_size)} + 24);
  };
  for (Nid nid : nids) {
    if (const std::optional<NbtEntry> node = store.index.nbt.find(nid)) {
      add(node->data_bid);
      add(node->subnode_bid);
    }
  }
  advise_will_read(source, std::move(ranges));
}

}  // namespace

Result<ListedMessage> summarize_listed_message(const SharedPstSource& source, const IndexedStore& store,
                                               const ContentsTable& table, std::string_view default_class, Nid nid) {
  const PropertyBag bag = TRY(read_listed_bag(source, store, nid));
  return summarize_bag(store, bag, table, default_class, nid);
}

void remember_item_keys(const IndexedStore& store, std::span<const ItemKeyPair> keys) {
  if (keys.empty()) return;
  IndexedStore::Guarded& g = *store.guarded;
  std::unique_lock lock(g.message_keys_mutex);
  if (g.message_keys_damaged) return;
  for (const ItemKeyPair& pair : keys) {
    if (g.message_keys.size() >= IndexedStore::Guarded::kMaxMessageKeys) break;
    g.message_keys.insert_or_assign(pair.key, pair.nid);
  }
}

Result<std::vector<MessageHeader>> list_folder_contents(const IndexedStore& store, const IndexedFolder& folder,
                                                        std::uint64_t skip, std::uint64_t take) {
  const std::uint64_t n = folder.message_nids.size();
  if (skip >= n) return std::vector<MessageHeader>{};
  std::uint64_t end = n;
  if (take != 0) {
    const std::uint64_t sum = take > std::numeric_limits<std::uint64_t>::max() - skip
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : skip + take;
    end = std::min(sum, n);
  }

  const SharedPstSource source = TRY(open_shared_pst_source(store.input));
  const std::string default_class = default_message_class(folder.container_class);
  const std::size_t count = static_cast<std::size_t>(end - skip);
  const Nid* page = folder.message_nids.data() + skip;

  std::shared_ptr<const ContentsTable> table;
  {
    std::lock_guard lock(store.guarded->contents_cache_mutex);
    const auto& cache = store.guarded->contents_cache;
    if (!store.guarded->contents_cache_damaged && cache && cache->first == folder.nid) table = cache->second;
  }
  auto load_table = [&] {
    SharedPstCursor cursor(source);
    PstReader reader = store.make_reader(cursor);
    table = cached_contents_table(store, reader, folder.nid);
  };

  if (!table) {
    // The contents table is read and decoded on this thread before any
    // message; meanwhile the system fetches the page's message nodes, which
    // the summaries read next.
    advise_page_nodes(store, source, std::span<const Nid>(page, count));
    load_table();
  }
  std::vector<std::optional<Result<ListedMessage>>> results(count);
  auto one = [&](std::size_t i) { results[i] = summarize_listed_message(source, store, *table, default_class, page[i]); };
  if (count >= kParallelPageThreshold) {
    parallel_items(count, one);
  } else {
    for (std::size_t i = 0; i < count; ++i) one(i);
  }

  std::vector<MessageHeader> headers;
  std::vector<ItemKeyPair> keys;
  headers.reserve(count);
  for (auto& r : results) {
    if (!*r) return fail(std::move(*r).error());
    ListedMessage& listed = **r;
    if (listed.key && keys.size() < IndexedStore::Guarded::kMaxMessageKeys) keys.push_back(std::move(*listed.key));
    headers.push_back(std::move(listed.header));
  }
  remember_item_keys(store, keys);
  return headers;
}

std::vector<std::uint64_t> list_folder_messages(const IndexedStore& store, const SharedPstSource& source,
                                                const IndexedFolder& folder, bool include_attachments) {
  const std::size_t n = folder.message_nids.size();
  if (n == 0) return {};

  std::unordered_map<Nid, SizeHint> hints;
  {
    SharedPstCursor cursor(source);
    PstReader reader = store.make_reader(cursor);
    const std::optional<NbtEntry> entry = store.index.nbt.find(nid_with_type(folder.nid, kNidTypeContentsTable));
    if (entry && entry->data_bid != 0) {
      if (auto rows = read_table_context(reader, entry->subnode_bid, entry->data_bid)) {
        for (const TableRow& row : *rows) {
          const Nid nid = row_nid(row);
          if (nid == 0) continue;
          SizeHint hint;
          if (auto it = row.find(tags::kMessageSize); it != row.end()) {
            const PropValue& v = it->second;
            if (auto i = v.get_if<std::int32_t>(); i && *i > 0) hint.size = static_cast<std::uint64_t>(*i);
            else if (auto i64 = v.get_if<std::int64_t>(); i64 && *i64 > 0) hint.size = static_cast<std::uint64_t>(*i64);
            else if (auto u = v.get_if<std::uint32_t>()) hint.size = *u;
            else if (auto u64 = v.get_if<std::uint64_t>()) hint.size = *u64;
          }
          bool flag_bit = false;
          if (auto it = row.find(tags::kMessageFlags); it != row.end()) {
            if (auto i = it->second.get_if<std::int32_t>()) flag_bit = (*i & 0x10) != 0;
            else if (auto u = it->second.get_if<std::uint32_t>()) flag_bit = (*u & 0x10) != 0;
          }
          const PropValue* has_attach = nullptr;
          if (auto it = row.find(tags::kHasAttach); it != row.end()) has_attach = &it->second;
          if (has_attach && has_attach->get_if<bool>()) {
            hint.attachments = *has_attach->get_if<bool>()
                                   ? AttachmentHint::Yes
                                   : (flag_bit ? AttachmentHint::Unknown : AttachmentHint::No);
          } else {
            hint.attachments = flag_bit ? AttachmentHint::Yes : AttachmentHint::Unknown;
          }
          hints.insert_or_assign(nid, hint);
        }
      }
    }
  }

  std::vector<std::uint64_t> estimates(n);
  auto estimate = [&](PstReader& reader, std::size_t i) {
    const Nid nid = folder.message_nids[i];
    auto it = hints.find(nid);
    const SizeHint hint = it == hints.end() ? SizeHint{} : it->second;
    estimates[i] = reader.node_total_size(nid, hint.size, hint.attachments, include_attachments);
  };
  if (n >= kParallelEstimateThreshold) {
    parallel_items(n, [&](std::size_t i) {
      SharedPstCursor cursor(source);
      PstReader reader = store.make_reader(cursor);
      estimate(reader, i);
    });
  } else {
    SharedPstCursor cursor(source);
    PstReader reader = store.make_reader(cursor);
    for (std::size_t i = 0; i < n; ++i) estimate(reader, i);
  }
  return estimates;
}

}  // namespace qx
