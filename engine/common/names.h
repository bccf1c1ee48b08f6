// File and folder names, output paths and the small text helpers every
// output shares.
//
// Names that reach the file system come from archives and are untrusted.
// Every name made here is one path component: never empty, never "." or
// ".." or dots only, free of path separators, NUL and control characters,
// and at most 255 bytes of UTF-8 once " (n)" and an extension are added
// (the stem is cut on a character boundary to kMaxStemBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace qx {

inline constexpr std::string_view kUnnamedFolder = "Unnamed_Folder";
// What a file name that filters to nothing becomes.
inline constexpr std::string_view kUnnamedFile = "Untitled";
inline constexpr std::string_view kUnnamedAttachment = "attachment";

// Longest name component most file systems accept.
inline constexpr std::size_t kMaxNameBytes = 255;
// Bytes a stem may take, leaving room for " (n)" and an extension.
inline constexpr std::size_t kMaxStemBytes = 200;
// Longest extension kept on an attachment name (the dot included).
inline constexpr std::size_t kMaxExtensionBytes = 32;

// C1 controls (U+0080..U+009F) and the bidirectional overrides and isolates
// (U+202A..U+202E, U+2066..U+2069): invisible in a name, or they make it
// show in another order than it has ("rtl<U+202E>gnp.exe" shows as a PNG).
bool is_unsafe_name_char(char32_t c);
// Each is_unsafe_name_char character of the text becomes '_'; every other
// byte stays as it is, malformed UTF-8 included.
std::string mask_unsafe_name_chars(std::string_view text);

// Drops the leading run of U+0001..U+0004 and spaces. A tab, NUL or a
// trailing space stays.
std::string clean_subject(std::string_view subject);

// The first `count` characters of the text.
std::string truncate_chars(std::string_view text, std::size_t count);

// Every '"', '*', '/', ':', '<', '>', '?', '\', '|', control character
// (U+0000..U+001F, U+007F..U+009F) and bidirectional override or isolate
// becomes '_'; everything else stays. One character in, one out. Malformed
// UTF-8 becomes U+FFFD.
std::string apply_file_name_rule(std::string_view text);

// A folder name of 1 to 50 characters: the rule applied, trimmed, cut to 50
// characters and trimmed again; "Unnamed_Folder" when nothing is left. A
// name of dots only has its dots replaced by '_'.
std::string sanitize_folder_name(std::string_view name);

// sanitize_folder_name of the name, or "Unnamed_Folder" when there is none.
std::string folder_file_name(std::optional<std::string_view> name);

// The rule applied and the result cut to `limit` characters (and to
// kMaxStemBytes). Not trimmed. A result that is empty becomes "Untitled"; one
// of dots only has its dots replaced by '_'.
std::string sanitize_file_name(std::string_view name, std::size_t limit);

// A safe file name for an attachment, keeping its extension: the last path
// component of `name` (split at '/' and '\'), the rule applied, trimmed, the
// extension kept when it is at most kMaxExtensionBytes, the stem cut to
// kMaxStemBytes; "attachment" (plus the extension) when the stem is empty.
std::string sanitize_attachment_name(std::string_view name);

// The name cut to at most `max_bytes` on a character boundary: the stem is
// shortened and an extension of at most kMaxExtensionBytes kept.
std::string fit_file_name(std::string_view name, std::size_t max_bytes);

// HTML escaping: '&', '<', '>', '"' and '\'' (as "&#39;"), '&' first.
std::string escape_html(std::string_view text);

// Joins one name to a folder as a single component that stays inside it:
// the name goes through sanitize_file_name with no character limit.
std::filesystem::path child_path(const std::filesystem::path& folder, std::string_view name);

// Lexical test (no file-system access, symbolic links not resolved) that
// `candidate` names `folder` itself or something below it.
bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& candidate);

// Reserves a file path that did not exist: the path itself when it can be
// created, else "stem (1).ext", "stem (2).ext", ... Each candidate is created
// exclusively (O_CREAT | O_EXCL, never through a symbolic link), so workers
// that call this at the same time never get the same path. The returned file
// exists and is empty. Fails with an Io error when a candidate cannot be
// created for another reason than existing already.
Result<std::filesystem::path> unique_output_path(const std::filesystem::path& path);

// The same for a folder: each candidate is made with mkdir, which fails when
// anything exists there. The folder exists on return.
Result<std::filesystem::path> unique_output_dir(const std::filesystem::path& path);

// The candidate name of try `n` (n >= 1) for a path: "stem (n).ext" in the
// same folder. The stem is "export" when there is none or it is not UTF-8;
// it is shortened so that the name stays within kMaxNameBytes.
std::filesystem::path numbered_path(const std::filesystem::path& path, std::uint64_t n);

}  // namespace qx
