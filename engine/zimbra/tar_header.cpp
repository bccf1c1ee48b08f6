/*
 * Turns an entry's name and metadata into the bytes that stand before its content. split_tar_name
 * fits the name to the two header fields, and write_tar_header lays the result into one zeroed
 * 512-byte block. If no split fits, the split yields a shortened name, and the whole one has to
 * travel in a pax_record written ahead of the header.
 */
#include "engine/zimbra/tar_header.h"

#include <cstring>

namespace qx {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back.
  std::size_t cut = limit;
  while (cut > 0 && is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

}  // namespace

bool tar_octal_field(std::uint8_t* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  for (std::size_t i = 0; i < digits; ++i) {
    field[digits - 1 - i] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
  return value == 0;
}

TarHeader write_tar_header(const TarHeaderFields& f) {
  TarHeader h{};
  std::memcpy(h.data(), f.name.data(), std::min<std::size_t>(f.name.size(), 100));
  tar_octal_field(&h[100], 8, f.mode);
  tar_octal_field(&h[108], 8, 1000);
  tar_octal_field(&h[116], 8, 1000);
  tar_octal_field(&h[124], 12, f.size);
  tar_octal_field(&h[136], 12, f.mtime < 0 ? 0 : static_cast<std::uint64_t>(f.mtime));
  std::memset(&h[148], ' ', 8);
  h[156] = static_cast<std::uint8_t>(f.type);
  std::memcpy(&h[257], "ustar", 6);
  h[263] = '0';
  h[264] = '0';
  std::memcpy(&h[345], f.prefix.data(), std::min<std::size_t>(f.prefix.size(), 155));
  std::uint32_t sum = 0;
  for (std::uint8_t b : h) sum += b;
  // The largest possible sum, 512 * 255 = 130560, fits six octal digits. Width 7 ends at byte 154
  // and leaves byte 155 for the space.
  tar_octal_field(&h[148], 7, sum);
  h[155] = ' ';
  return h;
}

TarNameSplit split_tar_name(std::string_view full) {
  TarNameSplit out;
  if (full.size() <= 100) {
    out.name = std::string(full);
    return out;
  }
  // The prefix ends at a "/" (not kept in either field); the name after it
  // must fit 100 bytes and the prefix 155.
  for (std::size_t slash = full.find('/'); slash != std::string_view::npos; slash = full.find('/', slash + 1)) {
    if (slash > 155) break;
    const std::string_view rest = full.substr(slash + 1);
    if (rest.size() <= 100 && !rest.empty() && slash > 0) {
      out.prefix = std::string(full.substr(0, slash));
      out.name = std::string(rest);
      return out;
    }
  }
  out.needs_pax = true;
  // Searching from the byte before the last keeps a directory's closing slash with its name:
  // "a/b/" gives "b/".
  const auto last = full.find_last_of('/', full.size() >= 2 ? full.size() - 2 : 0);
  const std::string_view base = last == std::string_view::npos ? full : full.substr(last + 1);
  out.name = std::string(utf8_cut(base, 100));
  return out;
}

std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length counts its own digits: a 102-byte body tries 103 and 104 and stops at 105 (3 +
  // 102).
  std::size_t length = body + 1;
  while (std::to_string(length).size() + body != length) ++length;
  return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace qx
