#include "src/updater/update_version.h"

#include <array>
#include <charconv>

namespace qx::updater {

namespace {

// Length of the UTF-8 sequence at `i`, 1 for a byte that starts none.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
  if (i + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return length;
}

char32_t decode_at(std::string_view text, std::size_t i, std::size_t length) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (length) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0) < 0x80 ? b(0) : 0xFFFD;
  }
}

bool is_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Space ending right before `end`, as a byte count (0 when none).
std::size_t trailing_space_length(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    std::size_t start = end - length;
    if (sequence_length(text, start) == length && is_space(decode_at(text, start, length))) return length;
  }
  return 0;
}

Outcome<std::uint64_t> parse_number(std::string_view part, bool& ok) {
  std::uint64_t value = 0;
  ok = !part.empty();
  for (char c : part)
    if (c < '0' || c > '9') ok = false;
  if (!ok) return value;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  ok = ec == std::errc() && end == part.data() + part.size();
  return value;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = sequence_length(text, begin);
    if (!is_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t length = trailing_space_length(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

Outcome<AppVersion> parse_app_version(std::string_view text) {
  std::string quoted = "'" + std::string(text) + "'";
  std::string_view rest = trim_space(text);
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  if (auto cut = rest.find_first_of("-+"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  rest = trim_space(rest);
  if (rest.empty()) return std::unexpected("Empty version string: " + quoted);

  static constexpr std::array<const char*, 3> kNames{"major", "minor", "patch"};
  std::array<std::uint64_t, 3> numbers{};
  std::size_t index = 0;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (index == 3) return std::unexpected("Too many version segments in " + quoted);
    bool ok = false;
    numbers[index] = *parse_number(part, ok);
    if (!ok) return std::unexpected(std::string("Invalid ") + kNames[index] + " version in " + quoted);
    ++index;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return AppVersion{numbers[0], numbers[1], numbers[2]};
}

PackageNames package_file_names(std::string_view version) {
  std::string_view text = trim_space(version);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = sequence_length(text, i);
    char c = text[i];
    bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_');
    cleaned += keep ? c : '_';
    i += length;
  }
  PackageNames names;
  names.package = "QX-Vantrel-PST-OST-Recovery-Setup-" + cleaned + ".tar.gz";
  names.partial = names.package + ".part";
  return names;
}

}  // namespace qx::updater
