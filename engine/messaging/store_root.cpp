/*
 * Finds the folder at which a store's tree opens. find_store_root first reads the store's entry id
 * as node ids and looks them up in the node index, which takes no folder reads. Failing that, it
 * walks the normal folders once, comparing long-term ids if the entry id gave one and collecting
 * folders with a top-of-hierarchy name on the way. Only if the walk ends without a match does
 * choose_root_candidate rank those collected. The helpers keep no state, so the result depends
 * only on the reader, the index and the properties passed in.
 */
#include "engine/messaging/store_root.h"

#include <algorithm>

#include "engine/common/binary_reader.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"

namespace qx {

namespace {

constexpr PropTag kPrDisplayName = 0x3001001F;
constexpr PropTag kPrFolderEntryId = 0x0FFF0102;
constexpr PropTag kPrSourceKey = 0x65E00102;
constexpr PropTag kPrIpmSubtreeEntryId = 0x35E00102;
constexpr std::size_t kExchangeEntryIdSize = 46;
constexpr std::size_t kLongTermIdOffset = 22;

// The lookup is by the whole tag, whose low 16 bits are the property type, so a value filed under
// another type counts as absent.
std::optional<Binary> bytes_of(const PropertyBag& bag, PropTag tag) {
  auto it = bag.find(tag);
  if (it == bag.end()) return std::nullopt;
  return it->second.value.to_bytes();
}

}  // namespace

std::vector<Nid> ipm_subtree_node_ids(std::span<const std::uint8_t> entry_id) {
  const std::size_t n = entry_id.size();
  // In this form the bytes at offset 20 are a folder type and the start of a GUID; read as a node
  // id they could match an unrelated folder.
  if (n == kExchangeEntryIdSize) return {};
  std::vector<Nid> out;
  if (n >= 24) out.push_back(load_le<std::uint32_t>(entry_id.data() + 20));
  if (n >= 28) out.push_back(load_le<std::uint32_t>(entry_id.data() + 24));
  // For 24 bytes this is offset 20 again, so the same id is listed twice, which costs the caller
  // only a repeated lookup. For 4 to 23 bytes it is the only id given.
  if (n >= 4) out.push_back(load_le<std::uint32_t>(entry_id.data() + n - 4));
  return out;
}

std::optional<LongTermId> ipm_subtree_long_term_id(std::span<const std::uint8_t> entry_id) {
  if (entry_id.size() != kExchangeEntryIdSize) return std::nullopt;
  LongTermId id;
  // Copies bytes 22 to 43, which leaves out the two pad bytes at the end.
  std::copy_n(entry_id.begin() + kLongTermIdOffset, id.size(), id.begin());
  return id;
}

std::optional<LongTermId> folder_long_term_id(const PropertyBag& folder) {
  // A source key of any length but 22 is passed over, and the entry id gets its turn.
  if (auto key = bytes_of(folder, kPrSourceKey); key && key->size() == LongTermId{}.size()) {
    LongTermId id;
    std::copy(key->begin(), key->end(), id.begin());
    return id;
  }
  if (auto entry = bytes_of(folder, kPrFolderEntryId)) return ipm_subtree_long_term_id(*entry);
  return std::nullopt;
}

bool names_top_of_hierarchy(std::string_view display_name) {
  return ascii_iequals(display_name, "ipm_subtree") || ascii_iequals(display_name, "Top of Personal Folders") ||
         ascii_iequals(display_name, "Top of Information Store");
}

std::optional<Nid> choose_root_candidate(std::span<const RootCandidate> candidates) {
  // Without this, min_element would return the end iterator and the dereference below would be
  // invalid.
  if (candidates.empty()) return std::nullopt;
  // Lower is better. The parent's name is tested before the contents, so an empty mailbox tree (0)
  // beats a full tree elsewhere (1), and a public tree stays last (3) even when it holds items.
  auto rank = [](const RootCandidate& c) {
    if (ascii_iequals(c.parent_name, "Root - Mailbox")) return 0;
    if (ascii_iequals(c.parent_name, "Root - Public")) return 3;
    return c.holds_items ? 1 : 2;
  };
  // The first of the lowest rank: candidates come in ascending node order.
  const auto best = std::min_element(candidates.begin(), candidates.end(),
                                     [&](const RootCandidate& a, const RootCandidate& b) { return rank(a) < rank(b); });
  return best->nid;
}

Result<std::optional<Nid>> find_store_root(PstReader& reader, const BtreeIndexes& index, const PropertyBag& store_props) {
  std::optional<LongTermId> wanted;
  if (auto entry_id = bytes_of(store_props, kPrIpmSubtreeEntryId)) {
    for (const Nid candidate : ipm_subtree_node_ids(*entry_id))
      if (candidate != 0 && index.nbt.contains(candidate)) return std::optional<Nid>(candidate);
    // Stays empty unless the entry id has the Exchange form; the walk then goes by name alone.
    wanted = ipm_subtree_long_term_id(*entry_id);
  }

  std::vector<RootCandidate> named;
  for (const NbtEntry entry : index.nbt) {
    if (entry.nid == kNidRootFolder || nid_type(entry.nid) != kNidTypeNormalFolder) continue;
    auto read = reader.read_node_props(entry.nid);
    if (!read) {
      // Before a candidate is known the failure ends the search; after, the
      // damaged folder is passed over so that one already found still opens.
      if (named.empty()) return fail(std::move(read.error()));
      continue;
    }
    const PropertyBag& bag = *read;
    // The test of wanted comes first because two empty optionals compare equal: without it, the
    // first folder lacking a long-term id would be taken as the root.
    if (wanted && folder_long_term_id(bag) == wanted) return std::optional<Nid>(entry.nid);
    if (!names_top_of_hierarchy(props_get_text(bag, kPrDisplayName, ""))) continue;
    RootCandidate candidate;
    candidate.nid = entry.nid;
    candidate.holds_items = !index.children_of(entry.nid).empty();
    named.push_back(std::move(candidate));
  }
  // Parents are read only for the candidates, and only when there is a
  // choice to make; an unreadable parent just has no name.
  if (named.size() > 1) {
    for (RootCandidate& candidate : named) {
      const std::optional<NbtEntry> node = index.nbt.find(candidate.nid);
      // A candidate that is its own parent, or whose parent is not in the index, keeps an empty
      // parent name and so ranks 1 or 2.
      if (!node || node->parent_nid == candidate.nid || !index.nbt.contains(node->parent_nid)) continue;
      if (auto parent = reader.read_node_props(node->parent_nid))
        candidate.parent_name = props_get_text(*parent, kPrDisplayName, "");
    }
  }
  // With no candidates this is an empty optional, not an error.
  return choose_root_candidate(named);
}

}  // namespace qx
