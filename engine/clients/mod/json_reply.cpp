#include "engine/clients/mod/json_reply.h"

namespace qx {
namespace {

// Depth of arrays and objects, outside strings.
bool nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_reply(std::string_view text, std::size_t max_depth) {
  if (nesting_exceeds(text, max_depth))
    return std::unexpected("nesting deeper than " + std::to_string(max_depth) + " levels");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - invalid literal; last read: 'x'":
    // keep the place and the kind, drop the id and what was read.
    std::string what = e.what();
    if (what.starts_with("[json.exception.")) {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    if (auto last = what.find("; last read:"); last != std::string::npos) what.erase(last);
    return std::unexpected(what);
  }
}

}  // namespace qx
