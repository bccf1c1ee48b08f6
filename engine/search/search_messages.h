// The message search: the messages of one folder or of all folders whose
// subject, sender, sender address or body contains a text.
//
// Candidates come from the archive's search index when it is switched on,
// complete and current and the text has at least two characters; otherwise
// every message is a candidate. Every candidate is checked against its own
// texts either way, and every chunk of candidates is checked whole before
// its matches are taken in order, so the records are the first `limit`
// matches in folder order with or without the index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/message_summary.h"
#include "engine/search/index_files.h"

namespace qx {

inline constexpr std::size_t kSearchChunkSize = 256;
inline constexpr std::size_t kMaxAliasPairsPerSearch = 50000;

struct SearchCallbacks {
  std::function<bool()> cancelled;
  // Each run of newly found records, in order, after every chunk.
  std::function<void(std::span<const MessageHeader>)> batch;
  // Once at the end when messages had to be skipped because they could not
  // be read.
  std::function<void(std::uint64_t skipped)> skipped;
};

// Nothing when the text is too short for the index (under two characters),
// else the candidates of every segment in segment order, or the first
// look-up error.
std::optional<Result<std::vector<SearchCandidate>>> query_search_index(std::span<const SearchSegmentHead> heads,
                                                                       std::optional<std::uint32_t> folder,
                                                                       std::string_view text);

// `folder` null: all folders. The text is trimmed and lower-cased here.
Result<std::vector<MessageHeader>> search_messages_blocking(const IndexedStore& store, const IndexedFolder* folder,
                                                            std::string_view text, std::optional<std::uint64_t> limit,
                                                            const SearchCallbacks& callbacks);

}  // namespace qx
