// The per-message work of the search: testing a candidate message against a
// query, and the lower-cased text of a message that the on-disk search
// index is cut from.
//
// Bodies are searched as text: a body kept in a subnode (most real bodies)
// is read, the RTF body is searched through its plain text and the HTML
// body through the text it renders, never through their markup.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"
#include "engine/messaging/folder_contents.h"
#include "engine/messaging/indexed.h"

namespace qx {

// True once the operation is cancelled; polled once per message.
using CancelCheck = std::function<bool()>;

struct SearchContext {
  CancelCheck cancelled;
  std::optional<std::uint64_t> limit;  // the most hits wanted
  std::atomic<std::uint64_t>* hits = nullptr;
  const SharedPstSource* source = nullptr;
  const IndexedStore* store = nullptr;
  const ContentsTable* table = nullptr;
  std::string default_class;  // default_message_class of the folder's class
  std::string query;          // trimmed and lower-cased by the caller
};

// The plain body of a bag: PR_BODY, else its 8-bit form in the message's
// code page.
std::string message_body_text(const PropertyBag& bag);
// The HTML body of a bag as (HTML) text, decoded once.
std::string message_html_text(const PropertyBag& bag);

// Nothing when cancelled, past the limit or not matching; else the
// message's header and its item key, if any.
Result<std::optional<ListedMessage>> match_search_candidate(const SearchContext& context, Nid nid);

struct IndexContext {
  CancelCheck cancelled;
  const SharedPstSource* source = nullptr;
  const IndexedStore* store = nullptr;
  const ContentsTable* table = nullptr;
  std::string default_class;
};

// Nothing when cancelled; else the message's index text, lower-cased.
Result<std::optional<std::pair<Nid, std::string>>> build_index_text(const IndexContext& context, Nid nid);

// Index texts of a folder's messages on the worker pool, in list order;
// cancelled messages are left out; the first failing message's error.
Result<std::vector<std::pair<Nid, std::string>>> index_folder_tree(const IndexedStore& store,
                                                                   const SharedPstSource& source,
                                                                   std::string_view container_class,
                                                                   const ContentsTable& table,
                                                                   std::span<const Nid> nids,
                                                                   const CancelCheck& cancelled);

// Full Unicode lower-casing of UTF-8 text.
std::string unicode_lowercase(std::string_view text);

}  // namespace qx
