// The little MIME reading that signature checks need: one entity's header
// fields and body, the parts of a multipart body byte for byte, and the
// transfer decoding of a part. Lenient: damaged input gives empty or partial
// results, never a fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"

namespace qx {

struct MimeEntity {
  // Header fields in order, values unfolded (line breaks of continuation
  // lines removed) and trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // everything after the blank line (a view into the input)

  // First field of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // "type/subtype" of Content-Type, ASCII lower-cased; "text/plain" when absent.
  std::string content_type() const;
  // A parameter of Content-Type (name ASCII case-insensitive), unquoted; empty when absent.
  std::string content_type_parameter(std::string_view name) const;
};

// Splits at the first empty line ("\r\n\r\n" or "\n\n"). Input without one is
// all header (an entity that starts with an empty line has no header).
MimeEntity split_mime_entity(std::string_view text);

// The body parts of a multipart body, each exactly as it stands between its
// delimiter line and the line break before the next delimiter.
std::vector<std::string_view> split_multipart_body(std::string_view body, std::string_view boundary);

// The body of an entity undone from its Content-Transfer-Encoding (base64,
// quoted-printable; anything else is taken as it stands).
Result<std::vector<std::uint8_t>> decode_transfer_encoding(const MimeEntity& entity);

// Standard base64, white space ignored; fails on other characters or a
// broken end.
Result<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);

// Every bare LF (and bare CR) becomes CRLF.
std::string canonicalize_line_ends(std::string_view text);

// Header text unfolded: each field on one line, continuation lines joined to
// the field they continue (their leading white space kept as one blank).
std::vector<std::string> unfold_header_lines(std::string_view header_text);

}  // namespace qx
