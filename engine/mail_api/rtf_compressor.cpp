/*
 * Unpacks stored RTF values and builds uncompressed ones. decompress_rtf chooses a path by the
 * type field and hands just LZFu data to lzfu_decompress, which replays literals and back
 * references through a ring. Damaged input shortens the result and raises no error.
 */
#include "engine/mail_api/rtf_compressor.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "engine/common/binary_reader.h"
#include "engine/common/crc32.h"

namespace qx {

namespace {

// A reference holds a 12-bit offset, so each possible offset falls inside the ring.
constexpr std::size_t kRingSize = 4096;
// RAWSIZE comes from the stored value and may claim up to 4 GiB; larger output still grows as it
// is produced.
constexpr std::size_t kMaxReserve = 1 << 20;

// Expects at least the 16 header bytes, which decompress_rtf has checked.
std::vector<std::uint8_t> lzfu_decompress(std::span<const std::uint8_t> value, std::uint32_t raw_size) {
  std::array<std::uint8_t, kRingSize> ring{};
  std::memcpy(ring.data(), kLzfuInitialDictionary.data(), kLzfuInitialDictionary.size());
  std::size_t write = kLzfuInitialDictionary.size();

  std::vector<std::uint8_t> out;
  out.reserve(std::min<std::size_t>(raw_size, kMaxReserve));
  std::size_t in = 16;
  const std::size_t end = value.size();
  auto emit = [&](std::uint8_t b) {
    out.push_back(b);
    ring[write] = b;
    write = (write + 1) % kRingSize;
  };
  while (in < end && out.size() < raw_size) {
    const std::uint8_t control = value[in++];
    for (int bit = 0; bit < 8; ++bit) {
      if (in >= end || out.size() >= raw_size) break;
      if ((control & (1u << bit)) == 0) {
        emit(value[in++]);
        continue;
      }
      if (end - in < 2) return out;
      const std::size_t offset = (static_cast<std::size_t>(value[in]) << 4) | (value[in + 1] >> 4);
      // The low four bits hold the length minus 2. Bytes 0x0C 0xFF mean offset 207 and length 17.
      const std::size_t length = (value[in + 1] & 0x0F) + 2;
      in += 2;
      if (offset == write) return out;  // end of the stream
      // Copies byte by byte because a reference may reach bytes that it has just written itself.
      for (std::size_t i = 0; i < length && out.size() < raw_size; ++i) emit(ring[(offset + i) % kRingSize]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> decompress_rtf(std::span<const std::uint8_t> value) {
  if (value.size() < 16) return {};
  const auto raw_size = load_le<std::uint32_t>(value.data() + 4);
  const auto comp_type = load_le<std::uint32_t>(value.data() + 8);
  if (comp_type == kRtfUncompressed) {
    const auto data = value.subspan(16);
    const auto kept = data.first(std::min<std::size_t>(data.size(), raw_size));
    return {kept.begin(), kept.end()};
  }
  if (comp_type == kRtfCompressed) return lzfu_decompress(value, raw_size);
  return {value.begin(), value.end()};
}

std::vector<std::uint8_t> wrap_rtf_uncompressed(std::span<const std::uint8_t> rtf) {
  if (rtf.empty()) return {};
  std::vector<std::uint8_t> out(16 + rtf.size());
  store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(rtf.size() + 12));
  store_le<std::uint32_t>(out.data() + 4, static_cast<std::uint32_t>(rtf.size()));
  store_le<std::uint32_t>(out.data() + 8, kRtfUncompressed);
  store_le<std::uint32_t>(out.data() + 12, crc32_update(0, rtf));
  std::memcpy(out.data() + 16, rtf.data(), rtf.size());
  return out;
}

}  // namespace qx
