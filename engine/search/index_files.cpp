/*
 * Encodes, stores and searches the index files. A segment holds a head with a Bloom filter and
 * bucket counts, then a document table, posting lists and a key directory; a small manifest
 * records how far the segments reach. Both are written under a temporary name and renamed into
 * place. A lookup starts from a loaded head, rules out absent keys in memory, and then reads just
 * the directory buckets and lists it needs. Encoder and lookups share byte offsets and key bits
 * (top byte for the bucket, three 18-bit fields for the filter), so a layout change must touch
 * both sides.
 */
#include "engine/search/index_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <array>
#include <unordered_map>

#include <openssl/evp.h>

#include "engine/common/parallel_items.h"

#include "engine/common/text_util.h"
#include "engine/common/try.h"

namespace qx {
namespace {

constexpr char kManifestMagic[] = "QXSIDX01";
constexpr char kSegmentMagic[] = "QXSEG001";
// Raising this makes decode_search_manifest refuse older manifests, and a build then starts again
// from an emptied folder.
constexpr std::uint32_t kManifestVersion = 1;
constexpr std::size_t kWriteBuffer = 65536;
constexpr std::size_t kMaxKeyBytes = 65535;

// Lowest byte first whatever the machine's byte order: the 16-bit value 0x0102 is stored as 02 01.
template <typename T>
void put_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads sizeof(T) bytes without a bounds check; the caller has to know they are there. Going byte
// by byte, it needs no alignment.
template <typename T>
T get_le(const std::uint8_t* p) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so just one of the two objects closes the descriptor.
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Reads errno at the time of the call, so it belongs right behind the failed system call.
IoError errno_error(std::string_view context) { return IoError::from_errno(errno, context); }

Result<File> open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(path.string()));
  return File(fd);
}

// Creates or truncates a private file, refusing to follow a link at its name.
Result<File> open_write(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_error(path.string()));
  return File(fd);
}

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop goes on
// from `done`; a file that ends early is an error, not a short result. The descriptor's own
// position is neither used nor moved.
Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("search segment"));
    }
    if (n == 0) return fail(EngineError::io(IoErrorKind::UnexpectedEof, "unexpected end of search segment"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A write may take just part of the bytes; the loop drops what was taken and offers the rest.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("search index write"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path with_tmp_extension(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  // replace_extension adds the dot itself, so the old one is cut off first: ".sidx" becomes
  // "sidx.tmp" and manifest.sidx turns into manifest.sidx.tmp. The result lies in the same folder,
  // as the later rename needs.
  tmp.replace_extension(path.extension().string().substr(path.extension().empty() ? 0 : 1) + ".tmp");
  return tmp;
}

// Writes the bytes under "<name>.tmp" and renames the file onto `path`;
// rename replaces the old file in one step, so a reader sees either.
Result<void> write_replacing(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = with_tmp_extension(path);
  {
    File file = TRY(open_write(tmp));
    for (std::size_t at = 0; at < bytes.size(); at += kWriteBuffer)
      TRY(write_all(file.fd(), bytes.substr(at, kWriteBuffer)));
    // Closed by hand because close can report a late write error, which the destructor would drop.
    // release() comes first so that the destructor does not close the descriptor again.
    if (::close(file.release()) != 0) return fail(errno_error(tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error(path.string()));
  return {};
}

// Creates each missing level with mode 0700 and leaves existing ones as they are. EEXIST is also
// what a plain file at that name gives, hence the directory test at the end.
Result<void> create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error(built.string()));
  }
  if (!std::filesystem::is_directory(folder, ec)) return fail(IoError{IoErrorKind::AlreadyExists, folder.string() + ": not a folder"});
  return {};
}

std::mutex& fallback_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::filesystem::path& fallback_root() {
  static std::filesystem::path root;
  return root;
}

// A variable set to an empty string counts as unset, so search_index_dir moves on to its next
// choice.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The distinct trigram keys of a text, in no particular order, through a
// per-thread open-addressing set whose slots carry the generation that
// filled them, so that it is never cleared between documents.
void distinct_trigram_keys(std::u32string_view c, std::vector<std::uint64_t>& out) {
  out.clear();
  if (c.size() < 3) return;
  struct Slot {
    std::uint64_t key;
    std::uint64_t generation;
  };
  thread_local std::vector<Slot> table;
  thread_local std::uint64_t generation = 0;
  // A power of two, so that a mask can replace the modulo, and at least twice the number of
  // trigrams, so that probing always meets a free slot. 1,000 characters have 998 trigrams and get
  // 2,048 slots.
  std::size_t capacity = 1024;
  while (capacity < 2 * (c.size() - 2)) capacity *= 2;
  if (table.size() < capacity) {
    // New slots carry generation 0 and the counter is raised to 1 before use, so they read as
    // free. Since the generation decides, a key of 0 needs no special case.
    table.assign(capacity, Slot{0, 0});
    generation = 0;
  }
  ++generation;
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 2; i < c.size(); ++i) {
    const std::uint64_t key = trigram_key(c[i - 2], c[i - 1], c[i]);
    // The key is already a good hash; its low bits pick the slot.
    for (std::size_t at = key & mask;; at = (at + 1) & mask) {
      Slot& slot = table[at];
      if (slot.generation != generation) {
        slot = {key, generation};
        out.push_back(key);
        break;
      }
      if (slot.key == key) break;
    }
  }
}

}  // namespace

