/*
 * Streams folders and messages into a .tgz in one pass. Each entry runs through State: header()
 * emits the tar header and, where needed, a PAX entry before it, write() compresses the content,
 * and pad() fills the last 512-byte block. Compressed bytes reach the file either from drain(),
 * which runs zlib on the calling thread, or from the sink given to ParallelGzip. Since nothing is
 * rewritten later, an entry's exact size must be known before its header goes out. finish() ends
 * the stream, after which the adding methods return an error.
 */
#include "engine/zimbra/writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "engine/common/clock.h"
#include "engine/common/names.h"
#include "engine/common/try.h"
#include "engine/mail_docs/attachment_view.h"
#include "engine/common/attachment_data.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/mail_docs/mime_builder.h"
#include "engine/zimbra/parallel_gzip.h"
#include "engine/zimbra/tar_header.h"

namespace qx {

namespace {

constexpr std::size_t kOutChunk = 64 * 1024;
constexpr std::uint64_t kMaxUstarSize = 077777777777ull;  // 11 octal digits
// Messages whose attachments exceed this are spilled to a temporary file
// while their text is built, so that the text is never held whole.
constexpr std::uint64_t kInMemoryLimit = 16ull << 20;


// Sums attachment sizes through nested messages. The depth limit bounds the recursion: messages
// embedded more than 16 levels down add nothing. Body text is not counted, so the result measures
// attachments, not the finished mail text.
std::uint64_t attachment_bytes(const OutlookMessage& m, int depth = 0) {
  std::uint64_t total = 0;
  for (const auto& a : m.attachments) {
    total += attachment_view(a.content).size();
    if (a.embedded_message && depth < 16) total += attachment_bytes(*a.embedded_message, depth + 1);
  }
  return total;
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// Lives on the heap and stays at one address while the ZimbraWriter around it is moved. That
// matters because zlib keeps pointers to zs and gz, and the parallel sink holds a raw pointer to
// this object.
struct ZimbraWriter::State {
  BufferedFile file;
  z_stream zs{};
  gz_header gz{};
  bool open = false;  // the encoder exists
  std::unique_ptr<ParallelGzip> parallel;  // set when compressing on several threads
  std::uint64_t next_message = 1;
  std::uint64_t tar_bytes = 0;
  std::uint64_t compressed = 0;
  std::string out;

  ~State() {
    // The encoder's sink uses file and compressed, so it goes first, while every member is still
    // alive. The reset leaves parallel null, hence the separate parallel_mode flag to tell whether
    // zs was ever set up.
    parallel.reset();
    if (open && !parallel_mode) deflateEnd(&zs);
  }
  bool parallel_mode = false;

  // Runs deflate until it has no more to give for this flush mode, passing each filled buffer to
  // the file. On return without an error all input has been consumed, so callers may release their
  // bytes.
  Result<void> drain(int flush) {
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is no failure here: it comes when the previous round filled the buffer exactly
      // and nothing was left to do.
      if (rc == Z_STREAM_ERROR) return fail(EngineError::io(IoErrorKind::Other, "gzip encoder failed"));
      const std::size_t produced = out.size() - zs.avail_out;
      if (produced > 0) {
        TRY(file.write(std::string_view(out.data(), produced)));
        compressed += produced;
      }
      // Spare room in the buffer means deflate took all its input. When finishing, that is not
      // enough: only Z_STREAM_END says the trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs.avail_out != 0) return {};
    }
  }

  Result<void> write(std::string_view bytes) {
    if (parallel) return parallel->write(bytes);
    while (!bytes.empty()) {
      // avail_in is a 32-bit count on common platforms, so longer input goes in as pieces of at
      // most 1 GiB.
      const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      zs.avail_in = static_cast<uInt>(n);
      TRY(drain(Z_NO_FLUSH));
      bytes.remove_prefix(n);
    }
    return {};
  }

  Result<void> zeros(std::size_t count) {
    static const char kZeros[1024] = {};
    while (count > 0) {
      const std::size_t n = std::min(count, sizeof kZeros);
      TRY(write(std::string_view(kZeros, n)));
      count -= n;
    }
    return {};
  }

  // Writes what precedes an entry's content. Values the ustar fields cannot hold go into one PAX
  // entry first, with its own header and padding, because a reader applies such records to the
  // entry that follows. The caller then writes exactly `size` bytes and calls pad().
  Result<void> header(std::string_view full_name, std::uint64_t size, char type) {
    const std::int64_t now = utc_now().unix_seconds;
    TarNameSplit split = split_tar_name(full_name);
    std::string pax;
    if (split.needs_pax) pax += pax_record("path", full_name);
    if (size > kMaxUstarSize) pax += pax_record("size", std::to_string(size));
    if (!pax.empty()) {
      std::string pax_name = "PaxHeader/" + split.name;
      // The added "PaxHeader/" takes 10 bytes, so an entry name above 90 bytes falls back to a
      // fixed one. Readers take the real path from the record.
      if (pax_name.size() > 100) pax_name = "PaxHeader/entry";
      const TarHeader h = write_tar_header({pax_name, {}, 0644, pax.size(), now, 'x'});
      TRY(write(std::string_view(reinterpret_cast<const char*>(h.data()), h.size())));
      TRY(write(pax));
      tar_bytes += 512 + pax.size();
      if (pax.size() % 512 != 0) {
        TRY(zeros(512 - pax.size() % 512));
        tar_bytes += 512 - pax.size() % 512;
      }
    }
    // A size beyond the octal field is written as 0 here; the PAX "size" record carries the true
    // value.
    const TarHeader h = write_tar_header({split.name, split.prefix, type == '5' ? 0755u : 0644u,
                                          size > kMaxUstarSize ? 0 : size, now, type});
    TRY(write(std::string_view(reinterpret_cast<const char*>(h.data()), h.size())));
    tar_bytes += 512;
    return {};
  }

  // Fills the last block of an entry's content: 1000 bytes leave 488 in the second block, so 24
  // zeros follow. A multiple of 512, zero included, needs none.
  Result<void> pad(std::uint64_t size) {
    if (size % 512 == 0) return {};
    const std::size_t n = 512 - size % 512;
    TRY(zeros(n));
    tar_bytes += n;
    return {};
  }
};

ZimbraWriter::ZimbraWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZimbraWriter::ZimbraWriter(ZimbraWriter&&) noexcept = default;
ZimbraWriter& ZimbraWriter::operator=(ZimbraWriter&&) noexcept = default;

ZimbraWriter::~ZimbraWriter() {
  // state_ is null in a moved-from writer, and open is false once finish() has run; neither has
  // anything left to write.
  if (state_ && state_->open) (void)finish();
}

// Creates missing parent directories, truncates the target, then starts one of the two encoders.
// `open` is set only once the encoder exists, so a failed start leaves the destructors no stream
// to end.
Result<ZimbraWriter> ZimbraWriter::create(const std::filesystem::path& path, unsigned threads) {
  if (path.empty()) return fail(EngineError::invalid_argument("TGZ file path cannot be empty"));
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(IoError::from_error_code(ec, parent.string()));
  }
  auto state = std::make_unique<State>();
  state->file = TRY(BufferedFile::open(path, OpenMode::Truncate, 64 * 1024));
  state->out.resize(kOutChunk);
  if (threads > 1) {
    // The lambda captures the State itself rather than the writer, since the writer returned below
    // is moved while the State is not.
    State* raw = state.get();
    state->parallel = std::make_unique<ParallelGzip>(threads, [raw](std::string_view bytes) -> Result<void> {
      TRY(raw->file.write(bytes));
      raw->compressed += bytes.size();
      return {};
    });
    state->parallel_mode = true;
    state->open = true;
    return ZimbraWriter(std::move(state));
  }
  // Window bits 31 are zlib's 15 plus 16, which asks for a gzip wrapper instead of a zlib one.
  if (deflateInit2(&state->zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(EngineError::io(IoErrorKind::Other, "gzip encoder could not start"));
  state->open = true;
  state->gz.os = 255;
  state->gz.time = 0;
  // Has to come after deflateInit2 and before the first deflate call, which emits the header.
  deflateSetHeader(&state->zs, &state->gz);
  return ZimbraWriter(std::move(state));
}

// Splits at both slash kinds and joins the surviving segments with "/". A ".." is dropped, not
// resolved, so "a/../b" becomes "a/b", and the result never starts with a slash. It may be empty.
std::string ZimbraWriter::clean_folder_path(std::string_view folder_path) {
  std::string out;
  std::size_t start = 0;
  while (start <= folder_path.size()) {
    std::size_t end = start;
    while (end < folder_path.size() && folder_path[end] != '/' && folder_path[end] != '\\') ++end;
    std::string segment;
    // Control characters go before the dot test below; otherwise a ".." with a control byte
    // between its dots would pass as an ordinary name.
    for (char c : folder_path.substr(start, end - start))
      if (!is_c0_or_del(static_cast<unsigned char>(c))) segment.push_back(c);
    segment = mask_unsafe_name_chars(segment);
    if (!segment.empty() && segment != "." && segment != "..") {
      if (!out.empty()) out += '/';
      out += segment;
    }
    start = end + 1;
  }
  return out;
}

// Keeps up to 30 characters, counted as UTF-8 sequences and not bytes, so a cut never splits one.
// Dropped characters do not count towards the 30, and a subject made only of them gives an empty
// slug.
std::string ZimbraWriter::subject_slug(std::string_view subject_text) {
  const std::string masked = mask_unsafe_name_chars(subject_text);
  const std::string_view subject = masked;
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < subject.size() && kept < 30;) {
    const unsigned char c = static_cast<unsigned char>(subject[i]);
    std::size_t len = 1;
    if (c >= 0xC0) {
      while (i + len < subject.size() && (static_cast<unsigned char>(subject[i + len]) & 0xC0) == 0x80 && len < 4) ++len;
    }
    if (len == 1 && (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos ||
                     is_c0_or_del(c))) {
      ++i;
      continue;
    }
    out.append(subject.substr(i, len));
    ++kept;
    i += len;
  }
  return out;
}

Result<void> ZimbraWriter::add_folder(std::string_view folder_path) {
  State& s = *state_;
  if (!s.open) return fail(EngineError::invalid_data("ZimbraWriter already finalized"));
  bool blank = true;
  for (char c : folder_path)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') blank = false;
  if (blank) return {};
  const std::string folder = clean_folder_path(folder_path);
  if (folder.empty()) return {};
  // The slash at the end marks a directory in the name as well as in the type, and split_tar_name
  // preserves it.
  return s.header(folder + "/", 0, '5');
}

namespace {

// The running number keeps names distinct when messages share a folder and subject. It appears
// zero-padded, which sorts entries in writing order, and then plain.
std::string entry_name(std::string_view folder_path, const OutlookMessage& message, std::uint64_t n) {
  std::string folder = ZimbraWriter::clean_folder_path(folder_path);
  if (folder.empty()) folder = "Inbox";
  std::string subject = message.subject();
  if (subject.empty()) subject = "Mail";
  char number[32];
  std::snprintf(number, sizeof number, "%010llu-%llu_", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n));
  return folder + "/" + number + ZimbraWriter::subject_slug(subject) + ".eml";
}

}  // namespace

bool ZimbraWriter::builds_ahead(const OutlookMessage& message) { return attachment_bytes(message) <= kInMemoryLimit; }

Result<std::string> ZimbraWriter::message_text(const OutlookMessage& message) {
  return build_mime_message(message.to_mime_message());
}

Result<void> ZimbraWriter::add_message_text(std::string_view folder_path, const OutlookMessage& message,
                                            std::string_view text) {
  State& s = *state_;
  if (!s.open) return fail(EngineError::invalid_data("ZimbraWriter already finalized"));
  const std::string name = entry_name(folder_path, message, s.next_message++);
  TRY(s.header(name, text.size(), '0'));
  TRY(s.write(text));
  s.tar_bytes += text.size();
  return s.pad(text.size());
}

Result<void> ZimbraWriter::add_message(std::string_view folder_path, const OutlookMessage& message) {
  State& s = *state_;
  if (!s.open) return fail(EngineError::invalid_data("ZimbraWriter already finalized"));
  if (builds_ahead(message)) {
    const std::string text = TRY(message_text(message));
    return add_message_text(folder_path, message, text);
  }
  const std::string name = entry_name(folder_path, message, s.next_message++);
  const MimeMessage mime = message.to_mime_message();
  // Large message: its text goes to a temporary file first, so its size is
  // known before the header without holding the text.
  std::FILE* spill = std::tmpfile();
  if (spill == nullptr) return fail(IoError::from_errno(errno, "temporary file"));
  // Closes the temporary file on every return path below; a file from tmpfile() is deleted when
  // closed.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{spill};
  struct Spill : MimeSink {
    std::FILE* f;
    bool failed = false;
    std::uint64_t size = 0;
    void write(std::string_view text) override {
      // write() returns nothing, so a failure is remembered and looked at once the whole text is
      // built.
      if (!failed && std::fwrite(text.data(), 1, text.size(), f) != text.size()) failed = true;
      size += text.size();
    }
  } sink;
  sink.f = spill;
  TRY(write_mime_message(mime, sink));
  // The last bytes may still sit in the stdio buffer, so a full disk can show up only at the
  // flush.
  if (sink.failed || std::fflush(spill) != 0) return fail(IoError::from_errno(errno, "temporary file"));
  std::rewind(spill);
  TRY(s.header(name, sink.size, '0'));
  std::string buffer(1 << 20, '\0');
  std::uint64_t copied = 0;
  while (copied < sink.size) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), spill);
    // The header has already announced sink.size bytes, so running out early must be an error. EIO
    // serves when the read left errno at 0.
    if (got == 0) return fail(IoError::from_errno(errno ? errno : EIO, "temporary file"));
    TRY(s.write(std::string_view(buffer.data(), got)));
    copied += got;
    s.tar_bytes += got;
  }
  return s.pad(sink.size);
}

