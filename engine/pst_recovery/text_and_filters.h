// Text clean-up of recovered items: a plain body from the HTML or RTF body
// when the item has none, sender and recipient addresses from the header
// text when the properties lost them, and the Internet-header fragments a
// deep scan finds in the slack space between blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pst_recovery/recovery_types.h"

namespace qx {

// The unfolded value of the first header field `name` (ASCII case ignored)
// in a block of RFC 5322 header text; none when absent.
std::optional<std::string> header_field(std::string_view headers, std::string_view name);

// The e-mail addresses in a header value, in order, each once.
std::vector<std::string> header_addresses(std::string_view value);

// Fills what the item lacks from what it has: the plain body from the HTML
// or RTF body, the sender and the To/Cc lists from `transport_headers`.
void clean_up_item_text(RecoveredItem& item, std::string_view transport_headers);

// A run of Internet message headers found in raw bytes.
struct HeaderFragment {
  std::uint64_t offset = 0;
  std::string text;  // the header lines, then whatever text follows them
};

// Header fragments in `bytes` (file offset `base`): runs of at least three
// header lines that include a From, a Subject or a Message-ID field, in
// 8-bit or UTF-16LE text. At most `limit` are returned.
std::vector<HeaderFragment> find_header_fragments(std::span<const std::uint8_t> bytes, std::uint64_t base,
                                                  std::size_t limit = 1000);

// An item made of a header fragment: subject, sender, recipients and date
// from the header fields, the rest of the text as its body.
RecoveredItem item_from_header_fragment(const HeaderFragment& fragment);

}  // namespace qx