// One element per character, not per byte. It decodes with utf8_next as decode_characters does, so
// equal text gives equal trigrams on both routes.
std::u32string index_characters(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8_next(text, pos));
  return out;
}

// Keys in text order, repeats included: "mail" gives two, for "mai" and "ail". Under three
// characters there are none, and the early return also keeps size() - 2 from wrapping.
std::vector<std::uint64_t> trigram_keys(std::u32string_view c) {
  std::vector<std::uint64_t> keys;
  if (c.size() < 3) return keys;
  keys.reserve(c.size() - 2);
  for (std::size_t i = 2; i < c.size(); ++i) keys.push_back(trigram_key(c[i - 2], c[i - 1], c[i]));
  return keys;
}

// Stores the first index as it is and then each gap less one, in groups of 7 bits with the high
// bit set while more follow. {3, 4, 300} gives 3, 0 and 295, in bytes 03 00 A7 02. The indexes
// must be strictly ascending: a repeated one would make the subtraction wrap.
void encode_postings(std::span<const std::uint32_t> indexes, std::string& out) {
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    std::uint32_t value = i == 0 ? indexes[i] : indexes[i] - previous - 1;
    previous = indexes[i];
    do {
      std::uint8_t byte = value & 0x7F;
      value >>= 7;
      if (value != 0) byte |= 0x80;
      out.push_back(static_cast<char>(byte));
    } while (value != 0);
  }
}

// Reverses encode_postings: 03 00 A7 02 gives 3, 4, 300. A value may take at most 5 bytes; one
// that is longer or cut off ends the decoding, and the indexes before it are returned. Sums are
// kept in 64 bits and capped, so damaged gaps cannot wrap to small indexes.
std::vector<std::uint32_t> decode_postings(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> out;
  std::size_t pos = 0;
  std::uint64_t previous = 0;
  while (pos < bytes.size()) {
    std::uint64_t value = 0;
    bool finished = false;
    for (int shift = 0, n = 0; n < 5 && pos < bytes.size(); ++n, shift += 7) {
      const std::uint8_t byte = bytes[pos++];
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) {
        finished = true;
        break;
      }
    }
    if (!finished) break;
    std::uint64_t index = out.empty() ? value : previous + value + 1;
    index = std::min<std::uint64_t>(index, UINT32_MAX);
    out.push_back(static_cast<std::uint32_t>(index));
    previous = index;
  }
  return out;
}

bool search_index_enabled() {
  const char* value = std::getenv("QX_PST_DISABLE_SEARCH_INDEX");
  return value == nullptr || trim_text(value) != "1";
}

void set_search_index_fallback_root(std::filesystem::path folder) {
  std::lock_guard lock(fallback_mutex());
  fallback_root() = std::move(folder);
}

