/*
 * Builds two property set GUIDs from one shared pattern in which just the fourth byte differs.
 */
#include "engine/common/property_sets.h"

namespace qx {

namespace {

// {000203xx-0000-0000-C000-000000000046}
Guid ms_set(std::uint8_t low) {
  Guid g;
  g.bytes = {0x00, 0x02, 0x03, low, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  return g;
}

}  // namespace

Guid ps_mapi() { return ms_set(0x28); }
Guid ps_public_strings() { return ms_set(0x29); }

}  // namespace qx
