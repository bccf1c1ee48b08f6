/*
 * Turns scan data into the pieces of a .qxscan file and back, working in memory and leaving file
 * access to its callers. On the way out a chunk is compressed, encrypted under an IV computed from
 * the file nonce and the chunk index, and prefixed with its length; decryption takes the bare
 * ciphertext and undoes those steps in reverse. Keys come from the salt, so header, tag and chunks
 * must all use the salt and nonce of one file. The manifest is JSON text that travels as an
 * ordinary chunk. Failures in the chunk and manifest readers come back as error texts, not
 * exceptions.
 */
#include "src/scan_snapshot/snapshot_format.h"

#include <cstring>
#include <set>

#include <libdeflate.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "engine/common/text_util.h"

namespace qx {
namespace {

using json = nlohmann::json;

// Shared by the libdeflate and zlib paths, so a damaged stream gives the same text whichever of
// them finds it.
constexpr std::string_view kDecompressFailed = "Decompression failed: invalid or corrupted .qxscan file.";

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call reports the next
// one.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Hashes the parts back to back as one message, which saves joining them first. The order of the
// parts therefore matters.
ScanKey sha256(std::initializer_list<std::string_view> parts) {
  ScanKey out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::string_view part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &length);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Inflates one zlib stream to at most `limit` bytes.
// libdeflate state kept per thread, freed with it.
class DeflateCompressor {
 public:
  // Level 1 is libdeflate's fastest compression. Allocation can fail and leave a null pointer, so
  // users test get() before compressing.
  DeflateCompressor() : compressor_(libdeflate_alloc_compressor(1)) {}
  ~DeflateCompressor() {
    if (compressor_) libdeflate_free_compressor(compressor_);
  }
  // The object owns a raw pointer; a copy would free the same compressor twice.
  DeflateCompressor(const DeflateCompressor&) = delete;
  DeflateCompressor& operator=(const DeflateCompressor&) = delete;
  libdeflate_compressor* get() const { return compressor_; }

 private:
  libdeflate_compressor* compressor_;
};

class DeflateDecompressor {
 public:
  DeflateDecompressor() : decompressor_(libdeflate_alloc_decompressor()) {}
  ~DeflateDecompressor() {
    if (decompressor_) libdeflate_free_decompressor(decompressor_);
  }
  DeflateDecompressor(const DeflateDecompressor&) = delete;
  DeflateDecompressor& operator=(const DeflateDecompressor&) = delete;
  libdeflate_decompressor* get() const { return decompressor_; }

 private:
  libdeflate_decompressor* decompressor_;
};

// Room for bytes, grown when asked for more and never cleared: only what a
// caller writes is read back.
class ReusedBuffer {
 public:
  // Growing replaces the block without carrying over its contents, so reserve first and then fetch
  // data(); a pointer taken earlier dangles after growth. The new bytes are uninitialised, which
  // avoids clearing up to a whole chunk that is about to be overwritten.
  void reserve(std::size_t size) {
    if (size > capacity_) {
      bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
  }
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

// Inflates with zlib into a string that doubles as needed but never passes `limit`. Running out of
// room gives `too_long_text`, or the general text when that is empty; a damaged or truncated
// stream gives the general text.
ScanResult<std::string> inflate_bounded(std::span<const std::uint8_t> input, std::size_t limit,
                                        std::string_view too_long_text) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(std::string(kDecompressFailed));
  std::string out;
  // Starts from a guess of four times the input: 1,000 bytes in gives 4,096 bytes of room, 10,000
  // bytes in gives 40,000, both cut to `limit` if that is lower.
  out.resize(std::min<std::size_t>(limit, std::max<std::size_t>(input.size() * 4, 4096)));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  std::size_t produced = 0;
  int status = Z_OK;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        // Room is used up: the stream must end here, without more output.
        unsigned char probe = 0;
        // A stream of exactly `limit` bytes may still have its end marker and checksum unread when
        // the output is full. One spare byte tells the cases apart: the end reached with that byte
        // untouched is a fit, anything else is refused.
        z.next_out = &probe;
        z.avail_out = 1;
        status = inflate(&z, Z_FINISH);
        inflateEnd(&z);
        if (status == Z_STREAM_END && z.avail_out == 1) break;
        return std::unexpected(std::string(too_long_text.empty() ? kDecompressFailed : too_long_text));
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    // Set again on every pass, because the resize above may have moved the string's storage.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.avail_out = static_cast<uInt>(out.size() - produced);
    status = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (status == Z_STREAM_END) {
      inflateEnd(&z);
      break;
    }
    // Input used up while output room remains means the stream was cut short. If the output is
    // full as well, zlib may still hold bytes to deliver, so the loop grows the string and asks
    // again.
    if (status != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
      inflateEnd(&z);
      return std::unexpected(std::string(kDecompressFailed));
    }
  }
  out.resize(produced);
  return out;
}

// Gives the current UTC time with the shortest fraction of 3, 6 or 9 digits that loses nothing,
// and none at zero. For example 120,000,000 ns becomes ".120", while 120,500,000 ns is not a whole
// number of milliseconds and becomes ".120500".
std::string created_at_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = text;
  const long ns = now.tv_nsec;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) std::snprintf(text, sizeof text, ".%03ld", ns / 1'000'000);
    else if (ns % 1'000 == 0) std::snprintf(text, sizeof text, ".%06ld", ns / 1'000);
    else std::snprintf(text, sizeof text, ".%09ld", ns);
    out += text;
  }
  return out + "+00:00";
}

}  // namespace

