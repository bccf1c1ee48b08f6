/*
 * Recognises an update package by its name and first bytes, hashes files, and walks a
 * gzip-compressed tar to judge its members without unpacking anything to disk.
 * check_package_members drives the walk one 512-byte header at a time: GzReader supplies
 * decompressed bytes, the small helpers decode the header and judge the name, and member data is
 * read and dropped. An extended header precedes the member it describes, so its name and size wait
 * in local variables until that member's own header arrives.
 */
#include "src/updater/package.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace qx::updater {

namespace fs = std::filesystem;

bool has_package_magic(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 2> magic{};
  if (!in.read(reinterpret_cast<char*>(magic.data()), 2)) return false;
  return magic[0] == 0x1F && magic[1] == 0x8B;
}

bool has_package_extension(std::string_view name) {
  constexpr std::string_view kExtension = ".tar.gz";
  if (name.size() < kExtension.size()) return false;
  std::string_view tail = name.substr(name.size() - kExtension.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::span<const std::byte> bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256Stream::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xF];
  }
  return out;
}

Outcome<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  Sha256Stream hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read normally sets the end and fail bits yet still delivers bytes, so they are
    // hashed before the loop tests the stream again. A 2.5 MiB file gives two full buffers and one
    // half.
    auto got = static_cast<std::size_t>(in.gcount());
    if (got) hash.update(std::as_bytes(std::span(buffer.data(), got)));
  }
  // Reaching the end also sets the fail bit; only the bad bit tells a read error apart.
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return hash.hex_digest();
}

namespace {

// A tar header block (POSIX ustar, with GNU and pax extensions for long names).
constexpr std::size_t kBlock = 512;

struct GzReader {
  gzFile file = nullptr;
  explicit GzReader(const fs::path& path) : file(gzopen(path.c_str(), "rb")) {
    // zlib accepts a new buffer size only before the first read.
    if (file) gzbuffer(file, 1 << 17);
  }
  ~GzReader() {
    if (file) gzclose(file);
  }
  // Reads exactly `size` bytes; false at a short read or an error.
  bool read(void* data, std::size_t size) {
    auto* out = static_cast<char*>(data);
    while (size > 0) {
      // gzread takes an unsigned count and returns an int; pieces of at most 1 GiB fit both.
      unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
      int got = gzread(file, out, chunk);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool skip(std::uint64_t size) {
    // Data is decompressed into a scratch buffer, so a package that ends inside a member fails
    // here.
    std::array<char, 1 << 16> sink{};
    while (size > 0) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, sink.size()));
      if (!read(sink.data(), chunk)) return false;
      size -= chunk;
    }
    return true;
  }
  std::string error() {
    int code = 0;
    const char* text = gzerror(file, &code);
    return code != Z_OK && text && *text ? text : "unexpected end of package";
  }
};

std::string field(const unsigned char* block, std::size_t offset, std::size_t size) {
  const char* start = reinterpret_cast<const char*>(block + offset);
  // A name that fills its field has no closing NUL, so the scan stops at the field width.
  return std::string(start, strnlen(start, size));
}

