// The scan snapshot file (.qxscan). All integers little-endian.
//
//   0        64   header: "QXSCAN01", version u32 (1), 4 reserved, salt[16],
//                 nonce[16], 16 reserved
//   64       ...  frames: length u32 (1 .. 4 MiB on reading), ciphertext
//                 frame 0 the manifest, frames 1, 2, ... volume data
//   len-32   32   HMAC-SHA256 (authentication key) over every byte before it
//
// A chunk is one zlib stream of its plain bytes, PKCS#7-padded and encrypted
// with AES-256-CBC under the encryption key; the IV of chunk i is the first
// 16 bytes of SHA-256(nonce || i as u64). Both keys are SHA-256 of a label,
// the build's pass phrase and the salt. Volume data: every part of every
// archive in manifest order, cut into chunks of at most 1 MiB of plain data
// (all but a part's last exactly 1 MiB); a part of 0 bytes has no chunk.
//
// The manifest is compact JSON: format, version, productId, createdAt,
// entries[{originalPath, fileName, scanMode, partSizes, readOverrides}].
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

inline constexpr std::size_t kScanHeaderSize = 64;
inline constexpr std::size_t kScanTagSize = 32;
inline constexpr std::size_t kScanChunkSize = 1'048'576;
inline constexpr std::uint32_t kScanMaxFrame = 4'194'304;
inline constexpr std::size_t kScanManifestLimit = 64ull << 20;
inline constexpr char kScanMagic[] = "QXSCAN01";

using ScanKey = std::array<std::uint8_t, 32>;
using ScanBlock = std::array<std::uint8_t, 16>;

template <typename T>
using ScanResult = std::expected<T, std::string>;

struct ScanKeys {
  ScanKey encryption{};
  ScanKey authentication{};
};

// The build's fixed texts.
std::string_view scan_product_id();
ScanKeys derive_scan_keys(const ScanBlock& salt);
// The same derivation with other texts (tests, tools).
ScanKeys derive_scan_keys_with(std::string_view encryption_label, std::string_view authentication_label,
                               std::string_view pass_phrase, const ScanBlock& salt);
ScanBlock scan_chunk_iv(const ScanBlock& nonce, std::uint64_t index);

// The running integrity tag.
class ScanTag {
 public:
  explicit ScanTag(const ScanKey& key);
  ~ScanTag();
  ScanTag(const ScanTag&) = delete;
  ScanTag& operator=(const ScanTag&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  ScanKey finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::array<std::uint8_t, kScanHeaderSize> encode_scan_header(const ScanBlock& salt, const ScanBlock& nonce);

// The frame of one chunk (length and ciphertext), ready to write.
ScanResult<std::string> encode_scan_chunk(std::span<const std::uint8_t> plain, const ScanKey& key,
                                          const ScanBlock& nonce, std::uint64_t index);
// Decrypts and inflates one ciphertext; inflating past `limit` bytes fails
// (`too_long_text` when given, else the decompression text).
ScanResult<std::string> decrypt_scan_chunk(std::span<const std::uint8_t> ciphertext, const ScanKey& key,
                                           const ScanBlock& iv, std::size_t limit,
                                           std::string_view too_long_text = {});

struct ScanManifestEntry {
  std::string original_path;
  std::string file_name;
  std::string scan_mode;
  std::vector<std::uint64_t> part_sizes;
  std::map<std::string, bool> read_overrides;
};

struct ScanManifest {
  std::string format = "qxscan";
  std::uint32_t version = 1;
  std::string product_id;
  std::string created_at;
  std::vector<ScanManifestEntry> entries;
};

std::string encode_scan_manifest(const ScanManifest& manifest);
// Any fault (syntax, a member twice, a missing member, a wrong type,
// anything after the value) gives an error.
ScanResult<ScanManifest> parse_scan_manifest(std::string_view text);

}  // namespace qx