std::string_view scan_product_id() { return QX_SCAN_PRODUCT_ID; }

// The two keys differ only through their labels, so the labels must differ for encryption and
// authentication to have separate keys.
ScanKeys derive_scan_keys_with(std::string_view encryption_label, std::string_view authentication_label,
                               std::string_view pass_phrase, const ScanBlock& salt) {
  const std::string_view s(reinterpret_cast<const char*>(salt.data()), salt.size());
  return {sha256({encryption_label, pass_phrase, s}), sha256({authentication_label, pass_phrase, s})};
}

// Saving and loading builds must agree on these three texts; with any other text the same salt
// normally yields other keys.
ScanKeys derive_scan_keys(const ScanBlock& salt) {
  return derive_scan_keys_with(QX_SCAN_ENCRYPTION_LABEL, QX_SCAN_AUTH_LABEL, QX_SCAN_PASS_PHRASE, salt);
}

// Because the IV follows from nonce and index, frames do not store it, and a frame moved to
// another position decrypts under the wrong IV. The index is spelled out byte by byte so that the
// result does not depend on the machine's byte order: index 258 is hashed as 02 01 followed by six
// zeros.
ScanBlock scan_chunk_iv(const ScanBlock& nonce, std::uint64_t index) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(index >> (8 * i));
  const ScanKey digest = sha256({std::string_view(reinterpret_cast<const char*>(nonce.data()), 16),
                                 std::string_view(reinterpret_cast<const char*>(le), 8)});
  ScanBlock iv{};
  std::memcpy(iv.data(), digest.data(), 16);
  return iv;
}

struct ScanTag::State {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
};