// The first usable choice wins: the explicit variable, taken as it stands, then the platform's
// cache places, the fallback root and the temporary folder. Relative paths in XDG_CACHE_HOME and
// HOME are passed over, as they would depend on the working directory.
std::filesystem::path search_index_dir() {
  if (auto dir = env_text("QX_PST_SEARCH_INDEX_DIR")) return *dir;
  const std::filesystem::path tail = std::filesystem::path("QX-Ferrowind") / "search_idx";
  if (auto dir = env_text("LOCALAPPDATA")) return std::filesystem::path(*dir) / tail;
  if (auto dir = env_text("XDG_CACHE_HOME"); dir && std::filesystem::path(*dir).is_absolute())
    return std::filesystem::path(*dir) / tail;
  if (auto home = env_text("HOME"); home && std::filesystem::path(*home).is_absolute())
    return std::filesystem::path(*home) / ".cache" / tail;
  std::lock_guard lock(fallback_mutex());
  if (!fallback_root().empty()) return fallback_root() / tail;
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec) / tail;
}

// SHA-256 over the resolved path, a separator, the size in 8 bytes and the modification time in
// 16. A file that changes size or time therefore gets a new key and with it a new index folder,
// while a link and its target share one. The 64 lower-case hex digits are the name form
// sweep_search_indexes looks for.
Result<std::string> index_key_for_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error(path.string()));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since 1970 in 128 bits, so the multiplication cannot overflow; earlier times count
  // as 0.
  unsigned __int128 mtime = 0;
  if (st.st_mtim.tv_sec >= 0)
    mtime = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<unsigned>(st.st_mtim.tv_nsec);

  std::string text;
  // With a null buffer realpath allocates the result, which is why it is freed here. If it fails,
  // the path is hashed as given.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    text = real;
    std::free(real);
  } else {
    text = path.string();
  }
  std::string message = utf8_sanitize(text);
  message.push_back('|');
  put_le<std::uint64_t>(message, size);
  for (int i = 0; i < 16; ++i) message.push_back(static_cast<char>((mtime >> (8 * i)) & 0xFF));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    return fail(EngineError::crypto("SHA-256 failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned i = 0; i < length; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 15]);
  }
  return key;
}

// Offsets: magic 0, version 8, message total 12, indexed count 16, segment count 20, complete flag
// 24, key length 25, key 27. A 64-digit key makes 91 bytes. The key is cut to what the 16-bit
// length can express.
std::string encode_search_manifest(const SearchIndexManifest& m) {
  const std::string_view key = std::string_view(m.key).substr(0, kMaxKeyBytes);
  std::string out(kManifestMagic, 8);
  put_le<std::uint32_t>(out, kManifestVersion);
  put_le<std::uint32_t>(out, m.message_total);
  put_le<std::uint32_t>(out, m.indexed_count);
  put_le<std::uint32_t>(out, m.segment_count);
  out.push_back(m.complete ? 1 : 0);
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(key.size()));
  out.append(key);
  return out;
}

// Answers nothing for a wrong magic, another version, a short buffer or a key that is not UTF-8;
// the build treats that like an absent manifest. A flag byte other than 1 reads as incomplete.
std::optional<SearchIndexManifest> decode_search_manifest(std::span<const std::uint8_t> b) {
  if (b.size() < kManifestFixedSize || std::memcmp(b.data(), kManifestMagic, 8) != 0) return std::nullopt;
  if (get_le<std::uint32_t>(b.data() + 8) != kManifestVersion) return std::nullopt;
  const std::size_t key_length = get_le<std::uint16_t>(b.data() + 25);
  if (b.size() < kManifestFixedSize + key_length) return std::nullopt;
  SearchIndexManifest m;
  m.message_total = get_le<std::uint32_t>(b.data() + 12);
  m.indexed_count = get_le<std::uint32_t>(b.data() + 16);
  m.segment_count = get_le<std::uint32_t>(b.data() + 20);
  m.complete = b[24] == 1;
  m.key.assign(reinterpret_cast<const char*>(b.data() + kManifestFixedSize), key_length);
  if (!is_valid_utf8(m.key)) return std::nullopt;
  return m;
}

Result<void> write_search_manifest(const SearchIndexManifest& manifest, const std::filesystem::path& path) {
  TRY(create_private_folders(path.parent_path()));
  return write_replacing(path, encode_search_manifest(manifest));
}

std::optional<SearchIndexManifest> read_search_manifest(const std::filesystem::path& path) {
  auto file = open_read(path);
  if (!file) return std::nullopt;
  struct stat st {};
  // A manifest is at most 27 + 65,535 bytes; anything longer is read only
  // that far (trailing bytes are ignored anyway).
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::size_t size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kManifestFixedSize + kMaxKeyBytes);
  std::vector<std::uint8_t> bytes(size);
  if (!read_exact_at(file->fd(), 0, bytes)) return std::nullopt;
  return decode_search_manifest(bytes);
}

