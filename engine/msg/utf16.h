// UTF-8 text as UTF-16LE bytes (invalid UTF-8 becomes U+FFFD), for the
// property values of MSG files and TNEF streams.
#pragma once

#include <string_view>

#include "engine/common/props.h"

namespace qx {

// The code units only, without a terminator.
Binary utf16le_bytes(std::string_view text);

}  // namespace qx