// Sets up HMAC with SHA-256 under `key`, ready for update(). The digest name sits in a writable
// array because the parameter builder takes a non-const pointer; its length of 0 makes OpenSSL
// measure the string.
ScanTag::ScanTag(const ScanKey& key) : state_(std::make_unique<State>()) {
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->ctx = EVP_MAC_CTX_new(state_->mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(state_->ctx, key.data(), key.size(), params);
}
ScanTag::~ScanTag() {
  EVP_MAC_CTX_free(state_->ctx);
  EVP_MAC_free(state_->mac);
}
void ScanTag::update(std::span<const std::uint8_t> bytes) { EVP_MAC_update(state_->ctx, bytes.data(), bytes.size()); }
// Closes the running HMAC. Call it once, after the last update(), since nothing here starts the
// context again.
ScanKey ScanTag::finish() {
  ScanKey out{};
  std::size_t length = 0;
  EVP_MAC_final(state_->ctx, out.data(), &length, out.size());
  return out;
}

std::array<std::uint8_t, kScanHeaderSize> encode_scan_header(const ScanBlock& salt, const ScanBlock& nonce) {
  std::array<std::uint8_t, kScanHeaderSize> header{};
  std::memcpy(header.data(), kScanMagic, 8);
  // Writing one byte is enough for the little-endian version number: bytes 9 to 11 stay zero from
  // the initialiser, as do the reserved ranges.
  header[8] = 1;
  std::memcpy(header.data() + 16, salt.data(), 16);
  std::memcpy(header.data() + 32, nonce.data(), 16);
  return header;
}

ScanResult<std::string> encode_scan_chunk(std::span<const std::uint8_t> plain, const ScanKey& key,
                                          const ScanBlock& nonce, std::uint64_t index) {
  // The compressor and its output buffer are kept per thread: a save runs
  // one chunk after another on each of its threads.
  thread_local DeflateCompressor compressor;
  thread_local ReusedBuffer compressed;
  if (compressor.get() == nullptr) return std::unexpected(std::string("Failed to compress scan chunk: out of memory"));
  // The bound is libdeflate's worst case for this input size, so data that does not shrink still
  // fits.
  compressed.reserve(libdeflate_zlib_compress_bound(compressor.get(), plain.size()));
  const std::size_t length =
      libdeflate_zlib_compress(compressor.get(), plain.data(), plain.size(), compressed.data(), compressed.capacity());
  if (length == 0) return std::unexpected(std::string("Failed to finalize compressed scan chunk: output did not fit"));

  const ScanBlock iv = scan_chunk_iv(nonce, index);
  // Leaves 4 bytes for the length and 16 for padding, the most CBC can add. With 100 compressed
  // bytes the padding is 12 and the ciphertext 112; with 96 it is a full 16 and again 112.
  std::string frame(4 + length + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out1 = 0, out2 = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(frame.data() + 4), &out1,
                                    compressed.data(), static_cast<int>(length)) == 1 &&
                  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(frame.data() + 4 + out1), &out2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::unexpected("Failed to encrypt scan chunk: " + openssl_error());
  const std::uint64_t n = static_cast<std::uint64_t>(out1) + static_cast<std::uint64_t>(out2);
  if (n >= (std::uint64_t{1} << 32)) return std::unexpected(std::string("Encrypted scan chunk exceeds frame limit."));
  // Drops the padding room that was not used, then stores the ciphertext length, without the 4
  // length bytes themselves, lowest byte first. A ciphertext of 112 bytes gives a frame of 116.
  frame.resize(4 + n);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return frame;
}

ScanResult<std::string> decrypt_scan_chunk(std::span<const std::uint8_t> ciphertext, const ScanKey& key,
                                           const ScanBlock& iv, std::size_t limit, std::string_view too_long_text) {
  // Padding adds at least one byte, so a ciphertext is never empty and is made of whole 16-byte
  // blocks.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0)
    return std::unexpected(std::string("Corrupted encrypted chunk in .qxscan file."));
  // The decrypted bytes go to a buffer kept per thread (a load decrypts one
  // chunk after another on each of its threads).
  thread_local ReusedBuffer decrypted;
  decrypted.reserve(ciphertext.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1;
  // With OpenSSL's padding on, the update call would hold back the last block. Turned off, it
  // delivers every block at once, no final call is needed, and the padding is checked below.
  if (ok) EVP_CIPHER_CTX_set_padding(ctx, 0);
  ok = ok && EVP_DecryptUpdate(ctx, decrypted.data(), &out, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<std::size_t>(out) != ciphertext.size())
    return std::unexpected(std::string("Decryption failed: invalid or corrupted .qxscan file."));
  const std::span<const std::uint8_t> padded_plain(decrypted.data(), ciphertext.size());
  // The last byte tells how many padding bytes there are, and each of them must hold that same
  // value. If 112 decrypted bytes end in 12, the last 12 must all be 12, and 100 bytes of
  // compressed data remain.
  const std::uint8_t d = padded_plain.back();
  bool padded = d >= 1 && d <= 16;
  for (std::size_t i = 0; padded && i < d; ++i) padded = padded_plain[padded_plain.size() - 1 - i] == d;
  if (!padded) return std::unexpected(std::string("Decryption failed: invalid or corrupted .qxscan file."));
  const std::span<const std::uint8_t> plain = padded_plain.first(padded_plain.size() - d);

  // The fast road for a chunk that fits; any other stream goes through zlib.
  if (limit <= kScanChunkSize) {
    // Sized to the full limit because libdeflate works in one call on a fixed output; it is cut to
    // the real length on success.
    std::string out_bytes(limit, '\0');
    std::size_t in_used = 0, produced = 0;
    thread_local DeflateDecompressor decompressor;
    const libdeflate_result r =
        decompressor.get() ? libdeflate_zlib_decompress_ex(decompressor.get(), plain.data(), plain.size(),
                                                           out_bytes.data(), out_bytes.size(), &in_used, &produced)
                           : LIBDEFLATE_BAD_DATA;
    if (r == LIBDEFLATE_SUCCESS) {
      out_bytes.resize(produced);
      return out_bytes;
    }
    // Lack of space is not reported here: zlib runs over the stream again and decides between the
    // too-long text and the damaged-stream text. Larger limits, such as the manifest's, skip
    // libdeflate so that the limit is not allocated up front.
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return std::unexpected(std::string(kDecompressFailed));
  }
  return inflate_bounded(plain, limit, too_long_text);
}

// Writes members in the order they are set, since ordered_json keeps insertion order. An empty
// product id or creation time is filled in from the build and the clock without changing `m`.
std::string encode_scan_manifest(const ScanManifest& m) {
  nlohmann::ordered_json root;
  root["format"] = m.format;
  root["version"] = m.version;
  root["productId"] = m.product_id.empty() ? std::string(scan_product_id()) : m.product_id;
  root["createdAt"] = m.created_at.empty() ? created_at_now() : m.created_at;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ScanManifestEntry& e : m.entries) {
    nlohmann::ordered_json entry;
    entry["originalPath"] = e.original_path;
    entry["fileName"] = e.file_name;
    entry["scanMode"] = e.scan_mode;
    entry["partSizes"] = e.part_sizes;
    // Starting from an explicit object makes an entry without overrides write {} instead of null.
    nlohmann::ordered_json overrides = nlohmann::ordered_json::object();
    for (const auto& [id, flag] : e.read_overrides) overrides[id] = flag;
    entry["readOverrides"] = std::move(overrides);
    entries.push_back(std::move(entry));
  }
  root["entries"] = std::move(entries);
  // The replace handler turns invalid UTF-8, possible in paths, into the replacement character;
  // the default handler would throw.
  return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

ScanResult<ScanManifest> parse_scan_manifest(std::string_view text) {
  // Duplicate members are refused: nlohmann keeps the last one silently.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    else if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    else if (event == json::parse_event_t::key && !open_objects.empty() &&
             !open_objects.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Returning true keeps the parsed value; duplicates are only flagged here and refused once
    // parsing has finished.
    return true;
  };
  json root;
  try {
    root = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (duplicate) return std::unexpected(std::string("duplicate member"));
  auto bad = [](std::string what) { return std::unexpected(std::move(what)); };
  if (!root.is_object()) return bad("manifest is not an object");
  auto member = [](const json& object, const char* name) -> const json* {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  };
  ScanManifest m;
  const json* format = member(root, "format");
  const json* version = member(root, "version");
  const json* product = member(root, "productId");
  const json* created = member(root, "createdAt");
  const json* entries = member(root, "entries");
  // Each null test comes before the use of its pointer, and the range test before the narrowing to
  // 32 bits below. Negative and fractional numbers are not unsigned and are refused. The values of
  // format and version are left for the caller to judge.
  if (!format || !format->is_string() || !version || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > UINT32_MAX || !product || !product->is_string() || !created ||
      !created->is_string() || !entries || !entries->is_array())
    return bad("manifest members");
  m.format = format->get<std::string>();
  m.version = version->get<std::uint32_t>();
  m.product_id = product->get<std::string>();
  m.created_at = created->get<std::string>();
  for (const json& e : *entries) {
    if (!e.is_object()) return bad("entry is not an object");
    const json* path = member(e, "originalPath");
    const json* name = member(e, "fileName");
    const json* mode = member(e, "scanMode");
    const json* sizes = member(e, "partSizes");
    const json* overrides = member(e, "readOverrides");
    // Here readOverrides may be absent, which leaves the map empty; when present it must be an
    // object, so null is refused.
    if (!path || !path->is_string() || !name || !name->is_string() || !mode || !mode->is_string() || !sizes ||
        !sizes->is_array() || (overrides && !overrides->is_object()))
      return bad("entry members");
    ScanManifestEntry entry{path->get<std::string>(), name->get<std::string>(), mode->get<std::string>(), {}, {}};
    for (const json& s : *sizes) {
      if (!s.is_number_unsigned()) return bad("part size");
      entry.part_sizes.push_back(s.get<std::uint64_t>());
    }
    if (overrides)
      for (const auto& [id, flag] : overrides->items()) {
        if (!flag.is_boolean()) return bad("read override");
        entry.read_overrides[id] = flag.get<bool>();
      }
    m.entries.push_back(std::move(entry));
  }
  return m;
}


}  // namespace qx