// Six digits are a minimum width, not a limit: the largest 32-bit number takes ten and still fits
// the buffer.
std::filesystem::path segment_path(const std::filesystem::path& folder, std::uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "seg_%06u.sseg", number);
  return folder / name;
}

// Looks at names, not contents; load_segment_head does the checking. A count of 0 is true, so a
// manifest without segments passes.
bool segments_exist(const std::filesystem::path& folder, std::uint32_t count) {
  for (std::uint32_t n = 0; n < count; ++n) {
    struct stat st {};
    if (::stat(segment_path(folder, n).c_str(), &st) != 0) return false;
  }
  return true;
}

// Removes the files directly inside, leftover temporary ones too, and leaves subfolders. A link is
// removed itself and its target stays. A file that cannot be removed is passed over.
Result<void> clear_index_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(IoError::from_error_code(ec, folder.string()));
  for (const auto& entry : it) {
    std::error_code entry_ec;
    if (entry.is_regular_file(entry_ec) && !entry.is_symlink(entry_ec)) std::filesystem::remove(entry.path(), entry_ec);
    else if (entry.is_symlink(entry_ec)) std::filesystem::remove(entry.path(), entry_ec);
  }
  return {};
}

namespace {

// The scalar values of UTF-8 text into a reused buffer (never shrunk),
// ASCII bytes without a call (utf8_next gives them as they are). Answers
// how many there are.
std::size_t decode_characters(std::string_view text, std::vector<char32_t>& out) {
  // A character takes at least one byte, so the byte count is room enough. Elements past the
  // returned count are left over from earlier texts and must not be read.
  if (out.size() < text.size()) out.resize(text.size());
  char32_t* to = out.data();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[pos]);
    if (byte < 0x80) {
      *to++ = byte;
      ++pos;
    } else {
      *to++ = utf8_next(text, pos);
    }
  }
  return static_cast<std::size_t>(to - out.data());
}

// Key first and then document, so that after sorting each key's documents stand together in
// ascending order, as encode_postings needs.
struct KeyDocument {
  std::uint64_t key;
  std::uint32_t document;
  friend bool operator<(const KeyDocument& a, const KeyDocument& b) {
    return a.key != b.key ? a.key < b.key : a.document < b.document;
  }
};

// One bucket's part of the segment: its posting lists back to back and its
// directory entries, offsets relative to the bucket's first list.
struct BucketOutput {
  std::string postings;
  std::string directory;
  std::uint32_t keys = 0;
};

// bigram_bit of two ASCII characters, by table: most of a text's pairs.
const std::array<std::uint64_t, 128 * 128>& ascii_bigram_bits() {
  // Filled once on first use; C++ makes other threads wait until a function's static is ready.
  static const std::array<std::uint64_t, 128 * 128> bits = [] {
    std::array<std::uint64_t, 128 * 128> table{};
    for (char32_t a = 0; a < 128; ++a)
      for (char32_t b = 0; b < 128; ++b) table[a * 128 + b] = bigram_bit(a, b);
    return table;
  }();
  return bits;
}

// The OR of the bigram bits of every neighbouring pair.
std::uint64_t bigram_mask(std::u32string_view chars) {
  const auto& ascii = ascii_bigram_bits();
  std::uint64_t mask = 0;
  for (std::size_t c = 1; c < chars.size(); ++c) {
    const char32_t a = chars[c - 1], b = chars[c];
    // a | b is below 128 only if both are. For 'a' (97) and 'b' (98) the table index is 97 * 128 +
    // 98 = 12,514.
    mask |= (a | b) < 128 ? ascii[a * 128 + b] : bigram_bit(a, b);
  }
  return mask;
}

}  // namespace

