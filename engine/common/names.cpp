/*
 * Turns arbitrary text into single path components and finds output paths that nothing occupies
 * yet. The sanitizers share one order: characters are replaced first, then the text is trimmed or
 * cut, and dots are replaced after the last cut, because cutting or trimming can leave dots alone.
 * Replacement also yields well-formed UTF-8, so the later cuts work on whole characters. File
 * paths are reserved through OutputFolder, folder paths by a mkdir loop here, and both take their
 * numbered candidates from numbered_path.
 */
#include "engine/common/names.h"

#include <sys/stat.h>

#include <cerrno>

#include "engine/common/output_folder.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"

namespace qx {

namespace {

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || is_unsafe_name_char(c); }

// find_first_not_of also gives npos for empty text, hence the separate test: an absent extension
// does not count as dots.
bool is_dots_only(std::string_view text) {
  return !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
}

// "." and ".." would name the folder itself or its parent, and Windows drops
// trailing dots and spaces, so " .. " names the parent there. A name made of
// dots and spaces alone gets its dots replaced by '_'.
void undot(std::string& name) {
  // Spaces keep their place, so ". ." becomes "_ _", while "a." holds another character and is
  // left alone.
  if (name.find('.') == std::string::npos || name.find_first_not_of(". ") != std::string::npos) return;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
}

// Malformed UTF-8 can never reach a file name: it becomes U+FFFD here.
std::string_view cut_to_stem_bytes(std::string_view text) { return utf8_cut_bytes(text, kMaxStemBytes); }

}  // namespace

bool is_unsafe_name_char(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string mask_unsafe_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    // The decoded character only decides. What is copied is the source bytes from start to pos, so
    // a malformed byte is not turned into U+FFFD.
    if (is_unsafe_name_char(c)) out.push_back('_');
    else out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string clean_subject(std::string_view subject) {
  // Scanning by bytes cannot split a character: the bytes of a multi-byte one fall outside
  // 0x01..0x04 whether char is signed or not.
  std::size_t pos = 0;
  while (pos < subject.size() && (subject[pos] == ' ' || (subject[pos] >= 0x01 && subject[pos] <= 0x04))) ++pos;
  return std::string(subject.substr(pos));
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, utf8_prefix_bytes(text, count)));
}

std::string apply_file_name_rule(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8_next(text, pos);
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        out.push_back('_');
        break;
      default:
        if (is_control(c)) {
          out.push_back('_');
        } else {
          // The character is encoded again rather than copied, which is where a malformed byte
          // turns into the three bytes of U+FFFD. The result can therefore outgrow the reserved
          // size.
          utf8_append(out, c);
        }
    }
  }
  return out;
}

std::string sanitize_folder_name(std::string_view name) {
  if (name.empty()) return std::string(kUnnamedFolder);
  const std::string filtered = apply_file_name_rule(name);
  const std::string_view trimmed = trim_text(filtered);
  if (trimmed.empty()) return std::string(kUnnamedFolder);
  // The cut can end on a space, hence the second trim. It cannot empty the name, which starts with
  // a character the first trim kept. Fifty characters take at most 50 * 4 = 200 bytes, so no byte
  // cut is needed.
  std::string result(trim_text(trimmed.substr(0, utf8_prefix_bytes(trimmed, 50))));
  undot(result);
  return result;
}

std::string folder_file_name(std::optional<std::string_view> name) {
  return sanitize_folder_name(name ? *name : kUnnamedFolder);
}

std::string sanitize_file_name(std::string_view name, std::size_t limit) {
  const std::string filtered = apply_file_name_rule(name);
  std::string_view kept(filtered);
  // Both limits apply, characters first: 80 characters of 4 bytes are 320 bytes and are then cut
  // to 200.
  kept = cut_to_stem_bytes(kept.substr(0, utf8_prefix_bytes(kept, limit)));
  std::string result(kept);
  if (result.empty()) return std::string(kUnnamedFile);
  undot(result);
  return result;
}