// Octal (NUL or space terminated), or base-256 when the top bit is set.
std::optional<std::uint64_t> number_field(const unsigned char* block, std::size_t offset, std::size_t size) {
  const unsigned char* p = block + offset;
  if (p[0] & 0x80) {
    std::uint64_t value = p[0] & 0x7F;
    for (std::size_t i = 1; i < size; ++i) {
      // Stops before the shift by 8 would push set bits out of the 64. Base-256 serves sizes that
      // 11 octal digits cannot hold, from 8 GiB up.
      if (value >> 56) return std::nullopt;
      value = (value << 8) | p[i];
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  bool any = false;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value * 8 + (p[i] - '0');
    any = true;
  }
  // Digits must run to the field end, a NUL or a space: "644" and a NUL gives 420, "64x" is
  // refused, and a field without digits yields no value.
  if (i < size && p[i] != 0 && p[i] != ' ') return std::nullopt;
  return any ? std::optional(value) : std::nullopt;
}

bool checksum_holds(const unsigned char* block) {
  auto stored = number_field(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The stored sum was taken with its own eight bytes as spaces, so they count as spaces here too.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  return sum == *stored;
}

// The member name without leading "./"; empty when it names the top
// folder itself. The error says why the name is refused.
Outcome<std::string> normalised_name(const std::string& name) {
  if (name.empty()) return std::unexpected(std::string("a member without a name"));
  if (name.front() == '/') return std::unexpected("absolute member name " + name);
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refused even where the path would stay inside, as in "a/../b". Empty and "." parts just
    // vanish: "./lib//a.so" becomes "lib/a.so" and "./" becomes empty.
    if (part == "..") return std::unexpected("member name " + name + " leaves the folder");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The path and size records of a pax extended header.
void read_pax(const std::string& data, std::string& path, std::optional<std::uint64_t>& size) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t space = data.find(' ', pos);
    if (space == std::string::npos) return;
    std::uint64_t length = 0;
    for (std::size_t i = pos; i < space; ++i) {
      if (data[i] < '0' || data[i] > '9') return;
      length = length * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (length == 0 || pos + length > data.size()) return;
    // The length counts its own digits, the space and the newline. For "12 path=abc" plus newline
    // at pos 0, space is 2 and 12 - 2 - 2 = 8 characters remain, "path=abc".
    std::string record = data.substr(space + 1, pos + length - space - 2);  // without the newline
    if (auto eq = record.find('='); eq != std::string::npos) {
      std::string key = record.substr(0, eq), value = record.substr(eq + 1);
      if (key == "path") path = value;
      if (key == "size") {
        std::uint64_t v = 0;
        for (char c : value) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        size = v;
      }
    }
    pos += length;
  }
}

}  // namespace

Outcome<void> check_package_members(const fs::path& path, PackageLimits limits) {
  GzReader in(path);
  if (!in.file) return std::unexpected("cannot open " + path.string());
  std::array<unsigned char, kBlock> block{};
  std::uint64_t members = 0, total = 0;
  bool marker = false;
  std::string long_name;
  std::optional<std::uint64_t> pax_size;
  constexpr std::uint64_t kMaxMeta = 1 << 20;

  while (true) {
    if (!in.read(block.data(), kBlock)) return std::unexpected("damaged package: " + in.error());
    // Tested before the checksum, because a block of zeros has no digits in its checksum field and
    // would be refused as a bad header.
    bool zero = std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; });
    if (zero) break;  // the end-of-archive blocks
    if (!checksum_holds(block.data())) return std::unexpected(std::string("damaged package: bad tar header"));
    // Extended headers count too, so a member with one uses up two of the limit.
    if (++members > limits.max_members) return std::unexpected(std::string("too many members"));
    char type = static_cast<char>(block[156]);
    auto size = number_field(block.data(), 124, 12);
    if (!size) return std::unexpected(std::string("damaged package: bad member size"));
    // Data fills whole blocks: 3000 bytes occupy 3072, and 0 occupy none.
    std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;

    if (type == 'x' || type == 'g' || type == 'L') {
      // These headers are loaded into memory whole, hence the cap before the string is allocated.
      if (*size > kMaxMeta) return std::unexpected(std::string("damaged package: oversized extended header"));
      std::string data(static_cast<std::size_t>(*size), '\0');
      if (!in.read(data.data(), data.size()) || !in.skip(padded - *size))
        return std::unexpected("damaged package: " + in.error());
      if (type == 'L') long_name = data.substr(0, strnlen(data.c_str(), data.size()));
      if (type == 'x') read_pax(data, long_name, pax_size);
      continue;
    }

    std::string name = long_name;
    if (name.empty()) {
      name = field(block.data(), 0, 100);
      if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
        std::string prefix = field(block.data(), 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    // A pax size overrides the header's field. Both overrides are cleared after use, or the next
    // member would inherit them.
    std::uint64_t member_size = pax_size.value_or(*size);
    long_name.clear();
    pax_size.reset();
    padded = (member_size + kBlock - 1) / kBlock * kBlock;

    auto normal = normalised_name(name);
    if (!normal) return std::unexpected(normal.error());
    bool file = type == '0' || type == '\0' || type == '7';
    bool folder = type == '5';
    if (!file && !folder) {
      const char* kind = type == '1' ? "a hard link" : type == '2' ? "a symbolic link" : "not a file or folder";
      return std::unexpected("member " + name + " is " + kind);
    }
    if (file && normal->empty()) return std::unexpected("member " + name + " has no file name");
    // The whole normalised name is compared, so a "./" before the marker is fine and a copy in a
    // subfolder does not count.
    if (file && *normal == kInstallMarker) marker = true;
    // The cap is checked before the skip, so an oversized member is refused before its data is
    // decompressed.
    total += member_size;
    if (total > limits.max_total_bytes) return std::unexpected(std::string("members larger than the size cap"));
    if (!in.skip(padded)) return std::unexpected("damaged package: " + in.error());
  }
  // Reached only through a zero block; data that ends without one fails at the read above.
  if (!marker) return std::unexpected("no " + std::string(kInstallMarker) + " at the top of the package");
  return {};
}

}  // namespace qx::updater
