// The bytes of one attachment, read in order as slices rather than held
// whole: a size known up front and a source that can be read again from the
// start as often as a writer needs (a length pass, then the bytes). The
// source is either bytes in memory or a reader over the archive's data tree
// that hands out one block at a time, so a 1 GB attachment never costs 1 GB
// of memory on its way to a file.
//
// Every pass hands out the same bytes in the same slice boundaries. A reader
// that fails part-way returns its error from `for_each_slice`; the writer
// then fails the item, as it would for any read error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "engine/common/error.h"
#include "engine/common/props.h"

namespace qx {

class AttachmentData {
 public:
  // Receives one slice; an error stops the pass and is returned from it.
  using SliceSink = std::function<Result<void>(std::span<const std::uint8_t>)>;
  // Reads the whole content once, from the start, slice by slice.
  using SliceReader = std::function<Result<void>(const SliceSink&)>;

  // No bytes.
  AttachmentData();
  // Bytes held in memory: one slice.
  AttachmentData(Binary bytes);  // NOLINT(google-explicit-constructor)
  // `size` bytes produced by `reader` on each pass. The reader must hand out
  // exactly `size` bytes; a pass that gives more or fewer fails with
  // InvalidData.
  static AttachmentData lazy(std::uint64_t size, SliceReader reader);

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes when they are held in memory, else null.
  const Binary* in_memory() const;

  // One pass over the content in order.
  Result<void> for_each_slice(const SliceSink& sink) const;
  // The whole content in one buffer: for small attachments and tests only.
  Result<Binary> read_all() const;
  // The whole content, moved out when this is the only holder of bytes in
  // memory (else copied or read). Leaves this empty.
  Result<Binary> take();

 private:
  std::uint64_t size_ = 0;
  std::shared_ptr<Binary> bytes_;
  std::shared_ptr<const SliceReader> reader_;
};

// Tells a failure of the attachment's own source from one of the writer it
// feeds: `watch_source` wraps a lazy content so that a pass that fails while
// the receiving sink did not stores the source's first error here. Bytes in
// memory cannot fail and are returned as they are.
struct SourceFailure {
  std::optional<EngineError> error;
};
AttachmentData watch_source(const AttachmentData& data, std::shared_ptr<SourceFailure> failure);

// The content as one base64 text (no line breaks), encoded slice by slice:
// the text is the only copy made.
Result<std::string> base64_of(const AttachmentData& data);

// Whether both hold the same bytes: sizes first, then the content. A read
// error counts as "not equal".
bool same_content(const AttachmentData& a, const AttachmentData& b);
inline bool operator==(const AttachmentData& a, const AttachmentData& b) { return same_content(a, b); }

}  // namespace qx
