// Folder listings of an indexed store: pages of message summaries made from
// each message's own property bag and its contents-table row, without
// loading messages whole, and per-message size estimates for export
// batching.
//
// Pages of 16 or more messages and estimates for 9 or more are spread over
// the data-parallel pool; results always come back in the folder's order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/message_summary.h"

namespace qx {

// Page sizes from which the work goes to the worker pool.
inline constexpr std::size_t kParallelPageThreshold = 16;
inline constexpr std::size_t kParallelEstimateThreshold = 9;

// The contents-table columns summaries and searches read; the cached table
// keeps only these.
std::span<const PropTag> listing_columns();

// The folder's contents table by message nid, only the listing's columns
// kept; empty when the folder has none or it cannot be read (never fails).
ContentsTable read_contents_table(PstReader& reader, Nid folder_nid);

// The rows of read_contents_table for the messages `nids` only (the others
// are never decoded): the same row for each of them.
ContentsTable read_contents_table_rows(PstReader& reader, Nid folder_nid, std::span<const Nid> nids);

// The full table through the store's one-entry cache; the lock is never held
// while the file is read.
std::shared_ptr<const ContentsTable> cached_contents_table(const IndexedStore& store, PstReader& reader,
                                                           Nid folder_nid);

// The cached table when the cache holds this folder, else null (nothing read).
std::shared_ptr<const ContentsTable> cached_contents_table_if_held(const IndexedStore& store, Nid folder_nid);

struct ListedMessage {
  MessageHeader header;
  std::optional<ItemKeyPair> key;
};

// One message of a listing, read through its own cursor of `source`; the
// user's read state wins over the file's.
Result<ListedMessage> summarize_listed_message(const SharedPstSource& source, const IndexedStore& store,
                                               const ContentsTable& table, std::string_view default_class, Nid nid);

// The headers of messages [skip, skip + take) of the folder (take 0: all),
// in the folder's order. Fails with the first failing message's error.
Result<std::vector<MessageHeader>> list_folder_contents(const IndexedStore& store, const IndexedFolder& folder,
                                                        std::uint64_t skip, std::uint64_t take);

// One size estimate per message of the folder, in order. Never fails.
std::vector<std::uint64_t> list_folder_messages(const IndexedStore& store, const SharedPstSource& source,
                                                const IndexedFolder& folder, bool include_attachments);

// Stores item keys under the store's cap (50,000 entries).
void remember_item_keys(const IndexedStore& store, std::span<const ItemKeyPair> keys);

}  // namespace qx