// A document is known inside the segment by its place in `documents`; posting lists hold that
// number and the document table turns it into node and folder ids. Parallel steps write to
// separate slots or ranges, while the filter and the final layout are put together on the calling
// thread.
std::string encode_search_segment(std::span<const IndexDocument> documents) {
  // Each document's mask and distinct keys, on the worker pool.
  struct Keys {
    std::uint64_t mask = 0;
    std::vector<std::uint64_t> keys;
  };
  std::vector<Keys> per_document(documents.size());
  parallel_items(documents.size(), [&](std::size_t i) {
    thread_local std::vector<char32_t> buffer;
    const std::u32string_view chars(buffer.data(), decode_characters(documents[i].text, buffer));
    Keys& k = per_document[i];
    k.mask = bigram_mask(chars);
    distinct_trigram_keys(chars, k.keys);
  });

  // Every (key, document) pair, grouped by bucket (the key's top byte) in
  // document order: slices of documents count their pairs per bucket, then
  // each slice copies its pairs to the places those counts give it.
  constexpr std::size_t kSlices = 64;
  // Rounded up, at least 1: 2,048 documents make 64 slices of 32, 100 make 50 slices of 2, and
  // none make no slices.
  const std::size_t slice_size = std::max<std::size_t>(1, (documents.size() + kSlices - 1) / kSlices);
  const std::size_t slices = (documents.size() + slice_size - 1) / slice_size;
  std::vector<std::array<std::size_t, kBucketCount>> counts(slices);
  parallel_items(slices, [&](std::size_t s) {
    counts[s].fill(0);
    const std::size_t end = std::min(documents.size(), (s + 1) * slice_size);
    for (std::size_t i = s * slice_size; i < end; ++i)
      for (std::uint64_t key : per_document[i].keys) ++counts[s][key >> 56];
  });
  std::array<std::size_t, kBucketCount + 1> bucket_start{};
  std::vector<std::array<std::size_t, kBucketCount>> place(slices);
  std::size_t at = 0;
  // A running sum over buckets and, within each, over slices. If slice 0 has 3 pairs for bucket 0
  // and slice 1 has 2, they start at 0 and 3, and bucket 1 starts at 5. The ranges do not overlap,
  // so the slices can copy without locks.
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    bucket_start[b] = at;
    for (std::size_t s = 0; s < slices; ++s) {
      place[s][b] = at;
      at += counts[s][b];
    }
  }
  bucket_start[kBucketCount] = at;
  std::vector<KeyDocument> pairs(at);
  parallel_items(slices, [&](std::size_t s) {
    std::array<std::size_t, kBucketCount>& next = place[s];
    const std::size_t end = std::min(documents.size(), (s + 1) * slice_size);
    for (std::size_t i = s * slice_size; i < end; ++i) {
      for (std::uint64_t key : per_document[i].keys) pairs[next[key >> 56]++] = {key, static_cast<std::uint32_t>(i)};
      // Gives the key memory back as soon as the pairs are copied. The mask stays, as the document
      // table needs it later.
      std::vector<std::uint64_t>().swap(per_document[i].keys);
    }
  });

  // Each bucket sorted by key and then document on its own: a key's run is
  // its posting list, ascending; its lists and directory entries are
  // encoded there too.
  std::vector<BucketOutput> outputs(kBucketCount);
  parallel_items(kBucketCount, [&](std::size_t b) {
    const auto first = pairs.begin() + static_cast<std::ptrdiff_t>(bucket_start[b]);
    const auto last = pairs.begin() + static_cast<std::ptrdiff_t>(bucket_start[b + 1]);
    // By the key's second byte first (a stable scatter, so documents stay
    // ascending), then each small run sorted whole.
    thread_local std::vector<KeyDocument> scratch;
    scratch.assign(first, last);
    // Counts are stored one place up, so after the running sum runs[r] is the start of run r and
    // runs[r + 1] its end. `fill` is a separate copy because the scatter moves it on, while the
    // sort still needs the borders.
    std::array<std::size_t, 257> runs{};
    for (const KeyDocument& p : scratch) ++runs[((p.key >> 48) & 0xFF) + 1];
    for (std::size_t r = 1; r < runs.size(); ++r) runs[r] += runs[r - 1];
    std::array<std::size_t, 256> fill{};
    std::copy(runs.begin(), runs.end() - 1, fill.begin());
    for (const KeyDocument& p : scratch) first[static_cast<std::ptrdiff_t>(fill[(p.key >> 48) & 0xFF]++)] = p;
    for (std::size_t r = 0; r < 256; ++r)
      std::sort(first + static_cast<std::ptrdiff_t>(runs[r]), first + static_cast<std::ptrdiff_t>(runs[r + 1]));
    BucketOutput& o = outputs[b];
    o.postings.reserve(static_cast<std::size_t>(last - first) * 2);
    std::vector<std::uint32_t> list;
    // Each pass takes one key's whole run and writes one directory entry: key, offset, length in
    // bytes. As the pairs are sorted, the bucket's entries come out in ascending key order, on
    // which the lookup's binary search depends.
    for (auto p = first; p != last;) {
      const std::uint64_t key = p->key;
      list.clear();
      for (; p != last && p->key == key; ++p) list.push_back(p->document);
      const std::uint64_t offset = o.postings.size();
      encode_postings(list, o.postings);
      put_le<std::uint64_t>(o.directory, key);
      put_le<std::uint64_t>(o.directory, offset);  // relative until the bucket's place is known
      put_le<std::uint32_t>(o.directory, static_cast<std::uint32_t>(o.postings.size() - offset));
      ++o.keys;
    }
  });

  // Each key sets three bits, numbered by its lowest three 18-bit fields. Bit 13 is bit 5 of byte
  // 1. bloom_has must test the same fields, or keys that are present would be reported absent.
  std::vector<std::uint8_t> bloom(kBloomBytes, 0);
  // Running key counts: bucket b owns the directory entries from buckets[b] up to but not
  // including buckets[b + 1]. Buckets of 2, 0 and 5 keys give 0, 2, 2, 7; equal neighbours mean an
  // empty bucket.
  std::array<std::uint32_t, 257> buckets{};
  std::uint32_t key_count = 0;
  std::size_t postings_bytes = 0;
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    const BucketOutput& o = outputs[b];
    for (std::size_t e = 0; e < o.directory.size(); e += kDirectoryEntrySize) {
      const std::uint64_t key = get_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(o.directory.data() + e));
      for (std::uint64_t bit : {key & 0x3FFFF, (key >> 18) & 0x3FFFF, (key >> 36) & 0x3FFFF})
        bloom[bit >> 3] = static_cast<std::uint8_t>(bloom[bit >> 3] | (1u << (bit & 7)));
    }
    key_count += o.keys;
    buckets[b + 1] = key_count;
    postings_bytes += o.postings.size();
  }

  std::string out;
  out.reserve(kSegmentHeadSize + documents.size() * kDocumentEntrySize + postings_bytes +
              std::size_t{key_count} * kDirectoryEntrySize);
  out.append(kSegmentMagic, 8);
  put_le<std::uint32_t>(out, static_cast<std::uint32_t>(documents.size()));
  put_le<std::uint32_t>(out, key_count);
  put_le<std::uint64_t>(out, 0);  // directory offset, patched below
  out.append(reinterpret_cast<const char*>(bloom.data()), bloom.size());
  for (std::uint32_t b : buckets) put_le<std::uint32_t>(out, b);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    put_le<std::uint32_t>(out, documents[i].node_id);
    put_le<std::uint32_t>(out, documents[i].folder_id);
    put_le<std::uint64_t>(out, per_document[i].mask);
  }
  // Where each bucket's lists begin in the file, known only now that head and document table are
  // in place. Each source string is freed after copying to hold the memory peak down.
  std::array<std::uint64_t, kBucketCount> bucket_base{};
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    bucket_base[b] = out.size();
    out += outputs[b].postings;
    std::string().swap(outputs[b].postings);
  }
  const std::uint64_t directory_offset = out.size();
  for (std::size_t b = 0; b < kBucketCount; ++b) {
    std::string& directory = outputs[b].directory;
    for (std::size_t e = 0; e < directory.size(); e += kDirectoryEntrySize) {
      // The offset field follows the 8-byte key. Adding the bucket's base makes it a file offset:
      // relative 12 in a bucket that begins at 40,000 becomes 40,012.
      char* field = directory.data() + e + 8;
      const std::uint64_t offset =
          bucket_base[b] + get_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(field));
      for (int i = 0; i < 8; ++i) field[i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
    }
    out += directory;
  }
  // The directory offset sits at byte 16, behind the magic and the two 32-bit counts.
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<char>((directory_offset >> (8 * i)) & 0xFF);
  return out;
}

