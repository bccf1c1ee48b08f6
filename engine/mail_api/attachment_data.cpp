/*
 * Holds attachment content either as bytes in memory or as a reader that delivers them in slices
 * on demand. Both forms are read through for_each_slice, which holds a reader to the stated size;
 * read_all and same_content build on it.
 */
#include "engine/mail_api/attachment_data.h"

#include <algorithm>
#include <string>
#include <utility>

namespace qx {

AttachmentData::AttachmentData() = default;

// size_ has to be initialised before bytes_, since the move empties the source; the members'
// declaration order decides this.
AttachmentData::AttachmentData(Binary bytes)
    : size_(bytes.size()), bytes_(std::make_shared<const Binary>(std::move(bytes))) {}

// Nothing is read here. The reader runs anew on each pass, so it must be able to start over.
AttachmentData AttachmentData::lazy(std::uint64_t size, SliceReader reader) {
  AttachmentData data;
  data.size_ = size;
  data.reader_ = std::make_shared<const SliceReader>(std::move(reader));
  return data;
}

const Binary* AttachmentData::in_memory() const { return bytes_.get(); }

Result<void> AttachmentData::for_each_slice(const SliceSink& sink) const {
  if (bytes_) {
    if (bytes_->empty()) return {};
    return sink(std::span<const std::uint8_t>(*bytes_));
  }
  if (!reader_) return {};
  std::uint64_t handed = 0;
  auto counted = [&](std::span<const std::uint8_t> slice) -> Result<void> {
    // handed never exceeds size_, so the subtraction cannot wrap. With size 10 and 8 handed, a
    // slice of 3 fails before the sink sees it.
    if (slice.size() > size_ - handed) {
      return std::unexpected(EngineError::invalid_data(
          "attachment data longer than its stated size of " + std::to_string(size_) + " bytes"));
    }
    handed += slice.size();
    if (slice.empty()) return {};
    return sink(slice);
  };
  auto done = (*reader_)(counted);
  // Returning first keeps a pass stopped by an error from being reported as short data.
  if (!done) return done;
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

// A failed read on either side gives false, not an error.
bool same_content(const AttachmentData& a, const AttachmentData& b) {
  if (a.size() != b.size()) return false;
  if (a.in_memory() && b.in_memory()) return *a.in_memory() == *b.in_memory();
  // Sizes already match; one side is read whole and the other compared to
  // it slice by slice, stopping at the first difference.
  auto left = a.read_all();
  if (!left) return false;
  std::uint64_t offset = 0;
  bool equal = true;
  auto done = b.for_each_slice([&](std::span<const std::uint8_t> slice) -> Result<void> {
    // Staying inside left relies on the equal sizes and on for_each_slice refusing excess bytes.
    if (!std::equal(slice.begin(), slice.end(), left->begin() + static_cast<std::ptrdiff_t>(offset))) {
      equal = false;
      // This error only ends the pass; the caller just sees false.
      return std::unexpected(EngineError::invalid_operation("contents differ"));
    }
    offset += slice.size();
    return {};
  });
  return done.has_value() && equal;
}

}  // namespace qx
