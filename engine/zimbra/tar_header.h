// POSIX ustar headers (512 bytes) for the Zimbra archive.
//
//   Offset Size Field
//   0      100  name (NUL-padded)
//   100    8    mode, 7 octal digits and NUL
//   108    8    uid 1000 ("0001750")
//   116    8    gid 1000
//   124    12   size, 11 octal digits and NUL
//   136    12   mtime, 11 octal digits and NUL
//   148    8    checksum: 6 octal digits, NUL, space (summed with 8 spaces)
//   156    1    type: '0' file, '5' directory, 'x' PAX extended header
//   257    6    "ustar" NUL
//   263    2    "00"
//   345    155  name prefix
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

using TarHeader = std::array<std::uint8_t, 512>;

// `width` - 1 zero-padded octal digits and a NUL; false when the value does
// not fit.
bool tar_octal_field(std::uint8_t* field, std::size_t width, std::uint64_t value);

struct TarHeaderFields {
  std::string_view name;    // at most 100 bytes
  std::string_view prefix;  // at most 155 bytes
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;   // must fit 11 octal digits (below 8 GiB)
  std::int64_t mtime = 0;   // negative counts as 0
  char type = '0';
};

TarHeader write_tar_header(const TarHeaderFields& fields);

// How an entry name goes into a header: in the name field, split into
// prefix and name at a "/", or (too long for either) behind a PAX header.
struct TarNameSplit {
  std::string prefix;
  std::string name;
  bool needs_pax = false;
};
TarNameSplit split_tar_name(std::string_view full_name);

// A PAX extended-header record ("<len> <key>=<value>\n").
std::string pax_record(std::string_view key, std::string_view value);

}  // namespace qx
