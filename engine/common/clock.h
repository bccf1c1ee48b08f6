// The current time and fresh random identifiers, the two inputs of the model
// that are not taken from an archive.
#pragma once

#include "engine/common/props.h"

namespace qx {

// The current UTC time from the system clock.
DateTime utc_now();

// A random version-4 GUID (RFC 4122 variant) in RFC 4122 byte order, drawn
// from the operating system's random source.
Guid random_guid_v4();

// The 32 lower-case hexadecimal digits of a GUID in stored order, without
// hyphens.
std::string guid_hex32(const Guid& guid);

}  // namespace qx
