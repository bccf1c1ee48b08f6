// The search index of one archive file: a folder under the index root named
// by the file's index key, holding `manifest.sidx` and the segments
// `seg_000000.sseg`, `seg_000001.sseg`, ...
//
// All integers little-endian. Characters are Unicode scalar values of texts
// already lower-cased by the caller.
//
// manifest.sidx (27 + key length bytes):
//   0   8  "QXSIDX01"
//   8   4  version (1)
//   12  4  message_total   messages of the archive when the build started
//   16  4  indexed_count   messages the segments cover, in build order
//   20  4  segment_count
//   24  1  complete        1 once every message is covered
//   25  2  key length
//   27  .  key text (UTF-8)
//
// seg_<n>.sseg, D documents and K distinct trigram keys:
//   0       8       "QXSEG001"
//   8       4       D
//   12      4       K
//   16      8       directory offset
//   24      32768   Bloom table (three 18-bit positions per key)
//   32792   1028    257 bucket offsets (bucket = key >> 56; entry b = keys below bucket b)
//   33820   16 D    documents: node id u32, folder id u32, bigram mask u64
//   ...     P       posting lists in key order: ascending document indexes,
//                   LEB128, the first as is, later ones as (delta - 1)
//   dir     20 K    directory in key order: key u64, postings offset u64, length u32
//
// Files reach their final names only by rename. A reader checks every size
// of a segment against the file's length before it allocates or reads, so a
// damaged or foreign segment makes the index unusable, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace qx {

inline constexpr std::size_t kSegmentHeadSize = 33820;
inline constexpr std::size_t kBloomBytes = 32768;
inline constexpr std::size_t kBucketCount = 256;
inline constexpr std::size_t kDocumentEntrySize = 16;
inline constexpr std::size_t kDirectoryEntrySize = 20;
inline constexpr std::size_t kManifestFixedSize = 27;

// The SplitMix64 finalizer.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
constexpr std::uint64_t bigram_bit(char32_t a, char32_t b) {
  return std::uint64_t{1} << (mix64((std::uint64_t{a} << 21) | b) % 64);
}
constexpr std::uint64_t trigram_key(char32_t a, char32_t b, char32_t c) {
  return mix64((std::uint64_t{a} << 42) | (std::uint64_t{b} << 21) | c);
}
// The scalar values of UTF-8 text; each malformed byte is one U+FFFD.
std::u32string index_characters(std::string_view text);
// The keys of the windows (c0 c1 c2), (c1 c2 c3), ... in text order.
std::vector<std::uint64_t> trigram_keys(std::u32string_view chars);

// Appends the posting encoding of ascending document indexes.
void encode_postings(std::span<const std::uint32_t> indexes, std::string& out);
// Decodes a posting list; a number cut short or longer than five bytes ends
// it. Indexes saturate at 2^32 - 1.
std::vector<std::uint32_t> decode_postings(std::span<const std::uint8_t> bytes);

// True unless QX_PST_DISABLE_SEARCH_INDEX is "1" (blanks around it ignored).
bool search_index_enabled();
// QX_PST_SEARCH_INDEX_DIR as it stands; else $LOCALAPPDATA/QX-Ferrowind/search_idx;
// else the same below $XDG_CACHE_HOME (or ~/.cache); else below the
// fallback folder set at start-up (the system temporary folder by default).
std::filesystem::path search_index_dir();
void set_search_index_fallback_root(std::filesystem::path folder);

// SHA-256 over the canonical path text, "|", size (8 bytes) and mtime in
// nanoseconds (16 bytes), as 64 lower-case hex digits.
Result<std::string> index_key_for_file(const std::filesystem::path& path);

struct SearchIndexManifest {
  std::uint32_t message_total = 0;
  std::uint32_t indexed_count = 0;
  std::uint32_t segment_count = 0;
  bool complete = false;
  std::string key;
};

std::string encode_search_manifest(const SearchIndexManifest& manifest);
std::optional<SearchIndexManifest> decode_search_manifest(std::span<const std::uint8_t> bytes);
Result<void> write_search_manifest(const SearchIndexManifest& manifest, const std::filesystem::path& path);
std::optional<SearchIndexManifest> read_search_manifest(const std::filesystem::path& path);

std::filesystem::path segment_path(const std::filesystem::path& folder, std::uint32_t number);
bool segments_exist(const std::filesystem::path& folder, std::uint32_t count);
// Deletes every regular file directly in the folder; sub-folders stay.
Result<void> clear_index_folder(const std::filesystem::path& folder);

struct IndexDocument {
  std::uint32_t node_id = 0;
  std::uint32_t folder_id = 0;
  std::string text;  // lower-cased UTF-8
};

// The complete bytes of a segment.
std::string encode_search_segment(std::span<const IndexDocument> documents);
Result<void> write_search_segment(const std::filesystem::path& path, std::span<const IndexDocument> documents);

struct SearchSegmentHead {
  std::filesystem::path path;
  std::uint64_t file_size = 0;
  std::uint32_t document_count = 0;
  std::uint32_t key_count = 0;
  std::uint64_t directory_offset = 0;
  std::vector<std::uint8_t> bloom;          // kBloomBytes
  std::array<std::uint32_t, 257> buckets{};
};

// Nothing when the file cannot be read, is shorter than its head, has
// another magic, or its counts, offsets or bucket bounds do not fit it.
std::optional<SearchSegmentHead> load_segment_head(const std::filesystem::path& path);

struct SearchCandidate {
  std::uint32_t node_id = 0;
  std::uint32_t folder_id = 0;
  friend bool operator==(const SearchCandidate&, const SearchCandidate&) = default;
};

Result<std::vector<SearchCandidate>> lookup_bigram_candidates(const SearchSegmentHead& head, std::uint64_t bit,
                                                              std::optional<std::uint32_t> folder);
// `keys` ascending and distinct.
Result<std::vector<SearchCandidate>> lookup_trigram_candidates(const SearchSegmentHead& head,
                                                               std::span<const std::uint64_t> keys,
                                                               std::optional<std::uint32_t> folder);

}  // namespace qx
