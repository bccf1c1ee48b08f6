// Fuzz target: arbitrary bytes as a PR_RTF_COMPRESSED value, expanded and
// read as RTF, and the same bytes read as RTF directly. Only faults matter,
// and that no text keeps a control character but tab and line breaks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "engine/common/binary_reader.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/mail_api/rtf_text.h"

namespace {

void check(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<std::uint8_t> rtf = qx::decompress_rtf(bytes);
  // Never more than RAWSIZE, but for a value without a header, given whole.
  if (size >= 16 && rtf.size() > qx::load_le<std::uint32_t>(data + 4) && rtf != std::vector(bytes.begin(), bytes.end()))
    std::abort();
  for (const auto& input : {std::span<const std::uint8_t>(rtf), bytes}) {
    check(qx::rtf_to_text(input));
    if (auto html = qx::rtf_to_html(input)) check(*html);
  }
  return 0;
}
