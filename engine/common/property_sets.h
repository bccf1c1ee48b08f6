// The property sets that the MSG, TNEF and PST named-property maps name by
// index rather than by GUID.
#pragma once

#include "engine/common/props.h"

namespace qx {

// PS_MAPI and PS_PUBLIC_STRINGS (RFC 4122 byte order).
Guid ps_mapi();
Guid ps_public_strings();

}  // namespace qx