Result<void> write_search_segment(const std::filesystem::path& path, std::span<const IndexDocument> documents) {
  return write_replacing(path, encode_search_segment(documents));
}

// Reads just the fixed-size head and answers nothing if any check fails. The lookups size their
// buffers from these counts, so the checks have to come before use.
std::optional<SearchSegmentHead> load_segment_head(const std::filesystem::path& path) {
  auto file = open_read(path);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size < kSegmentHeadSize) return std::nullopt;
  std::vector<std::uint8_t> bytes(kSegmentHeadSize);
  if (!read_exact_at(file->fd(), 0, bytes)) return std::nullopt;
  if (std::memcmp(bytes.data(), kSegmentMagic, 8) != 0) return std::nullopt;

  SearchSegmentHead head;
  head.path = path;
  head.file_size = size;
  head.document_count = get_le<std::uint32_t>(bytes.data() + 8);
  head.key_count = get_le<std::uint32_t>(bytes.data() + 12);
  head.directory_offset = get_le<std::uint64_t>(bytes.data() + 16);
  head.bloom.assign(bytes.begin() + 24, bytes.begin() + 24 + kBloomBytes);
  for (std::size_t b = 0; b < 257; ++b) head.buckets[b] = get_le<std::uint32_t>(bytes.data() + 24 + kBloomBytes + 4 * b);

  // Every size must fit the file before anything is read through it.
  const std::uint64_t postings_start = kSegmentHeadSize + std::uint64_t{head.document_count} * kDocumentEntrySize;
  if (postings_start > size) return std::nullopt;
  if (head.directory_offset < postings_start || head.directory_offset > size) return std::nullopt;
  // The line above has ensured that the offset is within the file, so this subtraction cannot
  // wrap; the product is taken in 64 bits for the same reason.
  if (std::uint64_t{head.key_count} * kDirectoryEntrySize > size - head.directory_offset) return std::nullopt;
  // Starting at 0, ending at the key count and never falling, the borders keep each bucket's
  // entries inside the directory checked above.
  if (head.buckets[0] != 0 || head.buckets[256] != head.key_count) return std::nullopt;
  for (std::size_t b = 1; b < 257; ++b)
    if (head.buckets[b] < head.buckets[b - 1]) return std::nullopt;
  return head;
}

