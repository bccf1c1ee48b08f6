// The current time and fresh random identifiers, the two inputs of the model
// that are not taken from an archive.
#pragma once

#include "engine/common/props.h"

namespace qx {

// The current UTC time from the system clock, or the pinned time while a
// FixedClockForTesting is alive.
DateTime utc_now();

// Pins utc_now() to one instant for the lifetime of the object, so that
// golden-byte tests of writers that stamp "now" into their output are
// deterministic. One at a time per process; not for production code.
class FixedClockForTesting {
 public:
  explicit FixedClockForTesting(DateTime instant);
  ~FixedClockForTesting();
  FixedClockForTesting(const FixedClockForTesting&) = delete;
  FixedClockForTesting& operator=(const FixedClockForTesting&) = delete;
};

// A random version-4 GUID (RFC 4122 variant) in RFC 4122 byte order, drawn
// from the operating system's random source.
Guid random_guid_v4();

// The 32 lower-case hexadecimal digits of a GUID in stored order, without
// hyphens.
std::string guid_hex32(const Guid& guid);

}  // namespace qx
