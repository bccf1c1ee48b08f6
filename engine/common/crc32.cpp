/*
 * Builds a byte-indexed CRC table and folds data through it; the caller's seed and inversion
 * decide which checksum results.
 */
#include "engine/common/crc32.h"

namespace qx {

const std::array<std::uint32_t, 256>& crc32_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
  const auto& table = crc32_table();
  // The running value is carried between calls, so feeding data in pieces equals feeding it whole.
  for (std::uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint32_t crc32_ieee(std::span<const std::uint8_t> data) { return ~crc32_update(0xFFFFFFFFu, data); }

}  // namespace qx