// Scans the whole document table and keeps entries whose mask shares a bit with `bit`. Different
// character pairs can fall on the same bit, so a result is a candidate that may not contain the
// pair; the text itself has to decide.
Result<std::vector<SearchCandidate>> lookup_bigram_candidates(const SearchSegmentHead& head, std::uint64_t bit,
                                                              std::optional<std::uint32_t> folder) {
  std::vector<SearchCandidate> out;
  if (head.document_count == 0) return out;
  File file = TRY(open_read(head.path));
  std::vector<std::uint8_t> table(std::size_t{head.document_count} * kDocumentEntrySize);
  TRY(read_exact_at(file.fd(), kSegmentHeadSize, table));
  for (std::size_t i = 0; i < head.document_count; ++i) {
    const std::uint8_t* entry = table.data() + i * kDocumentEntrySize;
    if ((get_le<std::uint64_t>(entry + 8) & bit) == 0) continue;
    SearchCandidate c{get_le<std::uint32_t>(entry), get_le<std::uint32_t>(entry + 4)};
    if (!folder || c.folder_id == *folder) out.push_back(c);
  }
  return out;
}

namespace {

// One clear bit proves the key absent. Three set bits prove nothing, since other keys may have set
// them, so the directory is still searched.
bool bloom_has(const SearchSegmentHead& head, std::uint64_t key) {
  for (std::uint64_t p : {key & 0x3FFFF, (key >> 18) & 0x3FFFF, (key >> 36) & 0x3FFFF})
    if ((head.bloom[p >> 3] & (1u << (p & 7))) == 0) return false;
  return true;
}

struct PostingRef {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

}  // namespace

// Finds the documents that hold all of the keys: locate each key's posting list, then intersect
// the lists. The trigrams may stand anywhere in the text, so a hit is still only a candidate for
// the phrase. No keys gives no candidates rather than all documents.
Result<std::vector<SearchCandidate>> lookup_trigram_candidates(const SearchSegmentHead& head,
                                                               std::span<const std::uint64_t> keys,
                                                               std::optional<std::uint32_t> folder) {
  std::vector<SearchCandidate> out;
  if (head.document_count == 0 || keys.empty() || head.key_count == 0) return out;
  // Tests each key in memory first: one that is certainly absent settles the answer before the
  // file is opened.
  for (std::uint64_t key : keys) {
    const std::size_t b = key >> 56;
    if (!bloom_has(head, key) || head.buckets[b] >= head.buckets[b + 1]) return out;
  }
  File file = TRY(open_read(head.path));
  // Keys with the same top byte share a directory bucket, which is then read just once per call.
  std::unordered_map<std::size_t, std::vector<std::uint8_t>> bucket_cache;
  std::vector<PostingRef> lists;
  lists.reserve(keys.size());
  const std::uint64_t postings_start = kSegmentHeadSize + std::uint64_t{head.document_count} * kDocumentEntrySize;
  for (std::uint64_t key : keys) {
    const std::size_t b = key >> 56;
    const std::uint32_t m = head.buckets[b];
    const std::uint32_t n = std::min(head.key_count, head.buckets[b + 1]);
    if (m >= n) return std::vector<SearchCandidate>{};
    auto [it, fresh] = bucket_cache.try_emplace(b);
    if (fresh) {
      it->second.resize(std::size_t{n - m} * kDirectoryEntrySize);
      TRY(read_exact_at(file.fd(), head.directory_offset + std::uint64_t{m} * kDirectoryEntrySize, it->second));
    }
    const std::vector<std::uint8_t>& entries = it->second;
    // Searches the half-open range [lo, hi): with 5 entries the first probe is entry 2, and the
    // search ends without a match once lo meets hi.
    std::size_t lo = 0, hi = entries.size() / kDirectoryEntrySize;
    std::optional<PostingRef> found;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const std::uint64_t k = get_le<std::uint64_t>(entries.data() + mid * kDirectoryEntrySize);
      if (k < key) lo = mid + 1;
      else if (k > key) hi = mid;
      else {
        const std::uint8_t* e = entries.data() + mid * kDirectoryEntrySize;
        found = PostingRef{get_le<std::uint64_t>(e + 8), get_le<std::uint32_t>(e + 16)};
        break;
      }
    }
    // One absent key empties the intersection, so the remaining keys need no lookup.
    if (!found) return std::vector<SearchCandidate>{};
    // A list must lie between the document table and the directory.
    if (found->offset < postings_start || found->offset > head.directory_offset ||
        found->length > head.directory_offset - found->offset)
      return fail(EngineError::io(IoErrorKind::InvalidInput, "posting list outside its search segment"));
    lists.push_back(*found);
  }
  // Shortest list first, because an intersection cannot grow: the working set starts small, and
  // once it is empty the longer lists are not read at all.
  std::stable_sort(lists.begin(), lists.end(), [](const PostingRef& a, const PostingRef& b) { return a.length < b.length; });

