// The texts of an IMAP migration that need no server: mailbox names and
// target paths, the destination-root check, the APPEND flags and date, and
// the error classes of the retry rule.
//
// Target paths are kept with "/" between mailbox names whatever the server
// uses; imap_wire_path turns one into the server's form with its delimiter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/mail_api/outlook_message.h"

namespace qx {

// folder_file_name of the name with every '/' made "_": never holds '/',
// '\' or '"'.
std::string imap_folder_name(std::string_view name);

// The destination root trimmed of white space and then of '/' at both ends.
std::string imap_destination_root(std::string_view folder_name);

// An error text when the root holds CR, LF, NUL or another control
// character (it would end or split the command line), else none.
std::optional<std::string> check_imap_destination_root(std::string_view folder_name);

// The target path of a folder: with preserveFolderStructure the root and the
// relative path joined by "/" (either alone when the other is empty, "INBOX"
// when both are); without it the root, or "INBOX".
std::string imap_target_path(std::string_view root, std::string_view relative, bool preserve_structure);

// The path in the server's hierarchy: each "/"-separated name with the
// delimiter's character replaced by "_" and encoded with `encode` (the
// modified UTF-7 of mailbox names), joined by the delimiter. An empty
// delimiter (a flat server) joins with "_".
template <typename Encode>
std::string imap_wire_path(std::string_view path, std::string_view delimiter, Encode&& encode) {
  std::string out;
  const char delim = delimiter.size() == 1 ? delimiter.front() : '\0';
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    std::string name(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (delim != '\0' && delim != '/')
      for (char& c : name)
        if (c == delim) c = '_';
    if (!first) out.append(delim == '\0' ? std::string("_") : std::string(1, delim));
    out += encode(name);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// "(\Seen)" when PR_MESSAGE_FLAGS has its read bit, else "()".
std::string imap_append_flags(const OutlookMessage& message);

// The delivery time, else the submit time, as "dd-Mon-yyyy HH:MM:SS +0000";
// none without either.
std::optional<std::string> imap_internal_date(const OutlookMessage& message);

// Substring tests on the error text in ASCII lower case.
bool is_connection_error(std::string_view text);
bool is_auth_error(std::string_view text);

}  // namespace qx
