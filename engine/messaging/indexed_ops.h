// Operations on an open indexed store: finding folders by key, kind or
// name, turning item keys into node ids, loading one message on demand,
// read states the file does not hold, and the store's memory estimate.
//
// The store's immutable parts are read without locks; item keys and read
// states sit behind the store's reader-writer locks, never held while the
// file is read. The IndexedStore and IndexedFolder members declared with
// the store are defined here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/messaging/indexed.h"

namespace qx {

// A well-known folder, by the display name searched for.
enum class SpecialFolder : std::uint8_t {
  TopOfInformationStore = 0,
  Inbox = 1,
  SentItems = 2,
  DeletedItems = 3,
  Drafts = 4,
  Outbox = 5,
  JunkEmail = 6,
  Calendar = 7,
  Contacts = 8,
  Tasks = 9,
  Notes = 10,
  Journal = 11,
};

// Read-flag values: as stored in the overrides, and "none stored".
inline constexpr std::uint8_t kReadFlagUnread = 0;
inline constexpr std::uint8_t kReadFlagRead = 1;
inline constexpr std::uint8_t kReadFlagNone = 2;

// The display name a kind stands for; 0 and unknown kinds give "Top of
// Information Store".
std::string_view special_folder_name(std::uint8_t kind);

// A direct subfolder of the root with the kind's name (ASCII case ignored),
// else the first folder of that name anywhere, depth first.
const IndexedFolder* find_special_folder(const IndexedStore& store, std::uint8_t kind);

// Depth first from `folder` (itself included): the first whose display
// name equals `name` ignoring ASCII case.
const IndexedFolder* find_folder_by_name(const IndexedFolder& folder, std::string_view name);

}  // namespace qx
