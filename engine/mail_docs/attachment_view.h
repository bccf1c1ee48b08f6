// An attachment's bytes as AttachmentData without copying them: the
// container writers stream every attachment through one interface whether
// the message holds its bytes or reads them lazily. The view refers to the
// attachment and must not outlive it.
#pragma once

#include <algorithm>
#include <span>

#include "engine/common/attachment_data.h"

namespace qx {

inline AttachmentData attachment_view(const Binary& content) {
  if (content.empty()) return AttachmentData();
  return AttachmentData::lazy(content.size(), [&content](const AttachmentData::SliceSink& sink) -> Result<void> {
    constexpr std::size_t kSlice = 1 << 20;
    for (std::size_t at = 0; at < content.size(); at += kSlice) {
      const std::size_t n = std::min(kSlice, content.size() - at);
      if (auto r = sink(std::span<const std::uint8_t>(content.data() + at, n)); !r) return r;
    }
    return {};
  });
}

inline AttachmentData attachment_view(const AttachmentData& content) { return content; }

}  // namespace qx
