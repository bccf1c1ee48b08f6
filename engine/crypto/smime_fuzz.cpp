// Fuzz target: arbitrary bytes as a stored S/MIME entity and as a detached
// signature. Only faults matter; every verdict is dropped.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/crypto/dkim.h"
#include "engine/crypto/smime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  qx::SmimeTrust trust{.use_system_store = false, .ca_files = {}};
  (void)qx::verify_smime_entity(bytes, trust);
  (void)qx::verify_cms_signed_data(bytes, bytes.subspan(0, size / 2), trust);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = qx::find_dkim_signature(text)) (void)qx::parse_dkim_tags(*value);
  return 0;
}
