/*
 * Decodes the first 568 bytes of a PST or OST into a PstHeaderInfo. Both entry points, one reading
 * a source and one taking a byte buffer, fill a zeroed array and hand it to decode_header with the
 * count of bytes obtained. That function checks size, then signature, then picks field offsets by
 * the stored version, so both routes apply the same rules.
 */
#include "engine/ndb/header.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"

namespace qx {

namespace {

constexpr std::size_t kHeaderBytes = 568;
constexpr std::size_t kMinimumHeader = 512;

std::string hex8(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", value);
  return buffer;
}

Result<PstHeaderInfo> decode_header(const std::array<std::uint8_t, kHeaderBytes>& raw, std::size_t read) {
  // Past this check, offsets up to 511 hold bytes of the file; only the crypt byte at 513 needs a
  // further test of the count.
  if (read < kMinimumHeader) return fail(EngineError::invalid_data("PST file too small to contain valid header."));
  const std::uint8_t* p = raw.data();
  PstHeaderInfo info;
  info.magic = load_le<std::uint32_t>(p);
  if (info.magic != kPstMagic)
    return fail(EngineError::invalid_data("Invalid PST signature: expected 0x" + hex8(kPstMagic) + " (!BDN), got 0x" +
                                          hex8(info.magic)));
  info.client_magic = load_le<std::uint16_t>(p + 8);
  const std::uint16_t stored_version = load_le<std::uint16_t>(p + 10);
  std::uint8_t crypt;
  if (stored_version < 20) {
    info.nbt_root = {load_le<std::uint32_t>(p + 184), load_le<std::uint32_t>(p + 188)};
    info.bbt_root = {load_le<std::uint32_t>(p + 192), load_le<std::uint32_t>(p + 196)};
    crypt = p[461];
  } else {
    info.nbt_root = {load_le<std::uint64_t>(p + 216), load_le<std::uint64_t>(p + 224)};
    info.bbt_root = {load_le<std::uint64_t>(p + 232), load_le<std::uint64_t>(p + 240)};
    crypt = read >= kHeaderBytes ? p[513] : p[461];
  }
  // Values other than 1 and 2 become 0, so 0x10 is reported as no encoding.
  info.crypt_method = crypt == 1 || crypt == 2 ? crypt : 0;
  info.stored_version = stored_version;
  info.version = stored_version == 0 ? 23 : stored_version;
  return info;
}

}  // namespace

Result<PstHeaderInfo> parse_pst_header(PstSource& source) {
  TRY(source.seek_to(0));
  std::array<std::uint8_t, kHeaderBytes> raw{};
  std::size_t read = 0;
  // One read may return fewer bytes than asked, so this goes on until the array is full or a read
  // yields 0. A short file is no error here; decode_header judges the count.
  while (read < raw.size()) {
    const std::size_t n = TRY(source.read(std::span(raw).subspan(read)));
    if (n == 0) break;
    read += n;
  }
  return decode_header(raw, read);
}

Result<PstHeaderInfo> parse_pst_header_bytes(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kHeaderBytes> raw{};
  const std::size_t read = std::min(bytes.size(), raw.size());
  std::copy_n(bytes.begin(), read, raw.begin());
  return decode_header(raw, read);
}

}  // namespace qx