Result<void> ZimbraWriter::finish() {
  State& s = *state_;
  if (!s.open) return fail(EngineError::invalid_data("ZimbraWriter already finalized"));
  // Collects the first error in a lambda instead of returning it, so that the encoder is released
  // and the writer marked closed whatever happens.
  auto result = [&]() -> Result<void> {
    TRY(s.zeros(1024));
    if (s.parallel) {
      TRY(s.parallel->finish());
    } else {
      TRY(s.drain(Z_FINISH));
    }
    return s.file.close();
  }();
  if (s.parallel) {
    s.parallel.reset();
  } else {
    deflateEnd(&s.zs);
  }
  s.open = false;
  if (!result) (void)s.file.close();
  return result;
}

std::uint64_t ZimbraWriter::messages_added() const { return state_->next_message - 1; }
std::uint64_t ZimbraWriter::tar_bytes() const { return state_->tar_bytes; }
std::uint64_t ZimbraWriter::compressed_bytes() const { return state_->compressed; }
std::uint64_t ZimbraWriter::size_estimate() const {
  // zlib hands out the 10-byte gzip header at once; until compressed data
  // follows it, the compressed size says nothing yet.
  const std::uint64_t c = state_->compressed <= 10 ? 0 : state_->compressed;
  // With 10 compressed bytes and 3072 tar bytes the estimate is 1536 + 1024 = 2560; with 5000
  // compressed bytes it is 6024.
  return (c == 0 ? state_->tar_bytes / 2 : c) + 1024;
}

}  // namespace qx
