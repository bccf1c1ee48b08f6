// --exec: runs one engine request without a window.
#pragma once

#include <string_view>

namespace qx {

// Decodes `request_json`, runs it through the dispatcher, prints each
// engine-log line to stderr and the JSON reply to stdout. Returns 0 when the
// reply has no "error", 1 when it has, 2 when the request cannot be decoded.
int run_exec_mode(std::string_view request_json);

}  // namespace qx
