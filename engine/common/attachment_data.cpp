/*
 * Holds attachment content as a shared buffer or a shared reader and offers passes over it, along
 * with base64 encoding and comparison built on those passes. for_each_slice is the central path:
 * it calls the sink directly for bytes in memory, and for a reader puts a counting sink in between
 * that enforces the stated size. Copies share the same buffer or reader. The helpers take a
 * shortcut when in_memory gives a buffer and otherwise work slice by slice.
 */
#include "engine/common/attachment_data.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "engine/common/base64.h"
#include "engine/common/try.h"

namespace qx {

AttachmentData::AttachmentData() = default;

// size_ is declared before bytes_ and so initialized first, which lets it read the size before the
// buffer is moved away.
AttachmentData::AttachmentData(Binary bytes)
    : size_(bytes.size()), bytes_(std::make_shared<Binary>(std::move(bytes))) {}

// The reader is not run here, so a wrong size shows only during a pass.
AttachmentData AttachmentData::lazy(std::uint64_t size, SliceReader reader) {
  AttachmentData data;
  data.size_ = size;
  data.reader_ = std::make_shared<const SliceReader>(std::move(reader));
  return data;
}

const Binary* AttachmentData::in_memory() const { return bytes_.get(); }

Result<void> AttachmentData::for_each_slice(const SliceSink& sink) const {
  if (bytes_) {
    // Sinks are never called with an empty slice; the counting sink below keeps the same rule for
    // readers.
    if (bytes_->empty()) return {};
    return sink(std::span<const std::uint8_t>(*bytes_));
  }
  if (!reader_) return {};
  std::uint64_t handed = 0;
  auto counted = [&](std::span<const std::uint8_t> slice) -> Result<void> {
    // handed never exceeds size_, so the subtraction cannot wrap, as adding the slice length to
    // handed could. With size 10 and 8 handed out, a slice of 3 is refused before the sink sees
    // it.
    if (slice.size() > size_ - handed) {
      return std::unexpected(EngineError::invalid_data(
          "attachment data longer than its stated size of " + std::to_string(size_) + " bytes"));
    }
    handed += slice.size();
    if (slice.empty()) return {};
    return sink(slice);
  };
  auto done = (*reader_)(counted);
  if (!done) return done;
  // A short source is noticed only after the sink has received everything there was, so a sink's
  // data counts as complete only once the pass returns success.
  if (handed != size_) {
    return std::unexpected(EngineError::invalid_data("attachment data ended after " + std::to_string(handed) +
                                                     " of " + std::to_string(size_) + " bytes"));
  }
  return {};
}

Result<Binary> AttachmentData::read_all() const {
  if (bytes_) return *bytes_;
  Binary out;
  out.reserve(static_cast<std::size_t>(size_));
  auto done = for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
    out.insert(out.end(), slice.begin(), slice.end());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

Result<Binary> AttachmentData::take() {
  Result<Binary> out = Binary{};
  // Moving is possible only while no copy shares the buffer; otherwise the other holders would
  // find it emptied. Whichever way is taken, this object is reset afterwards, even when reading
  // failed.
  if (bytes_ && bytes_.use_count() == 1) out = std::move(*bytes_);
  else out = read_all();
  *this = AttachmentData();
  return out;
}

AttachmentData watch_source(const AttachmentData& data, std::shared_ptr<SourceFailure> failure) {
  if (data.in_memory() != nullptr) return data;
  // The lambda keeps its own copy of data, so the source lives as long as the wrapper. sink_failed
  // starts afresh with each pass, while failure is shared by all of them.
  return AttachmentData::lazy(data.size(), [data, failure](const AttachmentData::SliceSink& sink) -> Result<void> {
    bool sink_failed = false;
    auto done = data.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
      auto taken = sink(slice);
      if (!taken) sink_failed = true;
      return taken;
    });
    // An error that began in the sink is left out, and a later pass does not replace the first
    // error stored. A source longer or shorter than its size is recorded too, because the inner
    // pass reports it.
    if (!done && !sink_failed && !failure->error) failure->error = done.error();
    return done;
  });
}

Result<std::string> base64_of(const AttachmentData& data) {
  if (const Binary* bytes = data.in_memory()) return base64_encode(*bytes);
  std::string out;
  // Four characters for each started group of three bytes: size 4 gives (4 + 2) / 3 * 4 = 8.
  out.reserve(static_cast<std::size_t>((data.size() + 2) / 3 * 4));
  std::uint8_t carry[3];
  std::size_t held = 0;
  TRY(data.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
    // Base64 turns three bytes into four characters, so a slice encoded alone could put padding in
    // the middle of the text. The remainder waits in carry instead: with slices of 4 and 5 bytes,
    // the first encodes 3 and holds 1, the second gives 2 to complete that group and encodes its
    // last 3.
    while (held > 0 && held < 3 && !slice.empty()) {
      carry[held++] = slice.front();
      slice = slice.subspan(1);
    }
    if (held == 3) {
      out += base64_encode(std::span<const std::uint8_t>(carry, 3));
      held = 0;
    }
    const std::size_t whole = slice.size() / 3 * 3;
    out += base64_encode(slice.first(whole));
    // At most two bytes remain, and held is 0 whenever there are some, as a group still incomplete
    // has used up the slice. carry therefore never overflows.
    for (std::size_t i = whole; i < slice.size(); ++i) carry[held++] = slice[i];
    return {};
  }));
  if (held > 0) out += base64_encode(std::span<const std::uint8_t>(carry, held));
  return out;
}

namespace {

// Compares a pass over `data` with bytes held in memory.
bool equals_bytes(const AttachmentData& data, const Binary& bytes) {
  std::uint64_t offset = 0;
  auto done = data.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
    if (!std::equal(slice.begin(), slice.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
      return std::unexpected(EngineError::invalid_operation("contents differ"));
    offset += slice.size();
    return {};
  });
  return done.has_value();
}

Result<std::array<std::uint8_t, 32>> digest_of(const AttachmentData& data) {
  // The deleter frees the context on every way out, including a failed read.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(EngineError::invalid_operation("SHA-256 unavailable"));
  TRY(data.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
    EVP_DigestUpdate(context.get(), slice.data(), slice.size());
    return {};
  }));
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  return digest;
}

}  // namespace

bool same_content(const AttachmentData& a, const AttachmentData& b) {
  if (a.size() != b.size()) return false;
  if (a.in_memory() && b.in_memory()) return *a.in_memory() == *b.in_memory();
  if (a.in_memory()) return equals_bytes(b, *a.in_memory());
  if (b.in_memory()) return equals_bytes(a, *b.in_memory());
  // Two streams cannot be read side by side: each is hashed in one pass,
  // so neither is ever held whole.
  auto left = digest_of(a);
  // Either digest failing gives false, so a content that cannot be read is unequal even to itself.
  auto right = digest_of(b);
  return left && right && *left == *right;
}

}  // namespace qx
