// DKIM-Signature header fields: finding the field in a header block and
// reading its tag list (RFC 6376 section 3.2), leniently. Nothing is
// verified: no tag is required, validated or decoded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

// Tag name -> value. The text is split at every ";", each piece at its first
// "="; names are trimmed (Unicode white space) and ASCII lower-cased, values
// trimmed and otherwise kept. Pieces without "=" are skipped; a repeated tag
// keeps its last value.
std::map<std::string, std::string> parse_dkim_tags(std::string_view value);

// The value (after "DKIM-Signature:") of the first DKIM-Signature field of a
// header block, unfolded: its continuation lines are joined to it, so tags on
// folded lines are seen. Lines end at LF, with a CR before it dropped. None
// when the block has no such field.
std::optional<std::string> find_dkim_signature(std::string_view header_block);

}  // namespace qx
