// CRC-32 over the standard reflected polynomial 0xEDB88320.
//
// One table serves every CRC the engine computes: PST block and page
// trailers (seed 0, no final inversion), the compressed-RTF checksum (the
// same), and ZIP entries (the usual ~0 seed and final inversion).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qx {

// The 256-entry table, built once on first use and then read without locks.
const std::array<std::uint32_t, 256>& crc32_table();

// Runs the table over `data` starting from `crc` as it stands: no inversion
// before or after. crc32_update(0, data) is the PST and RTF checksum.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

// The ZIP / zlib CRC-32: seed 0xFFFFFFFF, result inverted.
std::uint32_t crc32_ieee(std::span<const std::uint8_t> data);

}  // namespace qx