std::string sanitize_attachment_name(std::string_view name) {
  // The split must come before the rule, which turns separators into '_': "C:\me\a.pdf" would
  // otherwise become "C__me_a.pdf".
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string filtered = apply_file_name_rule(name);
  std::string_view whole = trim_text(filtered);

  std::string_view stem = whole;
  std::string_view extension;
  const std::size_t dot = whole.rfind('.');
  // A dot at position 0 starts a name, not an extension, so ".pdf" is all stem. With ".." the part
  // before the last dot is itself only dots, so the whole goes to the stem and becomes "__".
  if (dot != std::string_view::npos && dot > 0 && whole.size() - dot <= kMaxExtensionBytes &&
      !is_dots_only(whole.substr(0, dot))) {
    stem = whole.substr(0, dot);
    extension = whole.substr(dot);
  }
  // Trimming follows the cut, so neither a cut after a space nor "report .pdf" leaves a blank
  // before the extension.
  std::string result(trim_text_end(cut_to_stem_bytes(stem)));
  if (result.empty()) result = kUnnamedAttachment;
  undot(result);
  // An extension of dots only ("a..") would leave a trailing dot run that
  // Windows drops; keep the name readable instead.
  if (is_dots_only(extension)) extension = {};
  // At most 200 + 32 = 232 bytes, which leaves 23 of the 255: just enough for " (n)" with a
  // 20-digit n.
  result.append(extension);
  return result;
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes &&
      name.size() - dot < max_bytes) {
    const std::string_view extension = name.substr(dot);
    // The strict comparison above keeps this subtraction at one or more.
    std::string out(utf8_cut_bytes(name.substr(0, dot), max_bytes - extension.size()));
    out.append(extension);
    return out;
  }
  return std::string(utf8_cut_bytes(name, max_bytes));
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // One pass over the source, never over the output, so the '&' of an added entity is not escaped
  // again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::filesystem::path child_path(const std::filesystem::path& folder, std::string_view name) {
  // The separators have to go before the join: operator/ drops the left side when the right one is
  // absolute.
  return folder / sanitize_file_name(name, static_cast<std::size_t>(-1));
}

bool path_is_inside(const std::filesystem::path& folder, const std::filesystem::path& candidate) {
  std::filesystem::path base = folder.lexically_normal();
  const std::filesystem::path target = candidate.lexically_normal();
  // A normal "." has one element that "a/b" lacks. Cleared, it matches any relative target in the
  // loop below.
  if (base == ".") base.clear();
  if (base.is_absolute() != target.is_absolute()) return false;
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    // A trailing separator leaves an empty last element in the base.
    if (b->empty() && std::next(b) == base.end()) return true;
    if (t == target.end() || *b != *t) return false;
  }
  // After normalising, ".." survives only at the front of a relative path, as in "../a" tested
  // against ".".
  for (; t != target.end(); ++t) {
    if (*t == "..") return false;
  }
  return true;
}

std::filesystem::path numbered_path(const std::filesystem::path& path, std::uint64_t n) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string file_name = path.filename().string();
  std::string stem;
  std::string extension;
  if (path.has_filename() && file_name != "." && file_name != "..") {
    stem = path.stem().string();
    extension = path.extension().string();
  }
  if (stem.empty() || !is_valid_utf8(stem)) stem = "export";
  if (!is_valid_utf8(extension)) extension.clear();
  if (extension.size() > kMaxExtensionBytes) extension = std::string(utf8_cut_bytes(extension, kMaxExtensionBytes));
  const std::string suffix = " (" + std::to_string(n) + ")";
  // Cannot wrap: the suffix is at most 23 bytes and the extension 32, which leaves the stem at
  // least 200.
  const std::size_t budget = kMaxNameBytes - suffix.size() - extension.size();
  stem = std::string(utf8_cut_bytes(stem, budget));
  return parent / (stem + suffix + extension);
}

Result<std::filesystem::path> unique_output_path(const std::filesystem::path& path) {
  // The parent must exist already. When the path has none, open uses the current folder and the
  // result stays a bare name.
  const OutputFolder folder = TRY(OutputFolder::open(path.parent_path()));
  return folder.reserve_unique_file(path.filename().native());
}

Result<std::filesystem::path> unique_output_dir(const std::filesystem::path& path) {
  for (std::uint64_t n = 0; n <= kMaxNumberedTries; ++n) {
    std::filesystem::path candidate = n == 0 ? path : numbered_path(path, n);
    // mkdir tests and takes the name in one step; a separate check would let two workers pick the
    // same folder.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return fail(IoError::from_errno(errno, "create " + candidate.string()));
  }
  return fail(EngineError::io(IoErrorKind::AlreadyExists, "no free name for " + path.string()));
}

}  // namespace qx