  auto read_list = [&](const PostingRef& ref) -> Result<std::vector<std::uint32_t>> {
    if (ref.length == 0) return std::vector<std::uint32_t>{};
    std::vector<std::uint8_t> bytes(ref.length);
    TRY(read_exact_at(file.fd(), ref.offset, bytes));
    return decode_postings(bytes);
  };
  std::vector<std::uint32_t> result = TRY(read_list(lists.front()));
  for (std::size_t l = 1; l < lists.size() && !result.empty(); ++l) {
    const std::vector<std::uint32_t> next = TRY(read_list(lists[l]));
    std::vector<std::uint32_t> both;
    // Needs both inputs ascending, which the gap coding provides: {1, 4, 9} and {4, 9, 20} leave
    // {4, 9}.
    std::set_intersection(result.begin(), result.end(), next.begin(), next.end(), std::back_inserter(both));
    result = std::move(both);
  }
  std::uint8_t entry[kDocumentEntrySize];
  for (std::uint32_t i : result) {
    // A damaged list can hold indexes past the table; they are skipped, as reading there would
    // take other bytes for an entry.
    if (i >= head.document_count) continue;
    // Reads single entries instead of the whole table as the bigram lookup does, since few
    // documents are expected to be left by now.
    TRY(read_exact_at(file.fd(), kSegmentHeadSize + std::uint64_t{i} * kDocumentEntrySize, entry));
    SearchCandidate c{get_le<std::uint32_t>(entry), get_le<std::uint32_t>(entry + 4)};
    if (!folder || c.folder_id == *folder) out.push_back(c);
  }
  return out;
}

}  // namespace qx
